// complete_data_reader: reads one range of a download completely into its
// own buffer through a data input, following the input's asynchronous
// completions, and calls back once: with the whole range, or with the
// failure.
//
// The reader keeps a reference on the bound input's host object while it is
// bound, and its events sink stays advised there until close. A buffer that
// the input still writes into (a read answered "pending" whose completion
// has not come) is never freed before that completion: a reset hands it to
// the list of parked buffers, and only the matching completion frees it.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emule/emule_data_manager/data_input.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

// What the reader tells its user, once per read.
class complete_data_read_callback {
public:
    virtual void on_read_failed(const range& r) = 0;
    // `buffer` holds r.length bytes; it is valid during the call only.
    virtual void on_read_complete(const range& r, const std::uint8_t* buffer) = 0;

protected:
    ~complete_data_read_callback() = default;
};

class complete_data_reader : public data_input_listener {
public:
    complete_data_reader() = default;
    ~complete_data_reader() override;

    complete_data_reader(const complete_data_reader&) = delete;
    complete_data_reader& operator=(const complete_data_reader&) = delete;

    // Starts reading [start, start + length) from `input`; `read_value` goes
    // with every read of the input. Every read of one reader uses the same
    // input. The callback may run before read returns (the input answered
    // at once).
    void read(std::uint64_t start, std::uint32_t length, std::uint32_t read_value, data_input* input,
              complete_data_read_callback* callback);
    // An input and a callback are bound and bytes are still missing.
    bool is_reading() const;
    // Drops the read in progress (no callback follows).
    void reset();
    // Un-advises the sink, lets go of the input and resets.
    void close();

    // The buffers parked until their completion arrives.
    std::size_t parked_count() const { return _parked.size(); }

    // data_input_listener
    void on_read_failed(const range& r) override;
    void on_read_done(const range& r) override;
    void on_ranges_changed(const range_queue&, const range_queue&) override {}
    IDataInputEvents* get_events_sink() override;

private:
    struct parked_buffer {
        range r;
        std::unique_ptr<std::uint8_t[]> bytes;
    };

    // Reads `sub` (empty: the first pending range) and goes on while the
    // input answers at once.
    void continue_read(range sub);
    void fail();
    // Frees the parked buffer whose read `r` completed.
    bool release_parked(const range& r);

    data_input* _data_input = nullptr;
    complete_data_read_callback* _callback = nullptr;
    range _complete_range;
    range_queue _pending;
    std::unique_ptr<std::uint8_t[]> _data_buffer;
    std::uint32_t _read_value = 0;
    // The sub-range of a read the input answered "pending"; empty when none.
    range _outstanding;
    std::vector<parked_buffer> _parked;
    IDataInputEvents* _sink_ptr = nullptr;
};
