/*
 * Keeps typed values under (section, key) names in a memory map and writes changes through to a
 * SQLite table. Opening a store creates its table, prepares one reusable insert statement and
 * loads the rows, so that later reads are answered from the map without touching the database.
 * Stores can share one store_database; each holds a reference to it, and the connection's lock
 * serializes their statements. Where both locks are needed, the store's own is taken first and the
 * database's second; the reverse order could deadlock.
 */
#include "host/services/value_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace {

bool within_limits(std::string_view section, std::string_view key) {
    return section.size() <= store_max_name_length && key.size() <= store_max_name_length;
}

// SQL cannot take a table name as a bound parameter, so the name is pasted into the statements,
// and this check keeps quotes, spaces and semicolons out of them.
bool is_table_name(const std::string& table) {
    if (table.empty() || table.size() > 64) return false;
    for (const char c : table) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The whole of `text` as a decimal integer ("-12", "+7", "0"); false for
// anything else, including an empty text, spaces and values out of range.
bool parse_decimal(const std::string& text, std::int64_t& out) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over here;
    // a lone "+" then leaves nothing and fails.
    if (first != last && *first == '+') ++first;
    if (first == last) return false;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    // "12a" parses as 12 but stops before `last`, so it is refused. `out` is written only on
    // success.
    if (ec != std::errc() || end != last) return false;
    out = value;
    return true;
}

