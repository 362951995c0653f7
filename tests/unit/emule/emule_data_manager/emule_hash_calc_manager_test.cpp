#include "emule/emule_data_manager/emule_hash_calc_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/asyn_io_service.h"
#include "unit/runtime/fake_message_service.h"

namespace {

// Serves bytes of a pattern; a test decides per position whether a read
// succeeds, is not ready yet or fails, and how much one read returns.
class pattern_reader : public emule_hash_file_helper {
public:
    std::function<std::int32_t(std::uint64_t position, std::uint32_t length)> answer =
        [](std::uint64_t, std::uint32_t length) { return static_cast<std::int32_t>(length); };
    std::vector<std::uint64_t> reads;

    static std::uint8_t byte_at(std::uint64_t position) { return static_cast<std::uint8_t>(position * 31 + 7); }

    std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) override {
        reads.push_back(position);
        const std::int32_t n = answer(position, length);
        for (std::int32_t i = 0; i < n; ++i) buffer[i] = byte_at(position + i);
        return n;
    }
    void hint(const range&) override {}
};

// Runs the posted calls, and those they post, in order: how many ran.
int run_all(std::deque<std::function<void()>>& posted) {
    int ran = 0;
    while (!posted.empty()) {
        auto call = std::move(posted.front());
        posted.pop_front();
        call();
        ++ran;
    }
    return ran;
}

// Checks that each job's bytes arrive in order, once, and right.
class checking_object : public emule_hash_object {
public:
    std::vector<std::string> log;
    std::function<void(const range&)> when_done;

    void on_data(const range& job, std::uint64_t position, const std::uint8_t* data, std::uint32_t length) override {
        auto& next = _next[job.start];
        if (next == 0) next = job.start;
        EXPECT_EQ(position, next) << "job " << job.start;
        for (std::uint32_t i = 0; i < length; ++i) {
            if (data[i] != pattern_reader::byte_at(position + i)) {
                ADD_FAILURE() << "wrong byte at " << position + i;
                break;
            }
        }
        next = position + length;
    }
    void on_job_done(const range& job) override {
        EXPECT_EQ(_next[job.start], job.end());
        log.push_back("done " + std::to_string(job.start));
        if (when_done) when_done(job);
    }
    void on_job_failed(const range& job) override { log.push_back("failed " + std::to_string(job.start)); }

private:
    std::map<std::uint64_t, std::uint64_t> _next;
};

TEST(emule_hash_calc_manager, readable_jobs_complete_inside_add_job_in_order_with_short_reads) {
    pattern_reader reader;
    // Every read returns at most 1000 bytes.
    reader.answer = [](std::uint64_t, std::uint32_t length) {
        return static_cast<std::int32_t>(std::min(length, 1000u));
    };
    checking_object object;
    emule_hash_calc_manager manager(&reader);
    manager.add_job(range(100, 200000), &object);
    EXPECT_EQ(object.log, std::vector<std::string>{"done 100"});
    EXPECT_TRUE(manager.idle());
    EXPECT_EQ(reader.reads.size(), 200u);

    // A job without bytes is done at once; a job added by a callback runs next.
    object.when_done = [&](const range& job) {
        if (job.start == 0) manager.add_job(range(900, 70000), &object);
    };
    manager.add_job(range(0, 0), &object);
    EXPECT_EQ(object.log, (std::vector<std::string>{"done 100", "done 0", "done 900"}));
}

TEST(emule_hash_calc_manager, a_read_that_is_not_ready_waits_for_its_own_position) {
    pattern_reader reader;
    bool ready = false;
    reader.answer = [&](std::uint64_t position, std::uint32_t length) {
        return position >= 65536 && !ready ? 0 : static_cast<std::int32_t>(length);
    };
    checking_object object;
    emule_hash_calc_manager manager(&reader);
    manager.add_job(range(0, 100000), &object);
    manager.add_job(range(200000, 10), &object);
    EXPECT_TRUE(manager.waiting());
    EXPECT_TRUE(object.log.empty());

    ready = true;
    // Reads elsewhere, or that reach into the range past its position, do
    // not resume it.
    range_queue elsewhere(range(0, 100));
    elsewhere.add_range(range(70000, 100));
    manager.on_read_done(elsewhere);
    EXPECT_TRUE(manager.waiting());
    manager.on_read_done(range_queue(range(65536, 4096)));
    EXPECT_EQ(object.log, (std::vector<std::string>{"done 0", "done 200000"}));
    EXPECT_TRUE(manager.idle());
}

