// emule_servers_list: the kernel's list of eD2k servers, loaded from
// server.met at the start of the server side and saved after every change
// and periodically. It is the pool from which the server link picks a
// server, the set of servers the UDP side pings and asks, and what the host
// reads and edits through its API (through a snapshot, see
// com_class/server_list_helper.h).
//
// The list is an ordered map from the key, the IPv4 address under which an
// entry is listed (network byte order, compared as the unsigned 32-bit word
// it is in memory), to the entry. At most one entry per key; inserting a key
// that is listed keeps the listed entry. Entries are addressed by their key:
// a dynamic-host entry has `ip` 0 until its name is resolved
// (set_resolved_address), and nothing is ever listed under key 0.
//
// Threads: the list belongs to the kernel thread. Changes to the map itself
// (insert, erase, load) also take the list's own lock, and port_of reads
// under it, so that a host thread may look up a listed server's port
// without the kernel thread. Kernel-thread code reads and edits entries
// through find_server without the lock.
//
// server.met (little-endian):
//   u8 version (0x0E written; 0x0E and 0xE0 read), u32 record count, then
//   per record: 4 address bytes (network order; when written, the key),
//   u16 TCP port, a tag list with a u32 count (emule_server_entry::put_tags
//   gives the tags, in ascending order of their names).
// Reading stops at the first record that does not read completely (short
// data, a tag list of 0 or more than 255 tags, a bad tag) and keeps the
// records before it; nothing is sized from the record count. A record with
// address 0 is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "emule/emule_server_entry.h"
#include "runtime/mutex.h"

class emule_servers_list {
public:
    using map_type = std::map<std::uint32_t, emule_server_entry>;

    static constexpr std::uint8_t version_written = 0x0E;
    static constexpr std::uint8_t version_other = 0xE0;
    // save_if_due writes when at least this many ms passed since the last
    // save (the server link calls it every 60 s).
    static constexpr std::uint32_t save_interval_ms = 1020001;
    // load reads no file larger than this: 64 MiB holds several hundred
    // thousand records, far more than any server list.
    static constexpr std::size_t max_file_size = 64u << 20;
    // At the start, server.bak is merged in when the configured file leaves
    // fewer servers than this.
    static constexpr std::size_t few_servers = 10;

    // How load treats a key that is already listed: the record read
    // replaces the listed entry (the configured file; within one file the
    // later record of a key wins), or the listed entry stays (server.bak,
    // whose entries are older than those of server.met).
    enum class merge_rule { replace_listed, keep_listed };

    // The process-wide list, made on first use.
    static emule_servers_list& instance();

    // An empty list whose files live in the module's folder; the last-save
    // tick is now.
    emule_servers_list();
    emule_servers_list(const emule_servers_list&) = delete;
    emule_servers_list& operator=(const emule_servers_list&) = delete;

    // The folder (ending in '/') of server.met and server.bak; the module's
    // folder unless set (tests set their own).
    const std::string& folder() const { return _folder; }
    void set_folder(std::string folder);

    // Reads a list file and merges its servers into the map. False, with
    // the map unchanged, when the file cannot be opened, is empty or larger
    // than max_file_size, or its version is neither 0x0E nor 0xE0. A file
    // cut short keeps the records before the cut.
    bool load(const std::string& path, merge_rule rule = merge_rule::replace_listed);
    // As load, over the bytes of a file.
    bool load_bytes(const std::uint8_t* data, std::size_t size, merge_rule rule = merge_rule::replace_listed);
    // The start of the server side: the configured file (setting
    // server_file) from the folder, then server.bak (keep_listed) when that
    // failed or left fewer than few_servers. Only the first call in the
    // process reads; later calls do nothing (the list outlives kernel
    // restarts). True once loaded.
    bool load_at_start();
    bool loaded_at_start() const { return _loaded_at_start; }

    // Writes the whole map to `path` through a temporary file renamed over
    // it. An empty map writes nothing (an existing file stays) and gives
    // true; false when the file cannot be written.
    bool save(const std::string& path) const;
    // The bytes save writes.
    std::string save_bytes() const;
    // Writes server.met in the folder and sets the last-save tick to now. A
    // failure is not reported; the next save tries again.
    void save_now();
    // save_now when save_interval_ms have passed since the last save
    // (wrap-safe on the 32-bit tick).
    void save_if_due();
    std::uint32_t last_save_tick() const { return _last_save_tick; }

    // The entry listed under `key`, or null.
    emule_server_entry* find_server(std::uint32_t key);
    const emule_server_entry* find_server(std::uint32_t key) const;
    // The key of the entry whose address (listed or resolved) is `ip`; 0
    // when none is. Used for what arrives from an address (UDP answers).
    std::uint32_t find_key_by_address(std::uint32_t ip) const;
    // Any thread: the port of the server listed under `key`; false when it
    // is not listed.
    bool port_of(std::uint32_t key, std::uint16_t& port) const;

    // Inserts a new entry (address, port, name; all else 0 and empty)
    // unless `ip` is 0 or listed; then save_now. True when inserted.
    bool add_server(std::uint32_t ip, std::uint16_t port, const std::string& name);
    // Parses an ed2k server link and adds its server with its dotted
    // address as the name (add_server). True when added.
    bool add_server_link(std::string_view link);
    // Inserts a copy of `entry` under entry.ip unless that is 0 or listed;
    // then save_now. True when inserted.
    bool add_entry(const emule_server_entry& entry);
    // False, and nothing changes, for the server the server link is
    // attached to (emule_server_link_state::attached_server); else erases
    // the entry (an absent key is no error), save_now, true.
    bool remove_server(std::uint32_t key);
    // For a listed key, stores a priority of 0, 1 or 2 (other values leave
    // it) and save_now; nothing for an unlisted key.
    void set_priority(std::uint32_t key, std::uint32_t priority);
    // Stores the address a dynamic host name resolved to; false when the
    // key is not listed or `ip` is 0.
    bool set_resolved_address(std::uint32_t key, std::uint32_t ip);

    // Failure counts: one more failure; a sign of life clears them.
    void add_failure(std::uint32_t key);
    void clear_failures(std::uint32_t key);

    // Append the keys of the entries whose priority is 1, respectively not
    // 1, in map order (the auto-connect table takes the first, then the
    // second).
    void collect_preferred(std::vector<std::uint32_t>& keys) const;
    void collect_others(std::vector<std::uint32_t>& keys) const;
    // Appends every key in priority order: priority 1, then 0, then 2 (and
    // any other value last), each in map order.
    void collect_by_priority(std::vector<std::uint32_t>& keys) const;

    // The map, in key order (kernel thread).
    const map_type& entries() const { return _servers; }
    std::size_t size() const { return _servers.size(); }
    bool empty() const { return _servers.empty(); }
    // Removes every entry without saving (tests, and a list that is reset).
    void clear();

private:
    map_type _servers;
    mutable mutex _map_lock;
    std::string _folder;
    std::uint32_t _last_save_tick;
    bool _loaded_at_start = false;
};

// Reads the records of server.met bytes in file order, without a list:
// each record's key (the address read) and entry. False for an empty
// buffer or a version other than 0x0E and 0xE0. Reading stops at the first
// record that does not read completely; records with address 0 are
// skipped. `records` gets what was read (appended).
bool read_server_met(const std::uint8_t* data, std::size_t size,
                     std::vector<std::pair<std::uint32_t, emule_server_entry>>& records);
