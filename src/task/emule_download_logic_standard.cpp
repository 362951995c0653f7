/*
 * Binds the download logic in _logic to the running kernel: it answers the logic's questions and
 * carries out its orders through the task, its source list, the dispatcher bridge, the peer
 * registry, Kad and the server link. start stores the task and the bridge, joins the listeners and
 * starts the logic; stop undoes this and clears both pointers, so many methods test them and fall
 * back to a neutral answer. Peers come in as emule_p2p_peer and are cast to emule_peer. Connect
 * turns and after-close work are posted through _sink_ptr and re-enter _logic from there.
 */
#include "task/emule_download_logic_standard.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

#include "emule/client_credit_list.h"
#include "emule/emule.h"
#include "emule/emule_data_manager/data_output.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_peer.h"
#include "emule/emule_random.h"
#include "emule/emule_secure_ident.h"
#include "emule/emule_server_link.h"
#include "emule/emule_socket_wrapper.h"
#include "kad/kademlia.h"
#include "kad/kademlia_listener.h"
#include "kp_common/com_utility/string_setter.h"
#include "platform/host_api/range_dispatcher.h"
#include "platform/host_api/resource.h"
#include "platform/win32/clock.h"
#include "runtime/file_utility.h"
#include "runtime/setting_accessors.h"
#include "runtime/thread_delegate_call.h"
#include "task/dispatcher_bridge.h"
#include "task/dispatcher_objects.h"
#include "task/emule_connection_manager.h"
#include "task/emule_download_pipe.h"
#include "task/emule_download_task.h"
#include "task/emule_event_publisher.h"
#include "task/emule_peer_registry.h"
#include "task/emule_source_list.h"
#include "task/emule_upload_logic.h"
#include "task/emule_upload_manager.h"
#include "task/emule_upload_pipe.h"
#include "task/resource_info_ex.h"
#include "task/task_file_info.h"

namespace {

// The bytes of the hash as they lie in memory, not a hex text. The explicit length keeps zero
// bytes inside the string, which a C string constructor would cut at.
std::string raw(const kademlia_uint128& hash) {
    return std::string(reinterpret_cast<const char*>(hash.data()), kademlia_uint128::size);
}

// A dotted IPv4 address in network byte order; false for anything else (a
// host name in a link is not resolved here).
bool parse_dotted_ipv4(const std::string& text, std::uint32_t& out) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    out = address.s_addr;
    return true;
}

bool is_zero(const std::string& bytes) {
    // An empty string counts as zero as well, because all_of is true for an empty range.
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Zero and negative settings count as not set: a connect period of -1 gives the fallback 2000, one
// of 500 stays 500. It also serves settings that are counts rather than times.
std::uint32_t setting_ms(std::int32_t value, std::uint32_t fallback) {
    return value > 0 ? static_cast<std::uint32_t>(value) : fallback;
}

}  // namespace

standard_download_logic::standard_download_logic() = default;

standard_download_logic::~standard_download_logic() {
    // stop comes first, while the members it uses are still alive. It returns at once when the
    // logic was never started or has been stopped already.
    stop();
    // The host may still hold the objects: from now on they answer E_FAIL.
    if (_error_correct_ptr != nullptr) {
        // The order matters: Release may give up the last reference, after which the pointer must
        // not be used, while an object the host still holds must already have lost its way back to
        // this one.
        _error_correct_ptr->forget_logic();
        _error_correct_ptr->Release();
    }
    if (_priority_ranges_ptr != nullptr) {
        _priority_ranges_ptr->forget_logic();
        _priority_ranges_ptr->Release();
    }
    if (_undownload_ranges_ptr != nullptr) {
        _undownload_ranges_ptr->forget_logic();
        _undownload_ranges_ptr->Release();
    }
    if (_task_info_ptr != nullptr) {
        _task_info_ptr->forget_logic();
        _task_info_ptr->Release();
    }
}

// The cast is unchecked, so the peers handed to this class must really be emule_peer objects. A
// null pointer stays null.
emule_peer* standard_download_logic::peer_of(emule_p2p_peer* peer) { return static_cast<emule_peer*>(peer); }

// ---------------------------------------------------------------------------
// The task's face

bool standard_download_logic::start(emule_download_task* task, dispatcher_bridge* bridge) {
    if (task == nullptr) return false;
    stop();
    _task = task;
    _bridge = bridge;
    _sink_ptr = new thread_delegate_call();
    std::vector<std::pair<std::uint32_t, std::uint16_t>> link_sources;
    if (task->get_kind() != emule_task::kind_upload) {
        for (const ed2k_link_source& source : task->get_ed2k_link()->get_sources()) {
            std::uint32_t ip = 0;
            // A source whose host does not parse is left out, and the others still go to the
            // logic.
            if (parse_dotted_ipv4(source.host, ip)) link_sources.emplace_back(ip, source.port);
        }
    }
    // Both listeners are joined before _logic.start, so events raised while the logic starts
    // already reach it.
    if (emule_data_manager* data = get_data_manager()) data->add_listener(&_logic);
    if (emule_event_publisher* publisher = task->get_event_publisher()) publisher->add_listener(&_logic);
    // Set before _logic.start, so that the stop after a failed start takes the logic off both
    // listener lists again. It is set even if the manager or the publisher was null, since stop
    // tests each of them anew.
    _registered = true;
    if (_logic.start(link_sources)) return true;
    stop();
    return false;
}

void standard_download_logic::stop() {
    // A set _task is the mark of a running logic, which makes a second stop harmless and lets
    // start and the destructor call it without a test.
    if (_task == nullptr) return;
    if (_registered) {
        // The listeners go first, so that neither the data manager nor the publisher calls into
        // the logic while it is being taken down. Both are reached through _task, which therefore
        // has to be still set.
        if (emule_data_manager* data = get_data_manager()) data->remove_listener(&_logic);
        if (emule_event_publisher* publisher = _task->get_event_publisher()) publisher->remove_listener(&_logic);
        _registered = false;
    }
    // The kernel forgets the task's peers before the source list deletes
    // them.
    std::vector<emule_p2p_peer*> list;
    // get_list also needs _task. It fills a separate vector, so the walk below does not depend on
    // the source list staying unchanged.
    get_list(list);
    if (emule_peer_registry* registry = emule_peer_registry::existing())
        for (emule_p2p_peer* peer : list) registry->forget_peer(peer);
    // The logic stops while _task, _bridge and _sink_ptr are still set, so calls it makes back
    // into this object find them. Only afterwards are they cleared, and from then on the post
    // methods do nothing.
    _logic.stop();
    delete _sink_ptr;
    _sink_ptr = nullptr;
    _task = nullptr;
    _bridge = nullptr;
}

