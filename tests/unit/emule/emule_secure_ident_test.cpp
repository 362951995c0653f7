/*
 * Runs secure identification through key creation, loading, signing and verification, using real
 * files in temporary folders. The suite makes one key file at its start; most tests load it into a
 * fresh object, so the key they use has been through the disk. Failures are checked as return
 * values (false, or a length of 0) together with what is left in the folder and in the captured
 * log. One test hands the same key, message and signatures to the openssl command line, so that
 * agreement does not rest on our own code alone. The shared key file must stay unmodified, because
 * the tests may run in any order.
 */
#include "emule/emule_secure_ident.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/runtime/kernel_log_capture.h"
#include "tests/unit/runtime/temp_folder.h"

namespace {

// Gives a view of the string's own bytes, not a copy: the pointer holds only while the string
// lives and is not changed. The length travels separately, so zero bytes inside a key or signature
// do no harm.
const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The shell returns a non-zero status when it cannot find the program, so one call answers both
// whether it is there and whether it runs.
bool has_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// What a shell command printed and whether it exited with 0.
struct command_result {
    bool ok;
    std::string output;
};

command_result run(const std::string& command) {
    // The process id in the name keeps test programs running side by side from overwriting each
    // other's output.
    const std::string log =
        std::filesystem::temp_directory_path() / ("kp_openssl_" + std::to_string(::getpid()) + ".log");
    // The parentheses make the redirection cover the whole command. Without them, in "a | b" only
    // b's output would reach the log. A redirection inside the command still wins for its own
    // part, and the status of a pipeline is that of its last program.
    const bool ok = std::system(("(" + command + ") >" + log + " 2>&1").c_str()) == 0;
    command_result result{ok, read_whole_file(log)};
    std::filesystem::remove(log);
    return result;
}

// A macro rather than a function, so that a failure is reported at the line of the test that ran
// the command. The do/while makes it a single statement, and the command's own output is added to
// the failure message.
#define EXPECT_RUNS(command)                                \
    do {                                                    \
        const command_result r = run(command);              \
        EXPECT_TRUE(r.ok) << (command) << "\n" << r.output; \
    } while (0)

// The mask drops the file type bits, so a regular file of mode 0100600 compares equal to 0600. A
// failed stat gives 0, which matches none of the modes the tests expect.
unsigned file_mode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// One key made for the whole suite: key generation is the slow part.
class emule_secure_ident_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _folder = new temp_folder();
        emule_secure_ident maker;
        // The maker goes away at the end of this function; what the tests share is the file, not
        // the object. If creation fails, the folder pointer is already set and the teardown can
        // still delete it.
        ASSERT_TRUE(maker.create(*_folder / "cryptkey.dat"));
    }
    static void TearDownTestSuite() {
        delete _folder;
        _folder = nullptr;
    }
    static std::string key_file() { return *_folder / "cryptkey.dat"; }
    static const temp_folder& folder() { return *_folder; }

private:
    // A pointer, so that the folder is made and deleted by the suite's set-up and teardown and not
    // during static initialisation.
    static inline temp_folder* _folder = nullptr;
};

TEST_F(emule_secure_ident_test, created_key_file_is_private_base64_and_loads) {
    EXPECT_EQ(file_mode(key_file()), 0600u);

    // Base64 text in lines of at most 72 characters, all but the last full.
    std::istringstream lines(read_whole_file(key_file()));
    std::vector<std::string> seen;
    // getline drops the line end, so the sizes below count Base64 characters alone.
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    // With a single line the loop below would check nothing, so at least two are required first.
    ASSERT_GT(seen.size(), 1u);
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].size(), 72u);
    EXPECT_LE(seen.back().size(), 72u);

    emule_secure_ident ident;
    ASSERT_TRUE(ident.load(key_file()));
    EXPECT_TRUE(ident.has_key());
    // 76 is the DER size of a 384-bit RSA key with exponent 17: modulus 51 bytes and exponent 3,
    // with headers 54 + 2 + 3 = 59, then 15 for the algorithm and 2 for the outer sequence.
    EXPECT_EQ(ident.get_public_key_length(), 76);
}

TEST_F(emule_secure_ident_test, create_replaces_an_existing_file_with_a_private_one) {
    temp_folder own;
    const std::string path = own / "cryptkey.dat";
    // The old file is made readable to others by an explicit chmod, which the umask does not
    // affect, so a result of 0600 shows that the new file does not take over the old one's mode.
    write_whole_file(path, "old");
    ::chmod(path.c_str(), 0644);
    emule_secure_ident ident;
    ASSERT_TRUE(ident.create(path));
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_NE(read_whole_file(path), "old");
    EXPECT_TRUE(ident.load(path));
    // Listing the folder would also show a temporary file left behind by the replacement.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(own.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"cryptkey.dat"});

    // The parent folder does not exist: creation reports failure and does not make it.
    EXPECT_FALSE(ident.create(own / "missing/cryptkey.dat"));
}

