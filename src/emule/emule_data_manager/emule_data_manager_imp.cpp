/*
 * Builds the set of objects behind one download, forwards calls to them and takes them down again.
 * open creates the set for a mode, start opens the data file and begins the checks, and close
 * flushes, saves, tears down and then publishes on_closed. The close can span several callbacks:
 * continue_close is entered from close, a posted message or the timer, and _closing,
 * _flush_pending, _timer_fired and _error_seen_while_closing tell it where it stands. Events run
 * through one publisher, to which this object also listens.
 */
#include "emule/emule_data_manager/emule_data_manager_imp.h"

#include <cstddef>
#include <limits>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_cfg_info_manager.h"
#include "emule/emule_data_manager/emule_data_input_imp.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "emule/emule_data_manager/emule_data_output_imp.h"
#include "emule/emule_data_manager/emule_file_manager.h"
#include "emule/emule_data_manager/emule_io_transfer.h"
#include "emule/emule_data_manager/emule_verify_manager.h"
#include "platform/assertion.h"
#include "runtime/file_exception.h"
#include "runtime/file_utility.h"

namespace {

// The data errors after which the data file takes no writes, so that the
// close need not wait for them.
bool stops_writes(std::uint32_t code) {
    // The first test takes a whole run of codes, both ends included, so a new code numbered inside
    // it would stop writes too.
    return (code >= data_error_create_folder && code <= 10005) || code == data_error_cfg_file ||
           code == data_error_move_file;
}

}  // namespace

emule_data_manager_imp::emule_data_manager_imp() : _event_publisher_ptr(new emule_data_event_publisher) {}

emule_data_manager_imp::~emule_data_manager_imp() {
    tear_down();
    // With _input_detached set, the publisher belongs to the data input that outlived tear_down,
    // and deleting it here would leave that input with a dangling pointer.
    if (!_input_detached) delete _event_publisher_ptr;
    _event_publisher_ptr = nullptr;
    stop_timers();
    unregister();
}

// ---------------------------------------------------------------------------
// Open, build and tear down

int emule_data_manager_imp::open(const std::string& final_path, const std::string& temp_path,
                                 const std::string& cfg_path, std::uint64_t file_size, const std::string& file_hash,
                                 int mode) {
    if (_input_detached) {
        // The publisher went with a data input that the host still holds.
        tear_down();
        // The new publisher starts without the listeners added to the old one; they have to be
        // added again to hear this session.
        _event_publisher_ptr = new emule_data_event_publisher;
        // Cleared only after tear_down has run: while the flag is set, tear_down leaves the
        // publisher and its new owner alone.
        _input_detached = false;
    }
    morvane_assert(_event_publisher_ptr);
    _mode = mode;
    // A close still waiting from the previous session is dropped. Its timer uses the same id as
    // the next close, so left running it could cut that later wait short.
    if (_closing && !_timer_fired) kill_timer(timer_close);
    _closing = false;
    _timer_fired = false;
    _error_seen_while_closing = false;
    // Each session starts by assuming that a close must wait for writes. Full confirmation on
    // disk, the timer, a finished file or a fatal error clears this.
    _flush_pending = true;
    _cfg_path = cfg_path;
    _file_hash = file_hash;
    _file_size = file_size;
    // A new download must not start from the state of an older configuration file at the same
    // path. A failed removal does not stop the open.
    if (mode == mode_new && !cfg_path.empty()) {
        try {
            if (is_file_exist(cfg_path)) remove_file(cfg_path);
        } catch (const file_exception&) {}
    }
    try {
        build(final_path, temp_path, file_size, file_hash);
        return 0;
    } catch (const file_exception& e) {
        // build can throw with only some of the objects made; tear_down copes because each member
        // is either null or valid.
        tear_down();
        // An exception with code 0 would read as success to the caller, so it becomes -1.
        return e.error_code() == 0 ? -1 : static_cast<int>(e.error_code());
    } catch (const std::exception&) {
        tear_down();
        return -1;
    }
}