TEST(emule_hash_calc_manager, failed_reads_fail_one_job_each_and_the_manager_ends_idle) {
    pattern_reader reader;
    reader.answer = [](std::uint64_t, std::uint32_t) { return -1; };
    checking_object object;
    emule_hash_calc_manager manager(&reader);
    reader.answer = [](std::uint64_t, std::uint32_t) { return 0; };
    manager.add_job(range(0, 10), &object);
    manager.add_job(range(10, 10), &object);
    manager.add_job(range(20, 10), &object);
    // A failure reported by the host for the waiting position.
    reader.answer = [](std::uint64_t, std::uint32_t) { return -1; };
    manager.on_read_failed(range_queue(range(0, 10)));
    EXPECT_EQ(object.log, (std::vector<std::string>{"failed 0", "failed 10", "failed 20"}));
    EXPECT_TRUE(manager.idle());
    // A reader that claims more than it was asked for fails its job too.
    reader.answer = [](std::uint64_t, std::uint32_t length) { return static_cast<std::int32_t>(length + 1); };
    manager.add_job(range(40, 10), &object);
    EXPECT_EQ(object.log.back(), "failed 40");
}

TEST(emule_hash_calc_manager, with_a_post_function_it_yields_between_turns) {
    pattern_reader reader;
    checking_object object;
    std::deque<std::function<void()>> posted;
    auto manager = std::make_unique<emule_hash_calc_manager>(
        &reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); },
        2 * emule_hash_calc_manager::step_bytes);
    manager->add_job(range(0, 5 * 65536 + 1), &object);
    // Each turn hashes two steps, then hands the rest to a later turn.
    EXPECT_EQ(reader.reads.size(), 2u);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(manager->step_posted());
    // A read completion meanwhile changes nothing.
    manager->on_read_done(range_queue(range(0, 1 << 20)));
    EXPECT_EQ(reader.reads.size(), 2u);
    EXPECT_EQ(1 + run_all(posted), 3);
    EXPECT_EQ(reader.reads.size(), 6u);
    EXPECT_EQ(object.log, std::vector<std::string>{"done 0"});

    // A turn posted before the manager was destroyed does nothing.
    manager->add_job(range(1000, 3 * 65536), &object);
    ASSERT_EQ(posted.size(), 1u);
    manager.reset();
    posted.front()();
    EXPECT_EQ(object.log.size(), 1u);
}

// Holds written bytes in windows of 100000: take_held hands over what a
// window holds from the position on (and forgets the window); reads end at
// a window's edge, so that every step begins in one.
class holding_reader : public pattern_reader {
public:
    static constexpr std::uint64_t window = 100000;
    range_queue held;
    std::vector<std::string> steps;
    // Hands over this many bytes more than it holds.
    std::uint64_t extra = 0;

    holding_reader() {
        answer = [this](std::uint64_t position, std::uint32_t length) {
            const std::uint64_t edge = (position / window + 1) * window;
            steps.push_back("read " + std::to_string(position));
            return static_cast<std::int32_t>(std::min<std::uint64_t>(length, edge - position));
        };
    }

