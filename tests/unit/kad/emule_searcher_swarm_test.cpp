// The keyword searcher of a whole kernel against the Kad swarm fixture
// (tests/fixtures/kad_swarm.py), run as a child process with its own codec:
// the kernel starts in this process on the stand-in host's real I/O service
// with Kad on, joins the swarm from a nodes.dat the fixture wrote, and finds
// the fixture's file by an ASCII and by non-ASCII words of its name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "com_class/kernel_control.h"
#include "kad/emule_searcher.h"
#include "kad/kademlia.h"
#include "kad/kademlia_keyword.h"
#include "kad/kademlia_listener.h"
#include "unit/runtime/fake_store.h"
#include "unit/runtime/kernel_files.h"
#include "unit/runtime/real_loop.h"
#include "unit/runtime/temp_folder.h"

namespace {

using namespace std::chrono_literals;

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A loopback address 127.0.0.100-254 claimed, as the e2e tests claim theirs,
// by a lock on a file of its own in $TMPDIR/kp_e2e_addresses, held while
// the object lives.
class claimed_address {
public:
    claimed_address() {
        const char* base = std::getenv("TMPDIR");
        const std::filesystem::path folder =
            std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") / "kp_e2e_addresses";
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        constexpr int first = 100;
        constexpr int count = 155;
        const int start = static_cast<int>(::getpid()) % count;
        for (int step = 0; step < count && _fd < 0; ++step) {
            const std::string address = "127.0.0." + std::to_string(first + (start + step) % count);
            const int fd = ::open((folder / address).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                continue;
            }
            _fd = fd;
            _address = address;
        }
    }
    ~claimed_address() {
        if (_fd >= 0) ::close(_fd);
    }
    claimed_address(const claimed_address&) = delete;
    claimed_address& operator=(const claimed_address&) = delete;