void emule_data_manager_imp::build(const std::string& final_path, const std::string& temp_path, std::uint64_t file_size,
                                   const std::string& file_hash) {
    // Returns the members to null, which the asserts below check, and takes this object off the
    // publisher's inner listeners, so that adding it again does not register it twice.
    tear_down();
    _event_publisher_ptr->set_owner(this);
    _event_publisher_ptr->add_inner_listener(this);
    if ((_mode == mode_resume || _mode == mode_finished) && !is_file_exist(_cfg_path)) {
        throw file_exception(_cfg_path + " isn't exist", data_error_cfg_file);
    }
    morvane_assert(_cfg_info_ptr == NULL);
    morvane_assert(_cfg_info_manager_ptr == NULL);
    morvane_assert(_system_io_ptr == NULL);
    morvane_assert(_file_manager_ptr == NULL);
    morvane_assert(_input_manager_ptr == NULL);
    morvane_assert(_verify_manager_ptr == NULL);
    morvane_assert(_output_manager_ptr == NULL);

    // The order follows the constructor arguments: each object receives pointers to ones made
    // before it. The configuration state comes first because all the later ones except the I/O
    // transfer use it.
    _cfg_info_ptr = new emule_cfg_info(file_size, part_size, file_hash);
    if (_mode == mode_resume)
        open_resumed_cfg(temp_path, file_size, file_hash);
    else
        _cfg_info_manager_ptr = new emule_cfg_info_manager(_event_publisher_ptr, _cfg_path, _cfg_info_ptr);
    if (_mode == mode_finished) {
        // A finished file keeps only its root.
        _cfg_info_ptr->set_aich_root(_cfg_info_ptr->get_aich_root());
        // The root is stored before the tree goes. The AICH recovery calls later reload the full
        // state from the configuration file when a finished file is asked for it.
        _cfg_info_ptr->aich_tree().reset();
    }
    _system_io_ptr = new emule_io_transfer(_event_publisher_ptr);
    _file_manager_ptr =
        new emule_file_manager(final_path, temp_path, _system_io_ptr, _event_publisher_ptr, _cfg_info_ptr, _mode);
    _input_manager_ptr =
        new emule_data_input_imp(_system_io_ptr, _event_publisher_ptr, _file_manager_ptr, _cfg_info_ptr);
    // A finished file gets no verifier and no output, and both pointers stay null. Methods that
    // use them therefore test the mode or the pointer first.
    if (_mode != mode_finished) {
        _verify_manager_ptr = new emule_verify_manager(_event_publisher_ptr, _cfg_info_ptr, _cfg_info_manager_ptr,
                                                       _system_io_ptr, _file_manager_ptr);
        _output_manager_ptr = new emule_data_output_imp(_system_io_ptr, _event_publisher_ptr, _file_manager_ptr,
                                                        _cfg_info_ptr, _verify_manager_ptr);
    }
}

