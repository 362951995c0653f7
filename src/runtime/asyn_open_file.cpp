/*
 * Asks the service held by the operation's owner to create a file, with one exception for each
 * failure to start.
 */
#include "runtime/asyn_open_file.h"

#include <limits>

#include "runtime/asyn_io_handler.h"
#include "runtime/file_exception.h"

void asyn_open_file(asyn_io_operation* operation, std::uint64_t size, std::string_view path) {
    IAsynIoService* service =
        operation == nullptr || operation->owner() == nullptr ? nullptr : operation->owner()->io_service();
    // The length travels as 32 bits: a path of 4294967296 bytes would be passed as length 0.
    if (service == nullptr || path.size() > std::numeric_limits<std::uint32_t>::max())
        throw file_exception("createfile error");
    if (FAILED(service->CreateFile(operation->host_operation(), size, static_cast<std::uint32_t>(path.size()),
                                   path.data())))
        throw file_exception("createfile error");
    operation->set_state(operation_state_create_file);
}
