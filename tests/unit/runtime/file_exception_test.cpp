/*
 * Checks how file_exception joins its message and code into what() while keeping both readable
 * apart, and that it can be copied and caught through its base classes.
 */
#include "runtime/file_exception.h"

#include <gtest/gtest.h>

namespace {

TEST(file_exception, detail_is_the_message_and_the_unsigned_code) {
    const file_exception with_code("read file error", 5);
    EXPECT_STREQ(with_code.what(), "read file error, error code: 5");
    EXPECT_EQ(with_code.message(), "read file error");
    EXPECT_EQ(with_code.error_code(), 5u);

    // Without a code the value is 0, and what() still prints it.
    const file_exception without_code("remove file error");
    EXPECT_STREQ(without_code.what(), "remove file error, error code: 0");
    EXPECT_EQ(without_code.error_code(), 0u);

    // The largest 32-bit code must print as 4294967295; formatted as a signed number it would read
    // -1.
    const file_exception large("x", 0xFFFFFFFFu);
    EXPECT_STREQ(large.what(), "x, error code: 4294967295");
}

TEST(file_exception, copies_and_catches_as_its_bases) {
    const file_exception original("flush file error", 112);
    const file_exception copy(original);
    EXPECT_STREQ(copy.what(), "flush file error, error code: 112");
    EXPECT_EQ(copy.error_code(), 112u);

    // Catching by reference to the base keeps the full text, code included, and message() is
    // reachable from io_exception.
    try {
        throw file_exception("set file pos error", 87);
    } catch (const io_exception& e) {
        EXPECT_STREQ(e.what(), "set file pos error, error code: 87");
        EXPECT_EQ(e.message(), "set file pos error");
    }
    try {
        throw io_exception("plain");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "plain");
    }
}

}  // namespace