// Decides how far the saved state can be relied on: as it stands, with all held bytes to be
// checked again, or replaced by a fresh state because the configuration file is empty or
// malformed. _cfg_info_ptr may point to a new object afterwards, so no other object may take the
// pointer before this returns.
void emule_data_manager_imp::open_resumed_cfg(const std::string& temp_path, std::uint64_t file_size,
                                              const std::string& file_hash) {
    // The file must be read before anything writes to it.
    const bool changed = temp_file_changed_since_save(temp_path, _cfg_path, temp_file_preallocation_size(file_size));
    // An empty configuration file holds no state of the bytes downloaded.
    bool lost = ::get_file_size(_cfg_path) == 0;
    if (!lost) {
        try {
            _cfg_info_manager_ptr = new emule_cfg_info_manager(_event_publisher_ptr, _cfg_path, _cfg_info_ptr);
        } catch (const file_exception& e) {
            // Only a malformed file with the temporary file still present can be recovered from;
            // other errors go up to open, which returns their code. The manager pointer is still
            // null here, because its constructor threw before the assignment.
            if (e.error_code() != data_error_cfg_format || !is_file_exist(temp_path)) throw;
            lost = true;
        }
    }
    if (lost) {
        // The temporary file keeps the bytes: the download starts its state
        // again over them and checks each part it can.
        if (!is_file_exist(temp_path) || keep_damaged_file(_cfg_path).empty())
            throw file_exception(_cfg_path + " cannot be read", data_error_cfg_format);
        // A failed load may have filled part of the old state, so the fresh start uses a new
        // object. No manager refers to the old one at this point.
        delete _cfg_info_ptr;
        _cfg_info_ptr = new emule_cfg_info(file_size, part_size, file_hash);
        _cfg_info_manager_ptr = new emule_cfg_info_manager(_event_publisher_ptr, _cfg_path, _cfg_info_ptr);
        // The whole file is marked as held but unproven: a size of 1000 gives the one range [0,
        // 1000). An empty file has nothing to mark.
        if (file_size != 0) _cfg_info_ptr->hold_unproven(range_queue(range(0, file_size)));
    } else if (changed) {
        // Verified parts may have changed on disk: every held byte is
        // checked again; a verified part stays verified unless its check
        // fails.
        _cfg_info_ptr->unproven_ranges() = _cfg_info_ptr->on_disk_ranges();
    }
}

// Deletes users before the objects they use and nulls each member, so it can run on a partly built
// set or twice in a row. The exception is a data input that the host still holds: it takes the I/O
// transfer and the publisher with it.
void emule_data_manager_imp::tear_down() {
    delete _output_manager_ptr;
    _output_manager_ptr = nullptr;

    bool io_taken = false;
    emule_data_input_imp* detached_input = nullptr;
    if (_input_manager_ptr != nullptr) {
        // The member is nulled before the release, so a call that comes back here meanwhile finds
        // no input rather than one about to be deleted.
        emule_data_input_imp* input = _input_manager_ptr;
        _input_manager_ptr = nullptr;
        // When this returns true the input outlives the release below, which is why detached_input
        // can still be used further down. It must be asked first, since the release may delete the
        // input.
        if (input->take_over_at_tear_down()) {
            io_taken = true;
            detached_input = input;
        }
        // Deletes the input unless the host still holds it.
        input->release_host_object();
    }

    delete _verify_manager_ptr;
    _verify_manager_ptr = nullptr;
    delete _file_manager_ptr;
    _file_manager_ptr = nullptr;
    // The transfer is ended through destroy rather than delete, and left running when the input
    // has taken it over.
    if (_system_io_ptr != nullptr && !io_taken) _system_io_ptr->destroy();
    _system_io_ptr = nullptr;
    delete _cfg_info_manager_ptr;
    _cfg_info_manager_ptr = nullptr;
    delete _cfg_info_ptr;
    _cfg_info_ptr = nullptr;

    // A publisher that already went to a detached input in an earlier call must not have its owner
    // or listeners changed again.
    if (_event_publisher_ptr == nullptr || _input_detached) return;
    if (_event_publisher_ptr->owner() == this) _event_publisher_ptr->remove_inner_listener(this);
    if (detached_input != nullptr) {
        // The input lives on with the publisher and the I/O transfer: it
        // alone hears their events now.
        _event_publisher_ptr->set_owner(detached_input);
        _event_publisher_ptr->add_inner_listener(detached_input);
        _input_detached = true;
    }
}

bool emule_data_manager_imp::open_data_file() {
    if (!_file_manager_ptr->open()) return false;
    if (_system_io_ptr->file_id() == -1) {
        // The host refused the file: no write or read may go to file id -1.
        _file_manager_ptr->close();
        _event_publisher_ptr->error(data_error_file_io);
        return false;
    }
    return true;
}