void standard_download_logic::enter_sharing_mode() { _logic.enter_sharing_mode(); }

// The four out pointers must not be null. Each object comes with a reference that the caller has
// to release. No running task is needed, as the objects are bound to this logic and not to the
// task.
bool standard_download_logic::get_dispatcher_objects(IErrorCorrect** error_correct,
                                                     IPriorityRangesGetter** priority_ranges,
                                                     IUndownloadRangesGetter** undownload_ranges,
                                                     ITaskInfoForDispatcher** task_info) {
    *error_correct = get_error_correct_object();
    *priority_ranges = get_priority_ranges_object();
    *undownload_ranges = get_undownload_ranges_object();
    *task_info = get_task_info_object();
    return true;
}

// Made at the first request and then handed out again, so the host sees the same object each time.
// This class keeps its own reference until the destructor; AddRef adds the one that goes to the
// caller. The three getters below work the same way.
IErrorCorrect* standard_download_logic::get_error_correct_object() {
    if (_error_correct_ptr == nullptr) _error_correct_ptr = new CErrorCorrect(this);
    _error_correct_ptr->AddRef();
    return _error_correct_ptr;
}

IPriorityRangesGetter* standard_download_logic::get_priority_ranges_object() {
    if (_priority_ranges_ptr == nullptr) _priority_ranges_ptr = new CPriorityRangesGetter(this);
    _priority_ranges_ptr->AddRef();
    return _priority_ranges_ptr;
}

IUndownloadRangesGetter* standard_download_logic::get_undownload_ranges_object() {
    if (_undownload_ranges_ptr == nullptr) _undownload_ranges_ptr = new CUndownloadRangesGetter(this);
    _undownload_ranges_ptr->AddRef();
    return _undownload_ranges_ptr;
}

ITaskInfoForDispatcher* standard_download_logic::get_task_info_object() {
    if (_task_info_ptr == nullptr) _task_info_ptr = new CTaskInfoForDispatcher(this);
    _task_info_ptr->AddRef();
    return _task_info_ptr;
}

// The logic is asked in every case. The address stays empty when there is no resource or when
// GetResource yields no object, so the logic must cope with a range that comes without an address.
bool standard_download_logic::is_resource_clear(const range& r, IDispatchedResource* resource) {
    std::string url;
    if (resource != nullptr) {
        IResource* object = nullptr;
        if (SUCCEEDED(resource->GetResource(&object)) && object != nullptr) {
            // The setter writes the address into `url` and is counted by references, so it is made
            // with new and given up with Release instead of living on the stack. The resource
            // object's reference from GetResource is returned right after it.
            auto* setter = new CStringSetter(&url);
            object->GetUrl(setter);
            setter->Release();
            object->Release();
        }
    }
    return _logic.is_resource_clear(r, url);
}

// ---------------------------------------------------------------------------
// The task's data

std::string standard_download_logic::get_file_hash() {
    task_file_info* info = _task != nullptr ? _task->get_file_info() : nullptr;
    return info != nullptr ? raw(info->get_file_hash()) : std::string();
}

std::uint64_t standard_download_logic::get_file_size() {
    task_file_info* info = _task != nullptr ? _task->get_file_info() : nullptr;
    return info != nullptr ? info->get_file_size() : 0;
}

// This one object implements all the interfaces, so each *this turns into whichever interface
// stands at its position. The compiler therefore cannot notice a wrong order here. The bundle
// refers back to this object and must not outlive it.
download_logic_faces standard_download_logic::faces() {
    const download_peer_faces peer{*this, *this, *this, *this, *this, *this, *this};
    return {peer, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this, this};
}

emule_data_manager* standard_download_logic::get_data_manager() {
    return _task != nullptr ? _task->get_data_manager() : nullptr;
}

// True only when an output exists and has stopped taking writes. Without a task, a data manager or
// an output the answer is false, so a missing output does not hold the download back.
bool standard_download_logic::is_output_full() {
    emule_data_manager* data = get_data_manager();
    data_output* output = data != nullptr ? data->get_data_output() : nullptr;
    return output != nullptr && output->is_write_stopped();
}

std::string standard_download_logic::get_link_text() {
    std::string text;
    if (_task != nullptr && _task->get_ed2k_link() != nullptr) _task->get_ed2k_link()->to_string(text, 0);
    return text;
}

std::string standard_download_logic::get_file_path() {
    task_file_info* info = _task != nullptr ? _task->get_file_info() : nullptr;
    return info != nullptr ? info->get_full_path() : std::string();
}

std::uint32_t standard_download_logic::get_task_state() { return _task != nullptr ? _task->get_state() : 0; }

// A task that has already failed keeps that state and is not handed to the upload manager. The
// upload class is set in both cases.
void standard_download_logic::on_task_complete() {
    if (_task == nullptr) return;
    if (_task->get_state() != emule_task::state_failed) {
        // The state changes before the upload manager gets the task, so the manager already sees
        // it as complete.
        _task->set_state(emule_task::state_complete);
        if (emule_upload_manager* manager = emule_upload_manager::existing()) manager->add_completed_file(_task);
    }
    if (task_file_info* info = _task->get_file_info()) info->set_upload_class(2);
}

// ---------------------------------------------------------------------------
// The source list

emule_p2p_peer* standard_download_logic::find_in_list(const std::string& key) {
    emule_source_list* list = _task != nullptr ? _task->get_source_list() : nullptr;
    return list != nullptr ? list->find(key) : nullptr;
}

bool standard_download_logic::is_in_list(emule_p2p_peer* peer) {
    emule_source_list* list = _task != nullptr ? _task->get_source_list() : nullptr;
    return list != nullptr && list->contains(peer_of(peer));
}

