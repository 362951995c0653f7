/*
 * Keeps the server map and moves it between memory and the server.met files. Loading runs in three
 * steps: the file is read whole, read_server_met turns its bytes into records, and load_bytes
 * merges those into the map under the lock. Edits go the other way: the map is changed, then
 * save_now writes all of it again. The lock covers only changes to the map's structure and the
 * port lookup from other threads; all other access relies on being on the kernel thread.
 */
#include "emule/emule_servers_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "emule/ed2k_server_link.h"
#include "emule/emule_server_link_state.h"
#include "emule/emule_stream.h"
#include "emule/emule_tag_list.h"
#include "platform/win32/clock.h"
#include "plugin/module_utility.h"
#include "runtime/atomic_file_writer.h"
#include "runtime/setting_accessors.h"
#include "runtime/string_utility.h"

namespace {

constexpr const char* saved_file_name = "server.met";
constexpr const char* backup_file_name = "server.bak";
// server.met names servers and their addresses, nothing private.
constexpr unsigned file_mode = 0644;

// Reads a whole regular file of at most `limit` bytes; false when it cannot
// be opened or read, is empty or is larger.
bool read_whole_file(const std::string& path, std::size_t limit, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    // The size is checked before the buffer is made, so `limit` bounds the memory as well. S_ISREG
    // rules out directories and devices, whose st_size does not tell what a read would give.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
              static_cast<std::uint64_t>(info.st_size) <= limit;
    if (ok) {
        out.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        // read may give fewer bytes than asked for, so it is repeated from `done`. An interrupted
        // call (EINTR) changes nothing and simply goes round again.
        while (ok && done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n == 0) {
                out.resize(done);  // the file shrank while being read
                break;
            } else if (errno != EINTR) {
                ok = false;
            }
        }
        ok = ok && !out.empty();
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool read_server_met(const std::uint8_t* data, std::size_t size,
                     std::vector<std::pair<std::uint32_t, emule_server_entry>>& records) {
    if (data == nullptr || size == 0) return false;
    emule_stream stream(data, size);
    const std::uint8_t version = stream.read_u8();
    const std::uint32_t count = stream.read_u32();
    if (stream.failed()) return false;
    if (version != emule_servers_list::version_written && version != emule_servers_list::version_other) return false;
    // The count only bounds the loop; the bytes present bound it too.
    for (std::uint32_t i = 0; i < count && stream.remaining() > 0; ++i) {
        const std::uint32_t ip = stream.read_u32();
        const std::uint16_t port = stream.read_u16();
        emule_tag_list tags(emule_tag_list::count_u32);
        // The failure test covers the address and port just read. Breaking out still ends in true,
        // so a damaged tail costs only the records from there on.
        if (stream.failed() || !tags.read(stream)) break;
        // Skipped only after its tags were read, because the stream must stand at the start of the
        // next record.
        if (ip == 0) continue;
        emule_server_entry entry;
        entry.ip = ip;
        entry.port = port;
        entry.take_tags(tags);
        records.emplace_back(ip, std::move(entry));
    }
    return true;
}

emule_servers_list& emule_servers_list::instance() {
    static emule_servers_list list;
    return list;
}

emule_servers_list::emule_servers_list() : _folder(get_module_folder()), _last_save_tick(GetTickCount()) {}

void emule_servers_list::set_folder(std::string folder) {
    // "/tmp/x" becomes "/tmp/x/", since file names are appended directly. An empty folder stays
    // empty, which makes the paths relative to the working directory.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    _folder = std::move(folder);
}

bool emule_servers_list::load(const std::string& path, merge_rule rule) {
    std::string bytes;
    if (!read_whole_file(path, max_file_size, bytes)) return false;
    return load_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), rule);
}

bool emule_servers_list::load_bytes(const std::uint8_t* data, std::size_t size, merge_rule rule) {
    std::vector<std::pair<std::uint32_t, emule_server_entry>> records;
    // Parsing comes first and without the lock: a refused file leaves the map untouched, and
    // port_of waits only for the merge.
    if (!read_server_met(data, size, records)) return false;
    // Within one file the later record of a key wins.
    map_type read;
    for (auto& [key, entry] : records) read.insert_or_assign(key, std::move(entry));
    scoped_lock guard(_map_lock);
    for (auto& [key, entry] : read) {
        if (rule == merge_rule::replace_listed)
            _servers.insert_or_assign(key, std::move(entry));
        else
            _servers.try_emplace(key, std::move(entry));
    }
    return true;
}

bool emule_servers_list::load_at_start() {
    if (_loaded_at_start) return true;
    // Set before the files are read, so a start that finds no usable file is not tried again
    // either.
    _loaded_at_start = true;
    const bool loaded = load(_folder + get_server_file());
    // With 7 servers from the configured file and 12 in server.bak, 5 of them shared, the list
    // ends with 14, and the shared 5 keep the configured file's data. A missing server.bak is no
    // error, so the result is not looked at.
    if (!loaded || _servers.size() < few_servers) load(_folder + backup_file_name, merge_rule::keep_listed);
    return true;
}

std::string emule_servers_list::save_bytes() const {
    emule_stream stream;
    stream.write_u8(version_written);
    stream.write_u32(static_cast<std::uint32_t>(_servers.size()));
    emule_tag_list tags(emule_tag_list::count_u32);
    for (const auto& [key, entry] : _servers) {
        // The key is written rather than entry.ip, which set_resolved_address may have changed.
        // The server is therefore listed under the same key after the next load.
        stream.write_u32(key);
        stream.write_u16(entry.port);
        tags.clear();
        entry.put_tags(tags);
        tags.write(stream);
    }
    if (stream.failed()) return {};
    return std::string(reinterpret_cast<const char*>(stream.data()), stream.size());
}

