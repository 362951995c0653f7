// data_output: the kernel's face of one download's writable data: either a
// holder of a host IDataOutput (made over one: it keeps a reference and
// forwards each operation to its slot) or the base of a kernel data output
// that a CDataOutput hands to the host. Without a host object every
// operation answers 0 or does nothing.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host_api/data_objects.h"
#include "runtime/range.h"

class data_output {
public:
    data_output() = default;
    // Over a host data output (referenced; may be null).
    explicit data_output(IDataOutput* host_output);
    virtual ~data_output();

    data_output(const data_output&) = delete;
    data_output& operator=(const data_output&) = delete;

    // 1, 2: one value each, whose meaning belongs to the host.
    virtual void pass_value_a(std::uint32_t value);
    virtual void pass_value_b(std::uint32_t value);
    // 3: writes r.length bytes of data at r, delivered by resource_id.
    virtual void write(const range& r, const std::uint8_t* data, const std::string& resource_id);
    // 4: true when the output takes no more writes.
    virtual bool is_write_stopped();
    // 5: the file name.
    virtual std::string get_file_name();

    IDataOutput* host_object() const { return _host_object_ptr; }

private:
    IDataOutput* _host_object_ptr = nullptr;
};