    const std::string& text() const { return _address; }
    bool claimed() const { return _fd >= 0; }

private:
    int _fd = -1;
    std::string _address;
};

// The swarm fixture in its session mode: its stdout read line by line with
// a deadline; closing its stdin makes it report and end.
class swarm_process {
public:
    explicit swarm_process(const std::vector<std::string>& arguments) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        std::vector<std::string> command = {"python3", KP_TEST_SOURCE_DIR "/tests/fixtures/kad_swarm.py", "--session"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& part : command) argv.push_back(part.data());
        argv.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        _in = to_child[1];
        _out = from_child[0];
    }
    ~swarm_process() {
        close_input();
        if (_out >= 0) ::close(_out);
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    swarm_process(const swarm_process&) = delete;
    swarm_process& operator=(const swarm_process&) = delete;

    // The next line (without its end), or false when none came in time.
    bool read_line(std::string& line, std::chrono::milliseconds wait = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const std::size_t end = _buffer.find('\n');
            if (end != std::string::npos) {
                line = _buffer.substr(0, end);
                _buffer.erase(0, end + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (_out < 0 || left.count() <= 0) return false;
            pollfd ready{_out, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(_out, chunk, sizeof chunk);
            if (n <= 0) return false;
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void close_input() {
        if (_in >= 0) ::close(_in);
        _in = -1;
    }
    // Lines up to "end", after its stdin is closed.
    std::vector<std::string> report() {
        close_input();
        std::vector<std::string> lines;
        std::string line;
        while (read_line(line) && line != "end") lines.push_back(line);
        if (line != "end") ADD_FAILURE() << "the swarm's report did not end";
        return lines;
    }
    bool running() const { return _pid > 0 && _in >= 0 && _out >= 0; }

private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _buffer;
};

std::vector<std::string> fields(const std::string& line, std::size_t count) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string field;
    while (out.size() + 1 < count && in >> field) out.push_back(field);
    std::getline(in >> std::ws, field);
    out.push_back(field);
    return out;
}

// The node's connection and the first keyword result of each awaited
// keyword, on the kernel thread.
class kad_events : public kademlia_listener {
public:
    void on_connected() override {
        if (!_connected_set) connected.set_value();
        _connected_set = true;
    }
    void on_keyword_results(const std::string&, const kademlia_uint128& keyword, const emule_tag_list&,
                            std::uint32_t) override {
        const auto awaited = results.find(keyword);
        if (awaited == results.end()) return;
        awaited->second.set_value();
        results.erase(awaited);
    }
    std::promise<void> connected;
    std::map<kademlia_uint128, std::promise<void>> results;

private:
    bool _connected_set = false;
};

const std::string file_name = "Grüße aus Köln.avi";
const std::string file_hash = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::uint64_t file_size = 7340033;

}  // namespace

// The searches go out as the Kad tables give them (closest requests of type
// 0x02 toward the keyword id, then [0xE4][0x33][keyword id][u16 0], every
// packet passing the fixture's strict codec), the keyword id the kernel
// computes is the fixture's own (lower case by Unicode's rules, UTF-8,
// MD4: "KÖLN" is searched as "köln"), and each search's results hold the
// file's hash, UTF-8 name and size.
TEST(emule_searcher_swarm, finds_a_file_by_ascii_and_non_ascii_words_of_its_name) {
    claimed_address kernel_address;
    claimed_address swarm_first;
    claimed_address swarm_second;
    ASSERT_TRUE(kernel_address.claimed() && swarm_first.claimed() && swarm_second.claimed());
    temp_folder files;
    const std::vector<std::string> texts = {"Aus", "KÖLN", "grüße"};

    std::vector<std::string> arguments = {"--nodes-dat", files / "nodes.dat", "--file",
                                          file_name,     file_hash,           std::to_string(file_size)};
    for (const std::string& text : texts) {
        arguments.push_back("--word");
        arguments.push_back(text);
    }
    arguments.push_back(swarm_first.text());
    arguments.push_back(swarm_second.text());
    swarm_process swarm(arguments);
    ASSERT_TRUE(swarm.running());
    std::map<std::string, std::string> fixture_ids;  // text -> keyword id in hex
    std::string line;
    while (swarm.read_line(line) && line.rfind("keyword_id ", 0) == 0) {
        const std::vector<std::string> parts = fields(line, 3);
        fixture_ids[parts[2]] = parts[1];
    }
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    ASSERT_EQ(fixture_ids.size(), texts.size());

    fake_setting_store settings;
    fake_stat_store stats;
    installed_stores stores{settings, stats};
    for (const char* key : {"ed2k_enable", "nat_traverse", "secure_ident"}) settings.put_number("emule", key, 0);
    settings.put_number("emule", "kad_enable", 1);
    settings.put_number("emule", "kad_port", 20000 + ::getpid() % 20000);
    settings.put_text("emule", "kad_node_file", from_module_folder(files / "nodes.dat"));
    settings.put_text("emule", "kad_boot_strap", from_module_folder(files / "bootstrap.dat"));
    keep_kernel_files_in(settings, files);

    real_loop loop;
    loop.io().set_local_address(::inet_addr(kernel_address.text().c_str()));
    kad_events events;
    // However the test ends, the kernel stops on its thread, without the
    // test's listener.
    struct kernel_stop {
        real_loop& loop;
        kad_events& events;
        bool stopped = false;
        ~kernel_stop() { stop(); }
        void stop() {
            if (stopped) return;
            stopped = true;
            loop.on_loop([this] {
                kademlia_event_publisher* publisher = kademlia_event_publisher::existing();
                if (publisher != nullptr) publisher->remove(&events);
                stop_kernel();
            });
        }
    };
    auto connected = events.connected.get_future();
    bool started = false;
    loop.on_loop([&] {
        kademlia_event_publisher::instance()->add(&events);
        started = start_kernel();
    });
    kernel_stop stopping{loop, events};
    ASSERT_TRUE(started);
    ASSERT_TRUE(ready(connected)) << "the kernel joins the swarm from nodes.dat";

    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const kademlia_uint128 keyword = get_kad_keyword_hash(text);
        EXPECT_EQ(to_hex(keyword.to_string()), fixture_ids[text]);
        std::future<void> found;
        bool searching = false;
        loop.on_loop([&] {
            found = events.results[keyword].get_future();
            searching = emule_searcher::instance()->start_search(keyword, text);
        });
        ASSERT_TRUE(searching);
        if (!ready(found)) {
            ADD_FAILURE() << "no result (the swarm's report below tells why)";
            continue;
        }
        std::vector<emule_search_result> results;
        loop.on_loop([&] { results = emule_searcher::instance()->copy_results(keyword); });
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(to_hex(results[0].file_hash), file_hash);
        EXPECT_EQ(results[0].file_name, file_name);
        EXPECT_EQ(results[0].file_size, file_size);
        EXPECT_EQ(results[0].sources, 1u);
    }
    stopping.stop();

    std::map<std::string, int> searched;  // keyword id -> 0x33 searches from the kernel
    std::map<std::string, std::vector<std::string>> closest_types;
    std::vector<std::string> errors;
    const std::string from = kernel_address.text() + ":";
    for (const std::string& reported : swarm.report()) {
        const std::vector<std::string> parts = fields(reported, 4);
        if (parts[0] == "error") errors.push_back(reported);
        if (parts.size() < 4 || parts[1].rfind(from, 0) != 0) continue;
        if (parts[0] == "keyword_search") {
            EXPECT_EQ(parts[2], "33") << "Kad-8 contacts get the Kad-2 keyword search";
            ++searched[parts[3]];
        }
        if (parts[0] == "closest") closest_types[parts[3]].push_back(parts[2]);
    }
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string& id = fixture_ids[text];
        EXPECT_GT(searched[id], 0) << "the fixture took a keyword search for its own keyword id";
        ASSERT_FALSE(closest_types[id].empty());
        for (const std::string& type : closest_types[id]) EXPECT_EQ(type, "02");
    }
}