    emule_held_bytes take_held(std::uint64_t position, std::uint64_t length, const range&) override {
        const std::uint64_t start = position / window * window;
        range run;
        if (!held.get_first_intersection(range(position, start + window - position), run) || run.start != position)
            return {};
        held.remove_range(range(start, window));
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(window + extra);
        for (std::uint64_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = byte_at(start + i);
        emule_held_bytes out{bytes, static_cast<std::size_t>(position - start), std::min(run.length, length) + extra};
        steps.push_back("held " + std::to_string(position) + "+" + std::to_string(out.length));
        return out;
    }
};

class held_taking_object : public checking_object {
public:
    bool takes = true;
    bool takes_held_bytes() const override { return takes; }
    void on_held_data(const range& job, std::uint64_t position, const emule_held_bytes& held) override {
        on_data(job, position, held.bytes->data() + held.offset, static_cast<std::uint32_t>(held.length));
    }
};

TEST(emule_hash_calc_manager, held_bytes_replace_reads_once_each_in_order_and_count_against_the_turn) {
    const range job(1000, 500000);
    const auto held_windows = [] {
        range_queue held;
        for (const range& r : {range(0, 100000), range(200000, 50000), range(400000, 110000)}) held.add_range(r);
        return held;
    };
    const std::vector<std::string> mixed{"held 1000+99000",   "read 100000",        "read 165536",
                                         "held 200000+50000", "read 250000",        "read 300000",
                                         "read 365536",       "held 400000+100000", "held 500000+1000"};
    const std::vector<std::string> reads_only{"read 1000",   "read 66536",  "read 100000", "read 165536",
                                              "read 200000", "read 265536", "read 300000", "read 365536",
                                              "read 400000", "read 465536", "read 500000"};
    struct run_case {
        bool takes;
        const std::vector<std::string>& steps;
        int turns;
    };
    for (const run_case& c : {run_case{true, mixed, 5}, run_case{false, reads_only, 5}}) {
        SCOPED_TRACE(c.takes);
        holding_reader reader;
        reader.held = held_windows();
        held_taking_object object;
        object.takes = c.takes;
        std::deque<std::function<void()>> posted;
        emule_hash_calc_manager manager(
            &reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); }, 100000);
        manager.add_job(job, &object);
        const int turns = 1 + run_all(posted);
        EXPECT_EQ(object.log, std::vector<std::string>{"done 1000"});
        EXPECT_EQ(reader.steps, c.steps);
        EXPECT_EQ(turns, c.turns);
        // An object that reads leaves the held windows to others.
        if (!c.takes) {
            EXPECT_EQ(reader.held, held_windows());
        }
    }
}

TEST(emule_hash_calc_manager, held_bytes_past_the_job_fail_it) {
    holding_reader reader;
    reader.held.add_range(range(0, 100000));
    reader.extra = 10;
    held_taking_object object;
    emule_hash_calc_manager manager(&reader);
    manager.add_job(range(0, 5000), &object);
    manager.add_job(range(200000, 10), &object);
    EXPECT_EQ(object.log, (std::vector<std::string>{"failed 0", "done 200000"}));
}

// Hashes on "another thread": what it was given stays queued until the test
// lets the worker go on.
class queued_object : public checking_object {
public:
    std::uint64_t queued = 0;

    void on_data(const range& job, std::uint64_t position, const std::uint8_t* data, std::uint32_t length) override {
        checking_object::on_data(job, position, data, length);
        queued += length;
    }
    std::uint64_t queued_bytes(const range&) const override { return queued; }
};

TEST(emule_hash_calc_manager, an_object_hashing_elsewhere_is_fed_while_it_keeps_up_and_finished_once_it_is_done) {
    pattern_reader reader;
    queued_object object;
    std::deque<std::function<void()>> posted;
    auto run_posted = [&] {
        auto call = std::move(posted.front());
        posted.pop_front();
        call();
    };
    emule_hash_calc_manager manager(
        &reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); }, std::uint64_t{64} << 20);
    const std::uint64_t limit = emule_hash_calc_manager::max_queued_bytes;
    const std::uint64_t size = limit + 3 * 65536;
    manager.add_job(range(0, size), &object);
    // Fed up to just past the limit, then the manager waits on later turns
    // (the turn budget alone would have let it go on).
    EXPECT_EQ(object.queued, limit + 65536);
    ASSERT_EQ(posted.size(), 1u);
    run_posted();
    EXPECT_EQ(object.queued, limit + 65536);
    ASSERT_EQ(posted.size(), 1u);
    // The worker catches up: the rest is fed, but the job is not done while
    // its last bytes are still hashed elsewhere.
    object.queued = 0;
    run_posted();
    EXPECT_EQ(object.queued, 2u * 65536);
    EXPECT_TRUE(object.log.empty());
    EXPECT_FALSE(manager.idle());
    ASSERT_EQ(posted.size(), 1u);
    run_posted();
    EXPECT_TRUE(object.log.empty());
    object.queued = 0;
    run_posted();
    EXPECT_EQ(object.log, std::vector<std::string>{"done 0"});
    EXPECT_TRUE(manager.idle());
    EXPECT_TRUE(posted.empty());

    // Without a post function the manager does not look: the object waits
    // for its own workers when it finishes.
    queued_object blocking;
    blocking.queued = 1;
    emule_hash_calc_manager inline_manager(&reader);
    inline_manager.add_job(range(0, 3 * 65536), &blocking);
    EXPECT_EQ(blocking.log, std::vector<std::string>{"done 0"});
}

