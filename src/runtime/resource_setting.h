// resource_setting: the per-task record of transfer tuning values, read from
// the settings store when the task is made, and eleven entries that the host
// sets. The owning task (or sub-task wrapper) guards the entries with its
// lock, since host threads set and read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// One host-set entry: two values and three texts, as the host hands them
// over (zeros and empty texts until set).
struct resource_setting_entry {
    std::int32_t first_value = 0;
    std::string first_text;
    std::int32_t second_value = 0;
    std::string second_text;
    std::string third_text;
};

// The lock of the object that owns a resource_setting.
class resource_setting_owner {
public:
    virtual void lock() = 0;
    virtual void unlock() = 0;

protected:
    ~resource_setting_owner() = default;
};

class resource_setting {
public:
    static constexpr std::size_t value_count = 9;
    static constexpr std::size_t entry_count = 11;

    // Reads time_step_count (section "socket_buffer"), retry_times,
    // wait_seconds and step_count (section "p2p", default the value read for
    // time_step_count). `owner` may be null: then nothing is locked.
    explicit resource_setting(resource_setting_owner* owner);
    virtual ~resource_setting() = default;

    // The nine values, in this order: 36, 36, retry_times, 5, 5,
    // wait_seconds, time_step_count, time_step_count, step_count.
    const std::array<std::int32_t, value_count>& values() const { return _values; }

    // Copies `entry` into place `index` under the owner's lock. An index
    // outside 0 to 10 throws std::logic_error "resource_setting array index
    // overflow" and changes nothing.
    void set_entry(int index, const resource_setting_entry& entry);
    // A copy of entry `index`, taken under the owner's lock; the same
    // logic_error for an index outside 0 to 10.
    resource_setting_entry get_entry(int index) const;

private:
    static std::size_t checked_index(int index);

    std::array<std::int32_t, value_count> _values{};
    std::array<resource_setting_entry, entry_count> _entries;
    resource_setting_owner* _owner;
};
