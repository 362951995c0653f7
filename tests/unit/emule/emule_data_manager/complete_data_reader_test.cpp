/*
 * Drives complete_data_reader through a scripted input that can answer a read in pieces, leave it
 * pending or refuse it. The tests expect the reader to gather the pieces of a range and call back
 * once, with the whole range or a failure. Everything runs on one thread: a pending read ends only
 * when the test calls finish, which fills the buffer and then notifies the registered sink. The
 * recorder checks the delivered bytes against the same offset formula that produced them.
 */
#include "emule/emule_data_manager/complete_data_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com_class/data_objects.h"

namespace {

// The value depends on the file offset, so a piece stored at the wrong place in the buffer shows
// up as a mismatch: offset 0 gives 5, offset 20 gives 265 & 0xFF = 9. The pattern repeats every
// 256 bytes.
std::uint8_t file_byte(std::uint64_t o) { return static_cast<std::uint8_t>((o * 13 + 5) & 0xFF); }

// Answers each read with `answer` in turn: n > 0 copies n bytes at once, 0
// leaves the read pending (the test completes it), -1 fails.
class scripted_input : public data_input {
public:
    std::vector<std::int32_t> answers;
    struct pending_read {
        range r;
        std::uint8_t* buffer;
    };
    // Holds the reader's own buffer pointers, not copies, so each buffer must stay allocated until
    // finish has written to it.
    std::vector<pending_read> pending;
    IDataInputEvents* sink = nullptr;
    int reads = 0;

    void add_events_listener(IDataInputEvents* listener) override { sink = listener; }
    void remove_events_listener(IDataInputEvents* listener) override {
        if (sink == listener) sink = nullptr;
    }
    std::int32_t read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t) override {
        ++reads;
        // Once the script is used up, a read is answered in full.
        std::int32_t answer = static_cast<std::int32_t>(length);
        if (!answers.empty()) {
            answer = answers.front();
            answers.erase(answers.begin());
        }
        if (answer == 0) pending.push_back({range(start, length), buffer});
        if (answer > 0)
            for (std::int32_t i = 0; i < answer; ++i) buffer[i] = file_byte(start + i);
        return answer;
    }
    // The host finishes the oldest pending read: its bytes are written, then
    // the sinks hear of it.
    void finish(bool failed = false) {
        // Copied and removed before the sink is told, because the sink may read again from inside
        // the event and append to this list.
        const pending_read read = pending.front();
        pending.erase(pending.begin());
        if (!failed)
            for (std::uint64_t i = 0; i < read.r.length; ++i) read.buffer[i] = file_byte(read.r.start + i);
        if (sink != nullptr) sink->OnReadComplete(failed ? -1 : 0, read.r.start, read.r.length);
    }
};

struct recorder : complete_data_read_callback {
    std::vector<range> done;
    std::vector<range> failed;
    bool bytes_ok = true;
    void on_read_failed(const range& r) override { failed.push_back(r); }
    void on_read_complete(const range& r, const std::uint8_t* buffer) override {
        done.push_back(r);
        for (std::uint64_t i = 0; i < r.length; ++i)
            if (buffer[i] != file_byte(r.start + i)) bytes_ok = false;
    }
};

TEST(complete_data_reader, read_answered_at_once_calls_back_before_returning) {
    scripted_input input;
    recorder callback;
    complete_data_reader reader;
    // The three answers add up to the 1000 bytes asked for, hence three reads and a single
    // callback.
    input.answers = {100, 200, 700};
    reader.read(5000, 1000, 7, &input, &callback);
    ASSERT_EQ(callback.done.size(), 1u);
    EXPECT_EQ(callback.done[0], range(5000, 1000));
    EXPECT_TRUE(callback.bytes_ok);
    EXPECT_EQ(input.reads, 3);
    EXPECT_FALSE(reader.is_reading());
}

TEST(complete_data_reader, two_host_completions_call_back_once_after_the_second) {
    scripted_input input;
    recorder callback;
    complete_data_reader reader;
    input.answers = {0};
    reader.read(0, 4000, 0, &input, &callback);
    EXPECT_TRUE(reader.is_reading());
    // The re-read after the event answers half, then stays pending again.
    input.answers = {2000, 0};
    input.finish();
    EXPECT_TRUE(callback.done.empty());
    // The script is empty by now, so a read issued in response to this event gets its full length
    // at once.
    input.finish();
    ASSERT_EQ(callback.done.size(), 1u);
    EXPECT_EQ(callback.done[0], range(0, 4000));
    EXPECT_TRUE(callback.bytes_ok);
    EXPECT_TRUE(callback.failed.empty());
}

TEST(complete_data_reader, failures_call_back_once) {
    struct failure_case {
        const char* what;
        bool pending_first;
    };
    for (const failure_case c : {failure_case{"refused at once", false}, failure_case{"failed later", true}}) {
        SCOPED_TRACE(c.what);
        scripted_input input;
        recorder callback;
        complete_data_reader reader;
        // A refusal fails inside read itself; a 0 leaves the read pending, so the failure arrives
        // through the event instead.
        input.answers = {c.pending_first ? 0 : -1};
        reader.read(100, 50, 0, &input, &callback);
        if (c.pending_first) input.finish(true);
        ASSERT_EQ(callback.failed.size(), 1u);
        EXPECT_EQ(callback.failed[0], range(100, 50));
        EXPECT_TRUE(callback.done.empty());
        EXPECT_FALSE(reader.is_reading());
    }
}

// A reset while the host still writes into the buffer keeps that buffer
// until the host's completion (ASan reports a write into a freed one).
TEST(complete_data_reader, buffer_of_a_pending_read_outlives_a_reset) {
    scripted_input input;
    recorder callback;
    complete_data_reader reader;
    input.answers = {0};
    reader.read(0, 3000, 0, &input, &callback);
    reader.reset();
    EXPECT_EQ(reader.parked_count(), 1u);
    // A new read of another range runs meanwhile.
    reader.read(10000, 10, 0, &input, &callback);
    // This callback belongs to the second read, which the empty script answers at once while the
    // first is still pending.
    ASSERT_EQ(callback.done.size(), 1u);
    // The late completion of the abandoned read writes its 3000 bytes, frees the parked buffer and
    // must not reach the callback, so the count below stays at 1.
    input.finish();
    EXPECT_EQ(reader.parked_count(), 0u);
    EXPECT_EQ(callback.done.size(), 1u);
    reader.close();
    EXPECT_EQ(input.sink, nullptr);
}

}  // namespace