// Held bytes are in memory already: they are handed over however much the
// object still has to hash; only reads wait for it.
TEST(emule_hash_calc_manager, held_bytes_are_handed_over_past_the_queue_limit_and_reads_wait) {
    class queued_held_object : public held_taking_object {
    public:
        std::uint64_t queued = emule_hash_calc_manager::max_queued_bytes + 1;
        std::uint64_t queued_bytes(const range&) const override { return queued; }
    };
    holding_reader reader;
    reader.held.add_range(range(0, 2 * holding_reader::window));
    queued_held_object object;
    std::deque<std::function<void()>> posted;
    emule_hash_calc_manager manager(
        &reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); }, std::uint64_t{64} << 20);
    manager.add_job(range(0, 3 * holding_reader::window), &object);
    EXPECT_EQ(reader.steps, (std::vector<std::string>{"held 0+100000", "held 100000+100000"}));
    ASSERT_EQ(posted.size(), 1u);
    object.queued = 0;
    run_all(posted);
    EXPECT_EQ(reader.steps,
              (std::vector<std::string>{"held 0+100000", "held 100000+100000", "read 200000", "read 265536"}));
    EXPECT_EQ(object.log, std::vector<std::string>{"done 0"});
}

// Records the wake-ups a manager arms; the test delivers them.
class recording_progress : public emule_hash_progress {
public:
    int waits = 0;
    // Runs inside wait: as if the workers hashed bytes just as it armed.
    std::function<void()> while_arming;

    bool wait(emule_hash_calc_manager*, std::weak_ptr<char>) override {
        ++waits;
        if (while_arming) while_arming();
        return true;
    }
};

TEST(emule_hash_calc_manager, with_a_progress_source_it_posts_nothing_while_it_waits_to_be_told) {
    pattern_reader reader;
    queued_object object;
    recording_progress progress;
    std::deque<std::function<void()>> posted;
    emule_hash_calc_manager manager(
        &reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); }, std::uint64_t{64} << 20);
    manager.set_progress_source(&progress);
    const std::uint64_t limit = emule_hash_calc_manager::max_queued_bytes;
    manager.add_job(range(0, limit + 3 * 65536), &object);
    EXPECT_EQ(object.queued, limit + 65536);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(progress.waits, 1);
    // Told while the object is still behind: it arms again and stays.
    manager.on_progress();
    EXPECT_EQ(object.queued, limit + 65536);
    EXPECT_EQ(progress.waits, 2);
    object.queued = 0;
    manager.on_progress();
    EXPECT_EQ(object.queued, 2u * 65536);
    EXPECT_TRUE(object.log.empty());
    EXPECT_EQ(progress.waits, 3);
    object.queued = 0;
    manager.on_progress();
    EXPECT_EQ(object.log, std::vector<std::string>{"done 0"});
    EXPECT_TRUE(manager.idle());
    EXPECT_TRUE(posted.empty());

    // Bytes hashed while the manager arms show at its second look: it goes
    // on in the same turn instead of waiting for a wake-up that was missed.
    queued_object quick;
    recording_progress racing;
    racing.while_arming = [&] { quick.queued = 0; };
    emule_hash_calc_manager racing_manager(
        &reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); }, std::uint64_t{64} << 20);
    racing_manager.set_progress_source(&racing);
    racing_manager.add_job(range(0, limit + 3 * 65536), &quick);
    EXPECT_EQ(quick.queued, 2u * 65536);
    EXPECT_EQ(racing.waits, 1);
    quick.queued = 0;
    racing_manager.on_progress();
    EXPECT_EQ(quick.log, std::vector<std::string>{"done 0"});
    EXPECT_TRUE(posted.empty());
}

