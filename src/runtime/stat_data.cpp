/*
 * Static accessors lead to one process-wide holder, which create builds and destroy deletes; the
 * typed work is done by the store_holder base. While there is no holder, reads give the caller's
 * default or false and writes do nothing, so callers need no check of their own. The pointer is
 * read without a lock.
 */
#include "runtime/stat_data.h"

namespace {
// Written only by the plug-in's initialise and uninitialise, before the
// kernel starts and after it stops.
stat_data* g_stat_data = nullptr;
}  // namespace

stat_data::stat_data(IStatDataStore* store) : store_holder<IStatDataStore>(store) {}

stat_data::~stat_data() = default;

void stat_data::create(IStatDataStore* store) {
    // While a holder exists, a further create ignores its store and takes no reference on it.
    if (g_stat_data == nullptr) g_stat_data = new stat_data(store);
}

void stat_data::destroy() {
    // The base destructor gives back the store reference; clearing the pointer then lets a later
    // create build a new holder.
    delete g_stat_data;
    g_stat_data = nullptr;
}

stat_data* stat_data::instance() { return g_stat_data; }

std::string stat_data::get_string(std::string_view section, std::string_view key, std::string_view default_value) {
    return g_stat_data == nullptr ? std::string(default_value) : g_stat_data->read_string(section, key, default_value);
}

std::int32_t stat_data::get_int(std::string_view section, std::string_view key, std::int32_t default_value) {
    return g_stat_data == nullptr ? default_value : g_stat_data->read_int(section, key, default_value);
}

bool stat_data::get_int64(std::string_view section, std::string_view key, std::int64_t& value) {
    // On false, value keeps what the caller put there, since read_int64 assigns it only after the
    // store call succeeds.
    return g_stat_data != nullptr && g_stat_data->read_int64(section, key, value);
}

bool stat_data::get_bool(std::string_view section, std::string_view key, bool default_value) {
    return g_stat_data == nullptr ? default_value : g_stat_data->read_bool(section, key, default_value);
}

void stat_data::set_int(std::string_view section, std::string_view key, std::int32_t value) {
    if (g_stat_data != nullptr) g_stat_data->write_int(section, key, value);
}

void stat_data::set_bool(std::string_view section, std::string_view key, bool value) {
    if (g_stat_data != nullptr) g_stat_data->write_bool(section, key, value);
}

void stat_data::set_string(std::string_view section, std::string_view key, std::string_view value) {
    if (g_stat_data != nullptr) g_stat_data->write_string(section, key, value);
}