void standard_download_logic::add_to_list(emule_p2p_peer* peer) {
    if (emule_source_list* list = _task != nullptr ? _task->get_source_list() : nullptr) list->add(peer_of(peer));
}

void standard_download_logic::remove_from_list(emule_p2p_peer* peer) {
    if (emule_source_list* list = _task != nullptr ? _task->get_source_list() : nullptr) list->remove(peer_of(peer));
}

// False without a list; otherwise the answer of the list itself, which the caller has to look at
// before it relies on the peer's new key.
bool standard_download_logic::rekey_in_list(emule_p2p_peer* peer) {
    emule_source_list* list = _task != nullptr ? _task->get_source_list() : nullptr;
    return list != nullptr && list->rekey(peer_of(peer));
}

void standard_download_logic::get_list(std::vector<emule_p2p_peer*>& out) {
    // Cleared before the tests, so a caller that reuses its vector never sees old peers when the
    // task or the list is missing. The result is a copy of the pointers, which lets the caller add
    // or remove peers while it walks over them.
    out.clear();
    emule_source_list* list = _task != nullptr ? _task->get_source_list() : nullptr;
    if (list == nullptr) return;
    std::vector<emule_peer*> peers;
    list->get_peers(peers);
    out.assign(peers.begin(), peers.end());
}

// ---------------------------------------------------------------------------
// Peers across tasks

emule_p2p_peer* standard_download_logic::create_peer(const queued_source& source) {
    if (_task == nullptr) return nullptr;
    auto* peer = new emule_peer(source.client_id, source.port, _task, source.source_type);
    peer->set_kad_port(source.kad_port);
    peer->set_buddy_ip(source.buddy_ip);
    peer->set_buddy_port(source.buddy_port);
    peer->set_server_ip(source.server_ip);
    peer->set_server_port(source.server_port);
    peer->set_obfuscation_flags(source.crypt_options);
    // The hash constructor gets a bare pointer without a length, so a text of another size must
    // not reach it: a shorter one would be read past its end. The peer then keeps its default
    // hash.
    if (source.user_hash.size() == kademlia_uint128::size)
        peer->set_user_hash(kademlia_uint128(reinterpret_cast<const std::uint8_t*>(source.user_hash.data())));
    if (!source.transfer_peer_id.empty()) peer->set_transfer_peer_id(source.transfer_peer_id);
    if (!source.buddy_id.empty()) peer->set_buddy_id(source.buddy_id);
    return peer;
}

// Searches the registry of the whole kernel, not just this task's list. A result with in_this_task
// false is a peer that works for another task; with a null result the flag is false and says
// nothing.
emule_p2p_peer* standard_download_logic::find_peer(const queued_source& source, bool& in_this_task) {
    in_this_task = false;
    emule_peer_registry* registry = emule_peer_registry::existing();
    if (registry == nullptr) return nullptr;
    emule_p2p_peer* found = registry->find_peer(emule_peer_registry::address_key(source.client_id, source.port),
                                                source.user_hash, source.client_id);
    if (found != nullptr) in_this_task = peer_of(found)->get_task() == _task;
    return found;
}

// The hash sent along is that of this task's file, so the registry can note that the peer also has
// this file although it may belong to another task.
void standard_download_logic::record_other_source(emule_p2p_peer* peer) {
    if (emule_peer_registry* registry = emule_peer_registry::existing())
        registry->record_other_source(peer, get_file_hash());
}

bool standard_download_logic::offer_to_other_tasks(emule_p2p_peer* peer) {
    emule_peer_registry* registry = emule_peer_registry::existing();
    return registry != nullptr && registry->offer_to_other_tasks(peer, get_file_hash());
}

// Changes only the peer's own task pointer. Moving the peer between the source lists of the two
// tasks is not done here.
void standard_download_logic::adopt_peer(emule_p2p_peer* peer) { peer_of(peer)->set_task(_task); }

// While a connection manager exists the whole removal is left to it, and the early return keeps
// the steps below from running on a peer it has taken over.
void standard_download_logic::delete_peer(emule_p2p_peer* peer) {
    if (emule_connection_manager* manager = emule_connection_manager::existing()) {
        manager->remove_peer(peer);
        return;
    }
    // Without the connection manager (a kernel stopping) the peer goes
    // quietly: no events, no socket, deleted on a later turn.
    emule_peer* record = peer_of(peer);
    if (emule_p2p_tcp_handler* handler = record->get_handler()) {
        // The listener is taken off before the close, so the close has nobody to report to.
        handler->set_listener(nullptr);
        if (handler->socket() != nullptr) handler->socket()->close();
    }
    if (emule_peer_registry* registry = emule_peer_registry::existing()) registry->forget_peer(peer);
    // Deletion is put off because this may be called from deep within a call on the same peer. The
    // registry has forgotten the peer by now, so it can no longer be found there.
    record->delete_later();
}

// ---------------------------------------------------------------------------
// The range dispatcher

IRangeDispatcher* standard_download_logic::dispatcher() const { return _bridge != nullptr ? _bridge->get() : nullptr; }

bool standard_download_logic::has_dispatcher() { return dispatcher() != nullptr; }

std::uint32_t standard_download_logic::get_pipe_count() { return _bridge != nullptr ? _bridge->get_pipe_count() : 0; }

bool standard_download_logic::wants_sources() { return _bridge != nullptr && _bridge->need_more_sources(); }

// Peers without a resource object are left out, and the bridge is not called at all if none is
// left. Handing over all resources in one call spares the bridge a round for each peer.
void standard_download_logic::add_resources(const std::vector<emule_p2p_peer*>& peers) {
    if (_bridge == nullptr) return;
    std::vector<IResource*> resources;
    resources.reserve(peers.size());
    for (emule_p2p_peer* peer : peers)
        if (IResource* object = peer_of(peer)->get_resource_object()) resources.push_back(object);
    if (!resources.empty()) _bridge->add_resources(resources);
}

