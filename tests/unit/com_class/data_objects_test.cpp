/*
 * Checks the adapters between the kernel's data inputs, outputs and range queues and the host's
 * COM-style interfaces. Recording doubles stand on the kernel side and write each call they log as
 * a line of text; the tests drive the COM object and then compare the whole log, so a missing,
 * extra or reordered call fails as surely as a wrong argument. Ranges cross as a count with a
 * pointer to start and length records, and strings and range lists come back through setter
 * objects. The last test follows reference counts instead, using a flag set by the double's
 * destructor.
 */
#include "com_class/data_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kp_common/com_utility/string_setter.h"

namespace {

std::vector<range> ranges_of(const range_queue& q) { return q.ranges(); }

// A kernel data input that records what reaches it.
class recording_input : public data_input {
public:
    explicit recording_input(bool* deleted = nullptr) : _deleted(deleted) {}
    // The tag goes on to the base class, which then has a face for host_object() to hand out.
    explicit recording_input(expose_tag tag, bool* deleted) : data_input(tag), _deleted(deleted) {}
    ~recording_input() override {
        // The flag belongs to the test and must outlive this object, since it is written during
        // destruction.
        if (_deleted != nullptr) *_deleted = true;
    }

    std::vector<std::string> calls;

    // Getters leave no entry in the log; the tests see them through the values they return.
    void get_available_ranges(range_queue& out) override { out = range_queue(range(10, 20)); }
    std::uint64_t get_file_size() override { return 12345; }
    void add_events_listener(IDataInputEvents*) override { calls.push_back("advise"); }
    void remove_events_listener(IDataInputEvents*) override { calls.push_back("unadvise"); }
    void hint(const range& r) override {
        calls.push_back("hint " + std::to_string(r.start) + "+" + std::to_string(r.length));
    }
    std::int32_t read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t value) override {
        calls.push_back("read " + std::to_string(start) + " " + std::to_string(length) + " " + std::to_string(value));
        // Writes one byte whatever the length asked, so callers must pass a buffer of at least one
        // byte. The returned 1 matches that byte.
        buffer[0] = 'k';
        return 1;
    }
    std::string get_file_name() override { return "name.bin"; }
    std::uint32_t get_input_type() override { return 4; }

private:
    bool* _deleted;
};

class recording_output : public data_output {
public:
    std::vector<std::string> calls;
    bool stopped = false;

    void pass_value_a(std::uint32_t v) override { calls.push_back("a " + std::to_string(v)); }
    void pass_value_b(std::uint32_t v) override { calls.push_back("b " + std::to_string(v)); }
    void write(const range& r, const std::uint8_t* data, const std::string& id) override {
        // The data has no terminator, so the text is cut by the range's length.
        calls.push_back("write " + std::to_string(r.start) + "+" + std::to_string(r.length) + " " +
                        std::string(reinterpret_cast<const char*>(data), r.length) + " [" + id + "]");
    }
    bool is_write_stopped() override { return stopped; }
    std::string get_file_name() override { return "out.bin"; }
};

class recording_listener : public data_input_listener {
public:
    std::vector<std::string> calls;

    void on_read_failed(const range& r) override { calls.push_back("failed " + std::to_string(r.start)); }
    void on_read_done(const range& r) override { calls.push_back("done " + std::to_string(r.start)); }
    void on_ranges_changed(const range_queue& all, const range_queue& added) override {
        calls.push_back("changed " + std::to_string(all.ranges().size()) + " " + std::to_string(added.ranges().size()));
    }
    IDataInputEvents* get_events_sink() override { return nullptr; }
};

TEST(data_objects_test, range_arrays_cross_both_ways) {
    const range_array empty{range_queue()};
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(empty.first(), nullptr);

    const range_array two{range_queue(std::vector<range>{range(0, 5), range(10, 5)})};
    ASSERT_EQ(two.count(), 2u);
    EXPECT_EQ(two.first()[1].start, 10u);

    range_queue q(range(1, 1));
    const range_record junk[] = {{7, 7}};
    // A count of 0 must empty the queue, dropping the 1+1 it held, even though the pointer leads
    // to a valid record.
    array_to_ranges(0, junk, q);
    EXPECT_TRUE(q.empty());

    // A malformed host array cannot break the queue: sorted, merged, no empty
    // ranges, no wrap past 2^64.
    const range_record messy[] = {{100, 10}, {0, 0}, {50, 60}, {~0ull - 5, 100}};
    // 50+60 ends at 110 and swallows 100+10, while 0+0 vanishes. The last record starts at 2^64-6,
    // so its length of 100 is cut to 5 and its end stays at 2^64-1.
    CRangesSetter setter(&q);
    EXPECT_EQ(setter.SetRanges(4, messy), S_OK);
    EXPECT_EQ(ranges_of(q), (std::vector<range>{range(50, 60), range(~0ull - 5, 5)}));
    // A null array counts as no ranges even with a count of 3, and the old content is still
    // replaced.
    EXPECT_EQ(setter.SetRanges(3, nullptr), S_OK);
    EXPECT_TRUE(q.empty());
}

