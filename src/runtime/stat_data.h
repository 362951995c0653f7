// `stat_data`: the holder of the host's persistent statistics store
// (IStatDataStore), which keeps the kernel's counters, its generated
// identities and values pushed by the maker's servers; the same typed access
// as `setting`.
#pragma once

#include "platform/host_api/setting_store.h"
#include "runtime/store_holder.h"

class stat_data : public store_holder<stat_data, IStatDataStore> {
public:
    ~stat_data() override;

private:
    friend class service_holder<stat_data, IStatDataStore>;
    explicit stat_data(IStatDataStore* store);
};
