/*
 * Lets another program drive the kernel's download and upload tasks by lines of text: operations
 * are read from stdin, and each one run gets a reply on stdout. tasks_command opens the session,
 * announces it with a ready line and passes each line's words to a task_script, which keeps the
 * tasks it made under numeric ids. Operations that start from a link take strings, while the
 * others name a task by its id. An operation that fails is answered with its result and the loop
 * goes on, so the exit code speaks only of the arguments and of opening and closing the session.
 * The script must be gone before the session closes, because its destructor still stops and
 * releases tasks.
 */
#include "host/command_tasks.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel_session.h"
#include "platform/host_api/data_objects.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// How often `wait` looks at a task's state.
constexpr auto wait_step = std::chrono::milliseconds(20);

// Goes to stderr, so that stdout carries nothing but replies.
int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: tasks: %s\n", reason.c_str());
    return code;
}

// The flush is needed because stdout to a pipe is buffered in blocks; without it the other side
// could wait for a reply that is still in the buffer.
void reply(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Splits at whitespace and knows no quoting, so one argument cannot contain a space. Runs of
// spaces yield no empty words, which is why an empty string needs a sign of its own.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A string argument: "-" is the empty string (its length 0 reaches the
// kernel) and "@config" the session's configuration folder.
struct text_argument {
    std::string text;
    bool empty = false;
    // Counts bytes without the terminator.
    std::uint32_t length() const { return empty ? 0 : static_cast<std::uint32_t>(text.size()); }
    // Not null even for "-": the kernel then gets a pointer to an empty string along with length
    // 0.
    const char* chars() const { return text.c_str(); }
};

// Only the whole word is replaced; "@config/x" is passed on as it stands.
text_argument argument(const std::string& word, const kernel_session& session) {
    if (word == "-") return {std::string(), true};
    if (word == "@config") return {session.config_folder(), false};
    return {word, false};
}

// Holds one reference to each task it made, from the operation that made it until "release" or the
// destructor. It borrows the session, which has to outlive it.
class task_script {
public:
    explicit task_script(kernel_session& session) : _session(session) {}

    // Ends the tasks that the input left behind. Each is stopped before its reference is dropped,
    // so that none is let go while it still runs.
    ~task_script() {
        for (auto& [id, task] : _tasks) {
            task->StopAndWait();
            task->Release();
        }
    }

    // Needs at least one word, which the reading loop ensures by skipping blank lines. Operations
    // that take strings are handled here; the rest go to task_operation.
    void run(const std::vector<std::string>& words) {
        const std::string& op = words[0];
        if (op == "create" || op == "resume" || op == "upload") {
            if (words.size() != 5) return reply(op + " needs LINK SAVE CONFIG NAME");
            file_operation(words, [&](const text_argument& link, const text_argument& save, const text_argument& cfg,
                                      const text_argument& name) {
                // Starts as null so that the test below can tell whether a task was handed out,
                // whatever the result says.
                IEmuleTask* task = nullptr;
                IEmuleTask** out = &task;
                ITravik* travik = _session.travik();
                HRESULT hr = E_FAIL;
                if (op == "create")
                    hr = travik->CreateDownloadTask(link.length(), link.chars(), 0, 0, save.length(), save.chars(),
                                                    cfg.length(), cfg.chars(), name.length(), name.chars(), out);
                else if (op == "resume")
                    hr = travik->ResumeDownloadTask(link.length(), link.chars(), 0, 0, save.length(), save.chars(),
                                                    cfg.length(), cfg.chars(), name.length(), name.chars(), out);
                else
                    hr = travik->CreateUploadTask(link.length(), link.chars(), 0, 0, save.length(), save.chars(),
                                                  cfg.length(), cfg.chars(), name.length(), name.chars(), out);
                std::string line = op + " " + std::to_string(hr);
                // An id appears in the reply only when there is a task: the first successful
                // create answers "create 0 1", a failed one just its result.
                if (task != nullptr) {
                    const int id = ++_last_id;
                    _tasks[id] = task;
                    line += " " + std::to_string(id);
                }
                reply(line);
            });
        } else if (op == "check" || op == "delete" || op == "files") {
            if (words.size() != 5) return reply(op + " needs LINK SAVE CONFIG NAME");
            file_operation(words, [&](const text_argument& link, const text_argument& save, const text_argument& cfg,
                                      const text_argument& name) {
                ITravik* travik = _session.travik();
                if (op == "check") {
                    reply("check " + std::to_string(travik->CheckDownloadFiles(
                                         link.length(), link.chars(), save.length(), save.chars(), cfg.length(),
                                         cfg.chars(), name.length(), name.chars())));
                } else if (op == "delete") {
                    reply("delete " + std::to_string(travik->DeleteDownloadFiles(
                                          link.length(), link.chars(), save.length(), save.chars(), cfg.length(),
                                          cfg.chars(), name.length(), name.chars())));
                } else {
                    // Collects the paths the kernel hands over during the call; the reply lists
                    // them after the result and the count.
                    host_string_list_setter paths;
                    std::uint32_t count = 0;
                    const HRESULT hr =
                        travik->GetDownloadFiles(link.length(), link.chars(), save.length(), save.chars(), cfg.length(),
                                                 cfg.chars(), name.length(), name.chars(), &paths, &count);
                    std::string line = "files " + std::to_string(hr) + " " + std::to_string(count);
                    for (const std::string& path : paths.items()) line += " " + path;
                    reply(line);
                }
            });
        } else if (op == "parse") {
            if (words.size() != 2) return reply("parse needs LINK");
            // Zeroed, so that the reply is well defined even if a refused link leaves the record
            // untouched.
            emule_file_record record{};
            const HRESULT hr = _session.travik()->ParseFileLink(static_cast<std::uint32_t>(words[1].size()),
                                                                words[1].c_str(), &record);
            reply("parse " + std::to_string(hr) + " " + std::to_string(record.file_size) + " " +
                  hash_text(record.file_hash) + " " + record_field_text(record.file_name, sizeof(record.file_name)));
        } else {
            task_operation(words);
        }
    }

private:
    // Turns the four words after the operation into arguments. They are temporaries that live
    // until the operation returns, so the pointers from chars() hold during the kernel call but
    // must not be kept after it.
    template <typename Operation>
    void file_operation(const std::vector<std::string>& words, Operation operation) {
        operation(argument(words[1], _session), argument(words[2], _session), argument(words[3], _session),
                  argument(words[4], _session));
    }

    // The id is checked before the operation's name, so a misspelt operation is reported as
    // unknown only when it names an existing task; otherwise the reply is about the id.
    void task_operation(const std::vector<std::string>& words) {
        const std::string& op = words[0];
        if (words.size() < 2) return reply(op + " needs a task id");
        // atoi gives 0 for a word that is no number, and ids start at 1, so such a word finds no
        // task.
        const auto found = _tasks.find(std::atoi(words[1].c_str()));
        if (found == _tasks.end()) return reply(op + " no such task " + words[1]);
        IEmuleTask* task = found->second;
        if (op == "start") {
            reply("start " + std::to_string(task->Start()));
        } else if (op == "stop") {
            reply("stop " + std::to_string(task->StopAndWait()));
        } else if (op == "request-stop") {
            reply("request-stop " + std::to_string(task->RequestStop()));
        } else if (op == "stat") {
            // Zeroed for the case that GetStatistics fails; the reply then still has all its
            // fields, with the result in front.
            task_statistics statistics{};
            const HRESULT hr = task->GetStatistics(&statistics);
            reply("stat " + std::to_string(hr) + " state=" + std::to_string(statistics.state) +
                  " size=" + std::to_string(statistics.file_size) + " hash=" + hash_text(statistics.file_hash) +
                  " written=" + std::to_string(statistics.written_bytes) +
                  " ready=" + std::to_string(statistics.data_ready) + " error=" + std::to_string(error_code(task)) +
                  " path=" + record_field_text(statistics.file_path, sizeof(statistics.file_path)) +
                  " temp=" + record_field_text(statistics.temp_file_path, sizeof(statistics.temp_file_path)));
        } else if (op == "wait") {
            // wait ID STATE SECONDS: until the statistics record shows STATE.
            if (words.size() != 4) return reply("wait needs ID STATE SECONDS");
            const auto wanted = static_cast<std::uint32_t>(std::atoi(words[2].c_str()));
            // No further input is read while this waits, as operations run one after another.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(words[3].c_str()));
            task_statistics statistics{};
            for (;;) {
                task->GetStatistics(&statistics);
                // The state is tested before the deadline, so "wait 1 3 0" still looks once and
                // succeeds if task 1 is in state 3 already. A timeout reports the last state seen.
                // Only the wanted state ends the wait early.
                if (statistics.state == wanted) return reply("wait ok " + std::to_string(statistics.state));
                if (std::chrono::steady_clock::now() >= deadline)
                    return reply("wait timeout " + std::to_string(statistics.state));
                std::this_thread::sleep_for(wait_step);
            }
        } else if (op == "link") {
            host_text_setter setter;
            // The number after the id is optional and defaults to 0.
            const HRESULT hr = task->GetFileLink(words.size() > 2 ? std::atoi(words[2].c_str()) : 0, &setter);
            reply("link " + std::to_string(hr) + " " + setter.text());
        } else if (op == "hash") {
            host_text_setter setter;
            const HRESULT hr = task->GetFileHash(&setter);
            // The hash arrives as 16 raw bytes, not as text. The size is checked first because
            // hash_text gets only a pointer and no length; for another size the reply shows "-".
            reply("hash " + std::to_string(hr) + " " +
                  (setter.text().size() == 16 ? hash_text(reinterpret_cast<const std::uint8_t*>(setter.text().data()))
                                              : std::string("-")));
        } else if (op == "output") {
            // Whether the task hands out its data output and data input.
            IDataOutput* output = nullptr;
            // The data input is asked for twice, with 1 and with 0, and each call gets its own
            // result and flag. With all three handed out and S_OK throughout, the reply is "output
            // 0 1 0 1 0 1".
            const HRESULT out_hr = task->GetDataOutput(&output, 0);
            IDataInput* input = nullptr;
            const HRESULT in_hr = task->GetDataInput(&input, 1);
            IDataInput* written = nullptr;
            const HRESULT written_hr = task->GetDataInput(&written, 0);
            reply("output " + std::to_string(out_hr) + " " + std::to_string(output != nullptr) + " " +
                  std::to_string(in_hr) + " " + std::to_string(input != nullptr) + " " + std::to_string(written_hr) +
                  " " + std::to_string(written != nullptr));
            // The data objects are the kernel thread's.
            _session.call_on_kernel_thread([&] {
                if (output != nullptr) output->Release();
                if (input != nullptr) input->Release();
                if (written != nullptr) written->Release();
            });
        } else if (op == "feed") {
            // feed ID FILE START LENGTH: the bytes of a local file through the
            // task's data output.
            if (words.size() != 5) return reply("feed needs ID FILE START LENGTH");
            std::string error;
            // START and LENGTH are read as decimal 64-bit numbers, so offsets beyond 4 GiB work.
            const bool fed = _session.feed_task(task, words[2], std::strtoull(words[3].c_str(), nullptr, 10),
                                                std::strtoull(words[4].c_str(), nullptr, 10), "file://local", error);
            reply(fed ? std::string("feed 0") : "feed 1 " + error);
        } else if (op == "resources") {
            std::uint32_t count = 0;
            const HRESULT hr = task->GetResourceCount(&count);
            std::string line = "resources " + std::to_string(hr) + " " + std::to_string(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                // Made anew in each round, so that a failing call cannot repeat the URL of the
                // entry before.
                resource_info_record record{};
                task->GetResourceInfo(i, &record);
                line += " " + record_field_text(record.url, sizeof(record.url));
            }
            reply(line);
        } else if (op == "release") {
            task->Release();
            // Without this the destructor would release the task a second time. Later operations
            // on the id answer "no such task".
            _tasks.erase(found);
            reply("release 0");
        } else {
            reply("unknown operation " + op);
        }
    }

    // The error code is offered through another interface, IEmuleTask3, so the task is asked for
    // that first; the reference this yields is released again. A task without the interface gives
    // 0, the same as one whose code is 0.
    static std::int32_t error_code(IEmuleTask* task) {
        std::int32_t code = 0;
        void* face = nullptr;
        if (SUCCEEDED(task->QueryInterface(IID_IEmuleTask3, &face)) && face != nullptr) {
            static_cast<IEmuleTask3*>(face)->GetErrorCode(&code);
            static_cast<IEmuleTask3*>(face)->Release();
        }
        return code;
    }

    kernel_session& _session;
    std::map<int, IEmuleTask*> _tasks;
    // Only counts up, so the id of a released task is not given to a later one.
    int _last_id = 0;
};

}  // namespace

int tasks_command(const host_options& options) {
    if (!options.arguments.empty()) return fail("takes no arguments; it reads operations from stdin", exit_usage);
    // By default, writing to a pipe whose reader has gone would kill the process on the spot.
    // Ignored, the write merely fails, and the tasks are still stopped and the session closed once
    // the input ends.
    std::signal(SIGPIPE, SIG_IGN);
    kernel_session session(options);
    std::string error;
    if (!session.open(error)) return fail(error, exit_failure);
    // Tells the other side that operations are accepted, and which folders it can use in them.
    reply("ready " + session.home().folder() + " " + session.config_folder());
    {
        // Lives in a block of its own so that its destructor runs before session.close below.
        task_script script(session);
        // The end of the input has the same effect as "quit".
        for (std::string line; std::getline(std::cin, line);) {
            const std::vector<std::string> words = split_words(line);
            if (words.empty()) continue;
            if (words[0] == "quit") break;
            script.run(words);
        }
    }
    if (!session.close(error)) return fail(error, exit_failure);
    return exit_ok;
}
