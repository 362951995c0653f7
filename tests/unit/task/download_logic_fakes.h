// Plain-record stand-ins for the faces a download logic reaches: peers, the
// source list, the dispatcher, the data manager and the kernel, one small
// fake per face, and fake_context with them all. Shared by the logic's tests and its benchmark; no test framework.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "task/emule_download_logic_context.h"
#include "tests/unit/task/null_data_manager.h"

namespace download_logic_fakes {

// Tests write these plain fields and the per-face fakes below read and change them, so the whole
// state of a peer can be checked in one record. The virtual overrides are a second, thinner way
// in: they share client_id and port with the fakes, while several setters among them drop their
// argument.
struct fake_peer : emule_p2p_peer {
    std::uint32_t client_id = 0;
    std::uint16_t port = 0;
    std::string user_hash;
    std::string transfer_peer_id;
    std::uint32_t state = 0;
    std::uint32_t source_type = 0;
    bool connected = false;
    std::uint32_t idle_ms = 0;
    bool marked = false;
    std::uint32_t queue_rank = 0;
    bool origin_mark = false;
    // is_pipe_open needs both this flag and pipe_open. Clearing has_pipe alone therefore closes
    // the pipe too, and pipe_open may keep its default of true.
    bool has_pipe = true;
    bool pipe_open = true;
    // pipe_data_received cuts each arrived range out of requested and assigned. No fake here
    // changes offered, so it stays as the test set it.
    range_queue requested, assigned, offered;
    std::uint32_t percent = 0;
    std::uint32_t speed = 0;
    bool upload_waiting = true;
    bool download_requested = false;
    // Kept in call order, repeats included, so a test can check the sequence as well as the
    // presence of an action.
    std::vector<peer_action> actions;
    std::vector<pipe_sink_call> sink_calls;
    std::vector<range> received;
    bool requests_stopped = false;
    int rerequests = 0;
    std::vector<range> forgotten;
    std::vector<std::pair<std::uint16_t, std::string>> aich_answers;
    std::string public_key;
    std::string good_signature = "good";
    // Stays 0 until set_identified runs, which makes it 3 for a verified peer and 4 for a failed
    // one. A 0 thus tells a test that no verdict was given.
    int identified = 0;

    std::uint32_t get_client_id() const override { return client_id; }
    void set_client_id(std::uint32_t id) override { client_id = id; }
    // The hash comes back by reference, so it has to be a member and not a temporary. It is
    // unrelated to the user_hash string: fake_peer_identity and key_of read the string, and
    // set_user_hash below changes neither.
    const kademlia_uint128& get_user_hash() const override { return _zero; }
    void set_user_hash(const kademlia_uint128&) override {}
    // The address is the client id itself. set_client_id moves both together, and set_ip has no
    // effect.
    std::uint32_t get_ip() const override { return client_id; }
    void set_ip(std::uint32_t) override {}
    std::uint16_t get_port() const override { return port; }
    void set_port(std::uint16_t p) override { port = p; }
    void set_server_ip(std::uint32_t) override {}
    void set_server_port(std::uint16_t) override {}
    const emule_tag_list& get_tags() const override { return _tags; }
    void set_tag(const emule_tag&) override {}
    bool is_same_lan() const override { return false; }
    emule_p2p_file* get_file() override { return nullptr; }
    void set_peer_parts(const std::vector<bool>&) override {}

private:
    kademlia_uint128 _zero;
    emule_tag_list _tags{emule_tag_list::count_u32};
};

// The cast is unchecked, so each peer that reaches these fakes must really be a
// download_logic_fakes::fake_peer. Another emule_p2p_peer subclass would give undefined behaviour
// instead of a null pointer.
inline fake_peer* as_fake(emule_p2p_peer* peer) { return static_cast<fake_peer*>(peer); }

// Records every write; the verified ranges are what the test sets.
class fake_data_manager : public null_data_manager {
public:
    // The bytes themselves are not kept, just whether a data pointer came with the block. A write
    // with a null pointer is still recorded, with with_data false.
    struct write {
        range block;
        bool with_data;
        std::string resource_id;
    };
    std::vector<write> writes;
    // write_received_data does not add to this. After a write, a test that wants the block to
    // count as verified must put the range in itself.
    range_queue verified;
    // Independent of verified: filling every range does not set it, and setting it does not fill
    // the ranges.
    bool complete = false;
    bool hash_set_complete = true;
    std::string aich_root;
    // The part ranges asked for recovery data, and the parts sent to ICH.
    std::vector<range> recovery_asked;
    std::vector<range> ich_parts;

