// asyn_io_operation: one pending request of a kernel object on a host I/O
// object (a receive or send on a device, a connect, an accept, a name
// resolution, a file creation), over the host's IAsynIoOperation.
//
// An operation is made by its asyn_io_handler (create_operation), which owns
// it; it carries one request at a time, its state names the kind of the last
// one, and after the completion it is reused or released. The host
// operation's user value is the asyn_io_operation itself, so that the
// completion finds its way back.
#pragma once

#include <cstdint>

#include "platform/host_api/asyn_io_operation.h"

class asyn_io_handler;

// The kind of the last request started on an operation.
enum asyn_io_operation_state : std::int32_t {
    operation_state_none = 0,
    operation_state_connect = 1,
    operation_state_receive = 2,
    operation_state_send = 3,
    operation_state_accept = 4,
    operation_state_create_file = 101,
};

class asyn_io_operation {
public:
    // Takes over the reference on `host_operation`.
    asyn_io_operation(asyn_io_handler* owner, IAsynIoOperation* host_operation);
    // Closes the host operation (no completion of it arrives afterwards),
    // then releases it.
    virtual ~asyn_io_operation();

    asyn_io_operation(const asyn_io_operation&) = delete;
    asyn_io_operation& operator=(const asyn_io_operation&) = delete;

    IAsynIoOperation* host_operation() const { return _host_operation_ptr; }
    asyn_io_handler* owner() const { return _owner; }

    std::int32_t state() const { return _state; }
    void set_state(std::int32_t state) { _state = state; }
    // For the owner's use; -1 at creation.
    std::int32_t tag() const { return _tag; }
    void set_tag(std::int32_t tag) { _tag = tag; }

    // The result of the last completed request; true when its error code
    // is 0.
    bool get_result(std::uint32_t& bytes, std::uint32_t& error) const;
    // The object the last completed request produced (the resolution's
    // answer, the accepted socket), referenced for the caller; null when
    // there is none.
    IUnknown* get_result_object() const;

    // The buffer's first byte; null without a buffer.
    std::uint8_t* get_buffer() const;
    std::uint32_t get_buffer_size() const;
    // A new buffer of `size` bytes (the window becomes the whole buffer).
    bool allocate_buffer(std::uint32_t size);
    // The window of the next request; false (window unchanged) when it does
    // not lie inside the buffer.
    bool set_window(std::uint32_t offset, std::uint32_t length);

    // Completes the operation with the result last set on it, as if a
    // request had finished; the completion arrives on a later turn.
    bool complete();

private:
    asyn_io_handler* _owner;
    IAsynIoOperation* _host_operation_ptr;
    std::int32_t _state = operation_state_none;
    std::int32_t _tag = -1;
};
