/*
 * Checks the reference counting of CUnknownSingleThread and CUnknownMultiThread through
 * counted_object, which joins either base to IUnknown and counts its destructions in g_destroyed.
 * The counting tests reset that global first, then compare it with the counts and the module lock
 * as references come and go. The death test destroys an object whose count is 2 in a child
 * process, where check_text_and_exit turns the assertion text into an exit code.
 */
#include "kp_common/com_utility/unknown_base.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "platform/assertion.h"
#include "platform/com/module_lock.h"
#include "plugin/module_utility.h"

namespace {

int g_destroyed = 0;

// The base keeps the count under its own method names, so AddRef and Release only forward to it;
// `this->` is needed because the base depends on a template parameter.
template <typename Base>
class counted_object : public Base, public IUnknown {
public:
    counted_object() : Base("counted_object") {}
    ~counted_object() override { ++g_destroyed; }
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return this->add_ref(); }
    ULONG Release() override { return this->release(); }
};

template <typename Base>
class unknown_base_test : public ::testing::Test {};
using bases = ::testing::Types<CUnknownSingleThread, CUnknownMultiThread>;
TYPED_TEST_SUITE(unknown_base_test, bases);

TYPED_TEST(unknown_base_test, count_1_2_1_0_deletes_once_and_holds_the_module_lock) {
    g_destroyed = 0;
    // Deltas are taken from this starting value, so locks already held elsewhere in the process do
    // not matter.
    const std::int32_t locks = module_lock::count();
    auto* object = new counted_object<TypeParam>();
    auto* second = new counted_object<TypeParam>();
    EXPECT_EQ(module_lock::count(), locks + 2);
    EXPECT_EQ(object->ref_count(), 1u);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(module_lock::count(), locks + 1);
    second->Release();
    EXPECT_EQ(module_lock::count(), locks);
}

TYPED_TEST(unknown_base_test, a_stack_object_with_count_1_ends_quietly) {
    g_destroyed = 0;
    {
        counted_object<TypeParam> object;
        // The count goes 1, 2, 1 and must not reach 0, since the last release would delete an
        // object that lives on the stack.
        object.AddRef();
        object.Release();
    }
    EXPECT_EQ(g_destroyed, 1);
}

TEST(unknown_base, multi_thread_count_is_interlocked) {
    g_destroyed = 0;
    auto* object = new counted_object<CUnknownMultiThread>();
    std::vector<std::thread> threads;
    // Eight threads make 160000 pairs in total. The first reference is held throughout, so no
    // thread's release can reach 0, and a lost update would show as a final count other than 1.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([object] {
            for (int i = 0; i < 20000; ++i) {
                object->AddRef();
                object->Release();
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(object->ref_count(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    object->Release();
    EXPECT_EQ(g_destroyed, 1);
}

// The GBK form of a UTF-8 text, by iconv.
std::string to_gbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string in = utf8;
    // Two bytes for each input byte is ample: 某 takes three bytes in UTF-8 and two in GBK.
    std::string out(in.size() * 2 + 8, '\0');
    char* in_ptr = in.data();
    char* out_ptr = out.data();
    size_t in_left = in.size();
    size_t out_left = out.size();
    const size_t done = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1)) return {};
    out.resize(out.size() - out_left);
    return out;
}

std::string g_expected_prefix;

// Exits 42 when the assertion text is the expected prefix followed by a
// decimal line number, 43 otherwise (printing the text).
void check_text_and_exit(const std::string& text) {
    const bool prefix_ok = text.compare(0, g_expected_prefix.size(), g_expected_prefix) == 0;
    const std::string line = prefix_ok ? text.substr(g_expected_prefix.size()) : std::string();
    // Starting from false for an empty rest makes a text that stops right after the prefix fail.
    bool digits = !line.empty();
    for (const char c : line) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (prefix_ok && digits) _exit(42);
    fprintf(stderr, "unexpected assertion text: %s\n", text.c_str());
    _exit(43);
}

template <typename Base>
void destroy_with_count_2() {
    auto* object = new counted_object<Base>();
    object->AddRef();
    // Deleting directly bypasses Release, so the destructor runs with the count still at 2.
    delete object;
}

TEST(unknown_base_death, wrong_count_at_destruction_raises_the_assertion) {
    // This style runs the test again from its start in the child, so the prefix is built there too
    // before the handler reads it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct base_case {
        const char* base;
        void (*destroy)();
    };
    for (const base_case& c : {base_case{"CUnknownSingleThread", &destroy_with_count_2<CUnknownSingleThread>},
                               base_case{"CUnknownMultiThread", &destroy_with_count_2<CUnknownMultiThread>}}) {
        SCOPED_TRACE(c.base);
        const std::string chinese = to_gbk(std::string("某 ") + c.base + " 派生类析构时引用计数不正确");
        ASSERT_FALSE(chinese.empty());
        ASSERT_EQ(get_module_file_name(), "unit_kp_common");
        g_expected_prefix = "(\"" + chinese +
                            "\", m_dwRef == 1) not true, detail: counted_object@unit_kp_common file: " +
                            std::string(KP_TEST_SOURCE_DIR) + "/src/kp_common/com_utility/unknown_base.cpp line: ";
        // The handler is installed inside the statement, so only the child process has it
        // replaced.
        EXPECT_EXIT(
            {
                set_assertion_handler(&check_text_and_exit);
                c.destroy();
            },
            ::testing::ExitedWithCode(42), "");
    }
}

}  // namespace
