// The host's settings store (ISettingStore) and statistics store
// (IStatDataStore): COM faces over a value_store each. Both faces take
// (length, bytes) pairs exactly as the ABI passes them: a pointer is read
// only for `length` bytes, a null pointer is accepted only with length 0,
// and lengths beyond the store's limits answer E_INVALIDARG. With the host
// log on, every write is logged ("settings: emule.kad_port = 16001").
#pragma once

#include <memory>

#include "host/services/value_store.h"
#include "platform/host_api/setting_store.h"

// New faces over `store`, referenced once (the caller releases them). The
// store is shared: the face keeps it alive.
HRESULT create_setting_store(std::shared_ptr<value_store> store, ISettingStore** out);
HRESULT create_stat_data_store(std::shared_ptr<value_store> store, IStatDataStore** out);
