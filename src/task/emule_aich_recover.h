// emule_AICH_recover: one per download; it turns the data manager's corrupt
// parts into AICH recovery requests to peers, or into ICH. It keeps the AICH
// root the download trusts, queues corrupt parts (first in, first out), asks
// one ready peer that announced the trusted root at a time for the recovery
// data of the first part (part number = start / 9728000), waits 40000 ms
// for the answer and hands an accepted answer to the data manager (its
// start_aich_recovery). A part goes to ICH (start_ich) when AICH is off, the
// file is one block or smaller, no root is trusted, no ready peer announces
// it, or 20 requests for it went unanswered.
//
// Trust: with no trusted root, the first root a peer announces is trusted
// (and becomes the file information's root). A peer that announces another
// root starts a vote over the source list: with at least 10 announcements,
// the root of the most peers (the smallest root among equal counts) wins
// when its share, count * 100 / total, is above 92; without a winner no
// root is trusted.
//
// Answers: an answer counts only from the peer asked, while its request is
// outstanding, for the first part and the trusted root; any other answer,
// a second one among them, changes nothing. Tries count per part across
// re-queues (a part whose recovery data proved bad comes back), so no peer
// can keep one part cycling and hold off its ICH for ever. A peer that does
// not answer in time loses its announced root (it is not asked again until
// it announces one again).
//
// Timer 0: the one-shot answer time-out. Kernel thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "runtime/range.h"
#include "runtime/timeout_handler.h"
#include "task/emule_download_logic_context.h"

class emule_AICH_recover : public timeout_handler {
public:
    static constexpr std::uint32_t timer_answer = 0;
    static constexpr std::uint32_t answer_timeout_ms = 40000;
    static constexpr std::uint32_t max_tries = 20;
    static constexpr std::uint64_t part_size = 9728000;
    static constexpr std::uint64_t block_size = 184320;
    static constexpr std::size_t vote_quorum = 10;
    static constexpr std::uint32_t vote_share_percent = 92;

    // The faces (not owned) outlive the recoverer.
    explicit emule_AICH_recover(const download_logic_faces& faces);
    ~emule_AICH_recover() override;

    // Binds: the trusted root becomes the file information's root.
    void init();
    // Unbinds and cancels the timer; events are ignored afterwards.
    void uninit();
    bool is_bound() const { return _bound; }

    void on_part_corrupt(const range& part);
    void on_peer_aich_root(emule_p2p_peer* peer, const std::string& root_text);
    void on_aich_answer(emule_p2p_peer* peer, const std::uint8_t* data, std::uint32_t length);
    void on_timer(std::uint32_t timer_id) override;

    const std::string& trusted_root() const { return _trusted_root; }
    const std::deque<range>& pending() const { return _pending; }
    // The user hash of the peer asked; empty when no request is outstanding.
    const std::string& asked_peer() const { return _asked_peer; }
    // Requests made so far for a part.
    std::uint32_t tries(const range& part) const;

    // The vote over announced roots (each 20 bytes, zero roots not counted):
    // the winner, or empty.
    static std::string vote(const std::vector<std::string>& announced);

private:
    void request_next();
    void give_up_first();
    bool is_zero(const std::string& root) const;

    download_logic_faces _faces;
    bool _bound = false;
    std::string _trusted_root;
    std::deque<range> _pending;
    std::string _asked_peer;
    // Part start -> requests made for it, kept across re-queues.
    std::map<std::uint64_t, std::uint32_t> _tries;
};
