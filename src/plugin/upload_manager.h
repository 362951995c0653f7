// `upload_manager`: the holder of the host's send scheduler (IUploadManager),
// used by peer connections when the setting upload_limit is on.
#pragma once

#include "platform/host_api/upload_manager.h"
#include "plugin/service_holder.h"

class upload_manager : public service_holder<upload_manager, IUploadManager> {
public:
    explicit upload_manager(IUploadManager* service) : service_holder(service) {}
};
