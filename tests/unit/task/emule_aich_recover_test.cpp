// The AICH recoverer over plain records: the vote over announced roots, the
// requests, their 40000 ms time-out and the 20 tries on the drivable clock,
// and which answers count.
#include "task/emule_aich_recover.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/win32/clock.h"
#include "tests/unit/task/download_logic_fakes.h"
#include "unit/runtime/real_loop.h"

namespace {

using namespace download_logic_fakes;

// The tests use a file of three such parts. Offset 9728000 is where the second part begins, so
// part1 has index 9728000 / 9728000 = 1, the number that requests and answers carry for it.
constexpr std::uint64_t part_size = 9728000;
const range part1(part_size, part_size);

// A root is 20 raw bytes, here one character repeated. root('\0') is the all-zero root, which
// stands for no root in the checks below.
std::string root(char c) { return std::string(20, c); }

TEST(emule_aich_recover, the_vote_needs_ten_announcements_and_more_than_92_percent) {
    struct row {
        const char* name;
        int a, b, zero;
        std::string winner;
    };
    // The limit is strict and works on whole percents: 13 of 14 is 92.86, cut to 92, and fails,
    // while 14 of 15 is 93.3, cut to 93, and wins. If zero roots counted, 10 of 15 would be 66
    // percent and the sixth row would have no winner. An empty string means that no root won.
    const row rows[] = {
        {"nine agree: too few", 9, 0, 0, ""},     {"ten agree", 10, 0, 0, root('A')},
        {"10 of 11 is 90%", 10, 1, 0, ""},        {"13 of 14 is exactly 92%", 13, 1, 0, ""},
        {"14 of 15 is 93%", 14, 1, 0, root('A')}, {"zero roots are not counted", 10, 0, 5, root('A')},
        {"a tie has no winner", 10, 10, 0, ""},   {"the minority root never wins", 1, 14, 0, root('B')},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> announced;
        announced.insert(announced.end(), r.a, root('A'));
        announced.insert(announced.end(), r.b, root('B'));
        announced.insert(announced.end(), r.zero, root('\0'));
        EXPECT_EQ(emule_AICH_recover::vote(announced), r.winner);
    }
}

class aich_recover_test : public ::testing::Test {
protected:
    // The manual clock is set before the recoverer exists, so its waits run on the clock that
    // advance() moves.
    void SetUp() override {
        kp_clock::use_manual();
        context.file_size = 3 * part_size;
        loop.on_loop([&] {
            recover = std::make_unique<emule_AICH_recover>(context);
            recover->init();
        });
    }
    // The recoverer is destroyed on the loop, where it was made and used, while the context it was
    // built from still exists and before the real clock returns.
    void TearDown() override {
        loop.on_loop([&] { recover.reset(); });
        kp_clock::use_real();
    }
    // A listed peer with user hash n that announced `announced`.
    fake_peer* peer(char n, const std::string& announced) {
        queued_source s;
        s.user_hash = std::string(16, n);
        // The letter changes only the lowest byte: 'a' gives 0x010000E0 and 'b' gives 0x010000E1,
        // so peers differ in id as well as in user hash.
        s.client_id = 0x0100007F + static_cast<std::uint32_t>(n);
        s.port = 4662;
        auto* p = static_cast<fake_peer*>(context.create_peer(s));
        context.add_to_list(p);
        loop.on_loop([&] { recover->on_peer_aich_root(p, announced); });
        return p;
    }
    void on_loop(const std::function<void()>& work) { loop.on_loop(work); }
    void advance(std::uint64_t ms) { loop.io().advance_ms(ms); }
    // An answer body: u16 part, root, recovery data.
    static std::string answer(std::uint16_t part, const std::string& r, const std::string& data = "DATA") {
        // The part number goes low byte first, so part 1 is the bytes 01 00. With the root after
        // it, the recovery data begin at offset 22.
        return std::string(1, static_cast<char>(part & 0xFF)) + std::string(1, static_cast<char>(part >> 8)) + r + data;
    }
    void deliver(fake_peer* from, const std::string& body) {
        // The work captures body by reference and passes a pointer into it, so it has to finish
        // before deliver returns.
        on_loop([&] {
            recover->on_aich_answer(from, reinterpret_cast<const std::uint8_t*>(body.data()),
                                    static_cast<std::uint32_t>(body.size()));
        });
    }

