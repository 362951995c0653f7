/*
 * Fills the choke service's holder on demand, asking the interface manager only while no holder
 * exists.
 */
#include "plugin/choke_dispatcher.h"

#include "plugin/qv_interface_manager.h"

choke_dispatcher* choke_dispatcher::instance() {
    if (service_holder::instance() == nullptr) {
        IChokeService* service = nullptr;
        if (qv_interface_manager* manager = qv_interface_manager::instance()) manager->get_choke_service(&service);
        create_if_absent(service);
        // The holder keeps its own reference, so the fetched one is given back here.
        if (service != nullptr) service->Release();
    }
    return service_holder::instance();
}

void choke_dispatcher::remove_pipe(IChokePipe* pipe) {
    if (_service_ptr != nullptr && pipe != nullptr) _service_ptr->RemovePipe(pipe);
}
