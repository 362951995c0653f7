/*
 * Queues corrupt parts and asks one peer at a time for AICH recovery data, handing a part to ICH
 * when no trusted root, suitable peer or try is left. on_part_corrupt fills the queue, and
 * request_next asks for the front part and starts the answer timer. on_aich_answer or on_timer
 * ends that request and calls request_next again. While _asked_peer is set, request_next sends
 * nothing. The event handlers do nothing before init or after uninit.
 */
#include "task/emule_aich_recover.h"

#include <algorithm>
#include <cstring>

#include "runtime/kernel_log.h"

namespace {

constexpr std::size_t root_size = 20;

// Longer text is cut and shorter text becomes all zeros, so the result always has root_size bytes,
// which the memcmp in on_aich_answer relies on.
std::string root_of(const std::string& text) {
    return text.size() >= root_size ? text.substr(0, root_size) : std::string(root_size, '\0');
}

// Low byte first: the bytes 0x05 0x01 give 0x0105, which is 261.
std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

emule_AICH_recover::emule_AICH_recover(const download_logic_faces& faces) : _faces(faces) {}

emule_AICH_recover::~emule_AICH_recover() { uninit(); }

bool emule_AICH_recover::is_zero(const std::string& root) const {
    return root.size() != root_size || std::all_of(root.begin(), root.end(), [](char c) { return c == 0; });
}

void emule_AICH_recover::init() {
    _bound = true;
    _trusted_root = root_of(_faces.aich.get_file_aich_root());
}

void emule_AICH_recover::uninit() {
    if (!_bound) return;
    _bound = false;
    stop_timers();
}

std::uint32_t emule_AICH_recover::tries(const range& part) const {
    auto it = _tries.find(part.start);
    return it == _tries.end() ? 0 : it->second;
}

void emule_AICH_recover::on_part_corrupt(const range& part) {
    if (!_bound) return;
    emule_data_manager* data = _faces.task.get_data_manager();
    if (data == nullptr) return;
    if (_faces.aich.is_aich_enabled() && _faces.task.get_file_size() > block_size) {
        // A part stays queued while its request is out, so a second report of it adds nothing.
        if (std::find(_pending.begin(), _pending.end(), part) == _pending.end()) _pending.push_back(part);
        request_next();
    } else {
        data->start_ich(part);
    }
}

// Each pass either sends one request and returns, or drops the front part through give_up_first
// and goes on to the next.
void emule_AICH_recover::request_next() {
    while (_bound && !_pending.empty() && _asked_peer.empty()) {
        const range part = _pending.front();
        const std::uint32_t tried = ++_tries[part.start];
        if (tried > max_tries || is_zero(_trusted_root)) {
            give_up_first();
            continue;
        }
        std::vector<emule_p2p_peer*> list;
        _faces.sources.get_list(list);
        std::vector<emule_p2p_peer*> candidates;
        // A peer with another root would give an answer that on_aich_answer drops, and an empty
        // user hash in _asked_peer would look like no request at all.
        for (emule_p2p_peer* peer : list)
            if (root_of(_faces.aich.get_peer_aich_root(peer)) == _trusted_root &&
                _faces.aich.is_connection_ready(peer) && !_faces.peer.identity.get_user_hash(peer).empty())
                candidates.push_back(peer);
        if (candidates.empty()) {
            give_up_first();
            continue;
        }
        emule_p2p_peer* chosen = candidates[_faces.scheduler.random_u32() % candidates.size()];
        // The hash is kept instead of the pointer, so on_timer can look the peer up again and skip
        // one that has left the list.
        _asked_peer = _faces.peer.identity.get_user_hash(chosen);
        const auto number = static_cast<std::uint16_t>(part.start / part_size);
        kernel_log::line("repair: AICH: asked " + _faces.peer.identity.get_url(chosen) + " for recovery data of part " +
                         std::to_string(number) + " (try " + std::to_string(tried) + ")");
        _faces.aich.send_aich_request(chosen, number);
        set_timer(timer_answer, answer_timeout_ms, false);
        return;
    }
}

void emule_AICH_recover::give_up_first() {
    const range part = _pending.front();
    _pending.pop_front();
    // Forgetting the count gives the part a full set of tries if it is reported corrupt again.
    _tries.erase(part.start);
    _asked_peer.clear();
    kill_timer(timer_answer);
    kernel_log::line("repair: AICH: part " + std::to_string(part.start / part_size) + " goes to ICH");
    if (emule_data_manager* data = _faces.task.get_data_manager()) data->start_ich(part);
}

// Zeroing the silent peer's root takes it out of the candidates until it announces one again. The
// part stays at the front, so request_next counts another try for it.
void emule_AICH_recover::on_timer(std::uint32_t timer_id) {
    if (!_bound || timer_id != timer_answer || _pending.empty()) return;
    if (!_asked_peer.empty()) {
        if (emule_p2p_peer* peer = _faces.sources.find_in_list(_asked_peer))
            _faces.aich.set_peer_aich_root(peer, std::string(root_size, '\0'));
    }
    _asked_peer.clear();
    request_next();
}

// An answer is the part number in 2 bytes, the root in 20, then the recovery data. One that does
// not match the request is ignored and the timer runs on.
void emule_AICH_recover::on_aich_answer(emule_p2p_peer* peer, const std::uint8_t* data, std::uint32_t length) {
    if (!_bound || _pending.empty() || _asked_peer.empty() || peer == nullptr) return;
    if (_faces.peer.identity.get_user_hash(peer) != _asked_peer) return;
    if (data == nullptr || length < 2 + root_size) return;
    const range part = _pending.front();
    if (read_u16(data) != static_cast<std::uint16_t>(part.start / part_size)) return;
    if (std::memcmp(data + 2, _trusted_root.data(), root_size) != 0) return;
    emule_data_manager* manager = _faces.task.get_data_manager();
    _pending.pop_front();
    _asked_peer.clear();
    kill_timer(timer_answer);
    // The tries stay: recovery data that prove bad bring the part back.
    if (manager != nullptr) manager->start_aich_recovery(part, data + 2 + root_size, length - 2 - root_size);
    request_next();
}

// Zero roots and roots of the wrong size count neither as votes nor towards the quorum.
std::string emule_AICH_recover::vote(const std::vector<std::string>& announced) {
    std::map<std::string, std::size_t> counts;
    std::size_t total = 0;
    for (const std::string& root : announced) {
        if (root.size() != root_size || std::all_of(root.begin(), root.end(), [](char c) { return c == 0; })) continue;
        ++counts[root];
        ++total;
    }
    if (total < vote_quorum) return {};
    // The map is in byte order: the first of the highest counts is the
    // smallest root among them.
    auto leader = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > leader->second) leader = it;
    // The division rounds down and the share must be exceeded: 7 of 8 votes give 700 / 8 = 87,
    // which passes only a limit below 87.
    if (leader->second * 100 / total > vote_share_percent) return leader->first;
    return {};
}

void emule_AICH_recover::on_peer_aich_root(emule_p2p_peer* peer, const std::string& root_text) {
    if (!_bound || peer == nullptr) return;
    const std::string root = root_of(root_text);
    // Stored before the vote, which reads the roots back from the listed peers, so this
    // announcement can count in it.
    _faces.aich.set_peer_aich_root(peer, root);
    if (is_zero(root) || root == _trusted_root) return;
    // With no trusted root yet, the first non-zero root is taken without a vote.
    if (is_zero(_trusted_root)) {
        _trusted_root = root;
        _faces.aich.set_file_aich_root(root);
        return;
    }
    std::vector<emule_p2p_peer*> list;
    _faces.sources.get_list(list);
    std::vector<std::string> announced;
    for (emule_p2p_peer* p : list) announced.push_back(root_of(_faces.aich.get_peer_aich_root(p)));
    const std::string winner = vote(announced);
    if (winner.empty()) {
        // Without a winner no root is trusted: request_next sends parts to ICH until another
        // non-zero root is announced.
        _trusted_root = std::string(root_size, '\0');
        return;
    }
    _trusted_root = winner;
    _faces.aich.set_file_aich_root(winner);
}