    bool is_complete() override { return complete; }
    bool is_range_verified(std::uint64_t start, std::uint64_t end) override {
        // The call gives start and end, while range takes start and length: start 100 and end 300
        // become range(100, 200). The end must not lie below the start, since the unsigned
        // difference would wrap to a huge length.
        return verified.is_contain(range(start, end - start));
    }
    void get_verified_ranges(range_queue& out) override { out = verified; }
    void get_aich_root(std::string& out) override { out = aich_root; }
    bool is_hash_set_complete() override { return hash_set_complete; }
    void start_ich(const range& part) override { ich_parts.push_back(part); }
    // The parts handed to AICH recovery, with their recovery data.
    std::vector<std::pair<range, std::string>> aich_recoveries;
    void start_aich_recovery(const range& part, const std::uint8_t* data, std::uint32_t length) override {
        // Copied by length, so zero bytes inside the data survive and the caller may free its
        // buffer after the call.
        aich_recoveries.emplace_back(part, std::string(reinterpret_cast<const char*>(data), length));
    }
    std::uint16_t get_aich_recovery_size(const range& part) override {
        // Asking for the size is itself the event that gets logged, so two queries for one part
        // leave two entries. The 100 returned agrees with the 100 bytes that
        // get_aich_recovery_data fills in; change both together.
        recovery_asked.push_back(part);
        return 100;
    }
    bool get_aich_recovery_data(const range&, std::string& out) override {
        out.assign(100, 'r');
        return true;
    }
    void write_received_data(const range& block, const std::uint8_t* data, const std::string& id) override {
        // The pointer is compared and not kept, so an entry in writes stays valid after the
        // caller's buffer is gone.
        writes.push_back({block, data != nullptr, id});
    }
};

// The peer faces over fake_peer records, one small fake per face.
struct fake_peer_record : download_peer_record {
    std::uint32_t get_state(emule_p2p_peer* p) override { return as_fake(p)->state; }
    void set_state(emule_p2p_peer* p, std::uint32_t s) override { as_fake(p)->state = s; }
    std::uint32_t get_source_type(emule_p2p_peer* p) override { return as_fake(p)->source_type; }
    void set_source_type(emule_p2p_peer* p, std::uint32_t t) override { as_fake(p)->source_type = t; }
    bool is_marked(emule_p2p_peer* p) override { return as_fake(p)->marked; }
    void set_queue_rank(emule_p2p_peer* p, std::uint32_t r) override { as_fake(p)->queue_rank = r; }
    std::uint32_t get_queue_rank(emule_p2p_peer* p) override { return as_fake(p)->queue_rank; }
    void set_origin_mark(emule_p2p_peer* p) override { as_fake(p)->origin_mark = true; }
    // Makes the queue record from which create_peer can build a like peer. The transfer peer id is
    // not filled in here and stays as a fresh queued_source has it.
    queued_source describe(emule_p2p_peer* p, const std::string& file_hash) override {
        queued_source s;
        s.file_hash = file_hash;
        s.source_type = as_fake(p)->source_type;
        s.client_id = as_fake(p)->client_id;
        s.port = as_fake(p)->port;
        s.user_hash = as_fake(p)->user_hash;
        return s;
    }
};

struct fake_peer_identity : download_peer_identity {
    std::uint32_t get_client_id(emule_p2p_peer* p) override { return as_fake(p)->client_id; }
    std::uint16_t get_port(emule_p2p_peer* p) override { return as_fake(p)->port; }
    std::string get_user_hash(emule_p2p_peer* p) override { return as_fake(p)->user_hash; }
    void set_user_hash(emule_p2p_peer* p, const std::string& h) override { as_fake(p)->user_hash = h; }
    std::string get_transfer_peer_id(emule_p2p_peer* p) override { return as_fake(p)->transfer_peer_id; }
    void set_transfer_peer_id(emule_p2p_peer* p, const std::string& id) override { as_fake(p)->transfer_peer_id = id; }
    std::string get_url(emule_p2p_peer* p) override {
        const std::uint32_t ip = as_fake(p)->client_id;
        return "emule://" + std::to_string(ip & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
               std::to_string((ip >> 16) & 0xFF) + "." + std::to_string(ip >> 24) + ":" +
               std::to_string(as_fake(p)->port);
    }
};

struct fake_peer_handler : download_peer_handler {
    bool is_connected(emule_p2p_peer* p) override { return as_fake(p)->connected; }
    std::uint32_t get_idle_ms(emule_p2p_peer* p) override { return as_fake(p)->idle_ms; }
    // The action is logged and nothing follows from it. A test that expects a connection to come
    // up has to set connected itself.
    void act(emule_p2p_peer* p, peer_action a) override { as_fake(p)->actions.push_back(a); }
    void send_aich_answer(emule_p2p_peer* p, std::uint16_t part, const std::string& data) override {
        as_fake(p)->aich_answers.emplace_back(part, data);
    }
    void clear_compressed_block(emule_p2p_peer*) override {}
    void flip_obfuscation(emule_p2p_peer*) override {}
};

struct fake_pipe_view : download_pipe_view {
    bool has_download_pipe(emule_p2p_peer* p) override { return as_fake(p)->has_pipe; }
    bool is_pipe_open(emule_p2p_peer* p) override { return as_fake(p)->has_pipe && as_fake(p)->pipe_open; }
    // These three getters return references into the peer record, not copies. A pipe_data_received
    // call changes what a holder of the first two sees, so code that walks one while data arrives
    // needs its own copy.
    const range_queue& get_requested_ranges(emule_p2p_peer* p) override { return as_fake(p)->requested; }
    const range_queue& get_assigned_ranges(emule_p2p_peer* p) override { return as_fake(p)->assigned; }
    const range_queue& get_peer_ranges(emule_p2p_peer* p) override { return as_fake(p)->offered; }
    std::uint32_t get_peer_percent(emule_p2p_peer* p) override { return as_fake(p)->percent; }
    std::uint32_t get_pipe_speed(emule_p2p_peer* p) override { return as_fake(p)->speed; }
    // The same for each peer. The default file of 3000000 bytes takes 48 such blocks and a last
    // one of 50880.
    std::uint32_t get_block_size(emule_p2p_peer*) override { return 61440; }
};

struct fake_pipe_control : download_pipe_control {
    // Does what a pipe does to its books when bytes arrive. With 0 to 61440 requested, receiving
    // 10240 bytes at 0 leaves 10240 to 61440 requested. The received log is not merged, so a range
    // delivered twice appears twice, while removing it a second time changes nothing. Percent and
    // speed stay as the test set them.
    void pipe_data_received(emule_p2p_peer* p, std::uint64_t start, std::uint32_t length) override {
        as_fake(p)->received.push_back(range(start, length));
        as_fake(p)->requested.remove_range(range(start, length));
        as_fake(p)->assigned.remove_range(range(start, length));
    }
    // The flag stays up once set, as no fake here lowers it. A test that looks for a second stop
    // must clear it in between.
    void pipe_stop_requests(emule_p2p_peer* p) override { as_fake(p)->requests_stopped = true; }
    void pipe_rerequest(emule_p2p_peer* p) override { ++as_fake(p)->rerequests; }
    void pipe_forget_received(emule_p2p_peer* p, const range& r) override { as_fake(p)->forgotten.push_back(r); }
    void pipe_tell_sinks(emule_p2p_peer* p, pipe_sink_call c) override { as_fake(p)->sink_calls.push_back(c); }
};

struct fake_peer_upload_flags : download_peer_upload_flags {
    bool is_upload_waiting(emule_p2p_peer* p) override { return as_fake(p)->upload_waiting; }
    void set_upload_waiting(emule_p2p_peer* p, bool w) override { as_fake(p)->upload_waiting = w; }
    void set_download_requested(emule_p2p_peer* p, bool r) override { as_fake(p)->download_requested = r; }
    bool is_uploading_to(emule_p2p_peer*) override { return false; }
};

struct fake_peer_secure_ident : download_peer_secure_ident {
    // No separate flag exists: a non-empty public_key string is what makes the key known.
    bool has_public_key(emule_p2p_peer* p) override { return !as_fake(p)->public_key.empty(); }
    bool verify_signature(emule_p2p_peer* p, const std::uint8_t* signature, std::uint32_t length,
                          std::uint8_t) override {
        // Length and bytes must both match good_signature. With the default, the four bytes of
        // "good" pass, and the first three alone do not. The last parameter plays no part in the
        // result.
        return std::string(reinterpret_cast<const char*>(signature), length) == as_fake(p)->good_signature;
    }
    void set_identified(emule_p2p_peer* p, bool verified) override { as_fake(p)->identified = verified ? 3 : 4; }
};

// Every peer face at once.
struct fake_peer_ops : fake_peer_record,
                       fake_peer_identity,
                       fake_peer_handler,
                       fake_pipe_view,
                       fake_pipe_control,
                       fake_peer_upload_flags,
                       fake_peer_secure_ident {
    // None of the combined fakes has a field of its own. All state sits in the fake_peer passed to
    // each call, so one object serves any number of peers.
    download_peer_faces faces() { return download_peer_faces::of(*this); }
};

// The task faces, one small fake per face.

// The task's data: its hash, size, data manager and completion.
struct fake_task_data : download_task_data {
    // Held by value, and get_data_manager hands out its address. That pointer is good for as long
    // as this object lives and must not be deleted by the receiver.
    fake_data_manager data;
    // Sixteen raw bytes, not hex text.
    std::string file_hash = std::string(16, '\x11');
    std::uint64_t file_size = 3000000;
    bool output_full = false;
    std::uint32_t task_state = 0;
    int completions = 0;

