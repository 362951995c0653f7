/*
 * Checks a string setter that writes through a COM-style interface into a std::string owned by the
 * caller, and a counted string that pairs a length with a character pointer. The setter tests put
 * the object on the stack over a local target, call it through its interface and then read the
 * target. The target is declared before the setter and so outlives it.
 */
#include "kp_common/com_utility/string_setter.h"

#include <gtest/gtest.h>

#include "kp_common/com_utility/counted_string.h"
#include "platform/com/module_lock.h"

namespace {

TEST(string_setter, assign_copies_exactly_the_given_characters) {
    std::string target = "old";
    CStringSetter setter(&target);
    IStringSetter* face = &setter;
    EXPECT_EQ(face->assign(0, nullptr), S_OK);
    EXPECT_TRUE(target.empty());
    const char text[] = "abcdef";  // no terminator after the third character
    EXPECT_EQ(face->assign(3, text), S_OK);
    EXPECT_EQ(target, "abc");
    // The length decides, not a terminator: the zero byte in the middle is copied and 'b' after it
    // as well.
    EXPECT_EQ(face->assign(3, "a\0b"), S_OK);
    EXPECT_EQ(target, std::string("a\0b", 3));
    // Characters missing for a non-zero length: refused, target kept.
    EXPECT_EQ(face->assign(5, nullptr), E_POINTER);
    EXPECT_EQ(target, std::string("a\0b", 3));
}

TEST(string_setter, assign_is_slot_3_of_the_interface) {
    std::string target;
    CStringSetter setter(&target);
    IStringSetter* face = &setter;
    using slot_function = HRESULT (*)(IStringSetter*, std::uint32_t, const char*);
    // The object starts with its table pointer. Slots 0 to 2 hold IUnknown's three methods, so the
    // interface's first own method is table[3]; the object goes in as an explicit first argument.
    auto** table = *reinterpret_cast<void***>(face);
    const auto assign = reinterpret_cast<slot_function>(table[3]);
    EXPECT_EQ(assign(face, 2, "xy"), S_OK);
    EXPECT_EQ(target, "xy");
}

TEST(string_setter, query_interface_answers_its_face_and_iunknown_only) {
    const std::int32_t locks = module_lock::count();
    std::string target;
    {
        CStringSetter setter(&target);
        EXPECT_EQ(module_lock::count(), locks + 1);
        EXPECT_STREQ(setter.object_name(), "CStringSetter");
        void* out = nullptr;
        EXPECT_EQ(setter.QueryInterface(IID_IStringSetter, &out), S_OK);
        EXPECT_EQ(out, static_cast<IStringSetter*>(&setter));
        EXPECT_EQ(setter.ref_count(), 2u);
        static_cast<IStringSetter*>(out)->Release();
        EXPECT_EQ(setter.QueryInterface(IID_IUnknown, &out), S_OK);
        EXPECT_EQ(out, static_cast<IUnknown*>(static_cast<IStringSetter*>(&setter)));
        static_cast<IUnknown*>(out)->Release();
        // A non-null start value, so that the null check below proves the refused query cleared
        // it.
        out = &target;
        EXPECT_EQ(setter.QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(setter.QueryInterface(IID_IStringSetter, nullptr), E_POINTER);
        EXPECT_EQ(setter.ref_count(), 1u);
    }
    EXPECT_EQ(module_lock::count(), locks);
}

TEST(counted_string, empty_strings_point_to_an_empty_literal) {
    const counted_string none;
    const counted_string from_null(static_cast<const char*>(nullptr));
    // The temporary dies at the end of this statement; the reads below hold because an empty
    // string yields a literal, not its buffer.
    const counted_string from_empty(std::string{});
    for (const counted_string& s : {none, from_null, from_empty}) {
        EXPECT_EQ(s.length, 0u);
        ASSERT_NE(s.characters, nullptr);
        EXPECT_EQ(s.characters[0], '\0');
    }
    const std::string text("a\0bc", 4);
    const counted_string from_text(text);
    EXPECT_EQ(from_text.length, 4u);
    EXPECT_EQ(from_text.characters, text.data());
    EXPECT_EQ(from_text.view(), text);
}

}  // namespace