TEST(data_objects_test, a_data_input_object_forwards_every_slot_and_answers_1_without_an_input) {
    // With no input behind it, each slot must answer 1 before touching its arguments, as the null
    // setters passed here show.
    CDataInput empty(nullptr);
    std::uint32_t type = 0;
    std::uint64_t size = 0;
    std::int32_t result = 7;
    std::uint8_t byte = 0;
    EXPECT_EQ(empty.Advise(nullptr), 1);
    EXPECT_EQ(empty.Unadvise(nullptr), 1);
    EXPECT_EQ(empty.GetInputType(&type), 1);
    EXPECT_EQ(empty.GetAvailableRanges(nullptr), 1);
    EXPECT_EQ(empty.GetFileSize(&size), 1);
    EXPECT_EQ(empty.Read(0, &byte, 1, 0, &result), 1);
    EXPECT_EQ(empty.Hint(0, 1), 1);
    EXPECT_EQ(empty.GetFileName(nullptr), 1);

    auto* input = new recording_input();
    CDataInput object(input);
    EXPECT_EQ(object.GetInputType(&type), S_OK);
    EXPECT_EQ(type, 4u);
    range_queue available;
    CRangesSetter setter(&available);
    EXPECT_EQ(object.GetAvailableRanges(&setter), S_OK);
    EXPECT_EQ(ranges_of(available), std::vector<range>{range(10, 20)});
    EXPECT_EQ(object.GetFileSize(&size), S_OK);
    EXPECT_EQ(size, 12345u);
    // The HRESULT tells that the call was forwarded; the input's own return value comes back
    // through result. The largest 32-bit value shows that the last argument arrives unsigned and
    // whole.
    EXPECT_EQ(object.Read(99, &byte, 1, 0xFFFFFFFF, &result), S_OK);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(byte, 'k');
    EXPECT_EQ(object.Hint(5, 6), S_OK);
    std::string name;
    CStringSetter name_setter(&name);
    EXPECT_EQ(object.GetFileName(&name_setter), S_OK);
    EXPECT_EQ(name, "name.bin");
    EXPECT_EQ(input->calls, (std::vector<std::string>{"read 99 1 4294967295", "hint 5+6"}));
}

TEST(data_objects_test, a_data_output_object_forwards_and_a_null_setter_does_nothing) {
    recording_output output;
    CDataOutput object(&output);
    EXPECT_EQ(object.PassValueA(3), S_OK);
    EXPECT_EQ(object.PassValueB(4), S_OK);
    const std::uint8_t data[] = {'x', 'y', 'z'};
    // The 4 is the length of the id text. In the next call, length 0 with a null pointer must
    // reach the output as an empty string.
    EXPECT_EQ(object.Write(100, 3, data, 4, "bt:1"), S_OK);
    EXPECT_EQ(object.Write(200, 3, data, 0, nullptr), S_OK);
    // Both answers are success codes, so a caller has to compare with S_OK; testing for success
    // alone would read "not stopped" as stopped.
    EXPECT_EQ(object.IsWriteStopped(), S_FALSE);
    output.stopped = true;
    EXPECT_EQ(object.IsWriteStopped(), S_OK);
    EXPECT_EQ(object.GetFileName(nullptr), S_OK);
    std::string name;
    CStringSetter setter(&name);
    EXPECT_EQ(object.GetFileName(&setter), S_OK);
    EXPECT_EQ(name, "out.bin");
    EXPECT_EQ(output.calls, (std::vector<std::string>{"a 3", "b 4", "write 100+3 xyz [bt:1]", "write 200+3 xyz []"}));
}

TEST(data_objects_test, data_input_events_reach_their_owner) {
    recording_listener owner;
    CDataInputEvents events(&owner);
    // The first argument picks the callback: 0 leads to on_read_done, the negative value to
    // on_read_failed.
    events.OnReadComplete(0, 10, 5);
    events.OnReadComplete(-1, 20, 5);
    const range_record all[] = {{0, 10}, {20, 10}};
    // 0+10 and 20+10 leave a gap between them, so they stay two ranges. The null second array with
    // count 0 arrives as an empty queue.
    events.OnRangesChanged(2, all, 0, nullptr);
    // After this the events object may still be called, but nothing reaches the owner: the read at
    // 30 is absent from the log.
    events.forget_owner();
    events.OnReadComplete(0, 30, 5);
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"done 10", "failed 20", "changed 2 0"}));
}

TEST(data_objects_test, an_exposed_input_lives_as_long_as_its_object_is_referenced) {
    bool deleted = false;
    auto* input = new recording_input(data_input::expose_tag{}, &deleted);
    IDataInput* face = input->host_object();
    ASSERT_NE(face, nullptr);
    // The host takes a reference, then the kernel drops its own.
    void* held = nullptr;
    // QueryInterface adds the reference that keeps the input alive once the kernel's own is
    // released on the next line.
    ASSERT_EQ(face->QueryInterface(IID_IDataInput, &held), S_OK);
    input->release_host_object();
    EXPECT_FALSE(deleted);

    // A kernel holder of the host's input reaches it through the face.
    {
        // Calls on the holder travel through the COM face to the recording input and back. Its end
        // of scope must leave the reference in held untouched, or the input would die before the
        // check after the block.
        data_input holder(static_cast<IDataInput*>(held));
        std::uint8_t byte = 0;
        EXPECT_EQ(holder.read(1, &byte, 1, 2), 1);
        EXPECT_EQ(holder.get_file_name(), "name.bin");
        range_queue available;
        holder.get_available_ranges(available);
        EXPECT_EQ(ranges_of(available), std::vector<range>{range(10, 20)});
        EXPECT_EQ(holder.get_input_type(), 4u);
    }
    EXPECT_FALSE(deleted);
    // This is the last reference: releasing it destroys the face's input too, so input, face and
    // held all dangle from here on.
    static_cast<IDataInput*>(held)->Release();
    EXPECT_TRUE(deleted);
}

}  // namespace
