// `setting`: the holder of the host's settings store (ISettingStore) and the
// kernel's typed access to it by (section, key) with a default.
//
// The process-wide holder is made by the plug-in's initialise
// (create_if_absent) and destroyed by its uninitialise (destroy); the static
// operations use it and
// give their defaults while there is none, or when the host offers no
// settings store. The holder also keeps the few values the kernel computes
// once (the debug flag show_peer_id, the profile path and the last Kad id).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_api/setting_store.h"
#include "runtime/store_holder.h"

class setting : public store_holder<setting, ISettingStore> {
public:
    ~setting() override;

    // The host product, as named in section "env"; sent in command headers.
    static std::string get_morvane_version();
    static std::int32_t get_product_flag();
    static std::int32_t get_product_release_id();
    static std::string get_partner_id();

    // show_peer_id of section "debug", as read when the holder was made;
    // false without a holder.
    static bool is_show_peer_id();

    // The profile path, computed by `compute` on the first call that gives a
    // non-empty path and then kept for the life of the holder.
    template <typename Compute>
    std::string cached_cfg_file_path(Compute&& compute) {
        std::lock_guard<std::mutex> guard(_cache_mutex);
        if (_cfg_file_path.empty()) _cfg_file_path = compute();
        return _cfg_file_path;
    }

    // The last Kad id decoded from the settings: `decoded` replaces it when
    // given, and the kept value is returned.
    std::vector<std::uint8_t> keep_kad_hash(std::optional<std::vector<std::uint8_t>> decoded);

private:
    friend class service_holder<setting, ISettingStore>;
    // Reads the debug flag show_peer_id.
    explicit setting(ISettingStore* store);

    bool _show_peer_id = false;
    std::mutex _cache_mutex;
    std::string _cfg_file_path;
    std::vector<std::uint8_t> _kad_hash;
};