bool emule_data_manager_imp::start() {
    morvane_assert(_file_manager_ptr);
    // A new download skips this step, so for it a true result does not mean that a data file is
    // open.
    if (_mode != mode_new && !open_data_file()) return false;
    morvane_assert(_cfg_info_manager_ptr);
    _cfg_info_manager_ptr->trim_resource_record();
    // The last step: a download found complete finishes inside it.
    if (_verify_manager_ptr != nullptr) _verify_manager_ptr->start();
    // Nothing but the return follows the checks, so no member is touched after a completion that
    // ran inside them.
    return true;
}

// ---------------------------------------------------------------------------
// Close

void emule_data_manager_imp::close() {
    if (_file_manager_ptr == nullptr) {
        // Nothing is open: the open failed, or the close completed already.
        if (!_closing) _event_publisher_ptr->on_closed();
        return;
    }
    continue_close();
}

// One pass of the close, repeated until nothing is left to wait for. Say the last block is still
// being written: the first pass flushes, arms the timer and returns; on_disk then posts
// message_close, and the second pass finds everything on disk, saves, tears down and publishes
// on_closed. If the block is never confirmed, on_timer makes the second pass instead.
void emule_data_manager_imp::continue_close() {
    if (_file_manager_ptr == nullptr) return;
    _file_manager_ptr->close();
    // Evaluated again on each pass, so a pass started by a message finishes only if the state now
    // shows all written bytes on disk.
    if (_mode == mode_finished || _cfg_info_ptr->is_all_written_on_disk()) _flush_pending = false;
    if (_flush_pending) {
        // A repeated close or an early message lands here. The flush and the timer are already
        // under way, and starting them again would prolong the wait.
        if (_closing) return;
        morvane_assert(_system_io_ptr);
        _system_io_ptr->flush();
        set_timer(timer_close, close_wait_ms, false);
        _closing = true;
        return;
    }
    // The save has to come before tear_down, which deletes the manager. After an error during the
    // close the state is not saved, and a finished file has no new state to keep. A failed save
    // does not hold up the close.
    if (_mode != mode_finished && !_error_seen_while_closing) {
        try {
            _cfg_info_manager_ptr->save();
        } catch (const file_exception&) {}
    }
    if (_closing) {
        if (!_timer_fired) kill_timer(timer_close);
        _closing = false;
    }
    // The publisher stays reachable through _event_publisher_ptr even when a detached input has
    // just become its owner, so on_closed can still go out.
    tear_down();
    morvane_assert(_event_publisher_ptr);
    // The last step: a listener may delete the data manager here.
    _event_publisher_ptr->on_closed();
}

void emule_data_manager_imp::on_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    (void)b;
    (void)c;
    if (a != message_close && a != message_close_after_error) return;
    // A message can arrive after the timer has finished the close, or after a new open; _closing
    // is false then and the message is dropped.
    if (!_closing) return;
    // on_closed is published even when the last steps throw, so that whoever waits for the close
    // is not left waiting.
    try {
        continue_close();
    } catch (const std::exception&) {
        _event_publisher_ptr->on_closed();
    }
}

// The messages posted by this class carry zeros beside their code, so a cancelled one leaves
// nothing to free.
void emule_data_manager_imp::on_cancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    (void)a;
    (void)b;
    (void)c;
}

void emule_data_manager_imp::on_timer(std::uint32_t timer_id) {
    if (timer_id != timer_close || !_closing) return;
    // The wait has run out. Clearing the flag makes continue_close finish even though some writes
    // are unconfirmed, and _timer_fired keeps it from killing a timer that has already gone off.
    _flush_pending = false;
    _timer_fired = true;
    continue_close();
}

// ---------------------------------------------------------------------------
// Inner events