    std::string get_file_hash() override { return file_hash; }
    std::uint64_t get_file_size() override { return file_size; }
    emule_data_manager* get_data_manager() override { return &data; }
    bool is_output_full() override { return output_full; }
    std::string get_link_text() override { return "ed2k://|file|x|1|00|/"; }
    std::string get_file_path() override { return "/tmp/x"; }
    std::uint32_t get_task_state() override { return task_state; }
    void on_task_complete() override {
        // Counted apart from the state, so a second completion shows up although task_state is 11
        // already. The data manager's complete flag is not touched.
        ++completions;
        task_state = 11;
    }
};

// The source list and the kernel-wide registry over one set of fake peers:
// the registry finds a peer through the list, as the real one does.
struct fake_peer_book : download_source_list, download_peer_registry {
    // Every peer ever made; deleted ones stay here, flagged.
    std::vector<std::unique_ptr<fake_peer>> made;
    // The key is worked out when a peer is put in. Changing its hash, id or port later leaves it
    // under the old key until rekey_in_list moves it.
    std::map<std::string, emule_p2p_peer*> list;
    // Marks only: the object is not freed here, so a test can still read the fields of a peer that
    // the logic has deleted.
    std::set<emule_p2p_peer*> deleted;
    // Peers the kernel-wide registry knows in other tasks, by address key.
    std::map<std::pair<std::uint32_t, std::uint16_t>, emule_p2p_peer*> other_tasks;
    std::set<emule_p2p_peer*> a4af;

