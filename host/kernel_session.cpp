/*
 * Keeps one kernel instance running for the length of a command, copies local file data into a
 * task, and turns paths, hashes and sizes into text. open() starts the instance and takes the
 * ITravik pointer; close() gives that pointer back before it stops the instance, and the
 * destructor runs close() too. feed_task() reads the file on the calling thread but writes to the
 * task's output on the kernel thread. The setters and text helpers after it use no session state.
 */
#include "host/kernel_session.h"

#include "platform/host_api/data_objects.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

kernel_session::~kernel_session() {
    // A destructor cannot report a failed stop. A caller that needs the reason calls close()
    // itself; this second call then finds nothing left to do.
    std::string ignored;
    close(ignored);
}

bool kernel_session::open(std::string& error) {
    if (!_instance.open(error)) return false;
    _config_folder = _instance.home().folder() + "/config";
    if (!make_private_folders(_config_folder, error)) return false;
    if (!_instance.start(error)) return false;
    // Set before the ITravik check, so that close() still stops the started instance when that
    // check fails.
    _open = true;
    _travik_ptr = _instance.travik();
    if (_travik_ptr == nullptr) {
        error = "the module registered no ITravik interface with the host";
        return false;
    }
    return true;
}

bool kernel_session::close(std::string& error) {
    // Released before the stop, since the stop fails while objects of the module are still held.
    if (_travik_ptr != nullptr) {
        _travik_ptr->Release();
        _travik_ptr = nullptr;
    }
    if (!_open) return true;
    // Cleared before the result of stop() is known: after a failed stop, another close() returns
    // true without trying again.
    _open = false;
    return _instance.stop(error);
}

bool kernel_session::feed_task(IEmuleTask* task, const std::string& path, std::uint64_t start, std::uint64_t length,
                               const std::string& resource_id, std::string& error) {
    constexpr std::size_t block_size = 184320;
    // Blocks handed over per trip to the kernel thread.
    constexpr std::size_t blocks_per_call = 32;
    IDataOutput* output = nullptr;
    if (FAILED(task->GetDataOutput(&output, 0)) || output == nullptr) {
        error = "the task has no data output (is it running?)";
        return false;
    }
    struct file_closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    // One seek is enough, as the reads below follow on from `start`. A failed open or seek skips
    // the loop but still reaches the Release of the output.
    bool fed = file != nullptr && ::fseeko(file.get(), static_cast<off_t>(start), SEEK_SET) == 0;
    if (!fed) error = "cannot read '" + path + "': " + std::strerror(errno);
    // 184320 * 32 = 5898240 bytes per round. A length of 6000000 takes two rounds: 32 full blocks,
    // then one piece of 101760 bytes.
    std::vector<std::uint8_t> buffer(block_size * blocks_per_call);
    std::uint64_t offset = start;
    const std::uint64_t end = start + length;
    while (fed && offset < end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset));
        const std::size_t got = std::fread(buffer.data(), 1, want, file.get());
        // `end` is a promise about the file's size, so a short read is an error even at a regular
        // end of file. The position in the message counts from the start of the file, not from
        // `start`.
        if (got != want) {
            error = "'" + path + "' ended or failed at byte " + std::to_string(offset + got);
            fed = false;
            break;
        }
        bool stopped = false;
        // The lambda may capture locals by reference because the call returns only after the work
        // has run; the buffer is refilled only then.
        call_on_kernel_thread([&] {
            for (std::size_t done = 0; done < got && !stopped; done += block_size) {
                const std::size_t piece = std::min(block_size, got - done);
                output->Write(offset + done, piece, buffer.data() + done,
                              static_cast<std::uint32_t>(resource_id.size()), resource_id.c_str());
            }
            stopped = output->IsWriteStopped() == S_OK;
        });
        offset += got;
        // A task that stops taking data right after the last byte has received the whole range, so
        // that counts as success.
        if (stopped && offset < end) {
            error = "the task took no more data at byte " + std::to_string(offset);
            fed = false;
        }
    }
    call_on_kernel_thread([&] { output->Release(); });
    // The task checks a part once the disk has it: the fed bytes are
    // synced now, not a sync interval later.
    if (fed) _instance.sync_files();
    return fed;
}

HRESULT host_text_setter::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IStringSetter) {
        *out = static_cast<IStringSetter*>(this);
        // No AddRef is needed: the count is fixed at 1 and the object lives as long as its scope.
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT host_text_setter::assign(std::uint32_t length, const char* characters) {
    if (length != 0 && characters == nullptr) return E_INVALIDARG;
    // The explicit length keeps NUL bytes inside the text. Null characters with length 0 give an
    // empty string.
    _text.assign(characters == nullptr ? "" : characters, length);
    return S_OK;
}

HRESULT host_string_list_setter::QueryInterface(const IID&, void** out) {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT host_string_list_setter::Assign(std::uint32_t count, const string_list_entry* entries) {
    // Each call replaces the earlier list; a null `entries` leaves it empty.
    _items.clear();
    for (std::uint32_t i = 0; i < count && entries != nullptr; ++i)
        _items.emplace_back(entries[i].characters == nullptr ? "" : entries[i].characters, entries[i].length);
    return S_OK;
}

std::string absolute_path(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, hence the free() after the
    // copy.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string text(resolved);
    std::free(resolved);
    return text;
}

// strnlen stops at `size`, so a field filled to its last byte without a NUL is taken whole.
std::string record_field_text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

std::string byte_count_text(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The second condition stops at TiB, so larger values just grow in that unit. 1536 is divided
    // once and prints as "1.5 KiB"; 1023 is not divided and prints as "1023 B".
    while (value >= 1024.0 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    return text;
}

std::string hash_text(const std::uint8_t* hash16) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // High half first: 0xA5 gives 'A' (10), then '5'.
        text += digits[hash16[i] >> 4];
        text += digits[hash16[i] & 15];
    }
    return text;
}

std::string current_folder() {
    std::vector<char> buffer(4096);
    // getcwd also fails when the path and its NUL need more than 4096 bytes.
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::string();
    return buffer.data();
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "a/b.txt" gives "b.txt"; a path that ends in '/' gives an empty string.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool free_bytes(const std::string& folder, std::uint64_t& out) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return false;
    // f_bavail counts units of f_frsize, so 1000 units of 4096 bytes are 4096000 bytes. The cast
    // comes first so that the product is formed in 64 bits. On failure `out` is left as it was.
    out = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
}
