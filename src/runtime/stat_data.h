// `stat_data`: the holder of the host's persistent statistics store
// (IStatDataStore), which keeps the kernel's counters, its generated
// identities and values pushed by the maker's servers; the same typed access
// as `setting`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host_api/setting_store.h"
#include "runtime/store_holder.h"

class stat_data : public store_holder<IStatDataStore> {
public:
    // Makes the process-wide holder over `store` (which may be null) unless
    // one exists.
    static void create(IStatDataStore* store);
    static void destroy();
    static stat_data* instance();

    ~stat_data() override;

    static std::string get_string(std::string_view section, std::string_view key, std::string_view default_value);
    static std::int32_t get_int(std::string_view section, std::string_view key, std::int32_t default_value);
    // The whole stored 64-bit value, for values that are range-checked
    // before use; false when the call fails or there is no store.
    static bool get_int64(std::string_view section, std::string_view key, std::int64_t& value);
    static bool get_bool(std::string_view section, std::string_view key, bool default_value);
    static void set_int(std::string_view section, std::string_view key, std::int32_t value);
    static void set_bool(std::string_view section, std::string_view key, bool value);
    static void set_string(std::string_view section, std::string_view key, std::string_view value);

private:
    explicit stat_data(IStatDataStore* store);
};
