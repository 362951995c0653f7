/*
 * Fills a task's tuning values once from the settings at construction and gives locked access to
 * its host-set entries. The values aren't changed here afterwards, so only the entries take the
 * owner's lock. Both entry methods check the index first, then lock, then copy.
 */
#include "runtime/resource_setting.h"

#include <stdexcept>

#include "runtime/setting.h"
#include "runtime/setting_keys.h"

namespace {

std::int32_t read_int_key(setting_id id, std::int32_t default_value) {
    const setting_key& key = key_of(id);
    return setting::get_int(key.section, key.key, default_value);
}

// Falls back to the number that the key table gives for this key.
std::int32_t read_int_key(setting_id id) { return read_int_key(id, static_cast<std::int32_t>(key_of(id).number)); }

// Holds the owner's lock, when there is an owner.
class owner_guard {
public:
    explicit owner_guard(resource_setting_owner* owner) : _owner(owner) {
        if (_owner != nullptr) _owner->lock();
    }
    ~owner_guard() {
        if (_owner != nullptr) _owner->unlock();
    }
    // A copy would unlock the owner a second time.
    owner_guard(const owner_guard&) = delete;
    owner_guard& operator=(const owner_guard&) = delete;

private:
    resource_setting_owner* _owner;
};

}  // namespace

resource_setting::resource_setting(resource_setting_owner* owner) : _owner(owner) {
    const std::int32_t time_step_count = read_int_key(setting_id::time_step_count);
    const std::int32_t retry_times = read_int_key(setting_id::retry_times);
    const std::int32_t wait_seconds = read_int_key(setting_id::wait_seconds);
    // Must follow the read of time_step_count, its default: if that reads 4 and step_count isn't
    // set, the last three values are all 4.
    const std::int32_t step_count = read_int_key(setting_id::step_count, time_step_count);
    _values = {36, 36, retry_times, 5, 5, wait_seconds, time_step_count, time_step_count, step_count};
}

std::size_t resource_setting::checked_index(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= entry_count)
        throw std::logic_error("resource_setting array index overflow");
    return static_cast<std::size_t>(index);
}

void resource_setting::set_entry(int index, const resource_setting_entry& entry) {
    const std::size_t i = checked_index(index);
    owner_guard guard(_owner);
    _entries[i] = entry;
}

resource_setting_entry resource_setting::get_entry(int index) const {
    const std::size_t i = checked_index(index);
    owner_guard guard(_owner);
    // The returned copy is complete before guard's destructor unlocks.
    return _entries[i];
}
