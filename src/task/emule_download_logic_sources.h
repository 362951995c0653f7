// The source queue of a download logic: sources found by the server, Kad,
// the link, source exchange and the tracker wait here as queued source
// records until a connect turn makes peers of them.
//
// Limits: a source is dropped while the queue already holds more than
// max_queued records (so it never holds more than max_queued + 1); a source
// with a transfer-layer peer id or a high client id goes to the front; a
// connect turn takes at most peers_per_turn records that become new peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

// One found source: the arguments of emule_p2p_listener::on_source_found,
// in order. Hash texts hold raw bytes.
struct queued_source {
    std::string file_hash;
    std::uint32_t source_type = 0;
    std::uint32_t client_id = 0;
    std::uint16_t port = 0;
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    // 16 raw bytes, or empty.
    std::string user_hash;
    // Bit 0 supported, bit 1 requested, bit 2 required.
    std::uint8_t crypt_options = 0;
    std::uint16_t kad_port = 0;
    std::uint32_t buddy_ip = 0;
    std::uint16_t buddy_port = 0;
    std::string buddy_id;
    std::string transfer_peer_id;
    // 0 ordinary; 1 and 2 come from tracker answers.
    std::uint8_t origin = 0;
};

// Source types.
enum download_source_type : std::uint32_t {
    source_server = 0,
    source_kad = 1,
    source_tracker = 2,
    // A server callback, or a connection the peer opened.
    source_incoming = 3,
    source_link = 4,
    // A low-id peer's connection that answers our callback request.
    source_callback_answer = 7,
};

class source_queue {
public:
    // A source is dropped while the queue holds more than this.
    static constexpr std::size_t max_queued = 20000;
    // New peers made by one connect turn.
    static constexpr std::size_t peers_per_turn = 20;
    // Client ids above this are high ids.
    static constexpr std::uint32_t highest_low_id = 0xFFFFFF;

    // Queues `source`; false when it is dropped. A user hash of 16 zero
    // bytes becomes empty, as does one that is not 16 bytes long.
    bool push(queued_source source);
    // The first record, removed; the queue must not be empty.
    queued_source pop_front();

    bool empty() const { return _records.empty(); }
    std::size_t size() const { return _records.size(); }
    void clear() { _records.clear(); }
    const queued_source& front() const { return _records.front(); }

private:
    std::deque<queued_source> _records;
};

class emule_p2p_peer;

// The peers of a download whose connection was refused, or dropped before
// their hello or during a transfer, wait here for another attempt, for as
// long as the download runs: the first after first_delay_ms, each later one
// after twice the one before, at most max_delay_ms. A hello starts the count
// anew. Times are the logic's millisecond ticks.
class source_retry_book {
public:
    static constexpr std::uint32_t first_delay_ms = 5000;
    static constexpr std::uint32_t max_delay_ms = 60000;

    // The attempt of `peer` failed at `now`: its next one is due after the
    // back-off. Nothing when an attempt is already scheduled later.
    void note_failure(emule_p2p_peer* peer, std::uint32_t now);
    // The peers whose attempt is due at `now`. Each one's following attempt
    // is scheduled at once (so an attempt that fails without a close still
    // comes again), one back-off step further.
    std::vector<emule_p2p_peer*> take_due(std::uint32_t now);
    // The peer completed its hello, or left the task.
    void forget(emule_p2p_peer* peer) { _entries.erase(peer); }
    void clear() { _entries.clear(); }
    std::size_t size() const { return _entries.size(); }
    // The tick of the peer's next attempt; false when none is scheduled.
    bool next_attempt(emule_p2p_peer* peer, std::uint32_t& due) const;

    static std::uint32_t delay_of(std::uint32_t attempts);

private:
    struct entry {
        std::uint32_t attempts = 0;
        std::uint32_t due = 0;
    };
    std::unordered_map<emule_p2p_peer*, entry> _entries;
};