bool fits_32(std::int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// A blob or text column as bytes; false for any other storage class.
bool column_bytes(sqlite3_stmt* statement, int column, std::size_t limit, std::string& out) {
    // The storage class is read before any accessor, because the SQLite accessors may convert the
    // value and make the type undefined.
    const int type = sqlite3_column_type(statement, column);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) return false;
    const void* bytes = type == SQLITE_BLOB ? sqlite3_column_blob(statement, column)
                                            : static_cast<const void*>(sqlite3_column_text(statement, column));
    const int length = sqlite3_column_bytes(statement, column);
    if (length < 0 || static_cast<std::size_t>(length) > limit) return false;
    // SQLite returns a null pointer for a zero-length blob, hence the "" fallback. The bytes are
    // copied because SQLite's pointer is good only until the statement steps, resets or is
    // finalized.
    out.assign(static_cast<const char*>(bytes != nullptr ? bytes : ""), static_cast<std::size_t>(length));
    return true;
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so `bytes` need not live until the statement
// runs.
int bind_bytes(sqlite3_stmt* statement, int index, const std::string& bytes) {
    // A zero-length blob still binds as a blob (not NULL) with a non-null
    // pointer.
    return sqlite3_bind_blob64(statement, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

// A null handle means that SQLite could not allocate the connection. Call this before closing the
// handle, since the message is read from it.
std::string sqlite_reason(sqlite3* handle) { return handle != nullptr ? sqlite3_errmsg(handle) : "out of memory"; }

}  // namespace

// ---------------------------------------------------------------------------
// store_database

std::shared_ptr<store_database> store_database::open(const std::string& path, std::string& error) {
    if (!path.empty()) {
        // The file holds the instance's identity and settings: only its
        // owner may read it. SQLite gives its journal files the same mode.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        ::close(fd);
    }
    sqlite3* handle = nullptr;
    const char* name = path.empty() ? ":memory:" : path.c_str();
    // There is no SQLITE_OPEN_CREATE because the step above has already created the file. NOMUTEX
    // turns off SQLite's own locking of the connection, so two threads must never use it at once;
    // the stores take the database's `_lock` for that.
    int rc = sqlite3_open_v2(name, &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        // A statement that meets another connection's lock retries for up to 2000 ms before it
        // fails as busy.
        sqlite3_busy_timeout(handle, 2000);
        // Write-ahead logging makes each small write one cheap append; the
        // first statement also proves that the file is a database.
        rc = sqlite3_exec(handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        error = (path.empty() ? std::string("in-memory database") : path) + ": " + sqlite_reason(handle);
        // SQLite can hand back a handle even when opening fails, and it must still be closed;
        // closing a null handle does nothing.
        sqlite3_close(handle);
        return nullptr;
    }
    return std::shared_ptr<store_database>(new store_database(handle, path));
}

// sqlite3_close refuses to close while prepared statements remain. Stores finalize theirs before
// they release their reference, so none of them is left when this runs.
store_database::~store_database() { sqlite3_close(_handle_ptr); }

// ---------------------------------------------------------------------------
// value_store

value_store::value_store(std::shared_ptr<store_database> database, std::string table)
    : _database(std::move(database)), _table(std::move(table)) {}

// The statement is finalized in the body, while `_database` still keeps the connection open. The
// guard's scope ends before that member is released, so the mutex is not destroyed while locked.
value_store::~value_store() {
    if (_database) {
        std::lock_guard guard(_database->_lock);
        sqlite3_finalize(_write_ptr);
    }
}

std::unique_ptr<value_store> value_store::open(std::shared_ptr<store_database> database, const std::string& table,
                                               std::string& error) {
    if (!database || !is_table_name(table)) {
        error = "bad store table '" + table + "'";
        return nullptr;
    }
    std::unique_ptr<value_store> store(new value_store(std::move(database), table));
    if (!store->prepare(error) || !store->load(error)) return nullptr;
    return store;
}

// The table has to exist before the insert can be prepared against it. `value` has no declared
// type, so SQLite keeps integers and blobs as they were bound, which load() relies on when it
// checks storage classes. The primary key is what makes INSERT OR REPLACE overwrite the row of the
// same name.
bool value_store::prepare(std::string& error) {
    std::lock_guard guard(_database->_lock);
    sqlite3* db = _database->_handle_ptr;
    // The table name is the host's own constant, checked by is_table_name;
    // everything that comes from outside is a bound parameter.
    const std::string create = "CREATE TABLE IF NOT EXISTS " + _table +
                               " (section BLOB NOT NULL, key BLOB NOT NULL, kind INTEGER NOT NULL,"
                               " value NOT NULL, PRIMARY KEY (section, key))";
    if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = _database->path() + ": " + sqlite_reason(db);
        return false;
    }
    const std::string insert =
        "INSERT OR REPLACE INTO " + _table + " (section, key, kind, value) VALUES (?1, ?2, ?3, ?4)";
    if (sqlite3_prepare_v2(db, insert.c_str(), -1, &_write_ptr, nullptr) != SQLITE_OK) {
        error = _database->path() + ": " + sqlite_reason(db);
        return false;
    }
    return true;
}

// Fills the map from the table. A row with an overlong name, an unknown kind or a value that does
// not match its kind is counted in `_skipped_rows` and left in the table, and loading goes on; an
// integer row holding a blob is one such case. Only an SQLite error makes the load fail.
bool value_store::load(std::string& error) {
    // The same lock order as set(): the store's, then the database's.
    std::lock_guard guard(_lock);
    std::lock_guard db_guard(_database->_lock);
    sqlite3* db = _database->_handle_ptr;
    const std::string select = "SELECT section, key, kind, value FROM " + _table;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        error = _database->path() + ": " + sqlite_reason(db);
        return false;
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        name at;
        stored_value value;
        bool ok = column_bytes(statement, 0, store_max_name_length, at.first) &&
                  column_bytes(statement, 1, store_max_name_length, at.second) &&
                  sqlite3_column_type(statement, 2) == SQLITE_INTEGER;
        if (ok) {
            const std::int64_t kind = sqlite3_column_int64(statement, 2);
            if (kind == static_cast<std::int64_t>(value_kind::text)) {
                value.kind = value_kind::text;
                ok = column_bytes(statement, 3, store_max_value_length, value.text);
            } else if (kind == static_cast<std::int64_t>(value_kind::integer) ||
                       kind == static_cast<std::int64_t>(value_kind::boolean)) {
                value.kind = static_cast<value_kind>(kind);
                ok = sqlite3_column_type(statement, 3) == SQLITE_INTEGER;
                value.number = sqlite3_column_int64(statement, 3);
                // Booleans are set from 32-bit numbers, so a wider one, such as 2147483648, cannot
                // have come from set_bool.
                if (value.kind == value_kind::boolean && !fits_32(value.number)) ok = false;
            } else {
                ok = false;
            }
        }
        if (ok)
            _values[std::move(at)] = std::move(value);
        else
            ++_skipped_rows;
    }
    sqlite3_finalize(statement);
    // The loop also ends on an error; only SQLITE_DONE shows that the whole table was read.
    if (rc != SQLITE_DONE) {
        error = _database->path() + ": " + sqlite_reason(db);
        return false;
    }
    return true;
}

// Runs the shared insert statement and returns false if a bind or the step fails. set() calls it
// with the store's lock held, so a slow disk also holds up readers of this store.
bool value_store::write(const name& at, const stored_value& value) {
    std::lock_guard guard(_database->_lock);
    sqlite3_stmt* statement = _write_ptr;
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    bool ok = bind_bytes(statement, 1, at.first) == SQLITE_OK && bind_bytes(statement, 2, at.second) == SQLITE_OK &&
              sqlite3_bind_int64(statement, 3, static_cast<std::int64_t>(value.kind)) == SQLITE_OK;
    if (ok) {
        ok = value.kind == value_kind::text ? bind_bytes(statement, 4, value.text) == SQLITE_OK
                                            : sqlite3_bind_int64(statement, 4, value.number) == SQLITE_OK;
    }
    if (ok) ok = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return ok;
}

// The three typed setters end here. The store's lock is held from the lookup to the map update, so
// two threads setting the same name change table and map in the same order. An unchanged value
// costs no disk write.
HRESULT value_store::set(std::string_view section, std::string_view key, stored_value value) {
    if (!within_limits(section, key)) return E_INVALIDARG;
    std::lock_guard guard(_lock);
    name at{std::string(section), std::string(key)};
    const auto found = _values.find(at);
    if (found != _values.end() && found->second == value) return S_OK;
    const bool written = write(at, value);
    // The value holds in memory even when the disk refused it, so that the
    // kernel reads back what it wrote for the rest of this run.
    _values[std::move(at)] = std::move(value);
    return written ? S_OK : store_e_write_fault;
}

HRESULT value_store::set_int(std::string_view section, std::string_view key, std::int64_t value) {
    return set(section, key, stored_value{value_kind::integer, value, {}});
}

HRESULT value_store::set_bool(std::string_view section, std::string_view key, std::int32_t value) {
    return set(section, key, stored_value{value_kind::boolean, value, {}});
}

HRESULT value_store::set_string(std::string_view section, std::string_view key, std::string_view value) {
    // load() skips texts over this limit, so a longer one would be gone after a restart.
    if (value.size() > store_max_value_length) return E_INVALIDARG;
    return set(section, key, stored_value{value_kind::text, 0, std::string(value)});
}

// Returns a copy made under the lock, or null when the name is absent, so callers can use the
// result while other threads call set().
std::unique_ptr<value_store::stored_value> value_store::find(std::string_view section, std::string_view key) const {
    std::lock_guard guard(_lock);
    const auto found = _values.find(name{std::string(section), std::string(key)});
    if (found == _values.end()) return nullptr;
    return std::make_unique<stored_value>(found->second);
}

// Integers and booleans are returned as stored, and text is converted if the whole of it is a
// number: "42" gives 42, "42x" gives a type mismatch. `value` is left alone on failure.
HRESULT value_store::get_int(std::string_view section, std::string_view key, std::int64_t& value) const {
    if (!within_limits(section, key)) return E_INVALIDARG;
    const auto stored = find(section, key);
    if (!stored) return store_e_not_found;
    if (stored->kind != value_kind::text) {
        value = stored->number;
        return S_OK;
    }
    std::int64_t number = 0;
    if (!parse_decimal(stored->text, number)) return store_e_type_mismatch;
    value = number;
    return S_OK;
}

// The number is not reduced to 0 or 1: a stored 2 comes back as 2. Anything outside 32 bits is a
// type mismatch, not cut short.
HRESULT value_store::get_bool(std::string_view section, std::string_view key, std::int32_t& value) const {
    std::int64_t number = 0;
    const HRESULT hr = get_int(section, key, number);
    if (FAILED(hr)) return hr;
    if (!fits_32(number)) return store_e_type_mismatch;
    value = static_cast<std::int32_t>(number);
    return S_OK;
}

HRESULT value_store::get_string(std::string_view section, std::string_view key, std::string& value) const {
    if (!within_limits(section, key)) return E_INVALIDARG;
    const auto stored = find(section, key);
    if (!stored) return store_e_not_found;
    // Numbers are given in decimal, so -7 reads as "-7" and a boolean 1 as "1". Moving the text
    // out is fine because `stored` is this call's own copy.
    value = stored->kind == value_kind::text ? std::move(stored->text) : std::to_string(stored->number);
    return S_OK;
}

std::size_t value_store::size() const {
    std::lock_guard guard(_lock);
    return _values.size();
}