    // A 16-byte user hash is the key as it stands. Otherwise the key holds the four bytes of the
    // client id, low byte first, then the two of the port, then ten zero bytes. Id 0x0100007F and
    // port 4662 give 7F 00 00 01 36 12 and the zeros.
    static std::string key_of(fake_peer* p) {
        if (p->user_hash.size() == 16) return p->user_hash;
        // The port is widened before the shift. As a 16-bit value it would be promoted to int, and
        // shifting a 32-bit int by 32 is undefined.
        const std::uint64_t key = static_cast<std::uint64_t>(p->client_id) | (std::uint64_t{p->port} << 32);
        std::string out(16, '\0');
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((key >> (8 * i)) & 0xFF);
        return out;
    }
    emule_p2p_peer* find_in_list(const std::string& key) override {
        auto at = list.find(key);
        return at == list.end() ? nullptr : at->second;
    }
    bool is_in_list(emule_p2p_peer* peer) override {
        // Searches by pointer and not by key, so a peer is still found after its hash or address
        // has changed under it.
        for (auto& [key, held] : list)
            if (held == peer) return true;
        return false;
    }
    void add_to_list(emule_p2p_peer* peer) override {
        // As the real list does: another peer under the key is deleted.
        auto& slot = list[key_of(as_fake(peer))];
        // Adding the same peer again under its key deletes nothing. A displaced peer is flagged
        // directly and not through delete_peer, so it stays in a4af if it was recorded there.
        if (slot != nullptr && slot != peer) deleted.insert(slot);
        slot = peer;
    }
    void remove_from_list(emule_p2p_peer* peer) override {
        for (auto at = list.begin(); at != list.end(); ++at)
            if (at->second == peer) {
                // Erasing invalidates the iterator, so the loop must end here. A peer that is not
                // in the list leaves it unchanged.
                list.erase(at);
                return;
            }
    }
    bool rekey_in_list(emule_p2p_peer* peer) override {
        const std::string key = key_of(as_fake(peer));
        // Checked before the removal, so a refused peer keeps its old place. The key also counts
        // as taken when this very peer holds it, so rekeying a peer whose key has not changed
        // returns false.
        if (list.count(key) != 0) return false;
        remove_from_list(peer);
        list[key] = peer;
        return true;
    }
    void get_list(std::vector<emule_p2p_peer*>& out) override {
        // Replaces whatever the caller's vector held. The peers come in key order, not in the
        // order they were added, and the caller may change the list while walking its copy.
        out.clear();
        for (auto& [key, peer] : list) out.push_back(peer);
    }
    // The new peer is owned by made and is not yet in list, so find_in_list misses it until
    // add_to_list is called. Fields without a match in the source keep their defaults, such as not
    // connected but with an open pipe.
    emule_p2p_peer* create_peer(const queued_source& s) override {
        auto peer = std::make_unique<fake_peer>();
        peer->client_id = s.client_id;
        peer->port = s.port;
        peer->user_hash = s.user_hash;
        peer->transfer_peer_id = s.transfer_peer_id;
        peer->source_type = s.source_type;
        made.push_back(std::move(peer));
        return made.back().get();
    }
    emule_p2p_peer* find_peer(const queued_source& s, bool& in_this_task) override {
        // As the registry does: by user hash, else by the address key.
        fake_peer probe;
        // The probe exists to run the source through key_of, so that the lookup uses the same key
        // rule as add_to_list. Its address is not kept. A source with a full hash does not match a
        // listed peer that was filed by address.
        probe.client_id = s.client_id;
        probe.port = s.port;
        probe.user_hash = s.user_hash;
        if (emule_p2p_peer* found = find_in_list(key_of(&probe))) {
            in_this_task = true;
            return found;
        }
        // Reached when the list has no match, so this task's own peer wins over one in another
        // task. Here the address decides even if the source has a hash.
        auto at = other_tasks.find({s.client_id, s.port});
        if (at != other_tasks.end()) {
            in_this_task = false;
            return at->second;
        }
        // in_this_task is left unwritten on this path, so a caller may read it only after a
        // non-null result.
        return nullptr;
    }
    void record_other_source(emule_p2p_peer* peer) override { a4af.insert(peer); }
    bool offer_to_other_tasks(emule_p2p_peer*) override { return false; }
    void adopt_peer(emule_p2p_peer*) override {}
    void delete_peer(emule_p2p_peer* peer) override {
        // Neither list nor other_tasks is changed, so the peer can still be looked up there until
        // it is removed separately.
        a4af.erase(peer);
        deleted.insert(peer);
    }
};

// The dispatcher's calls.
struct fake_dispatcher : download_dispatcher_face {
    bool dispatcher = true;
    std::uint32_t pipe_count = 0;
    bool wants = true;
    // One entry per call, so a test can see how the peers were split into batches and not just
    // which ones were sent.
    std::vector<std::vector<emule_p2p_peer*>> resource_batches;
    std::vector<emule_p2p_peer*> attached, detached;
    // Each call's ranges are stored whole and not merged with earlier ones, so repeated reports
    // can be told apart.
    std::vector<range_queue> error_ranges;