// The resource goes in before the pipe that reads from it. A peer without a download pipe has only
// its resource attached.
void standard_download_logic::attach_to_dispatcher(emule_p2p_peer* peer) {
    if (_bridge == nullptr) return;
    emule_peer* record = peer_of(peer);
    if (IResource* object = record->get_resource_object()) _bridge->attach_resource(object);
    if (emule_download_pipe* pipe = record->get_download_pipe()) {
        // query_data_pipe hands out a reference, which is given back as soon as the bridge has
        // been told of the pipe.
        if (IEmuleDataPipe* face = pipe->query_data_pipe()) {
            _bridge->add_pipe(face);
            face->Release();
        }
    }
}

// The reverse of attach_to_dispatcher: the pipe leaves before its resource. The upload pipe leaves
// the choke service whether or not there is a bridge, which is why the early return does that step
// too.
void standard_download_logic::detach_from_dispatcher(emule_p2p_peer* peer) {
    emule_peer* record = peer_of(peer);
    if (_bridge == nullptr) {
        if (emule_upload_pipe* upload = record->get_upload_pipe()) upload->remove_from_choke_service();
        return;
    }
    if (emule_download_pipe* pipe = record->get_download_pipe()) _bridge->remove_pipe(pipe);
    _bridge->remove_resource(record);
    if (emule_upload_pipe* upload = record->get_upload_pipe()) upload->remove_from_choke_service();
}

void standard_download_logic::add_error_ranges(const range_queue& ranges) {
    if (_bridge != nullptr) _bridge->add_error_ranges(ranges);
}

// ---------------------------------------------------------------------------
// The task's resource table

void standard_download_logic::ensure_resource_entry(emule_p2p_peer* peer) {
    resource_info_ex* table = _task != nullptr ? _task->get_resource_info() : nullptr;
    emule_peer* record = peer_of(peer);
    if (table == nullptr || record->get_resource_index() >= 0) return;
    // Without show_peer_id the host lists a peer by a wildcard of its
    // address (1.2.*.*), and peers that share it share one entry.
    const std::string name = is_show_peer_id() ? record->get_url() : make_wildcard_name(record->get_address_text());
    int index = table->find_by_url(name);
    if (index < 0) index = table->add_resource(name);
    record->set_resource_index(index);
}

// The state belongs to the table entry, not to the peer: where several peers share an entry, the
// state set for one of them is the state shown for all.
void standard_download_logic::set_resource_state(emule_p2p_peer* peer, std::uint32_t state) {
    resource_info_ex* table = _task != nullptr ? _task->get_resource_info() : nullptr;
    const int index = peer_of(peer)->get_resource_index();
    if (table != nullptr && index >= 0) table->set_state(index, state);
}

void standard_download_logic::add_resource_bytes(emule_p2p_peer* peer, std::uint32_t length) {
    resource_info_ex* table = _task != nullptr ? _task->get_resource_info() : nullptr;
    const int index = peer_of(peer)->get_resource_index();
    if (table != nullptr && index >= 0) table->add_bytes(index, length, 0);
}

// ---------------------------------------------------------------------------
// Notices

emule_p2p_listener* standard_download_logic::get_publisher() {
    return _task != nullptr ? _task->get_event_publisher() : nullptr;
}

void standard_download_logic::publish_peer_notice(const std::vector<emule_p2p_peer*>& peers) {
    if (emule_event_publisher* publisher = _task != nullptr ? _task->get_event_publisher() : nullptr)
        publisher->on_peer_notice(&peers);
}

// The logic joined the publisher's listeners in start, so it hears of the removal through the
// publisher; calling it directly as well would tell it twice. Only a task without a publisher
// needs the direct call.
void standard_download_logic::publish_peer_removed(emule_p2p_peer* peer) {
    emule_event_publisher* publisher = _task != nullptr ? _task->get_event_publisher() : nullptr;
    if (publisher != nullptr)
        publisher->on_peer_removed(peer);
    else
        _logic.on_peer_removed(peer);
}

void standard_download_logic::publish_link_notice(std::int32_t channel, bool state) {
    if (emule_event_publisher* publisher = _task != nullptr ? _task->get_event_publisher() : nullptr)
        publisher->on_link_notice(channel, state);
}

void standard_download_logic::show_message(std::uint32_t level, std::uint32_t id) {
    (void)level;
    (void)id;
}

// ---------------------------------------------------------------------------
// Kernel

std::uint32_t standard_download_logic::get_local_client_id() {
    emule* kernel = emule::existing();
    return kernel != nullptr && kernel->get_local_peer() != nullptr ? kernel->get_local_peer()->get_client_id() : 0;
}

std::uint16_t standard_download_logic::get_local_port() {
    emule* kernel = emule::existing();
    return kernel != nullptr && kernel->get_local_peer() != nullptr ? kernel->get_local_peer()->get_port() : 0;
}

// The local hash is returned even if all its bytes are zero, unlike get_user_hash for a remote
// peer, which turns such a hash into an empty string.
std::string standard_download_logic::get_local_user_hash() {
    emule* kernel = emule::existing();
    if (kernel == nullptr || kernel->get_local_peer() == nullptr) return {};
    return raw(kernel->get_local_peer()->get_user_hash());
}

std::string standard_download_logic::get_local_transfer_peer_id() {
    emule* kernel = emule::existing();
    if (kernel == nullptr || kernel->get_local_peer() == nullptr) return {};
    return kernel->get_local_peer()->get_transfer_peer_id();
}

// Credit is booked under the user hash and not on the peer object, so it outlasts the connection.
// Bytes from a peer whose hash is unknown, and so empty, are not credited.
void standard_download_logic::add_downloaded_credit(const std::string& user_hash, std::uint32_t length) {
    if (user_hash.size() != kademlia_uint128::size) return;
    if (client_credit_list* credits = client_credit_list::existing())
        credits->add_downloaded(kademlia_uint128(reinterpret_cast<const std::uint8_t*>(user_hash.data())), length);
}

// The tick is 32 bits wide and wraps after about 49.7 days, so ticks may only be compared by their
// difference, as source_retry_book does.
std::uint32_t standard_download_logic::now_ms() { return GetTickCount(); }
std::uint32_t standard_download_logic::random_u32() { return emule_random_u32(); }
// The leading :: is needed in these methods: without it the name would find the member itself and
// the call would never end. The value is a number of pipes, and 1200 stands in when the setting is
// not positive.
std::uint32_t standard_download_logic::get_dispatch_max_pipes() { return setting_ms(::get_dispatch_max_pipes(), 1200); }
bool standard_download_logic::is_source_exchange_enable() { return ::is_source_exchange_enable(); }
bool standard_download_logic::is_ed2k_enable() { return ::is_ed2k_enable(); }
bool standard_download_logic::is_kad_enable() { return ::is_kad_enable(); }

