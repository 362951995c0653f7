// The engine behind the host's settings store and statistics store: typed
// values by (section, key), held in memory under a lock and written through
// to one table of an SQLite database, so that what the kernel writes is
// there again after a restart.
//
// Sections, keys and string values are byte strings: any byte, NUL
// included, is data. They are bound to prepared statements as blobs and
// never spliced into SQL text.
//
// A value has one of three kinds: an integer (signed 64-bit), a boolean
// (the 32-bit number it was set with; the kernel sets 0 or 1) or a string.
// A get of another kind converts where the meaning is plain:
// - get_int of a boolean gives its number; get_bool of an integer gives the
//   integer when it fits in 32 bits;
// - get_int and get_bool of a string whose whole text is a decimal integer
//   give that number (get_bool only when it fits in 32 bits);
// - get_string of an integer or a boolean gives its decimal text;
// anything else answers store_e_type_mismatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/com/com.h"

struct sqlite3;
struct sqlite3_stmt;

// A get of a (section, key) that holds no value (HRESULT of Win32's
// ERROR_NOT_FOUND).
inline constexpr HRESULT store_e_not_found = static_cast<HRESULT>(0x80070490u);
// A get whose kind cannot be made from the stored value (DISP_E_TYPEMISMATCH).
inline constexpr HRESULT store_e_type_mismatch = static_cast<HRESULT>(0x80020005u);
// A set that changed the value in memory but could not write it to the
// database (HRESULT of Win32's ERROR_WRITE_FAULT); the value holds until the
// process ends.
inline constexpr HRESULT store_e_write_fault = static_cast<HRESULT>(0x8007001Du);

// Limits of what a store takes (a set or get beyond them answers
// E_INVALIDARG, and a database row beyond them is skipped at load): names are
// short identifiers, and the largest values the kernel keeps (rule data pushed
// by the maker's servers) are a few kilobytes.
inline constexpr std::size_t store_max_name_length = 4096;
inline constexpr std::size_t store_max_value_length = 1024 * 1024;

// One SQLite database file shared by the stores of one host instance.
class store_database {
public:
    // Opens the database at `path`, creating the file with mode 0600 when it
    // is missing; an empty path opens a database in memory. Null, with a
    // one-line reason in `error`, when the file cannot be opened or is not an
    // SQLite database.
    static std::shared_ptr<store_database> open(const std::string& path, std::string& error);
    ~store_database();

    store_database(const store_database&) = delete;
    store_database& operator=(const store_database&) = delete;

    const std::string& path() const { return _path; }

private:
    friend class value_store;
    store_database(sqlite3* handle, std::string path) : _handle_ptr(handle), _path(std::move(path)) {}

    // Serialises every use of the connection by the stores that share it.
    std::mutex _lock;
    sqlite3* _handle_ptr;
    std::string _path;
};

enum class value_kind : std::int32_t {
    integer = 0,
    boolean = 1,
    text = 2,
};

class value_store {
public:
    // The store kept in table `table` of `database` (created when missing),
    // loaded into memory. `table` is a fixed name of the host's own
    // ("settings", "stat_data"): letters, digits and '_'. Rows that do not
    // hold a well-formed value are skipped (skipped_rows() counts them). Null,
    // with a one-line reason in `error`, when the table cannot be made or read.
    static std::unique_ptr<value_store> open(std::shared_ptr<store_database> database, const std::string& table,
                                             std::string& error);
    ~value_store();

    value_store(const value_store&) = delete;
    value_store& operator=(const value_store&) = delete;

    // Sets the value, in memory and in the database (the database is written
    // only when the value or its kind changes). S_OK; E_INVALIDARG beyond the
    // limits; store_e_write_fault when the database write failed.
    HRESULT set_int(std::string_view section, std::string_view key, std::int64_t value);
    HRESULT set_bool(std::string_view section, std::string_view key, std::int32_t value);
    HRESULT set_string(std::string_view section, std::string_view key, std::string_view value);

    // S_OK with the value; store_e_not_found, store_e_type_mismatch or
    // E_INVALIDARG (beyond the limits) without touching `value`.
    HRESULT get_int(std::string_view section, std::string_view key, std::int64_t& value) const;
    HRESULT get_bool(std::string_view section, std::string_view key, std::int32_t& value) const;
    HRESULT get_string(std::string_view section, std::string_view key, std::string& value) const;

    const std::string& table() const { return _table; }
    std::size_t size() const;
    std::size_t skipped_rows() const { return _skipped_rows; }

private:
    struct stored_value {
        value_kind kind = value_kind::integer;
        std::int64_t number = 0;  // integer and boolean
        std::string text;         // string
        bool operator==(const stored_value&) const = default;
    };
    using name = std::pair<std::string, std::string>;

    value_store(std::shared_ptr<store_database> database, std::string table);
    bool prepare(std::string& error);
    bool load(std::string& error);
    HRESULT set(std::string_view section, std::string_view key, stored_value value);
    // Writes one value to the database; false when SQLite refused.
    bool write(const name& at, const stored_value& value);
    // The stored value at (section, key) copied out, or null.
    std::unique_ptr<stored_value> find(std::string_view section, std::string_view key) const;

    std::shared_ptr<store_database> _database;
    std::string _table;
    sqlite3_stmt* _write_ptr = nullptr;
    std::size_t _skipped_rows = 0;

    mutable std::mutex _lock;  // guards _values
    std::map<name, stored_value> _values;
};