TEST_F(emule_secure_ident_test, sign_needs_a_key_and_room_for_the_whole_signature) {
    const std::string message = "challenge data";
    std::uint8_t out[255] = {};
    emule_secure_ident ident;
    // The buffer is large enough here, so the missing key alone accounts for the 0.
    EXPECT_EQ(ident.sign(bytes_of(message), message.size(), out, sizeof out), 0);

    ASSERT_TRUE(ident.load(key_file()));
    // A signature is as long as the modulus, 384 / 8 = 48 bytes. 47 is one too few and must give
    // 0, not a shortened signature; 48 is exactly enough.
    EXPECT_EQ(ident.sign(bytes_of(message), message.size(), out, 47), 0);
    EXPECT_EQ(ident.sign(bytes_of(message), message.size(), nullptr, 48), 0);
    const std::uint8_t length = ident.sign(bytes_of(message), message.size(), out, 48);
    ASSERT_EQ(length, 48);
    EXPECT_TRUE(emule_secure_ident::verify(ident.get_public_key(), ident.get_public_key_length(), out, length,
                                           bytes_of(message), message.size()));
    std::string changed = message;
    // Flips the lowest bit of the fourth character, turning 'l' (0x6C) into 'm' (0x6D): one
    // changed bit must be enough for verification to fail.
    changed[3] ^= 1;
    EXPECT_FALSE(emule_secure_ident::verify(ident.get_public_key(), ident.get_public_key_length(), out, length,
                                            bytes_of(changed), changed.size()));
}

TEST_F(emule_secure_ident_test, malformed_key_files_fail_cleanly) {
    const std::string good = read_whole_file(key_file());
    std::string damaged_line = good;
    // A character of the second line changed: the structure no longer
    // decodes or the key no longer holds together.
    damaged_line[80] = damaged_line[80] == 'A' ? 'B' : 'A';
    std::string cut = good.substr(0, good.size() / 2);

    struct bad_case {
        const char* name;
        std::string text;
    };
    // The last case starts with the good key and adds as many characters as the limit allows in
    // all, so it is over the limit whatever the key's own length.
    const std::vector<bad_case> cases = {
        {"empty", ""},
        {"not base64", "%%%% this is not a key %%%%\n"},
        {"base64 of text", "aGVsbG8gd29ybGQ=\n"},
        {"damaged line", damaged_line},
        {"cut in half", cut},
        {"too long", good + std::string(emule_secure_ident::max_key_file_size, 'A')},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_folder own;
        write_whole_file(own / "cryptkey.dat", c.text);
        emule_secure_ident ident;
        // A good key is loaded first; otherwise the checks that no key remains would pass without
        // the failed load having done anything.
        ASSERT_TRUE(ident.load(key_file()));
        // Capturing starts after the good load, so the single line expected below comes from the
        // failed one.
        kernel_log_capture log;
        // A failed load forgets the key it had.
        EXPECT_FALSE(ident.load(own / "cryptkey.dat"));
        EXPECT_FALSE(ident.has_key());
        EXPECT_EQ(ident.get_public_key_length(), 0);
        std::uint8_t out[64];
        EXPECT_EQ(ident.sign(bytes_of(c.text), 4, out, sizeof out), 0);
        // The damaged file is kept aside, whole, since a new key takes its
        // place; one line says so.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(own.path()))
            names.push_back(entry.path().filename());
        ASSERT_EQ(names.size(), 1u);
        // The digits depend on the clock, so only their shape is compared: eight, a hyphen, then
        // six.
        EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(cryptkey\.dat\.damaged-\d{8}-\d{6})"))) << names[0];
        // The comparison covers the over-long case too: the file kept aside has its full content,
        // not just the part up to the size limit.
        EXPECT_EQ(read_whole_file(own / names[0]), c.text);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find("kept as " + (own / names[0])), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find("new identity"), std::string::npos) << log.lines[0];
    }
    // Nothing there, or a folder: no damage, nothing moved.
    kernel_log_capture log;
    // Both loads fail, yet neither writes a log line, which separates "no key here" from "a
    // damaged key was here".
    emule_secure_ident ident;
    EXPECT_FALSE(ident.load(folder() / "missing.dat"));
    EXPECT_FALSE(ident.load(folder().path()));
    EXPECT_TRUE(std::filesystem::is_directory(folder().path()));
    EXPECT_TRUE(log.lines.empty());
}

