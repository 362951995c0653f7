#include "plugin/charset_analyser.h"

#include <gtest/gtest.h>

#include "tests/unit/plugin/fake_multi_language.h"

namespace {

TEST(charset_analyser, takes_the_first_result_only_above_confidence_50) {
    fake_multi_language detector;
    charset_analyser analyser;
    analyser.set_service(&detector);

    detector.answer(936, 51);
    EXPECT_EQ(analyser.detect_code_page("\xD6\xD0\xCE\xC4"), 936u);
    EXPECT_EQ(detector.last_flags, 0u);
    EXPECT_EQ(detector.last_preferred, 0u);
    EXPECT_EQ(detector.last_room, 8);
    EXPECT_EQ(detector.last_source, "\xD6\xD0\xCE\xC4");

    detector.answer(936, 50);
    EXPECT_EQ(analyser.detect_code_page("abc"), 0u);

    // Only the first record counts, however sure a later one is.
    detector.records = {{0, 1252, 100, 30}, {0, 936, 100, 99}};
    EXPECT_EQ(analyser.detect_code_page("abc"), 0u);

    // A failed call or one that finds nothing detects nothing.
    detector.answer(950, 90);
    detector.result = E_FAIL;
    EXPECT_EQ(analyser.detect_code_page("abc"), 0u);
    detector.result = S_OK;
    detector.records.clear();
    EXPECT_EQ(analyser.detect_code_page("abc"), 0u);

    analyser.release_service();
}

TEST(charset_analyser, detects_nothing_without_a_detector) {
    charset_analyser analyser;
    EXPECT_EQ(analyser.detect_code_page("abc"), 0u);
    analyser.set_service(nullptr);
    EXPECT_EQ(analyser.detect_code_page("abc"), 0u);
    analyser.release_service();
}

TEST(charset_analyser, holds_the_first_detector_until_its_last_user_goes) {
    fake_multi_language first;
    fake_multi_language second;
    first.answer(936, 80);
    second.answer(950, 80);
    charset_analyser analyser;

    analyser.set_service(&first);
    analyser.set_service(&second);  // ignored: one is held
    analyser.set_service(nullptr);  // a user all the same
    EXPECT_EQ(analyser.user_count(), 3);
    EXPECT_EQ(first.references(), 2u);
    EXPECT_EQ(second.references(), 1u);
    EXPECT_EQ(analyser.detect_code_page("x"), 936u);
    EXPECT_EQ(first.references(), 2u);  // the detection's own reference is given back

    analyser.release_service();
    analyser.release_service();
    EXPECT_EQ(first.references(), 2u);
    analyser.release_service();
    EXPECT_EQ(analyser.user_count(), 0);
    EXPECT_EQ(first.references(), 1u);
    EXPECT_EQ(analyser.detect_code_page("x"), 0u);

    // After the release a new detector can be held.
    analyser.set_service(&second);
    EXPECT_EQ(analyser.detect_code_page("x"), 950u);
    analyser.release_service();
    EXPECT_EQ(second.references(), 1u);
}

}  // namespace