// Hashes on "other threads", per job, and takes up to `in_flight` jobs at
// once; it may read into its own buffer. Its log is shared with other
// objects so the order of every end shows.
class overlapping_object : public checking_object {
public:
    overlapping_object(std::vector<std::string>& shared, std::string name, std::size_t in_flight)
        : _shared(shared), _name(std::move(name)), _in_flight(in_flight) {}

    std::map<std::uint64_t, std::uint64_t> queued;  // by job start
    std::vector<std::uint8_t> own_buffer = std::vector<std::uint8_t>(65536);

    void on_data(const range& job, std::uint64_t position, const std::uint8_t* data, std::uint32_t length) override {
        checking_object::on_data(job, position, data, length);
        if (position == job.start) _shared.push_back(_name + " begins " + std::to_string(job.start));
        EXPECT_EQ(data, own_buffer.data());
        queued[job.start] += length;
    }
    void on_job_done(const range& job) override {
        EXPECT_EQ(queued[job.start], 0u) << "ended while its bytes are still hashed";
        _shared.push_back(_name + " done " + std::to_string(job.start));
    }
    void on_job_failed(const range& job) override { _shared.push_back(_name + " failed " + std::to_string(job.start)); }
    std::uint64_t queued_bytes(const range& job) const override {
        const auto found = queued.find(job.start);
        return found == queued.end() ? 0 : found->second;
    }
    std::uint8_t* step_buffer(const range&, std::uint64_t, std::uint32_t) override { return own_buffer.data(); }
    std::size_t max_jobs_in_flight() const override { return _in_flight; }

private:
    std::vector<std::string>& _shared;
    std::string _name;
    std::size_t _in_flight;
};

TEST(emule_hash_calc_manager, later_jobs_are_read_while_earlier_ones_hash_and_all_end_in_the_order_given) {
    pattern_reader reader;
    std::vector<std::string> log;
    overlapping_object a(log, "a", 2);
    overlapping_object b(log, "b", 1);
    std::deque<std::function<void()>> posted;
    auto run_posted = [&] {
        ASSERT_EQ(posted.size(), 1u);
        auto call = std::move(posted.front());
        posted.pop_front();
        call();
    };
    emule_hash_calc_manager manager(
        &reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); }, std::uint64_t{64} << 20);
    const std::uint64_t step = 65536;
    // b's first job fails at its first read, b's second is fine.
    reader.answer = [&](std::uint64_t position, std::uint32_t length) {
        return position == 2 * step ? -1 : static_cast<std::int32_t>(length);
    };
    manager.add_job(range(0, 2 * step), &a);
    manager.add_job(range(2 * step, step), &b);
    manager.add_job(range(3 * step, step + 100), &a);
    manager.add_job(range(5 * step, step), &a);
    manager.add_job(range(7 * step, step), &b);
    // a's first job is read and hashes elsewhere; on the next turn b's
    // failure waits behind it and a's second job is read, but a takes no
    // third job while two are in flight, and nothing ends before a's first.
    EXPECT_EQ(log, std::vector<std::string>{"a begins 0"});
    EXPECT_EQ(manager.job_count(), 5u);
    run_posted();
    EXPECT_EQ(log, (std::vector<std::string>{"a begins 0", "a begins 196608"}));
    // A later job hashed first still waits for the earlier one.
    a.queued[3 * step] = 0;
    run_posted();
    EXPECT_EQ(log.size(), 2u);
    a.queued[0] = 0;
    run_posted();
    EXPECT_EQ(log, (std::vector<std::string>{"a begins 0", "a begins 196608", "a done 0", "b failed 131072",
                                             "a done 196608", "a begins 327680", "b begins 458752"}));
    EXPECT_FALSE(manager.idle());
    b.queued[7 * step] = 0;
    run_posted();
    EXPECT_EQ(log.size(), 7u);
    a.queued[5 * step] = 0;
    run_posted();
    EXPECT_EQ(log.back(), "b done 458752");
    EXPECT_EQ(log[log.size() - 2], "a done 327680");
    EXPECT_TRUE(manager.idle());
    EXPECT_TRUE(posted.empty());
}