// A key path that cannot hold a file: creation fails, and the line says
// that identification goes off and which setting turns it on again.
TEST_F(emule_secure_ident_test, failed_creation_says_how_to_turn_identification_on) {
    temp_folder own;
    const std::string path = own / "cryptkey.dat";
    // A folder in the way stops a file from being put at this path even for root, whom permission
    // bits would not stop.
    std::filesystem::create_directory(path);
    kernel_log_capture log;
    emule_secure_ident ident;
    EXPECT_FALSE(ident.load(path));
    EXPECT_FALSE(ident.create(path));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // One line for both calls together: load stays silent about a folder, so the line is the one
    // from create.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(path), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("--set emule.secure_ident=3"), std::string::npos) << log.lines[0];
}

TEST_F(emule_secure_ident_test, verify_rejects_malformed_input_without_throwing) {
    emule_secure_ident ident;
    ASSERT_TRUE(ident.load(key_file()));
    const std::string message = "m";
    std::uint8_t signature[48];
    ASSERT_EQ(ident.sign(bytes_of(message), 1, signature, sizeof signature), 48);
    const std::string key(reinterpret_cast<const char*>(ident.get_public_key()), ident.get_public_key_length());

    std::string flipped_modulus = key;
    // In the 76 bytes the modulus lies at indexes 25 to 72, so index 40 changes its value and
    // leaves the DER lengths intact. The key still parses but no longer matches the signature.
    flipped_modulus[40] ^= 0x10;
    // A well-formed structure whose modulus is even.
    std::string even_modulus = key;
    // The last four bytes are the lowest modulus byte and the three of the exponent, so size - 4 =
    // 72 is the byte whose lowest bit decides odd or even.
    even_modulus[key.size() - 4] &= 0xFE;
    std::string long_signature(reinterpret_cast<const char*>(signature), 48);
    // The first 48 bytes are a good signature; the added zero must still make it fail, so the
    // length has to match exactly.
    long_signature.push_back('\0');

    struct bad_case {
        const char* name;
        std::string key;
        std::string signature;
    };
    // The garbage key has the right length, so its structure alone can give it away. A signature
    // of all ones is the number 2^384 - 1, which is not below a 384-bit modulus and so is out of
    // range for RSA.
    const std::vector<bad_case> cases = {
        {"key cut", key.substr(0, 50), std::string(reinterpret_cast<const char*>(signature), 48)},
        {"key garbage", std::string(76, '\x30'), std::string(reinterpret_cast<const char*>(signature), 48)},
        {"other modulus", flipped_modulus, std::string(reinterpret_cast<const char*>(signature), 48)},
        {"even modulus", even_modulus, std::string(reinterpret_cast<const char*>(signature), 48)},
        {"signature short", key, std::string(reinterpret_cast<const char*>(signature), 47)},
        {"signature long", key, long_signature},
        {"signature all ones", key, std::string(48, '\xFF')},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(emule_secure_ident::verify(bytes_of(c.key), c.key.size(), bytes_of(c.signature),
                                                c.signature.size(), bytes_of(message), message.size()));
    }
    // Each pointer is null in turn while its length stays non-zero, and the answer must be false,
    // not a crash.
    EXPECT_FALSE(emule_secure_ident::verify(nullptr, 76, signature, 48, bytes_of(message), 1));
    EXPECT_FALSE(emule_secure_ident::verify(bytes_of(key), 76, nullptr, 48, bytes_of(message), 1));
    EXPECT_FALSE(emule_secure_ident::verify(bytes_of(key), 76, signature, 48, nullptr, 1));
    // The unaltered inputs pass in the same call form, so the refusals above come from the
    // alterations and the null pointers.
    EXPECT_TRUE(emule_secure_ident::verify(bytes_of(key), 76, signature, 48, bytes_of(message), 1));
}