// ---------------------------------------------------------------------------
// Kad

bool standard_download_logic::is_kad_connected() {
    const kademlia* node = kademlia::existing();
    return node != nullptr && node->get_state() == kademlia::state_connected;
}

// False without a Kad node or for a hash that is not full length, so nothing is announced for a
// task without file info.
bool standard_download_logic::kad_announce(const std::string& file_hash, std::uint64_t file_size, bool also_sources) {
    kademlia* node = kademlia::existing();
    if (node == nullptr || file_hash.size() != kademlia_uint128::size) return false;
    kademlia_uint128 hash;
    hash.assign_string(file_hash);
    // The size travels as a low and a high half. A file of 5368709120 bytes (5 GiB) gives
    // 1073741824 as the low half and 1 as the high half.
    return node->announce_peer(hash, static_cast<std::uint32_t>(file_size), static_cast<std::uint32_t>(file_size >> 32),
                               also_sources);
}

bool standard_download_logic::kad_stop_search(const std::string& file_hash) {
    kademlia* node = kademlia::existing();
    if (node == nullptr) return false;
    kademlia_uint128 hash;
    hash.assign_string(file_hash);
    return node->stop_search(hash);
}

// Joining goes through instance(), leaving only through existing(): if no publisher is there,
// there is nothing to leave.
void standard_download_logic::kad_listen(kademlia_listener* listener, bool join) {
    if (join) {
        kademlia_event_publisher::instance()->add(listener);
    } else if (kademlia_event_publisher* publisher = kademlia_event_publisher::existing()) {
        publisher->remove(listener);
    }
}
std::uint32_t standard_download_logic::get_hold_ranking() { return setting_ms(::get_hold_ranking(), 10); }
std::uint32_t standard_download_logic::get_connect_period_ms() { return setting_ms(::get_connect_period(), 2000); }
// The fallback of 900000 ms is 15 minutes between searches, against 2 seconds between connect
// turns.
std::uint32_t standard_download_logic::get_search_period_ms() { return setting_ms(::get_search_period(), 900000); }

// The turn does not run inside this call but comes back later through run_connect_turn, so the
// logic may ask for it in the middle of its own work. Before start and after stop there is no sink
// and the request is dropped.
void standard_download_logic::post_connect_turn() {
    if (_sink_ptr != nullptr) _sink_ptr->post_call(this, &standard_download_logic::run_connect_turn);
}

// The post carries the bare pointer, which by itself does not keep the peer alive until
// run_after_close is reached.
void standard_download_logic::post_after_close(emule_p2p_peer* peer) {
    if (_sink_ptr != nullptr) _sink_ptr->post_call(this, &standard_download_logic::run_after_close, peer);
}

void standard_download_logic::run_connect_turn() { _logic.connect_turn(); }
void standard_download_logic::run_after_close(emule_p2p_peer* peer) { _logic.after_close(peer); }

// ---------------------------------------------------------------------------
// One peer

std::uint32_t standard_download_logic::get_state(emule_p2p_peer* peer) { return peer_of(peer)->get_state(); }
void standard_download_logic::set_state(emule_p2p_peer* peer, std::uint32_t state) { peer_of(peer)->set_state(state); }
std::uint32_t standard_download_logic::get_source_type(emule_p2p_peer* peer) {
    return peer_of(peer)->get_source_type();
}
void standard_download_logic::set_source_type(emule_p2p_peer* peer, std::uint32_t type) {
    peer_of(peer)->set_source_type(type);
}

// A peer may lack a handler, and a handler may lack a socket; both count as not connected. Other
// methods here repeat these tests for the same reason.
bool standard_download_logic::is_connected(emule_p2p_peer* peer) {
    emule_p2p_tcp_handler* handler = peer_of(peer)->get_handler();
    return handler != nullptr && handler->socket() != nullptr && handler->socket()->is_connected();
}

// Zero means both "active just now" and "no socket", so use is_connected to tell them apart. The
// unsigned difference stays right when the tick wraps: activity at 0xFFFFFF00 and a tick of 0x100
// give 512 ms.
std::uint32_t standard_download_logic::get_idle_ms(emule_p2p_peer* peer) {
    emule_p2p_tcp_handler* handler = peer_of(peer)->get_handler();
    if (handler == nullptr || handler->socket() == nullptr) return 0;
    return GetTickCount() - handler->socket()->get_activity_tick();
}

// Turns one order of the logic into calls on the peer's handler. Without a handler the order is
// dropped and the logic is not told. A new peer_action needs a case of its own here, as the switch
// has no default and would pass over it silently.
void standard_download_logic::act(emule_p2p_peer* peer, peer_action action) {
    emule_p2p_tcp_handler* handler = peer_of(peer)->get_handler();
    if (handler == nullptr) return;
    switch (action) {
    case peer_action::hello:
        handler->send_hello();
        break;
    case peer_action::file_request:
        // This order sends two packets, the name request first and then the file id;
        // file_name_request sends the first of them alone.
        handler->send_request_file_name();
        handler->send_set_req_file_id();
        break;
    case peer_action::file_name_request:
        handler->send_request_file_name();
        break;
    case peer_action::source_request:
        handler->send_request_sources();
        break;
    case peer_action::start_upload_request:
        handler->send_start_upload_request();
        break;
    case peer_action::cancel_transfer:
        handler->send_cancel_transfer();
        break;
    case peer_action::file_status:
        handler->send_file_status();
        break;
    case peer_action::hashset_request:
        handler->send_hashset_request();
        break;
    case peer_action::aich_root_request:
        handler->send_aich_file_hash_request();
        break;
    case peer_action::close_socket:
        if (handler->socket() != nullptr) handler->socket()->close();
        break;
    case peer_action::connect:
        handler->connect();
        break;
    }
}