TEST(emule_hash_calc_manager, a_job_waiting_for_a_host_read_does_not_hold_back_the_end_of_earlier_ones) {
    pattern_reader reader;
    std::vector<std::string> log;
    overlapping_object a(log, "a", 2);
    std::deque<std::function<void()>> posted;
    emule_hash_calc_manager manager(
        &reader, [&](std::function<void()> call) { posted.push_back(std::move(call)); }, std::uint64_t{64} << 20);
    bool ready = false;
    reader.answer = [&](std::uint64_t position, std::uint32_t length) {
        return position >= 65536 && !ready ? 0 : static_cast<std::int32_t>(length);
    };
    manager.add_job(range(0, 65536), &a);
    manager.add_job(range(65536, 65536), &a);
    ASSERT_EQ(posted.size(), 1u);
    posted.front()();
    posted.pop_front();
    EXPECT_TRUE(manager.waiting());
    a.queued[0] = 0;
    ASSERT_EQ(posted.size(), 1u);
    posted.front()();
    posted.pop_front();
    EXPECT_EQ(log, (std::vector<std::string>{"a begins 0", "a done 0"}));
    EXPECT_TRUE(posted.empty());
    ready = true;
    manager.on_read_done(range_queue(range(65536, 65536)));
    EXPECT_EQ(log.back(), "a begins 65536");
    a.queued[65536] = 0;
    ASSERT_EQ(posted.size(), 1u);
    posted.front()();
    posted.pop_front();
    EXPECT_EQ(log.back(), "a done 65536");
    EXPECT_TRUE(manager.idle());
}

TEST(emule_hash_calc_manager, the_kernel_posts_its_turns_through_a_delegate_call_sink) {
    fake_message_service service;
    asyn_io_service::replace(&service);
    {
        pattern_reader reader;
        checking_object object;
        thread_delegate_call sink;
        emule_hash_calc_manager manager(&reader, emule_hash_calc_manager::post_through(sink), 65536);
        manager.add_job(range(0, 3 * 65536), &object);
        EXPECT_TRUE(object.log.empty());
        EXPECT_EQ(service.deliver(), 2u);
        EXPECT_EQ(object.log, std::vector<std::string>{"done 0"});
    }
    asyn_io_service::destroy();
    {
        // Without a service nothing can be posted: the work goes on at once.
        pattern_reader reader;
        checking_object object;
        thread_delegate_call sink;
        emule_hash_calc_manager manager(&reader, emule_hash_calc_manager::post_through(sink), 65536);
        manager.add_job(range(0, 3 * 65536), &object);
        EXPECT_EQ(object.log, std::vector<std::string>{"done 0"});
    }
}

TEST(emule_hash_calc_manager, the_owner_may_destroy_the_manager_from_a_callback) {
    pattern_reader reader;
    bool ready = false;
    reader.answer = [&](std::uint64_t, std::uint32_t length) { return ready ? static_cast<std::int32_t>(length) : 0; };
    checking_object object;
    auto manager = std::make_unique<emule_hash_calc_manager>(&reader);
    object.when_done = [&](const range&) { manager.reset(); };
    manager->add_job(range(0, 10), &object);
    manager->add_job(range(10, 10), &object);
    ready = true;
    // The loop that delivered the first job stops there: nothing touches the
    // destroyed manager (checked by the sanitizers).
    manager->on_read_done(range_queue(range(0, 10)));
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(object.log, std::vector<std::string>{"done 0"});
}

}  // namespace
