// emule_searcher: the kernel's keyword searcher, the front end of Kad
// keyword searches for the host. It starts a search per keyword id (queued
// until the Kad node is connected) and keeps each keyword's results where
// host threads can copy them.
//
// Kernel thread, except copy_results, which any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kad/kademlia_keyword.h"
#include "kad/kademlia_listener.h"
#include "kp_common/common/singleton.h"
#include "runtime/kademlia_uint128.h"
#include "runtime/mutex.h"

struct emule_search_result {
    std::string file_name;
    std::string file_hash;  // 16 bytes
    std::uint64_t file_size = 0;
    std::uint32_t sources = 0;
};

class emule_searcher : public kademlia_listener, public singleton2<emule_searcher> {
public:
    // Results kept per keyword at most; later ones are dropped.
    static constexpr std::size_t max_results = 1000;
    // Keyword searches waiting for the node to connect at most.
    static constexpr std::size_t max_queued = 64;

    // True at once when the keyword is already searched; else a new, empty
    // result list and the search (now when the node is connected, else
    // queued).
    bool start_search(const kademlia_uint128& keyword, const std::string& text);
    // False when the keyword is not searched or its search cannot be
    // stopped; else the keyword and its results are forgotten.
    bool stop_search(const kademlia_uint128& keyword);
    void stop_all();

    // A copy of the keyword's results (empty when it is not searched).
    std::vector<emule_search_result> copy_results(const kademlia_uint128& keyword);
    bool is_searched(const kademlia_uint128& keyword);
    std::size_t queued() const { return _queue.size(); }

    void on_connected() override;
    void on_keyword_results(const std::string& answer_id, const kademlia_uint128& keyword, const emule_tag_list& tags,
                            std::uint32_t asked) override;

private:
    friend class singleton2<emule_searcher>;
    emule_searcher() = default;
    ~emule_searcher() override;

    mutex _lock;
    std::map<kademlia_uint128, std::vector<emule_search_result>> _results;
    std::vector<std::pair<kademlia_uint128, std::string>> _queue;
    bool _registered = false;
};
