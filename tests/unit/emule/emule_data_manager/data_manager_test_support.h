// Helpers shared by the tests of the download data manager: hexadecimal
// fixtures, a recorder of data events and a stand-in for the host's file
// I/O system.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager_inner_event.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "emule/emule_data_manager/emule_file_manager.h"
#include "tests/unit/emule/wire_support.h"

// What the shell command prints on its standard output.
inline std::string output_of(const std::string& command) {
    // An empty result can mean that the command printed nothing or that no pipe could be opened.
    // The exit status is dropped, so a caller has to judge the text itself.
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Bytes from hexadecimal text; spaces are skipped. Written here so that
// fixtures do not depend on the codecs under test.
inline std::string unhex(const std::string& text) {
    // Returns -1 for a character outside the three digit ranges, which the loop turns into a test
    // failure.
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    // Holds the first digit of a pair until the second arrives; -1 means that no digit is waiting.
    // For "4b" it holds 4, then 4 * 16 + 11 gives the byte 75.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n') continue;
        const int v = digit(c);
        if (v < 0) {
            // The failure is not fatal, so the caller goes on with the bytes decoded before the
            // bad digit.
            ADD_FAILURE() << "not a hex digit: " << c;
            return out;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    // A digit left without its partner adds no byte to the result.
    if (high >= 0) ADD_FAILURE() << "odd number of hex digits";
    return out;
}

// Records the events it hears, as short texts, in order.
class event_recorder : public emule_data_manager_listener, public emule_data_manager_inner_event {
public:
    // Both interfaces append to this one list, so a test can compare the order of events across
    // them. Those of the inner interface carry the prefix "inner ", which keeps its error apart
    // from the listener's.
    std::vector<std::string> events;

    void on_file_ready() override { events.push_back("file_ready"); }
    void on_range_verified(const range& r) override { events.push_back("range_verified " + text(r)); }
    // The bytes are taken by length and shown as hexadecimal, so zero bytes in the id do not cut
    // it short.
    void on_cid(const std::uint8_t* cid, std::uint32_t length, bool verified) override {
        events.push_back("cid " + lower_hex(std::string(reinterpret_cast<const char*>(cid), length)) +
                         (verified ? " verified" : " unverified"));
    }
    void on_complete() override { events.push_back("complete"); }
    void on_error(std::uint32_t code) override { events.push_back("error " + std::to_string(code)); }
    void on_cid_reset() override { events.push_back("cid_reset"); }
    void on_part_corrupt(const range& r) override { events.push_back("part_corrupt " + text(r)); }
    void on_file_name_changed(const std::string& folder, const std::string& name) override {
        events.push_back("name_changed " + folder + " " + name);
    }

    void range_written(const range& r) override { events.push_back("inner range_written " + text(r)); }
    void error(std::uint32_t code) override { events.push_back("inner error " + std::to_string(code)); }
    void hash_job_done(const range& r) override { events.push_back("inner hash_job_done " + text(r)); }
    void hash_job_failed(const range& r) override { events.push_back("inner hash_job_failed " + text(r)); }

    // Gives start and length, not the end: range(10000000, 100000) becomes "10000000+100000".
    static std::string text(const range& r) { return std::to_string(r.start) + "+" + std::to_string(r.length); }
};

// Records the file manager's calls to the host's file I/O system.
class fake_data_file_io : public emule_data_file_io {
public:
    std::vector<std::string> calls;
    // Both opening calls return this id and leave it as it is, so two opens give the same id
    // unless the test changes it between them.
    std::int32_t next_id = 7;

    std::int32_t open(std::uint64_t size, const std::string& path, const range_queue& on_disk, std::uint8_t a,
                      std::uint8_t b) override {
        // The two flags stand side by side with no space: 1 and 0 read "10" at the end of the
        // text.
        calls.push_back("open " + std::to_string(size) + " " + path + " " + ranges_text(on_disk) + " " +
                        std::to_string(a) + std::to_string(b));
        return next_id;
    }
    std::int32_t open_created(std::uint64_t size) override {
        calls.push_back("open_created " + std::to_string(size));
        return next_id;
    }
    void reopen(const std::string& path, const range_queue& on_disk, std::uint8_t a, std::uint8_t b) override {
        calls.push_back("reopen " + path + " " + ranges_text(on_disk) + " " + std::to_string(a) + std::to_string(b));
    }
    void close() override { calls.push_back("close"); }
    void release() override { calls.push_back("release"); }
    // Reports success without writing anything; a test sees only that the call was made.
    bool flush() override {
        calls.push_back("flush");
        return true;
    }

    static std::string ranges_text(const range_queue& q) {
        std::string out = "[";
        for (const range& r : q.ranges()) {
            // The opening bracket is already in the text, so a size above 1 means that a range
            // precedes this one and a comma is due. Two ranges read "[0+9728000,10000000+100000]"
            // and an empty queue "[]".
            if (out.size() > 1) out += ",";
            out += event_recorder::text(r);
        }
        return out + "]";
    }
};
