/*
 * Tests the code page detector that create_multi_language hands out. The samples are kept as
 * UTF-8, turned into their target charset by encode and passed to DetectInputCodepage through
 * detect. The fixture makes a new detector for each test and releases it afterwards. The bad-input
 * test calls the interface directly, because detect cannot pass null pointers or a negative size.
 */
#include "host/services/multi_language_imp.h"

#include <iconv.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// `utf8` in the iconv charset `charset`: the samples are made by the C
// library's converters, not by the code under test.
std::string encode(const std::string& utf8, const char* charset) {
    // iconv_open takes the target charset first and the source second.
    iconv_t cd = iconv_open(charset, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
    // Room for four bytes out per byte in, plus 16; iconv fails when the output space runs out.
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char* to = out.data();
    std::size_t to_left = out.size();
    EXPECT_NE(iconv(cd, &in, &in_left, &to, &to_left), static_cast<std::size_t>(-1)) << charset;
    iconv_close(cd);
    // iconv lowers to_left as it writes. Ten bytes in give a buffer of 56; if six are written,
    // to_left is 50 and six remain.
    out.resize(out.size() - to_left);
    return out;
}

const std::string chinese_simplified =
    "在网络上共享文件的时候，我们需要知道文件名使用的是哪一种编码。这个下载管理器可以同时从很多用户那里下载同一个文件，"
    "并且在下载完成以后检查每一个部分是否正确。如果发现错误，它会重新下载出错的部分，直到整个文件完全正确为止。";
const std::string chinese_traditional =
    "在網路上分享檔案的時候，我們需要知道檔案名稱使用的是哪一種編碼。這個下載管理程式可以同時從很多使用者那裡下載同一個"
    "檔案，"
    "並且在下載完成以後檢查每一個部分是否正確。如果發現錯誤，它會重新下載出錯的部分，直到整個檔案完全正確為止。";
// In CP1252 an accented letter is one byte above 0x7F. Followed by an ASCII letter or a space it
// is not valid UTF-8, so these bytes cannot pass for that.
const std::string french =
    "Le fichier partagé contient des données très intéressantes : à côté des résumés, on trouve les accès "
    "détaillés, les numéros de série et les critères utilisés pour l'évaluation de la qualité du réseau. "
    "Voilà pourquoi l'élève préfère télécharger ce fichier déjà vérifié.";

struct detection {
    HRESULT result = E_FAIL;
    std::vector<detect_encoding_info> found;
};

detection detect(IMultiLanguage2* detector, const std::string& bytes, std::int32_t room = 8) {
    detection out;
    std::vector<detect_encoding_info> records(static_cast<std::size_t>(room));
    std::int32_t size = static_cast<std::int32_t>(bytes.size());
    std::int32_t count = room;
    out.result = detector->DetectInputCodepage(0, 0, bytes.data(), &size, records.data(), &count);
    // count goes in as the room and comes back as the number of records. After a failure the list
    // keeps its full length of blank records, so look at result before found.
    if (SUCCEEDED(out.result)) records.resize(static_cast<std::size_t>(count));
    out.found = records;
    return out;
}

class multi_language_imp_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(create_multi_language(&detector), S_OK); }
    void TearDown() override { detector->Release(); }
    IMultiLanguage2* detector = nullptr;
};

TEST_F(multi_language_imp_test, names_the_code_page_of_each_sample) {
    struct sample {
        const char* name;
        std::string bytes;
        std::uint32_t code_page;
    } samples[] = {
        {"GBK", encode(chinese_simplified, "GBK"), 936},
        {"Big5", encode(chinese_traditional, "BIG5"), 950},
        {"UTF-8", chinese_simplified, 65001},
        {"CP1252", encode(french, "CP1252"), 1252},
    };
    for (const sample& s : samples) {
        const detection d = detect(detector, s.bytes);
        ASSERT_EQ(d.result, S_OK) << s.name;
        ASSERT_FALSE(d.found.empty()) << s.name;
        // The kernel takes the first record when it is more than 50 sure.
        EXPECT_EQ(d.found[0].code_page, s.code_page) << s.name;
        EXPECT_GT(d.found[0].confidence, 50) << s.name;
        // Records must come in falling or level order of confidence, with no code page named
        // twice.
        for (std::size_t i = 0; i < d.found.size(); ++i) {
            EXPECT_GE(d.found[i].confidence, 0) << s.name;
            EXPECT_LE(d.found[i].confidence, 100) << s.name;
            if (i > 0) {
                EXPECT_LE(d.found[i].confidence, d.found[i - 1].confidence) << s.name;
            }
            for (std::size_t j = 0; j < i; ++j) EXPECT_NE(d.found[i].code_page, d.found[j].code_page) << s.name;
        }
    }
}

TEST_F(multi_language_imp_test, keeps_within_the_room_it_is_given) {
    const std::string bytes = encode(chinese_simplified, "GBK");
    const detection one = detect(detector, bytes, 1);
    ASSERT_EQ(one.result, S_OK);
    // detect resizes by the returned count, so a detector that ignored the room of 1 would show
    // here as a larger size.
    ASSERT_EQ(one.found.size(), 1u);
    EXPECT_EQ(one.found[0].code_page, 936u);
}

TEST_F(multi_language_imp_test, empty_and_bad_input) {
    detect_encoding_info records[8]{};
    std::int32_t size = 0;
    std::int32_t count = 8;
    EXPECT_EQ(detector->DetectInputCodepage(0, 0, "", &size, records, &count), S_FALSE);
    EXPECT_EQ(count, 0);

    size = -1;
    // The call above left count at 0, which is itself a bad argument and would hide the check of
    // the negative size.
    count = 8;
    EXPECT_EQ(detector->DetectInputCodepage(0, 0, "x", &size, records, &count), E_INVALIDARG);
    size = 4;
    EXPECT_EQ(detector->DetectInputCodepage(0, 0, nullptr, &size, records, &count), E_INVALIDARG);
    count = 0;
    EXPECT_EQ(detector->DetectInputCodepage(0, 0, "abcd", &size, records, &count), E_INVALIDARG);
    count = 8;
    EXPECT_EQ(detector->DetectInputCodepage(0, 0, "abcd", nullptr, records, &count), E_INVALIDARG);
    EXPECT_EQ(detector->DetectInputCodepage(0, 0, "abcd", &size, nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(detector->DetectInputCodepage(0, 0, "abcd", &size, records, nullptr), E_INVALIDARG);
}

}  // namespace
