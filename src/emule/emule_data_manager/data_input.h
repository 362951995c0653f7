// data_input: the kernel's face of one download's readable data, and
// data_input_listener: the kernel's receiver of a data input's events.
//
// A data_input is either a holder of a host IDataInput (made over one: it
// keeps a reference and forwards each operation to its slot), or the base of
// a kernel data input that the host reads through (made exposed: it creates
// a CDataInput over itself and keeps that object's IDataInput face). Without
// a host object every operation answers 0 or does nothing.
//
// An exposed data input belongs to its CDataInput: it is deleted when the
// last reference on that object goes. Its owner drops the input's own
// reference with release_host_object.
//
// The COM objects over these (the CDataInput of an exposed input and the
// events sink of a listener) belong to the COM floor: the data manager
// reaches them through data_input_objects, declared here and implemented
// in com_class/data_objects.cpp.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host_api/data_objects.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

class data_input;
class data_input_listener;

// The COM objects over the kernel's data inputs and listeners.
class data_input_objects {
public:
    virtual ~data_input_objects() = default;
    // A new CDataInput that owns `input` and is its host face, referenced
    // once for the caller.
    virtual IDataInput* expose(data_input* input) = 0;
    // The references held on an exposed input's host face.
    virtual std::uint32_t reference_count(const IDataInput* exposed) = 0;
    // A new events sink that forwards to `owner` (not owned), referenced
    // once for the caller.
    virtual IDataInputEvents* make_events_sink(data_input_listener* owner) = 0;
    // Later events of that sink reach no one.
    virtual void forget_owner(IDataInputEvents* sink) = 0;
};
data_input_objects& data_input_com_objects();

// Receives the events of a host data input through a CDataInputEvents sink.
class data_input_listener {
public:
    virtual ~data_input_listener() = default;
    virtual void on_read_failed(const range& r) = 0;
    virtual void on_read_done(const range& r) = 0;
    virtual void on_ranges_changed(const range_queue& all, const range_queue& added) = 0;
    // The sink to advise to the host data input (made on first use).
    virtual IDataInputEvents* get_events_sink() = 0;
};

class data_input {
public:
    // Made exposed, the input creates its own CDataInput.
    struct expose_tag {};

    // Without a host object.
    data_input() = default;
    // Over a host data input (referenced; may be null).
    explicit data_input(IDataInput* host_input);
    // Exposed through a new CDataInput over this object.
    explicit data_input(expose_tag);
    virtual ~data_input();

    data_input(const data_input&) = delete;
    data_input& operator=(const data_input&) = delete;

    // 1: out := the readable ranges.
    virtual void get_available_ranges(range_queue& out);
    // 2: the file size.
    virtual std::uint64_t get_file_size();
    // 3, 4: add and remove an events sink.
    virtual void add_events_listener(IDataInputEvents* listener);
    virtual void remove_events_listener(IDataInputEvents* listener);
    // 5: a hint that r will be read soon.
    virtual void hint(const range& r);
    // 6: reads [start, start + length): the bytes read at once, 0 when the
    // read completes later through the events sinks, -1 when it failed.
    virtual std::int32_t read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length,
                              std::uint32_t read_value);
    // 7: the file name.
    virtual std::string get_file_name();
    // 8: the input type (4 for the kernel's own data).
    virtual std::uint32_t get_input_type();
    // 9: the host keeps the input after its download stops (mode 1) or gives
    // it back (mode 0).
    virtual void set_detached(int mode);

    // The host object: the held host input, or the exposed CDataInput's face.
    // Not referenced for the caller.
    IDataInput* host_object() const { return _host_object_ptr; }
    // Drops this input's own reference on its host object. For an exposed
    // input that may delete the input itself.
    void release_host_object();

private:
    IDataInput* _host_object_ptr = nullptr;
    bool _exposed = false;
};