void emule_data_manager_imp::on_disk(const range_queue& ranges) {
    // Matters only while a close waits for the disk; the state may already be gone when a late
    // event arrives.
    if (!_closing || _cfg_info_ptr == nullptr) return;
    // The ranges of this event may not be in the state yet, so they are added to a copy. With [0,
    // 300) written, [0, 200) on disk and [200, 300) arriving, the copy covers everything and the
    // close can go on. It goes on by message because continuing here would delete objects that are
    // still delivering this event.
    range_queue all = _cfg_info_ptr->on_disk_ranges();
    all.unite(ranges);
    if (all.is_contain(_cfg_info_ptr->written_ranges())) post_message(message_close, 0, 0);
}

void emule_data_manager_imp::read_failed(const range_queue& ranges) {
    (void)ranges;
    morvane_assert(_file_manager_ptr);
    morvane_assert(_event_publisher_ptr);
    // A failed read becomes an error of the download only when the file itself has disappeared.
    // With the file still present, nothing is reported from here.
    if (_file_manager_ptr->is_file_present()) return;
    error(data_error_file_missing);
}

void emule_data_manager_imp::complete() {
    morvane_assert(_file_manager_ptr);
    _file_manager_ptr->move_to_final(0, 1);
    // A failed move has reported its error (10008); the download is not
    // complete until the move succeeds.
    if ((_file_manager_ptr->state() & emule_file_manager::state_closed) != 0) return;
    morvane_assert(_cfg_info_ptr);
    // The statistics are brought up to date and the resource record is emptied before the save, so
    // the file on disk already describes the finished download when on_complete goes out.
    _cfg_info_ptr->refresh_statistics();
    _cfg_info_ptr->resource_record().clear();
    morvane_assert(_cfg_info_manager_ptr);
    try {
        // If the save fails, the configuration error replaces on_complete; listeners do not get
        // both.
        _cfg_info_manager_ptr->save();
    } catch (const file_exception&) {
        _event_publisher_ptr->error(data_error_cfg_file);
        return;
    }
    _event_publisher_ptr->on_complete();
}

// Sorts errors into three cases. A missing part hash is passed on and the session continues. An
// error during a close is kept from the listeners and just ends the wait. Any other error is
// published, followed by detach_others.
void emule_data_manager_imp::error(std::uint32_t code) {
    if (code == data_error_no_part_hash) {
        // The part stays written and is checked once its hash is known.
        _event_publisher_ptr->on_error(code);
        return;
    }
    if (_closing) {
        // continue_close will skip the save because of this flag. The rest of the close is posted,
        // not run here, since the operation that failed is still on the stack. _closing stays
        // true, or on_message would ignore the message.
        _error_seen_while_closing = true;
        _flush_pending = false;
        if (!_timer_fired) kill_timer(timer_close);
        post_message(message_close_after_error, 0, 0);
        return;
    }
    // With the flag cleared, a later close finishes in its first pass, with no flush and no timer.
    // Other codes leave the wait in place.
    if (stops_writes(code)) _flush_pending = false;
    _event_publisher_ptr->on_error(code);
    _event_publisher_ptr->detach_others(this);
}

// ---------------------------------------------------------------------------
// Queries and forwarded operations

void emule_data_manager_imp::add_listener(emule_data_manager_listener* listener) {
    _event_publisher_ptr->add_listener(listener);
}

void emule_data_manager_imp::remove_listener(emule_data_manager_listener* listener) {
    _event_publisher_ptr->remove_listener(listener);
}

std::string emule_data_manager_imp::get_file_path() {
    morvane_assert(_file_manager_ptr);
    return _file_manager_ptr->final_path();
}

// This and the queries below read _cfg_info_ptr and assert it, so they may be called only between
// a successful open and the tear-down.
std::uint64_t emule_data_manager_imp::get_file_size() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->file_size();
}

std::string emule_data_manager_imp::get_file_hash() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->file_hash();
}

void emule_data_manager_imp::get_cid_ranges(range_queue& out) {
    morvane_assert(_cfg_info_ptr);
    out = _cfg_info_ptr->cid_sample_ranges();
}

