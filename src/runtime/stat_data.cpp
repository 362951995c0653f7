#include "runtime/stat_data.h"

stat_data::stat_data(IStatDataStore* store) : store_holder(store) {}

stat_data::~stat_data() = default;
