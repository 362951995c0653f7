/*
 * Tests a store of integers, booleans and strings, keyed by section and key, in a table of an
 * SQLite file. The fixture gives each test a new temporary folder, so no test sees another's data.
 * Most checks go through the store itself; where its own view could hide a mistake, a test writes
 * or reads the file with plain SQLite calls or looks at its mode bits. Tests of persistence close
 * the store by ending a scope and open the file again, so that the values compared have passed
 * through the disk.
 */
#include "host/services/value_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

class value_store_test : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/value_store_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // mkdtemp has replaced the X characters in the array itself, so the name may be copied
        // only after the call.
        _folder = pattern;
        path = _folder + "/settings.sqlite";
    }
    void TearDown() override { std::filesystem::remove_all(_folder); }

    // The store in table `table` of the database at `path`, opened afresh.
    std::unique_ptr<value_store> open_store(const std::string& table = "settings") {
        std::string error;
        auto database = store_database::open(path, error);
        EXPECT_TRUE(database) << error;
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns one. Failures are recorded with EXPECT and reported as null, which is why
        // callers assert on the result before using it.
        if (!database) return nullptr;
        auto store = value_store::open(database, table, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // Runs `sql` on the file with SQLite directly, outside the store.
    void raw_exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        // The message stays null on success, and a null char pointer must not be streamed, hence
        // the conditional. SQLite allocates the text, so it is given back with sqlite3_free, which
        // accepts null.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    std::string path;

private:
    std::string _folder;
};

TEST_F(value_store_test, typed_values_survive_reopening_the_file) {
    // Exactly the longest value allowed; one byte more is refused in
    // refuses_what_is_beyond_its_limits.
    const std::string big(store_max_value_length, '\xA5');
    {
        auto store = open_store();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->set_int("emule", "kad_port", 16001), S_OK);
        EXPECT_EQ(store->set_int("n", "min", INT64_MIN), S_OK);
        EXPECT_EQ(store->set_int("n", "max", INT64_MAX), S_OK);
        EXPECT_EQ(store->set_bool("emule", "kad_enable", 0), S_OK);
        EXPECT_EQ(store->set_bool("emule", "aich_enable", 1), S_OK);
        EXPECT_EQ(store->set_string("emule", "nick_name", "[CHN]tester"), S_OK);
        EXPECT_EQ(store->set_string("emule", "empty", ""), S_OK);
        // The s suffix keeps all five bytes. As a plain C string the value would end at the NUL
        // and be just "a".
        EXPECT_EQ(store->set_string("emule", "binary", "a\0b\xFF\x01"s), S_OK);
        EXPECT_EQ(store->set_string("emule", "big", big), S_OK);
        // The last write of a key wins, also across kinds.
        EXPECT_EQ(store->set_string("emule", "kad_port", "overwritten"), S_OK);
        EXPECT_EQ(store->set_int("emule", "kad_port", 16002), S_OK);
    }
    auto store = open_store();
    ASSERT_TRUE(store);
    // Eleven writes went to nine distinct keys: kad_port was written three times, and a change of
    // kind replaced the entry instead of adding one.
    EXPECT_EQ(store->size(), 9u);
    std::int64_t number = 0;
    EXPECT_EQ(store->get_int("emule", "kad_port", number), S_OK);
    EXPECT_EQ(number, 16002);
    EXPECT_EQ(store->get_int("n", "min", number), S_OK);
    EXPECT_EQ(number, INT64_MIN);
    EXPECT_EQ(store->get_int("n", "max", number), S_OK);
    EXPECT_EQ(number, INT64_MAX);
    // Starts at a value that neither read expects, so a call that reported success without writing
    // the flag would show up.
    std::int32_t flag = 7;
    EXPECT_EQ(store->get_bool("emule", "kad_enable", flag), S_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(store->get_bool("emule", "aich_enable", flag), S_OK);
    EXPECT_EQ(flag, 1);
    std::string text = "unchanged";
    EXPECT_EQ(store->get_string("emule", "nick_name", text), S_OK);
    EXPECT_EQ(text, "[CHN]tester");
    EXPECT_EQ(store->get_string("emule", "empty", text), S_OK);
    EXPECT_EQ(text, "");
    EXPECT_EQ(store->get_string("emule", "binary", text), S_OK);
    EXPECT_EQ(text, "a\0b\xFF\x01"s);
    EXPECT_EQ(store->get_string("emule", "big", text), S_OK);
    EXPECT_EQ(text, big);
}

TEST_F(value_store_test, absent_keys_and_kind_conversions) {
    auto store = open_store();
    ASSERT_TRUE(store);
    store->set_int("s", "int", 42);
    store->set_int("s", "wide", std::int64_t{1} << 40);
    store->set_bool("s", "bool", 1);
    store->set_string("s", "decimal", "-17");
    store->set_string("s", "word", "yes");
    // The leading blank matters: strtoll and its relatives would skip it and read 5, while the
    // store must refuse the text as a number.
    store->set_string("s", "spaced", " 5");

    std::int64_t number = 99;
    std::int32_t flag = 99;
    std::string text = "untouched";
    // An absent key leaves the out value alone.
    EXPECT_EQ(store->get_int("s", "missing", number), store_e_not_found);
    EXPECT_EQ(store->get_bool("missing", "int", flag), store_e_not_found);
    EXPECT_EQ(store->get_string("S", "int", text), store_e_not_found);  // sections are case-sensitive
    EXPECT_EQ(number, 99);
    EXPECT_EQ(flag, 99);
    EXPECT_EQ(text, "untouched");

    EXPECT_EQ(store->get_string("s", "int", text), S_OK);
    EXPECT_EQ(text, "42");
    EXPECT_EQ(store->get_int("s", "bool", number), S_OK);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(store->get_bool("s", "int", flag), S_OK);
    // The integer comes back as it is, not reduced to 1, so a caller that compares a flag with 1
    // would miss it.
    EXPECT_EQ(flag, 42);
    EXPECT_EQ(store->get_int("s", "decimal", number), S_OK);
    EXPECT_EQ(number, -17);
    // A number that a 32-bit boolean cannot hold is no boolean at all (its
    // low bits could read as 1, "true").
    flag = 99;
    EXPECT_EQ(store->get_bool("s", "wide", flag), store_e_type_mismatch);
    EXPECT_EQ(store->get_int("s", "word", number), store_e_type_mismatch);
    EXPECT_EQ(store->get_int("s", "spaced", number), store_e_type_mismatch);
    EXPECT_EQ(flag, 99);
    // Still the result of the "decimal" read: a failed conversion leaves the out value alone, just
    // as an absent key does.
    EXPECT_EQ(number, -17);
}

TEST_F(value_store_test, odd_names_are_data_not_sql) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"quote'd", "key\"s"},
        {"settings'; DROP TABLE settings; --", "x"},
        {"nul\0inside"s, "k"},
        {"nul", "k"},  // differs from the one above only after the NUL
        {"", ""},
        {"\xFF\xFE", "\n\t"},
    };
    {
        auto store = open_store();
        ASSERT_TRUE(store);
        // Each value is the index of its name, so a mix-up between two names shows as a wrong
        // number. The entry with the inner NUL gets 2.
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(store->set_int(names[i].first, names[i].second, static_cast<std::int64_t>(i)), S_OK);
    }
    auto store = open_store();
    ASSERT_TRUE(store);
    // Names cut at the NUL would make entries 2 and 3 the same key, leaving five entries, with 3
    // written over 2.
    EXPECT_EQ(store->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::int64_t number = -1;
        EXPECT_EQ(store->get_int(names[i].first, names[i].second, number), S_OK) << i;
        EXPECT_EQ(number, static_cast<std::int64_t>(i)) << i;
    }

    // Read back by SQLite itself: the names are stored byte for byte.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE section = ?1 AND key = ?2", -1, &statement, nullptr),
        SQLITE_OK);
    const std::string section = "nul\0inside"s;
    // Bound as blobs because SQLite never treats a blob and a text as equal, even with the same
    // bytes; a match therefore also shows the column type. SQLITE_STATIC means SQLite makes no
    // copy, so section must live until the statement is finalized.
    sqlite3_bind_blob(statement, 1, section.data(), static_cast<int>(section.size()), SQLITE_STATIC);
    sqlite3_bind_blob(statement, 2, "k", 1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(statement, 0), 2);
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(value_store_test, the_two_stores_of_one_file_are_separate) {
    {
        std::string error;
        auto database = store_database::open(path, error);
        ASSERT_TRUE(database) << error;
        auto settings = value_store::open(database, "settings", error);
        auto stats = value_store::open(database, "stat_data", error);
        ASSERT_TRUE(settings && stats);
        // Both stores use the same section and key over one database handle, so only the table
        // name keeps the two values apart.
        settings->set_string("emule", "nick_name", "from settings");
        stats->set_string("emule", "nick_name", "from stats");
    }
    std::string text;
    auto settings = open_store("settings");
    auto stats = open_store("stat_data");
    ASSERT_TRUE(settings && stats);
    EXPECT_EQ(settings->get_string("emule", "nick_name", text), S_OK);
    EXPECT_EQ(text, "from settings");
    EXPECT_EQ(stats->get_string("emule", "nick_name", text), S_OK);
    EXPECT_EQ(text, "from stats");
}

