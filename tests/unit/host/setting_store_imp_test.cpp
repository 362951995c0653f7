/*
 * Tests the setting and stat stores through their COM interfaces. The fixture opens one database,
 * two engines on it under different names, and one interface object per engine, which it releases
 * at the end. The tests check that the given lengths alone bound the text, that refused calls add
 * no entry, and that the two stores keep values and interfaces apart. Strings come back through a
 * setter object that records each call.
 */
#include "host/services/setting_store_imp.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/host_api/string_setter.h"
#include "tests/unit/platform/com/unowned_com_object.h"

namespace {

using namespace std::string_literals;

// Records what a store hands back, and how often.
class recorded_string final : public unowned_com_object<IStringSetter> {
public:
    // Copies by length, so NULs inside the value are kept and the test can compare it after the
    // call.
    HRESULT assign(std::uint32_t length, const char* characters) override {
        ++calls;
        value.assign(characters, length);
        return S_OK;
    }
    std::string value;
    // Tells a setter that was not called from one that was handed an empty string.
    int calls = 0;
};

std::uint32_t length_of(const std::string& text) { return static_cast<std::uint32_t>(text.size()); }

class setting_store_imp_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto database = store_database::open("", error);
        // A failed assertion here skips the test body, but TearDown still runs.
        ASSERT_TRUE(database) << error;
        settings_engine = value_store::open(database, "settings", error);
        stats_engine = value_store::open(database, "stat_data", error);
        ASSERT_TRUE(settings_engine && stats_engine) << error;
        ASSERT_EQ(create_setting_store(settings_engine, &settings), S_OK);
        ASSERT_EQ(create_stat_data_store(stats_engine, &stats), S_OK);
    }
    void TearDown() override {
        // The pointer is still null when SetUp stopped before creating the store.
        if (settings != nullptr) settings->Release();
        if (stats != nullptr) stats->Release();
    }

    std::shared_ptr<value_store> settings_engine;
    std::shared_ptr<value_store> stats_engine;
    ISettingStore* settings = nullptr;
    IStatDataStore* stats = nullptr;
};

TEST_F(setting_store_imp_test, counted_strings_cross_exactly) {
    // Section, key and value are (length, bytes) with no terminator: the
    // store reads exactly `length` bytes, NULs included.
    const std::string section = "emule";
    // The s suffix keeps the embedded NUL, giving 9 bytes; built from a plain literal, the string
    // would end after "nick".
    const std::string key = "nick\0name"s;
    const char value[] = {'[', 'C', 'H', 'N', ']', '\0', 'x', 'y', 'Z'};  // no terminator after 'Z'
    // Passes 8 of the 9 bytes, so the 'Z' must not come back.
    ASSERT_EQ(settings->set_string(length_of(section), section.data(), length_of(key), key.data(), 8, value), S_OK);

    recorded_string out;
    EXPECT_EQ(settings->get_string(length_of(section), section.data(), length_of(key), key.data(), &out), S_OK);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.value, "[CHN]\0xy"s);
    // "nick" alone is another key.
    recorded_string other;
    EXPECT_EQ(settings->get_string(5, "emule", 4, "nick", &other), store_e_not_found);
    // A missing key is told by the result alone; the setter is left uncalled.
    EXPECT_EQ(other.calls, 0);

    std::int64_t number = 0;
    ASSERT_EQ(settings->set_int(5, "emule", 8, "kad_port", -5), S_OK);
    EXPECT_EQ(settings->get_int(5, "emule", 8, "kad_port", &number), S_OK);
    EXPECT_EQ(number, -5);
    std::int32_t flag = 0;
    ASSERT_EQ(settings->set_bool(5, "emule", 10, "kad_enable", 1), S_OK);
    EXPECT_EQ(settings->get_bool(5, "emule", 10, "kad_enable", &flag), S_OK);
    EXPECT_EQ(flag, 1);
}

TEST_F(setting_store_imp_test, refuses_bad_arguments_without_reading_them) {
    std::int64_t number = 0;
    recorded_string out;
    // A null pointer is a text only with length 0.
    EXPECT_EQ(settings->set_int(3, nullptr, 1, "k", 1), E_INVALIDARG);
    EXPECT_EQ(settings->set_string(1, "s", 1, "k", 4, nullptr), E_INVALIDARG);
    // Null with length 0 counts as empty text, so this stores 7 under an empty section and key.
    // The read below passes "" instead of null and must find the same entry.
    EXPECT_EQ(settings->set_int(0, nullptr, 0, nullptr, 7), S_OK);
    EXPECT_EQ(settings->get_int(0, "", 0, "", &number), S_OK);
    EXPECT_EQ(number, 7);
    // A length beyond the limit is refused before anything is read (the
    // pointer here has one byte).
    EXPECT_EQ(settings->get_int(0xFFFFFFFFu, "s", 1, "k", &number), E_INVALIDARG);
    EXPECT_EQ(settings->set_string(1, "s", 1, "k", 0x80000000u, "v"), E_INVALIDARG);
    // A missing output pointer has its own code, E_POINTER, even though the other arguments are
    // valid.
    EXPECT_EQ(settings->get_int(1, "s", 1, "k", nullptr), E_POINTER);
    EXPECT_EQ(settings->get_string(1, "s", 1, "k", nullptr), E_POINTER);
    // The one entry is the 7 stored under empty names; the refused writes left nothing behind.
    EXPECT_EQ(settings_engine->size(), 1u);
}

TEST_F(setting_store_imp_test, each_face_is_its_own_store_and_interface) {
    // Both stores get the same section and key with different values, so if they shared entries,
    // the second write would replace the first.
    ASSERT_EQ(settings->set_int(1, "s", 1, "k", 1), S_OK);
    ASSERT_EQ(stats->set_int(1, "s", 1, "k", 2), S_OK);
    std::int64_t number = 0;
    EXPECT_EQ(stats->get_int(1, "s", 1, "k", &number), S_OK);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(settings->get_int(1, "s", 1, "k", &number), S_OK);
    EXPECT_EQ(number, 1);

    void* face = nullptr;
    EXPECT_EQ(settings->QueryInterface(IID_ISettingStore, &face), S_OK);
    // A successful QueryInterface adds a reference, which must be released here or the object
    // would outlive TearDown.
    static_cast<IUnknown*>(face)->Release();
    EXPECT_EQ(settings->QueryInterface(IID_IStatDataStore, &face), E_NOINTERFACE);
    // face still held the pointer from the earlier query, so null shows that the failed query
    // cleared it.
    EXPECT_EQ(face, nullptr);
    EXPECT_EQ(stats->QueryInterface(IID_IStatDataStore, &face), S_OK);
    static_cast<IUnknown*>(face)->Release();
    EXPECT_EQ(stats->QueryInterface(IID_ISettingStore, &face), E_NOINTERFACE);
}

}  // namespace