    bool has_dispatcher() override { return dispatcher; }
    std::uint32_t get_pipe_count() override { return pipe_count; }
    bool wants_sources() override { return wants; }
    void add_resources(const std::vector<emule_p2p_peer*>& peers) override { resource_batches.push_back(peers); }
    void attach_to_dispatcher(emule_p2p_peer* peer) override { attached.push_back(peer); }
    void detach_from_dispatcher(emule_p2p_peer* peer) override { detached.push_back(peer); }
    void add_error_ranges(const range_queue& ranges) override { error_ranges.push_back(ranges); }
};

struct fake_resource_table : download_resource_table {
    std::map<emule_p2p_peer*, std::uint64_t> resource_bytes;
    std::map<emule_p2p_peer*, std::uint32_t> resource_states;

    void ensure_resource_entry(emule_p2p_peer*) override {}
    void set_resource_state(emule_p2p_peer* peer, std::uint32_t state) override { resource_states[peer] = state; }
    // The map starts a new peer at 0, so no earlier ensure_resource_entry call is needed for the
    // sum.
    void add_resource_bytes(emule_p2p_peer* peer, std::uint32_t length) override { resource_bytes[peer] += length; }
};

struct fake_publisher : download_task_publisher {
    std::vector<emule_p2p_peer*> removed_notices;
    std::vector<std::uint32_t> messages;
    // The logic to which publisher notices are fanned out.
    emule_p2p_listener* publisher_target = nullptr;

