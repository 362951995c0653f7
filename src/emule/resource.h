// resource: the kernel-side mirror of the host's IResource. It holds one
// IResource reference (or none) and forwards each of its 20 operations to
// the matching IResource slot: an answer of S_OK or S_FALSE becomes true or
// false, a text comes back through a string setter, and a missing interface
// or a failed call gives the operation's neutral value (false, 0, "").
//
// emule_peer derives from it and overrides every operation; its CResource
// (com_class/resource_object.h) forwards IResource calls back to them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"

struct IDataPipe;
struct IResource;

class resource {
public:
    // Takes a reference on `held` (may be null).
    explicit resource(IResource* held = nullptr);
    // Slot 0. Releases the held reference.
    virtual ~resource();
    resource(const resource&) = delete;
    resource& operator=(const resource&) = delete;

    // Slot 1: the download pipe, referenced for the caller, or null.
    virtual IDataPipe* get_data_pipe();
    // Slot 2: the dispatcher is done with `pipe`.
    virtual void close_data_pipe(IDataPipe* pipe);
    // Slots 3 and 4: fixed values whose meaning is the host's.
    virtual std::uint32_t get_value_3();
    virtual std::uint32_t get_value_4();
    // Slot 5: 0 high id, 1 local network, 2 low id.
    virtual std::uint32_t get_kind();
    // Slot 6: the dotted IPv4 address.
    virtual std::string get_address_text();
    // Slot 7: "emule://" + dotted IPv4 + ":" + TCP port.
    virtual std::string get_url();
    // Slots 8 and 9: fixed flags.
    virtual bool get_flag_8();
    virtual bool get_flag_9();
    // Slots 10 and 11: fixed values.
    virtual std::int32_t get_value_10();
    virtual std::int32_t get_value_11();
    // Slot 12: how long the dispatcher waits for the resource, in ms.
    virtual std::uint32_t get_timeout();
    // Slot 13: a fixed value.
    virtual std::int32_t get_value_13();
    // Slots 14 and 15: the mark that asks the task to drop the resource.
    virtual void mark();
    virtual bool is_marked();
    // Slot 16: a fixed flag.
    virtual bool get_flag_16();
    // Slot 17: increments the sequence counter; the new value.
    virtual std::uint32_t next_sequence();
    // Slot 18: two fixed 64-bit values.
    virtual void get_values_18(std::uint64_t& first, std::uint64_t& second);
    // Slot 19: answers an interface query for the resource's COM face.
    virtual HRESULT get_resource(const IID& iid, void** out);

    // The held interface (not referenced for the caller); may be null.
    IResource* get_held_resource() const { return _held_ptr; }

protected:
    // Replaces the held interface, taking a reference on the new one and
    // releasing the old.
    void set_held_resource(IResource* held);
    // Releases the held interface now.
    void release_held_resource();

private:
    IResource* _held_ptr = nullptr;
};