    real_loop loop;
    fake_context context;
    std::unique_ptr<emule_AICH_recover> recover;
};

TEST_F(aich_recover_test, the_first_root_is_trusted_and_a_disagreement_without_quorum_clears_it) {
    // One announcement is far below the ten that vote() needs, yet it is trusted as long as no
    // other root contradicts it.
    fake_peer* a = peer('a', root('A'));
    EXPECT_EQ(recover->trusted_root(), root('A'));
    EXPECT_EQ(context.file_root, root('A')) << "the file information takes the root";
    // One announcement for each root makes 50 percent of two, so neither can win the vote.
    peer('b', root('B'));
    EXPECT_EQ(recover->trusted_root(), root('\0'));
    EXPECT_EQ(context.file_root, root('A')) << "the file information keeps its root";
    // With no trusted root a corrupt part goes to ICH at once.
    on_loop([&] { recover->on_part_corrupt(part1); });
    EXPECT_EQ(context.data.ich_parts, std::vector<range>{part1});
    EXPECT_TRUE(context.aich_requests.empty());
    (void)a;
}

TEST_F(aich_recover_test, small_files_and_aich_off_go_straight_to_ich) {
    // A trusted root exists in both cases, so its absence cannot be the reason for going to ICH.
    peer('a', root('A'));
    for (const auto& [size, enabled] : {std::pair<std::uint64_t, bool>{184320, true}, {3 * part_size, false}}) {
        context.file_size = size;
        context.aich_enabled = enabled;
        // The fake's list grows from case to case; without clearing it the second case would count
        // 2.
        context.data.ich_parts.clear();
        on_loop([&] { recover->on_part_corrupt(range(0, 184320)); });
        EXPECT_EQ(context.data.ich_parts.size(), 1u);
        EXPECT_TRUE(context.aich_requests.empty());
    }
}

TEST_F(aich_recover_test, a_silent_peer_loses_its_root_after_40000_ms_and_another_is_asked) {
    fake_peer* a = peer('a', root('A'));
    fake_peer* b = peer('b', root('A'));
    // With b not ready the first request can only go to a, which fixes the order the later checks
    // rely on.
    context.not_ready.insert(b);
    on_loop([&] { recover->on_part_corrupt(part1); });
    ASSERT_EQ(context.aich_requests.size(), 1u);
    EXPECT_EQ(context.aich_requests[0], std::make_pair(static_cast<emule_p2p_peer*>(a), std::uint16_t{1}));
    // b has to be ready before the time-out, or there would be nobody to ask next.
    context.not_ready.clear();
    advance(39999);
    EXPECT_EQ(context.aich_requests.size(), 1u);
    advance(1);
    EXPECT_EQ(context.peer_roots[a], root('\0')) << "the silent peer is not asked again";
    ASSERT_EQ(context.aich_requests.size(), 2u);
    EXPECT_EQ(context.aich_requests[1].first, b);
    EXPECT_EQ(recover->tries(part1), 2u);
    // b stays silent too: no candidate is left, so the part goes to ICH.
    advance(40000);
    // Running out of candidates ends the part after two tries, long before the limit of 20.
    EXPECT_EQ(context.data.ich_parts, std::vector<range>{part1});
    EXPECT_TRUE(recover->pending().empty());
}

TEST_F(aich_recover_test, a_part_kept_cycling_goes_to_ich_after_20_tries) {
    fake_peer* a = peer('a', root('A'));
    fake_peer* b = peer('b', root('A'));
    // One more try: peers that re-announce after every time-out, or answer
    // with recovery data that prove bad (the part comes back corrupt).
    auto one_more = [&](bool answering) {
        // An accepted answer does not reset the count: when the part comes back corrupt, the next
        // request is a further try.
        if (answering) {
            deliver(static_cast<fake_peer*>(context.aich_requests.back().first), answer(1, root('A')));
            on_loop([&] { recover->on_part_corrupt(part1); });
        } else {
            // The time-out takes the asked peer's root and sends the next request to the other
            // peer. Announcing again restores the lost root, so candidates never run out and only
            // the try limit can end the cycle.
            advance(40000);
            on_loop([&] {
                recover->on_peer_aich_root(a, root('A'));
                recover->on_peer_aich_root(b, root('A'));
            });
        }
    };
    for (const bool answering : {false, true}) {
        SCOPED_TRACE(answering ? "answers that prove bad" : "silent peers that re-announce");
        context.aich_requests.clear();
        context.data.ich_parts.clear();
        on_loop([&] { recover->on_part_corrupt(part1); });
        // The corrupt report above made the first request, so 19 more rounds bring the total to
        // 20.
        for (int i = 1; i < 20; ++i) one_more(answering);
        EXPECT_EQ(context.aich_requests.size(), 20u);
        EXPECT_EQ(recover->tries(part1), 20u);
        EXPECT_TRUE(context.data.ich_parts.empty());
        one_more(answering);
        EXPECT_EQ(context.data.ich_parts, std::vector<range>{part1}) << "the 21st try goes to ICH";
        EXPECT_EQ(context.aich_requests.size(), 20u);
        // Giving the part to ICH clears its count, which lets the second pass start again from the
        // first try.
        EXPECT_EQ(recover->tries(part1), 0u);
    }
}

TEST_F(aich_recover_test, only_the_asked_peers_first_answer_for_the_part_and_root_counts) {
    fake_peer* a = peer('a', root('A'));
    fake_peer* b = peer('b', root('A'));
    on_loop([&] { recover->on_part_corrupt(part1); });
    ASSERT_EQ(context.aich_requests.size(), 1u);
    // Both peers qualify, so the test reads from the request which one was chosen.
    fake_peer* asked = static_cast<fake_peer*>(context.aich_requests[0].first);
    fake_peer* other = asked == a ? b : a;
    struct row {
        const char* name;
        fake_peer* from;
        std::string body;
        bool accepted;
    };
    // The order matters. The refused answers come while the request is open, and the asked peer's
    // answer still counts after them, so they did not end the wait. The truncated body has 21
    // bytes, one short of the 2 for the part and 20 for the root.
    const row rows[] = {
        {"from a peer not asked", other, answer(1, root('A')), false},
        {"for another part", asked, answer(2, root('A')), false},
        {"with another root", asked, answer(1, root('B')), false},
        {"truncated before the root ends", asked, answer(1, root('A')).substr(0, 21), false},
        {"the asked peer's answer", asked, answer(1, root('A'), "RECOVERY"), true},
        {"a second answer", asked, answer(1, root('A'), "AGAIN"), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::size_t before = context.data.aich_recoveries.size();
        deliver(r.from, r.body);
        EXPECT_EQ(context.data.aich_recoveries.size(), before + (r.accepted ? 1 : 0));
    }
    ASSERT_EQ(context.data.aich_recoveries.size(), 1u);
    // Only the bytes after the part number and root are handed on.
    EXPECT_EQ(context.data.aich_recoveries[0], std::make_pair(part1, std::string("RECOVERY")));
    // The answer ended the wait: no time-out follows.
    advance(40000);
    // A time-out would have set this root to zero, as it does for a silent peer.
    EXPECT_EQ(context.peer_roots[asked], root('A'));
}

}  // namespace