void emule_data_manager_imp::get_priority_ranges(range_queue& out) {
    morvane_assert(_cfg_info_ptr);
    out = _cfg_info_ptr->priority_ranges();
}

bool emule_data_manager_imp::get_bcid_list(std::string& out) {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->get_bcid_list(out);
}

bool emule_data_manager_imp::set_bcid_list(const std::string& cid, const std::string& list) {
    // The id must have the length of a SHA-1 digest, and an empty list is refused. The manager is
    // needed because an accepted list is saved at once; a refused one causes no save.
    if (cid.size() != emule_cfg_info::sha1_size || list.empty() || _cfg_info_manager_ptr == nullptr) return false;
    morvane_assert(_cfg_info_ptr);
    if (!_cfg_info_ptr->set_bcid_list(cid, list)) return false;
    _cfg_info_manager_ptr->save_or_report();
    return true;
}

bool emule_data_manager_imp::get_bcid_digest(std::string& out) {
    morvane_assert(_cfg_info_ptr);
    const auto digest = _cfg_info_ptr->get_bcid_digest();
    // out keeps its old content when there is no digest, so callers must test the result.
    if (!digest.has_value()) return false;
    out = *digest;
    return true;
}

bool emule_data_manager_imp::get_cid(std::string& out) {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->get_cid(out);
}

bool emule_data_manager_imp::is_complete() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->is_complete();
}

bool emule_data_manager_imp::is_range_verified(std::uint64_t start, std::uint64_t end) {
    morvane_assert(_cfg_info_ptr);
    // The length is unsigned: start 10 and end 4 would wrap to a length close to 2^64 instead of a
    // negative one.
    if (end < start) return false;
    return _cfg_info_ptr->verified_ranges().is_contain(range(start, end - start));
}

void emule_data_manager_imp::get_verified_ranges(range_queue& out) {
    morvane_assert(_cfg_info_ptr);
    out = _cfg_info_ptr->verified_ranges();
}

// Unwritten bytes plus corrupt ones, less those that the verifier is already recovering. In a file
// of 100 bytes with [0, 80) written, [20, 40) corrupt and [20, 30) recovering, the result is [30,
// 40) and [80, 100).
void emule_data_manager_imp::get_needed_ranges(range_queue& out, std::uint64_t& file_size) {
    morvane_assert(_cfg_info_ptr);
    _cfg_info_ptr->get_unwritten(out);
    if (!_cfg_info_ptr->corrupt_ranges().empty()) {
        out.unite(_cfg_info_ptr->corrupt_ranges());
        if (_verify_manager_ptr != nullptr) out.subtract(_verify_manager_ptr->get_recovering_ranges());
    }
    file_size = _cfg_info_ptr->file_size();
}

// True when the content id is known, the AICH hashes cover the file from 0 to its size and each
// block has its bcid. Callers must make sure that _cfg_info_ptr is set.
bool emule_data_manager_imp::all_ids_computed() const {
    std::string cid;
    if (!_cfg_info_ptr->get_cid(cid)) return false;
    if (!(_cfg_info_ptr->get_aich_hashed_ranges() == range_queue(range(0, _cfg_info_ptr->file_size())))) return false;
    return _cfg_info_ptr->bcid_count() == _cfg_info_ptr->bcid_block_count();
}

bool emule_data_manager_imp::set_file_path(const std::string& path) {
    // The path becomes fixed once the file is complete and its ids are all computed. A complete
    // file whose ids are still being computed accepts a new one.
    if (_cfg_info_ptr == nullptr || (_cfg_info_ptr->is_complete() && all_ids_computed())) return false;
    if (_file_manager_ptr == nullptr) return false;
    _file_manager_ptr->set_final_path(path);
    return true;
}

void emule_data_manager_imp::set_aich_root(const std::string& root) {
    morvane_assert(_cfg_info_ptr);
    _cfg_info_ptr->set_aich_root(root);
}

