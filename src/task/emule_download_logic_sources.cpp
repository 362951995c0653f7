/*
 * Holds found sources until they become peers, and schedules new connects to peers that failed.
 * push cleans a record's user hash and chooses its end of the deque by the ids it carries;
 * pop_front hands records out. The retry book keeps one entry per peer: note_failure and take_due
 * both count an attempt and set the next due tick through delay_of, until forget or clear drops
 * the entry.
 */
#include "task/emule_download_logic_sources.h"

#include <algorithm>
#include <utility>

bool source_queue::push(queued_source source) {
    if (_records.size() > max_queued) return false;
    if (source.user_hash.size() != 16 ||
        std::all_of(source.user_hash.begin(), source.user_hash.end(), [](char c) { return c == 0; }))
        source.user_hash.clear();
    if (!source.transfer_peer_id.empty() || source.client_id > highest_low_id)
        _records.push_front(std::move(source));
    else
        _records.push_back(std::move(source));
    return true;
}

queued_source source_queue::pop_front() {
    queued_source first = std::move(_records.front());
    _records.pop_front();
    return first;
}

std::uint32_t source_retry_book::delay_of(std::uint32_t attempts) {
    std::uint32_t delay = first_delay_ms;
    // Attempts 1 to 4 give 5000, 10000, 20000 and 40000; attempt 5 doubles to 80000 and is cut to
    // 60000.
    for (std::uint32_t i = 1; i < attempts && delay < max_delay_ms; ++i) delay *= 2;
    return std::min(delay, max_delay_ms);
}

void source_retry_book::note_failure(emule_p2p_peer* peer, std::uint32_t now) {
    entry& e = _entries[peer];
    // Ticks wrap: "later" is a difference below half the range.
    if (e.attempts != 0 && static_cast<std::int32_t>(e.due - now) > 0) return;
    ++e.attempts;
    e.due = now + delay_of(e.attempts);
}

std::vector<emule_p2p_peer*> source_retry_book::take_due(std::uint32_t now) {
    std::vector<emule_p2p_peer*> due;
    for (auto& [peer, e] : _entries) {
        if (static_cast<std::int32_t>(e.due - now) > 0) continue;
        due.push_back(peer);
        ++e.attempts;
        e.due = now + delay_of(e.attempts);
    }
    return due;
}

bool source_retry_book::next_attempt(emule_p2p_peer* peer, std::uint32_t& due) const {
    const auto found = _entries.find(peer);
    if (found == _entries.end()) return false;
    due = found->second.due;
    return true;
}
