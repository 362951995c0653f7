/*
 * Keeps one result list per keyword id: start_search makes it empty, on_keyword_results fills it,
 * and stop_search or stop_all removes it. While the node is not connected, searches wait in _queue
 * until on_connected hands them over in order. The first search registers the object with the
 * event publisher, and stop_all or the destructor undoes that. _lock guards _results alone; _queue
 * and _registered are used without it.
 */
#include "kad/emule_searcher.h"

#include <algorithm>

#include "kad/kademlia.h"

namespace {

constexpr std::uint8_t tag_name = 0x01;
constexpr std::uint8_t tag_size = 0x02;
constexpr std::uint8_t tag_sources = 0x15;

}  // namespace

emule_searcher::~emule_searcher() {
    if (_registered) {
        if (kademlia_event_publisher* publisher = kademlia_event_publisher::existing()) publisher->remove(this);
    }
}

bool emule_searcher::start_search(const kademlia_uint128& keyword, const std::string& text) {
    if (is_searched(keyword)) return true;
    if (!_registered) {
        kademlia_event_publisher::instance()->add(this);
        _registered = true;
    }
    kademlia* node = kademlia::instance();
    // Tested before the result list is made, so a refused keyword does not count as searched and
    // can be tried again. With 64 searches waiting, the next one is refused.
    if (node->get_state() != kademlia::state_connected && _queue.size() >= max_queued) return false;
    {
        // The list must exist before the search runs, since on_keyword_results drops answers for a
        // keyword without one.
        scoped_lock guard(_lock);
        _results[keyword];
    }
    if (node->get_state() == kademlia::state_connected) return node->find_keyword(keyword, text);
    _queue.emplace_back(keyword, text);
    return true;
}

bool emule_searcher::stop_search(const kademlia_uint128& keyword) {
    if (!is_searched(keyword)) return false;
    // A queued keyword has not reached the node, so leaving the queue is enough. Otherwise the
    // node must stop it first, and a refusal keeps the results.
    const auto queued = std::find_if(_queue.begin(), _queue.end(), [&](const auto& q) { return q.first == keyword; });
    if (queued != _queue.end()) {
        _queue.erase(queued);
    } else if (!kademlia::instance()->stop_search(keyword)) {
        return false;
    }
    scoped_lock guard(_lock);
    _results.erase(keyword);
    return true;
}

void emule_searcher::stop_all() {
    std::vector<kademlia_uint128> keywords;
    {
        // The ids are copied out so that the node is called without the lock held.
        scoped_lock guard(_lock);
        for (const auto& [keyword, results] : _results) keywords.push_back(keyword);
        _results.clear();
    }
    if (kademlia* node = kademlia::existing()) {
        for (const kademlia_uint128& keyword : keywords) node->stop_search(keyword);
    }
    _queue.clear();
    if (_registered) {
        if (kademlia_event_publisher* publisher = kademlia_event_publisher::existing()) publisher->remove(this);
        _registered = false;
    }
}

std::vector<emule_search_result> emule_searcher::copy_results(const kademlia_uint128& keyword) {
    scoped_lock guard(_lock);
    const auto it = _results.find(keyword);
    return it == _results.end() ? std::vector<emule_search_result>() : it->second;
}

bool emule_searcher::is_searched(const kademlia_uint128& keyword) {
    scoped_lock guard(_lock);
    return _results.count(keyword) != 0;
}

void emule_searcher::on_connected() {
    std::vector<std::pair<kademlia_uint128, std::string>> queue;
    queue.swap(_queue);
    for (const auto& [keyword, text] : queue) kademlia::instance()->find_keyword(keyword, text);
}

void emule_searcher::on_keyword_results(const std::string& answer_id, const kademlia_uint128& keyword,
                                        const emule_tag_list& tags, std::uint32_t /*asked*/) {
    emule_search_result result;
    if (const emule_tag* name = tags.find(tag_name); name != nullptr && name->is_string()) {
        result.file_name = name->get_string();
    }
    if (const emule_tag* size = tags.find(tag_size); size != nullptr && size->is_integer()) {
        result.file_size = size->get_integer();
    }
    if (const emule_tag* sources = tags.find(tag_sources); sources != nullptr && sources->is_integer()) {
        result.sources = static_cast<std::uint32_t>(sources->get_integer());
    }
    result.file_hash = answer_id;
    // Name and size are required; a missing source count just stays 0.
    if (result.file_name.empty() || result.file_size == 0) return;
    scoped_lock guard(_lock);
    const auto it = _results.find(keyword);
    if (it == _results.end() || it->second.size() >= max_results) return;
    // Several contacts answer with the same file: it is listed once.
    for (const emule_search_result& known : it->second) {
        if (known.file_hash == result.file_hash) return;
    }
    it->second.push_back(std::move(result));
}