void emule_data_manager_imp::get_aich_root(std::string& out) {
    morvane_assert(_cfg_info_ptr);
    out = _cfg_info_ptr->get_aich_root();
}

void emule_data_manager_imp::set_part_hash(std::uint32_t index, const std::string& hash) {
    morvane_assert(_cfg_info_ptr);
    if (_cfg_info_ptr->part_count() == 0) return;
    // Taken before the hash is stored, so that the recheck below runs once, for the hash that
    // completes the set, and not for hashes that arrive later.
    const bool was_complete = _cfg_info_ptr->is_hash_set_complete();
    _cfg_info_ptr->set_part_hash(index, hash);
    // Parts checked before their hash was known are checked now.
    if (!was_complete && _cfg_info_ptr->is_hash_set_complete() && _verify_manager_ptr != nullptr) {
        _verify_manager_ptr->recheck_unverified_parts();
    }
}

bool emule_data_manager_imp::get_part_hash(std::uint32_t index, std::string& out) {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->get_part_hash(index, out);
}

bool emule_data_manager_imp::is_hash_set_complete() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->is_hash_set_complete();
}

void emule_data_manager_imp::start_ich(const range& part) {
    // A finished file has nothing to repair.
    if (_mode == mode_finished) return;
    morvane_assert(_verify_manager_ptr);
    _verify_manager_ptr->start_ich(part);
}

void emule_data_manager_imp::start_aich_recovery(const range& part, const std::uint8_t* data, std::uint32_t length) {
    if (_mode == mode_finished) return;
    morvane_assert(_verify_manager_ptr);
    _verify_manager_ptr->start_aich_recovery(part, data, length);
}

std::uint16_t emule_data_manager_imp::get_aich_recovery_size(const range& part) {
    morvane_assert(_cfg_info_ptr);
    std::uint32_t size = 0;
    if (_mode == mode_finished) {
        morvane_assert(_cfg_info_manager_ptr);
        // The tree of a finished file was dropped when the session was built, so the stored state
        // is loaded into a local object for this one call.
        emule_cfg_info stored(_file_size, part_size, _file_hash);
        if (!_cfg_info_manager_ptr->load_into(stored)) return 0;
        stored.get_aich_root();
        size = stored.aich_tree().get_recovery_data_size(part.start, part.length, false);
    } else {
        _cfg_info_ptr->get_aich_root();
        size = _cfg_info_ptr->aich_tree().get_recovery_data_size(part.start, part.length, false);
    }
    // A size that does not fit into 16 bits is reported as 0, meaning no data. A plain cast would
    // turn 70000 into 4464, a plausible but wrong size.
    return size > std::numeric_limits<std::uint16_t>::max() ? 0 : static_cast<std::uint16_t>(size);
}