void standard_download_logic::send_aich_answer(emule_p2p_peer* peer, std::uint16_t part, const std::string& data) {
    emule_p2p_tcp_handler* handler = peer_of(peer)->get_handler();
    // The handler takes a 32-bit length, so longer data is dropped as a whole instead of being
    // sent with a cut length. Empty data is still sent, with length 0.
    if (handler == nullptr || data.size() > 0xFFFFFFFFu) return;
    handler->send_aich_answer(part, reinterpret_cast<const std::uint8_t*>(data.data()),
                              static_cast<std::uint32_t>(data.size()));
}

std::string standard_download_logic::get_url(emule_p2p_peer* peer) { return peer_of(peer)->get_url(); }

// ---------------------------------------------------------------------------
// AICH recovery

bool standard_download_logic::is_aich_enabled() { return is_aich_enable(); }

std::string standard_download_logic::get_peer_aich_root(emule_p2p_peer* peer) { return peer_of(peer)->get_aich_root(); }

void standard_download_logic::set_peer_aich_root(emule_p2p_peer* peer, const std::string& root) {
    peer_of(peer)->set_aich_root(root);
}

// Stricter than is_connected: the socket must also report that it is ready, so a peer can be
// connected and still fail this test.
bool standard_download_logic::is_connection_ready(emule_p2p_peer* peer) {
    emule_p2p_tcp_handler* handler = peer_of(peer)->get_handler();
    return handler != nullptr && handler->socket() != nullptr && handler->socket()->is_connected() &&
           handler->socket()->is_ready();
}

void standard_download_logic::send_aich_request(emule_p2p_peer* peer, std::uint16_t part) {
    if (emule_p2p_tcp_handler* handler = peer_of(peer)->get_handler()) handler->send_aich_request(part);
}

std::string standard_download_logic::get_file_aich_root() {
    task_file_info* info = _task != nullptr ? _task->get_file_info() : nullptr;
    return info != nullptr ? info->get_aich_hash().to_string() : std::string();
}

void standard_download_logic::set_file_aich_root(const std::string& root) {
    task_file_info* info = _task != nullptr ? _task->get_file_info() : nullptr;
    // The setter gets a bare pointer, so only a root of the exact length may pass. An empty or
    // short root is ignored, which also means that a known root cannot be cleared through this
    // method.
    if (info != nullptr && root.size() == aich_hash::size)
        info->set_aich_hash(reinterpret_cast<const std::uint8_t*>(root.data()));
}
bool standard_download_logic::is_marked(emule_p2p_peer* peer) { return peer_of(peer)->is_marked(); }
void standard_download_logic::set_queue_rank(emule_p2p_peer* peer, std::uint32_t rank) {
    peer_of(peer)->set_queue_rank(rank);
}
std::uint32_t standard_download_logic::get_queue_rank(emule_p2p_peer* peer) { return peer_of(peer)->get_queue_rank(); }
void standard_download_logic::clear_compressed_block(emule_p2p_peer* peer) { (void)peer; }

// Changes the socket to the other mode, for another try in the way not used so far. Without a
// socket there is nothing to change.
void standard_download_logic::flip_obfuscation(emule_p2p_peer* peer) {
    emule_peer* record = peer_of(peer);
    emule_p2p_tcp_handler* handler = record->get_handler();
    if (handler == nullptr || handler->socket() == nullptr) return;
    emule_socket_wrapper* socket = handler->socket();
    if (socket->is_obfuscated() && socket->get_encryptor() != nullptr)
        socket->set_obfuscation(false);
    else if (!raw(record->get_user_hash()).empty() && !is_zero(raw(record->get_user_hash())))
        socket->set_obfuscation(true);
}

bool standard_download_logic::has_download_pipe(emule_p2p_peer* peer) {
    return peer_of(peer)->get_download_pipe() != nullptr;
}

bool standard_download_logic::is_pipe_open(emule_p2p_peer* peer) {
    emule_download_pipe* pipe = peer_of(peer)->get_download_pipe();
    return pipe != nullptr && pipe->is_opened();
}

// Returns a reference, not a copy: it points into the peer's pipe, or to the shared _empty if
// there is none. Do not keep it beyond the life of the pipe, and copy it before calls that may
// change the pipe's ranges. The two getters below follow the same rule.
const range_queue& standard_download_logic::get_requested_ranges(emule_p2p_peer* peer) {
    emule_download_pipe* pipe = peer_of(peer)->get_download_pipe();
    return pipe != nullptr ? pipe->get_requested_ranges() : _empty;
}

const range_queue& standard_download_logic::get_assigned_ranges(emule_p2p_peer* peer) {
    emule_download_pipe* pipe = peer_of(peer)->get_download_pipe();
    return pipe != nullptr ? pipe->get_assigned_ranges() : _empty;
}

const range_queue& standard_download_logic::get_peer_ranges(emule_p2p_peer* peer) {
    emule_download_pipe* pipe = peer_of(peer)->get_download_pipe();
    return pipe != nullptr ? pipe->get_peer_ranges() : _empty;
}

std::uint32_t standard_download_logic::get_peer_percent(emule_p2p_peer* peer) {
    emule_download_pipe* pipe = peer_of(peer)->get_download_pipe();
    return pipe != nullptr ? pipe->get_peer_percent() : 0;
}

std::uint32_t standard_download_logic::get_pipe_speed(emule_p2p_peer* peer) {
    emule_download_pipe* pipe = peer_of(peer)->get_download_pipe();
    return pipe != nullptr ? pipe->get_speed() : 0;
}

std::uint32_t standard_download_logic::get_block_size(emule_p2p_peer* peer) {
    emule_download_pipe* pipe = peer_of(peer)->get_download_pipe();
    // Without a pipe the answer is 61440 bytes, which is 60 KiB, so a caller that divides by the
    // block size or counts blocks with it never gets zero.
    return pipe != nullptr ? pipe->get_block_size() : 61440;
}

// Like the pipe calls below, this does nothing for a peer without a download pipe, so the logic
// need not test has_download_pipe first.
void standard_download_logic::pipe_data_received(emule_p2p_peer* peer, std::uint64_t start, std::uint32_t length) {
    if (emule_download_pipe* pipe = peer_of(peer)->get_download_pipe()) pipe->on_data_received(start, length);
}

