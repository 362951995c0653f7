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