bool emule_data_manager_imp::get_aich_recovery_data(const range& part, std::string& out) {
    morvane_assert(_cfg_info_ptr);
    // Shared by both modes, which differ only in where the state comes from. The string is sized
    // first and then filled in place, so the length given to the tree matches the buffer exactly.
    auto write = [&](emule_cfg_info& info) {
        info.get_aich_root();
        const std::uint32_t size = info.aich_tree().get_recovery_data_size(part.start, part.length, false);
        out.assign(size, '\0');
        return info.aich_tree().write_recovery_data(part.start, part.length, false,
                                                    reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    };
    if (_mode == mode_finished) {
        morvane_assert(_cfg_info_manager_ptr);
        emule_cfg_info stored(_file_size, part_size, _file_hash);
        if (!_cfg_info_manager_ptr->load_into(stored)) return false;
        return write(stored);
    }
    // An unfinished download gives out recovery data only when it is complete and its ids are all
    // computed.
    if (!_cfg_info_ptr->is_complete() || !all_ids_computed()) return false;
    return write(*_cfg_info_ptr);
}

void emule_data_manager_imp::get_corrupt_ranges(std::vector<range>& out) {
    morvane_assert(_cfg_info_ptr);
    out = _cfg_info_ptr->corrupt_ranges().ranges();
}

void emule_data_manager_imp::get_part_resources(const range& part, part_resource_list& out) {
    // Cleared before the mode test, so a finished file yields an empty list and not the caller's
    // old entries.
    out.clear();
    if (_mode == mode_finished) return;
    morvane_assert(_verify_manager_ptr);
    _verify_manager_ptr->get_part_resources(part, out);
}

void emule_data_manager_imp::hint_read_range(const range& r) {
    // The input is built in each mode, so hints and reads work for finished files as well.
    morvane_assert(_input_manager_ptr);
    _input_manager_ptr->hint(r);
}

int emule_data_manager_imp::read_data(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length,
                                      std::uint32_t read_value) {
    morvane_assert(_input_manager_ptr);
    return _input_manager_ptr->read(start, buffer, length, read_value);
}

void emule_data_manager_imp::write_received_data(const range& block, const std::uint8_t* data,
                                                 const std::string& resource_id) {
    // A finished file takes no data.
    if (_mode == mode_finished) return;
    if (data != nullptr) {
        morvane_assert(_output_manager_ptr);
        _output_manager_ptr->write(block, data, resource_id);
        return;
    }
    // A delivery without bytes writes nothing and counts only where it overlaps corrupt data. A
    // block [100, 300) against corrupt [200, 400) leaves [200, 300), and the verifier gets that
    // overlap with a null data pointer.
    morvane_assert(_cfg_info_ptr);
    range_queue under_repair;
    _cfg_info_ptr->corrupt_ranges().intersect_to(block, under_repair);
    if (!under_repair.empty() && _verify_manager_ptr != nullptr) {
        _verify_manager_ptr->feed_recovery(block, under_repair, nullptr, resource_id);
    }
}

// Null while nothing is open. The pointer belongs to this object, so it must not be kept across a
// close or a new open.
data_input* emule_data_manager_imp::get_data_input() { return _input_manager_ptr; }

// Null for a finished file too, which has no output.
data_output* emule_data_manager_imp::get_data_output() { return _output_manager_ptr; }

// Written bytes, less the corrupt ones, plus what the repair has regained. With 1000 written, 300
// corrupt and 120 repaired the result is 820. A repaired count above the corrupt total is left
// out, so 400 would give 700, and the subtraction stops at 0 rather than wrapping.
std::uint64_t emule_data_manager_imp::get_downloaded_bytes() {
    if (_mode == mode_finished) return _file_size;
    morvane_assert(_cfg_info_ptr);
    std::uint64_t bytes = _cfg_info_ptr->written_ranges().total_length();
    const std::uint64_t corrupt = _cfg_info_ptr->corrupt_ranges().total_length();
    if (corrupt != 0) {
        bytes = bytes > corrupt ? bytes - corrupt : 0;
        const std::uint64_t repaired = _verify_manager_ptr == nullptr ? 0 : _verify_manager_ptr->get_repair_bytes();
        if (repaired <= corrupt) bytes += repaired;
    }
    return bytes;
}

// This and the remaining counters come from the configuration state in each mode, so they need an
// open session; get_downloaded_bytes answers for a finished file from _file_size alone.
std::uint64_t emule_data_manager_imp::get_other_bytes() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->get_other_bytes();
}

std::uint64_t emule_data_manager_imp::get_peer_bytes() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->get_peer_bytes();
}

std::uint64_t emule_data_manager_imp::get_emule_bytes() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->get_emule_bytes();
}

std::uint64_t emule_data_manager_imp::get_bt_bytes() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->get_bt_bytes();
}

std::uint64_t emule_data_manager_imp::get_lorq_bytes() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->get_lorq_bytes();
}

std::uint32_t emule_data_manager_imp::get_elapsed_ms() {
    morvane_assert(_cfg_info_ptr);
    return _cfg_info_ptr->elapsed_ms();
}