void standard_download_logic::pipe_stop_requests(emule_p2p_peer* peer) {
    if (emule_download_pipe* pipe = peer_of(peer)->get_download_pipe()) pipe->stop_requests();
}

void standard_download_logic::pipe_rerequest(emule_p2p_peer* peer) {
    if (emule_download_pipe* pipe = peer_of(peer)->get_download_pipe()) pipe->rerequest();
}

void standard_download_logic::pipe_forget_received(emule_p2p_peer* peer, const range& r) {
    if (emule_download_pipe* pipe = peer_of(peer)->get_download_pipe()) pipe->forget_received(r);
}

// Passes an event of the logic on to the sinks of the pipe, one notify method for each value.
// There is no default, so a value added to pipe_sink_call stays without effect until it gets a
// case here.
void standard_download_logic::pipe_tell_sinks(emule_p2p_peer* peer, pipe_sink_call call) {
    emule_download_pipe* pipe = peer_of(peer)->get_download_pipe();
    if (pipe == nullptr) return;
    switch (call) {
    case pipe_sink_call::connecting:
        pipe->notify_connecting();
        break;
    case pipe_sink_call::connected:
        pipe->notify_connected();
        break;
    case pipe_sink_call::connection_ready:
        pipe->notify_connection_ready();
        break;
    case pipe_sink_call::transfer_accepted:
        pipe->notify_transfer_accepted();
        break;
    case pipe_sink_call::connection_closed:
        pipe->notify_connection_closed();
        break;
    case pipe_sink_call::ranges_wanted:
        pipe->notify_ranges_wanted();
        break;
    }
}

// A peer without an upload pipe counts as waiting, where the download pipe queries answer false or
// zero. For such a peer set_upload_waiting(false) changes nothing and this stays true.
bool standard_download_logic::is_upload_waiting(emule_p2p_peer* peer) {
    emule_upload_pipe* pipe = peer_of(peer)->get_upload_pipe();
    return pipe == nullptr || pipe->is_waiting();
}

void standard_download_logic::set_upload_waiting(emule_p2p_peer* peer, bool waiting) {
    if (emule_upload_pipe* pipe = peer_of(peer)->get_upload_pipe()) pipe->set_waiting(waiting);
}

void standard_download_logic::set_download_requested(emule_p2p_peer* peer, bool requested) {
    if (emule_upload_pipe* pipe = peer_of(peer)->get_upload_pipe()) pipe->set_download_requested(requested);
}

bool standard_download_logic::is_uploading_to(emule_p2p_peer* peer) {
    return emule_upload_logic::is_uploading(peer_of(peer));
}

std::uint32_t standard_download_logic::get_client_id(emule_p2p_peer* peer) { return peer->get_client_id(); }
std::uint16_t standard_download_logic::get_port(emule_p2p_peer* peer) { return peer->get_port(); }

// An all-zero hash becomes empty, the same form that source_queue::push gives to unknown hashes,
// so callers have just one case to test for.
std::string standard_download_logic::get_user_hash(emule_p2p_peer* peer) {
    const std::string hash = raw(peer->get_user_hash());
    return is_zero(hash) ? std::string() : hash;
}

// A hash of the wrong length is ignored, so an empty string does not clear a known hash. Sixteen
// zero bytes do pass, and get_user_hash then reports the hash as empty.
void standard_download_logic::set_user_hash(emule_p2p_peer* peer, const std::string& hash) {
    if (hash.size() == kademlia_uint128::size)
        peer->set_user_hash(kademlia_uint128(reinterpret_cast<const std::uint8_t*>(hash.data())));
}

std::string standard_download_logic::get_transfer_peer_id(emule_p2p_peer* peer) { return peer->get_transfer_peer_id(); }

void standard_download_logic::set_transfer_peer_id(emule_p2p_peer* peer, const std::string& id) {
    peer_of(peer)->set_transfer_peer_id(id);
}

void standard_download_logic::set_origin_mark(emule_p2p_peer* peer) { peer_of(peer)->set_origin_mark(true); }

// The way back from create_peer: writes a peer down as a queued record, under the file hash the
// caller names, which need not be that of this task. origin keeps its default of 0, so the record
// counts as an ordinary source.
queued_source standard_download_logic::describe(emule_p2p_peer* peer, const std::string& file_hash) {
    emule_peer* record = peer_of(peer);
    queued_source source;
    source.file_hash = file_hash;
    source.source_type = record->get_source_type();
    source.client_id = record->get_client_id();
    source.port = record->get_port();
    source.server_ip = record->get_server_ip();
    source.server_port = record->get_server_port();
    source.user_hash = get_user_hash(peer);
    // Only bit 0, supported, is filled in. The bits for requested and required are not passed on,
    // so the record holds either 0 or 1.
    source.crypt_options = record->supports_obfuscation() ? 1 : 0;
    source.kad_port = record->get_kad_port();
    source.buddy_ip = record->get_buddy_ip();
    source.buddy_port = record->get_buddy_port();
    source.buddy_id = record->get_buddy_id();
    source.transfer_peer_id = record->get_transfer_peer_id();
    return source;
}

// ---------------------------------------------------------------------------
// The source list for the statistics

std::size_t source_list_peers::get_peer_count() { return _list->size(); }