// OpenSSL, independent of Crypto++, checks both directions: our public key
// and signatures, and signatures made with our key file's private key.
TEST_F(emule_secure_ident_test, signatures_agree_with_openssl) {
    if (!has_openssl()) GTEST_SKIP() << "openssl is not installed";
    temp_folder work;
    emule_secure_ident ident;
    ASSERT_TRUE(ident.load(key_file()));

    // The key file is Base64 of a DER PKCS #8 key: OpenSSL reads it as such
    // and derives the same X.509 public key.
    EXPECT_RUNS(("base64 -d " + key_file() + " > " + (work / "key.der")));
    // The conversion to PEM makes OpenSSL parse the private key; the later commands start from
    // that file.
    EXPECT_RUNS(("openssl pkey -inform DER -in " + (work / "key.der") + " -out " + (work / "key.pem")));
    EXPECT_RUNS(
        ("openssl pkey -in " + (work / "key.pem") + " -pubout -outform DER -out " + (work / "openssl_pub.der")));
    const std::string public_key(reinterpret_cast<const char*>(ident.get_public_key()), ident.get_public_key_length());
    // Byte for byte, not merely an equal key: the encoding of our public key has to match as well.
    EXPECT_EQ(read_whole_file(work / "openssl_pub.der"), public_key);
    // grep is last in the pipeline, so its status is the one tested. The space after 17 keeps a
    // longer number that begins with 17 from matching.
    EXPECT_RUNS(("openssl pkey -in " + (work / "key.pem") + " -text -noout | grep -q 'publicExponent: 17 '"));
    EXPECT_RUNS(("openssl pkey -in " + (work / "key.pem") + " -text -noout | grep -q 'Private-Key: (384 bit'"));

    // Our signature verifies with OpenSSL.
    const std::string message = emule_secure_ident::make_signed_data(
        ident.get_public_key(), ident.get_public_key_length(), 0x12345678, 20, 0x0100007F);
    // The message is binary with zero bytes in it, so it goes to openssl through a file and not on
    // the command line.
    write_whole_file(work / "message.bin", message);
    write_whole_file(work / "pub.der", public_key);
    std::uint8_t signature[48];
    ASSERT_EQ(ident.sign(bytes_of(message), message.size(), signature, sizeof signature), 48);
    write_whole_file(work / "ours.sig", std::string(reinterpret_cast<const char*>(signature), 48));
    // For an RSA key this command uses PKCS #1 v1.5 padding by default, so success fixes the
    // padding and the hash as well as the key.
    EXPECT_RUNS(("openssl dgst -sha1 -verify " + (work / "pub.der") + " -keyform DER -signature " +
                 (work / "ours.sig") + " " + (work / "message.bin")));
    // ... and a changed message does not.
    write_whole_file(work / "other.bin", message + "x");
    // Failure is the expected result here, so the command is run directly; EXPECT_RUNS would
    // report it as an error.
    EXPECT_FALSE(run("openssl dgst -sha1 -verify " + (work / "pub.der") + " -keyform DER -signature " +
                     (work / "ours.sig") + " " + (work / "other.bin"))
                     .ok);

    // OpenSSL's signature with the converted key verifies with our code.
    EXPECT_RUNS(("openssl dgst -sha1 -sign " + (work / "key.pem") + " -out " + (work / "theirs.sig") + " " +
                 (work / "message.bin")));
    const std::string theirs = read_whole_file(work / "theirs.sig");
    ASSERT_EQ(theirs.size(), 48u);
    EXPECT_TRUE(emule_secure_ident::verify(bytes_of(public_key), public_key.size(), bytes_of(theirs), theirs.size(),
                                           bytes_of(message), message.size()));
}

TEST(emule_secure_ident, signed_data_layout) {
    const std::uint8_t key[3] = {0xAA, 0xBB, 0xCC};
    // With 0 as the fourth argument the address is left out, even though one is passed: 3 key
    // bytes + 4 number bytes = 7. The number is written lowest byte first, 0x04030201 as 01 02 03
    // 04.
    EXPECT_EQ(emule_secure_ident::make_signed_data(key, 3, 0x04030201, 0, 0xFFFFFFFF),
              std::string("\xAA\xBB\xCC\x01\x02\x03\x04", 7));
    // A fourth argument of 10 adds the address and then that value as one byte: 3 + 4 + 4 + 1 =
    // 12. The explicit length is needed because the text holds zero bytes.
    EXPECT_EQ(emule_secure_ident::make_signed_data(key, 3, 0x04030201, 10, 0x0100007F),
              std::string("\xAA\xBB\xCC\x01\x02\x03\x04\x7F\x00\x00\x01\x0A", 12));
    const std::uint8_t long_key[81] = {};
    // A refused key, too long here and null below, gives an empty string, not data with the key
    // cut or missing.
    EXPECT_EQ(emule_secure_ident::make_signed_data(long_key, 81, 1, 0, 0), "");
    EXPECT_EQ(emule_secure_ident::make_signed_data(nullptr, 0, 1, 0, 0), "");
}

}  // namespace