bool emule_servers_list::save(const std::string& path) const {
    if (_servers.empty()) return true;
    const std::string bytes = save_bytes();
    // Even a file without records has 5 bytes (version and count), so an empty string can only
    // mean that writing the stream failed.
    if (bytes.empty()) return false;
    return atomic_file_writer::replace(path, bytes, file_mode);
}

void emule_servers_list::save_now() {
    save(_folder + saved_file_name);
    // Moved on even when the save failed, so save_if_due waits a full interval before it tries
    // again instead of retrying at each call.
    _last_save_tick = GetTickCount();
}

void emule_servers_list::save_if_due() {
    // The unsigned difference stays right across the tick's wrap: from 0xFFFFFF00 to 0x00000100 it
    // gives 0x200, which is 512 ms.
    if (static_cast<std::uint32_t>(GetTickCount() - _last_save_tick) >= save_interval_ms) save_now();
}

emule_server_entry* emule_servers_list::find_server(std::uint32_t key) {
    const auto found = _servers.find(key);
    return found == _servers.end() ? nullptr : &found->second;
}

const emule_server_entry* emule_servers_list::find_server(std::uint32_t key) const {
    const auto found = _servers.find(key);
    return found == _servers.end() ? nullptr : &found->second;
}

std::uint32_t emule_servers_list::find_key_by_address(std::uint32_t ip) const {
    if (ip == 0) return 0;
    // The quick lookup counts only while the entry still has its listed address. An entry listed
    // under A and resolved to B is found by the scan when B is asked for, and the answer is its
    // key A.
    const auto listed = _servers.find(ip);
    if (listed != _servers.end() && listed->second.ip == ip) return ip;
    for (const auto& [key, entry] : _servers)
        if (entry.ip == ip) return key;
    return 0;
}

bool emule_servers_list::port_of(std::uint32_t key, std::uint16_t& port) const {
    scoped_lock guard(_map_lock);
    const auto found = _servers.find(key);
    if (found == _servers.end()) return false;
    port = found->second.port;
    return true;
}

bool emule_servers_list::add_server(std::uint32_t ip, std::uint16_t port, const std::string& name) {
    emule_server_entry entry;
    entry.ip = ip;
    entry.port = port;
    entry.name = name;
    return add_entry(entry);
}

bool emule_servers_list::add_server_link(std::string_view link) {
    ed2k_server_link parsed;
    if (!parsed.parse(link)) return false;
    return add_server(parsed.ip, parsed.port, ipv4_to_text(parsed.ip));
}

bool emule_servers_list::add_entry(const emule_server_entry& entry) {
    if (entry.ip == 0) return false;
    {
        // The lock ends with this block, before save_now, so a thread in port_of never waits for
        // the disk. try_emplace reports false for a listed key and leaves its entry alone.
        scoped_lock guard(_map_lock);
        if (!_servers.try_emplace(entry.ip, entry).second) return false;
    }
    save_now();
    return true;
}

bool emule_servers_list::remove_server(std::uint32_t key) {
    // attached_server gives 0 when there is no server, so key 0 must not count as a match. It then
    // goes on to an erase that finds nothing.
    if (key != 0 && key == server_link_state().attached_server()) return false;
    {
        scoped_lock guard(_map_lock);
        _servers.erase(key);
    }
    save_now();
    return true;
}

void emule_servers_list::set_priority(std::uint32_t key, std::uint32_t priority) {
    emule_server_entry* entry = find_server(key);
    if (entry == nullptr) return;
    if (priority <= 2) entry->priority = priority;
    save_now();
}

bool emule_servers_list::set_resolved_address(std::uint32_t key, std::uint32_t ip) {
    emule_server_entry* entry = find_server(key);
    if (entry == nullptr || ip == 0) return false;
    // Only the entry's address changes. Its key stays, so keys held elsewhere remain valid, and
    // nothing is saved here.
    entry->ip = ip;
    return true;
}

void emule_servers_list::add_failure(std::uint32_t key) {
    if (emule_server_entry* entry = find_server(key)) ++entry->fail_count;
}

void emule_servers_list::clear_failures(std::uint32_t key) {
    if (emule_server_entry* entry = find_server(key)) entry->fail_count = 0;
}

void emule_servers_list::collect_preferred(std::vector<std::uint32_t>& keys) const {
    for (const auto& [key, entry] : _servers)
        if (entry.priority == 1) keys.push_back(key);
}

void emule_servers_list::collect_others(std::vector<std::uint32_t>& keys) const {
    for (const auto& [key, entry] : _servers)
        if (entry.priority != 1) keys.push_back(key);
}

void emule_servers_list::collect_by_priority(std::vector<std::uint32_t>& keys) const {
    // Four passes with conditions that exclude each other, so each key is appended once. Entries
    // with priorities 2, 0, 1, 5 in map order come out as third, second, first, fourth.
    collect_preferred(keys);
    for (const auto& [key, entry] : _servers)
        if (entry.priority == 0) keys.push_back(key);
    for (const auto& [key, entry] : _servers)
        if (entry.priority == 2) keys.push_back(key);
    for (const auto& [key, entry] : _servers)
        if (entry.priority > 2) keys.push_back(key);
}

void emule_servers_list::clear() {
    scoped_lock guard(_map_lock);
    _servers.clear();
}