// Fills `out` with values copied from the peers, so the views stay usable after peers have left
// the list. Old content of `out` is dropped first.
void source_list_peers::get_peers(std::vector<task_peer_view>& out) {
    out.clear();
    std::vector<emule_peer*> peers;
    _list->get_peers(peers);
    out.reserve(peers.size());
    for (emule_peer* peer : peers) {
        // A fresh view for each peer: the fields skipped below keep their defaults and cannot show
        // the values of the peer before.
        task_peer_view view;
        emule_download_pipe* pipe = peer->get_download_pipe();
        view.has_download_pipe = pipe != nullptr;
        view.has_upload_pipe = peer->get_upload_pipe() != nullptr;
        view.state = peer->get_state();
        view.client_id = peer->get_client_id();
        view.nick_name = peer->get_nick();
        view.ip = peer->get_ip();
        view.tcp_port = peer->get_port();
        view.source_type = peer->get_source_type();
        // The view has 16 bits for the rank, so larger ones stop at 65535. A plain cast would turn
        // rank 70000 into 4464 and show the peer far too near the front.
        view.remote_queue_rank = static_cast<std::uint16_t>(std::min<std::uint32_t>(peer->get_queue_rank(), 0xFFFF));
        view.mod_text = peer->get_mod_version();
        view.emule_version = peer->get_emule_version();
        // Progress, received bytes and speed exist only with a download pipe; has_download_pipe
        // tells whether these three were filled in. The speed is held at the 32-bit limit like the
        // rank at its own.
        if (pipe != nullptr) {
            view.percent = pipe->get_peer_percent();
            view.received_bytes = pipe->get_received_ranges().total_length();
            view.download_speed = static_cast<std::uint32_t>(std::min<std::uint64_t>(pipe->get_speed(), 0xFFFFFFFFu));
        }
        emule_p2p_tcp_handler* handler = peer->get_handler();
        // The tick is taken only from a live connection, so a closed socket that still hangs on
        // the handler does not show an old connect time.
        if (handler != nullptr && handler->socket() != nullptr && handler->socket()->is_connected())
            view.connect_tick = handler->socket()->get_connect_tick();
        out.push_back(std::move(view));
    }
}

void source_list_peers::clear() { _list->clear(); }

// ---------------------------------------------------------------------------
// Secure identification

namespace {

// The size of the longest key a credit record can hold, used for the stack buffers that
// stored_public_key fills.
constexpr std::size_t key_buffer_size = client_credit::max_key_length;

}  // namespace

bool standard_download_logic::has_public_key(emule_p2p_peer* peer) {
    std::uint8_t key[key_buffer_size];
    // The key is copied only to learn its length; zero means that none is stored for this peer.
    return emule_upload_logic::stored_public_key(peer_of(peer), key) != 0;
}

// Checks what the peer signed against the public key stored for it. The message is rebuilt here
// from our own key, our challenge and an address, and has to match the signed bytes exactly. False
// stands for a wrong signature and for a check that cannot be made.
bool standard_download_logic::verify_signature(emule_p2p_peer* peer, const std::uint8_t* signature,
                                               std::uint32_t length, std::uint8_t address_kind) {
    emule_secure_ident* ident = emule_secure_ident::existing();
    // verify takes the length as 8 bits, so anything above 255 is refused here: a length of 256
    // would become 0 in the cast. Without a key of our own there is no message to rebuild.
    if (ident == nullptr || !ident->has_key() || length == 0 || length > 0xFF) return false;
    std::uint8_t key[key_buffer_size];
    const std::uint8_t key_length = emule_upload_logic::stored_public_key(peer_of(peer), key);
    if (key_length == 0) return false;
    emule_peer* record = peer_of(peer);
    std::uint32_t address = 0;
    // Here the address is our own. In eD2k a high id is the IPv4 address itself, so it is used
    // directly; with a low id the local peer's ip is taken instead. With no kernel or local peer
    // the id, then 0, is used.
    if (address_kind == emule_secure_ident::address_ip) {
        const std::uint32_t local_id = get_local_client_id();
        emule* kernel = emule::existing();
        address = local_id >= emule_p2p_peer::low_id_limit || kernel == nullptr || kernel->get_local_peer() == nullptr
                      ? local_id
                      : kernel->get_local_peer()->get_ip();
    } else if (address_kind == emule_secure_ident::address_client_id) {
        // For this kind the address is the peer's client id, not ours.
        address = record->get_client_id();
    } else if (address_kind != emule_secure_ident::address_zero && address_kind != emule_secure_ident::address_none) {
        // The kinds address_zero and address_none go on with address 0. Any other value is
        // refused, since it is not known what the peer would have signed for it.
        return false;
    }
    // The peer signed our key and the challenge we sent it.
    const std::string message =
        emule_secure_ident::make_signed_data(ident->get_public_key(), ident->get_public_key_length(),
                                             record->get_secident_challenge(), address_kind, address);
    // An empty message means that no signed data could be built, and it must not go on to the
    // check.
    if (message.empty()) return false;
    return emule_secure_ident::verify(key, key_length, signature, static_cast<std::uint8_t>(length),
                                      reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
}

// The result is kept in the credit list under the peer's user hash. A failed check is written down
// as failed and does not leave the earlier state in place.
void standard_download_logic::set_identified(emule_p2p_peer* peer, bool verified) {
    if (client_credit_list* credits = client_credit_list::existing())
        credits->set_ident_state(peer->get_user_hash(),
                                 verified ? credit_ident_state::verified : credit_ident_state::failed);
}

// ---------------------------------------------------------------------------
// The server link

bool standard_download_logic::is_server_connected() {
    const emule_server* link = emule_server::existing();
    return link != nullptr && link->connection_state() == emule_server_link_state::connected;
}

// Does nothing without file info or a server link. Whether the link is connected is not tested
// here; is_server_connected answers that.
void standard_download_logic::request_server_sources() {
    task_file_info* info = _task != nullptr ? _task->get_file_info() : nullptr;
    emule_server* link = emule_server::existing();
    if (info == nullptr || link == nullptr) return;
    link->request_sources(info->get_file_hash(), info->get_file_size());
}

void standard_download_logic::offer_to_server() {
    task_file_info* info = _task != nullptr ? _task->get_file_info() : nullptr;
    emule_server* link = emule_server::existing();
    if (info == nullptr || link == nullptr) return;
    server_offer_file file;
    file.hash = info->get_file_hash();
    file.name = info->get_file_name();
    file.size = info->get_file_size();
    // Worked out from the ranges and not from the task state: the file is complete when everything
    // from 0 up to its size is there. file.size must be set before this line.
    file.complete = info->is_range_complete(0, file.size);
    link->offer_files({file});
}

// Joining needs the link object and goes through instance(), while remove_listener is static and
// works without one.
void standard_download_logic::listen_to_server(emule_server_listener* listener, bool join) {
    if (join) {
        emule_server::instance()->add_listener(listener);
    } else {
        // The link is destroyed before the task list at kernel stop: a
        // logic stopped then still leaves the listeners.
        emule_server::remove_listener(listener);
    }
}