TEST_F(value_store_test, the_file_is_private) {
    auto store = open_store();
    ASSERT_TRUE(store);
    // A write comes first so that there is a log to inspect. The store must also stay open for the
    // checks, as SQLite normally deletes the log when the last connection closes.
    store->set_int("s", "k", 1);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The write-ahead log holds the same private data while the store is open.
    ASSERT_EQ(::stat((path + "-wal").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(value_store_test, malformed_rows_are_skipped_at_load) {
    // Opened just to create the file and its table; the returned store is destroyed at once,
    // before the rows are inserted from outside.
    open_store();
    raw_exec(
        "INSERT INTO settings VALUES (x'73', x'6F6B', 0, 5);"            // good: s.ok = 5
        "INSERT INTO settings VALUES (x'73', x'61', 0, 'text');"         // integer kind, text value
        "INSERT INTO settings VALUES (x'73', x'62', 2, 12);"             // string kind, number value
        "INSERT INTO settings VALUES (x'73', x'63', 9, 1);"              // unknown kind
        "INSERT INTO settings VALUES (x'73', x'64', 1, 4294967297);"     // boolean beyond 32 bits
        "INSERT INTO settings VALUES (7, x'65', 0, 1);"                  // number as section
        "INSERT INTO settings VALUES (x'73', 'textkey', 2, 'textval');"  // text columns are bytes too
    );
    auto store = open_store();
    ASSERT_TRUE(store);
    // Of the seven rows, the first and the last load. The boolean row holds 2^32 + 1, whose low 32
    // bits are 1, so a plain narrowing would have let it pass as true.
    EXPECT_EQ(store->skipped_rows(), 5u);
    EXPECT_EQ(store->size(), 2u);
    std::int64_t number = 0;
    EXPECT_EQ(store->get_int("s", "ok", number), S_OK);
    EXPECT_EQ(number, 5);
    std::string text;
    EXPECT_EQ(store->get_string("s", "textkey", text), S_OK);
    EXPECT_EQ(text, "textval");
}

TEST_F(value_store_test, refuses_what_is_beyond_its_limits) {
    auto store = open_store();
    ASSERT_TRUE(store);
    const std::string long_name(store_max_name_length + 1, 'n');
    const std::string long_value(store_max_value_length + 1, 'v');
    std::int64_t number = 0;
    EXPECT_EQ(store->set_int(long_name, "k", 1), E_INVALIDARG);
    EXPECT_EQ(store->set_int("s", long_name, 1), E_INVALIDARG);
    EXPECT_EQ(store->set_string("s", "k", long_value), E_INVALIDARG);
    // A read with an overlong name is an invalid argument too, not merely a key that is absent.
    EXPECT_EQ(store->get_int(long_name, "k", number), E_INVALIDARG);
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(value_store_test, a_file_that_is_no_database_is_refused) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the store tries to open it.
    std::ofstream(path) << "this is not an SQLite database, just text that is long enough to have a header";
    std::string error;
    EXPECT_FALSE(store_database::open(path, error));
    // The error text has to name the file, so that whoever reads it knows which one was refused.
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