    // Null whatever publisher_target is. The target takes effect in publish_peer_removed alone.
    emule_p2p_listener* get_publisher() override { return nullptr; }
    void publish_peer_notice(const std::vector<emule_p2p_peer*>&) override {}
    void publish_peer_removed(emule_p2p_peer* peer) override {
        // Logged before the notice is passed on, so the target finds it already recorded. The call
        // into the target is direct: the logic can be re-entered while it is still inside its own
        // publish call.
        removed_notices.push_back(peer);
        if (publisher_target != nullptr) publisher_target->on_peer_removed(peer);
    }
    void publish_link_notice(std::int32_t, bool) override {}
    void show_message(std::uint32_t, std::uint32_t id) override { messages.push_back(id); }
};

struct fake_local_identity : download_local_identity {
    // Same byte order as the client ids above, lowest byte first, so this is 127.0.0.1.
    std::uint32_t local_id = 0x0100007F;
    std::uint16_t local_port = 4662;
    std::string local_hash = std::string(16, '\x22');
    std::map<std::string, std::uint64_t> credits;

    std::uint32_t get_local_client_id() override { return local_id; }
    std::uint16_t get_local_port() override { return local_port; }
    std::string get_local_user_hash() override { return local_hash; }
    std::string get_local_transfer_peer_id() override { return "local-peer-id"; }
    // Sums per remote hash: 100 and then 50 bytes for one hash leave 150.
    void add_downloaded_credit(const std::string& hash, std::uint32_t length) override { credits[hash] += length; }
};

struct fake_settings : download_logic_settings {
    // The one setting a test can change; the others below are fixed in their getters.
    std::uint32_t max_pipes = 1200;

    std::uint32_t get_dispatch_max_pipes() override { return max_pipes; }
    bool is_source_exchange_enable() override { return true; }
    bool is_ed2k_enable() override { return false; }
    bool is_kad_enable() override { return false; }
    std::uint32_t get_hold_ranking() override { return 10; }
    std::uint32_t get_connect_period_ms() override { return 2000; }
    // Fifteen minutes. Tests reach it by raising fake_scheduler's now, with no real waiting.
    std::uint32_t get_search_period_ms() override { return 900000; }
};

// The clock and the posted turns.
struct fake_scheduler : download_logic_scheduler {
    // Time stands still until the test moves it. The start value is large enough to take the
    // 900000 ms search period off without wrapping below zero, leaving 100000.
    std::uint32_t now = 1000000;
    int posted_turns = 0;
    std::vector<emule_p2p_peer*> posted_after_close;

    std::uint32_t now_ms() override { return now; }
    // A constant, so any choice the logic bases on it repeats from run to run.
    std::uint32_t random_u32() override { return 12345; }
    // The turn is counted, not run. The test has to call the logic's turn itself, which lets it
    // inspect the state in between.
    void post_connect_turn() override { ++posted_turns; }
    // Held back in the same way: the peer is noted, and the work due after the close waits for the
    // test.
    void post_after_close(emule_p2p_peer* peer) override { posted_after_close.push_back(peer); }
};

// AICH recovery: announced roots, ready connections and requests sent.
struct fake_aich : download_aich_face {
    bool aich_enabled = true;
    std::map<emule_p2p_peer*, std::string> peer_roots;
    std::set<emule_p2p_peer*> not_ready;
    std::vector<std::pair<emule_p2p_peer*, std::uint16_t>> aich_requests;
    std::string file_root = std::string(20, '\0');

    bool is_aich_enabled() override { return aich_enabled; }
    // Looking up an unknown peer gives an empty root and also adds an entry for it, so the size of
    // peer_roots does not tell how many roots were announced.
    std::string get_peer_aich_root(emule_p2p_peer* peer) override { return peer_roots[peer]; }
    void set_peer_aich_root(emule_p2p_peer* peer, const std::string& root) override { peer_roots[peer] = root; }
    // Peers are ready unless listed, so a test names the exceptions only.
    bool is_connection_ready(emule_p2p_peer* peer) override { return not_ready.count(peer) == 0; }
    void send_aich_request(emule_p2p_peer* peer, std::uint16_t part) override {
        aich_requests.emplace_back(peer, part);
    }
    std::string get_file_aich_root() override { return file_root; }
    void set_file_aich_root(const std::string& root) override { file_root = root; }
};

// Kad: connected or not, the source searches asked for and stopped, the
// listeners that joined.
struct fake_kad : download_kad_face {
    bool kad_connected = false;
    std::vector<std::pair<std::string, bool>> announced;  // (hash, also sources)
    std::vector<std::string> kad_stopped;
    std::vector<kademlia_listener*> kad_listeners;

    bool is_kad_connected() override { return kad_connected; }
    // The file size is dropped, and the call succeeds even while kad_connected is false. The
    // logic's own check of the connection is thus what a test sees in announced.
    bool kad_announce(const std::string& hash, std::uint64_t, bool also_sources) override {
        announced.emplace_back(hash, also_sources);
        return true;
    }
    bool kad_stop_search(const std::string& hash) override {
        kad_stopped.push_back(hash);
        return true;
    }
    void kad_listen(kademlia_listener* listener, bool join) override {
        if (join) {
            kad_listeners.push_back(listener);
        } else {
            // Removes every copy of the listener. One that joined twice appears twice in the
            // vector and is gone after a single leave.
            std::erase(kad_listeners, listener);
        }
    }
};

// The server link: logged in or not, the source requests and offers made,
// the listeners that joined. A logic gets it only when a test hands it in.
struct fake_server : download_server_search {
    bool connected = false;
    int source_requests = 0;
    int offers = 0;
    std::vector<emule_server_listener*> listeners;

    bool is_server_connected() override { return connected; }
    // Counts the request and delivers no sources; a test passes any answer to the logic itself.
    void request_server_sources() override { ++source_requests; }
    void offer_to_server() override { ++offers; }
    void listen_to_server(emule_server_listener* listener, bool join) override {
        if (join) {
            listeners.push_back(listener);
        } else {
            std::erase(listeners, listener);
        }
    }
};

// One task's world with every face; a logic is made over it directly.
struct fake_context : fake_task_data,
                      fake_peer_book,
                      fake_dispatcher,
                      fake_resource_table,
                      fake_publisher,
                      fake_local_identity,
                      fake_settings,
                      fake_scheduler,
                      fake_aich,
                      fake_kad {
    // A member and not one more base. It needs no link to the rest of the context, since its calls
    // find their state in the peer they are given.
    fake_peer_ops ops;

    // Implicit, so a context can be passed straight to whatever takes download_logic_faces. The
    // context itself cannot be copied, because made holds unique_ptrs, so the test and the logic
    // work on the same object.
    operator download_logic_faces() { return download_logic_faces::of(*this, ops.faces()); }
};

}  // namespace download_logic_fakes
