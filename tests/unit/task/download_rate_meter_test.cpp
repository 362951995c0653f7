#include "task/download_rate_meter.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t rate = 1000000;  // bytes per second of the paced transfers below

// Data at `rate` from `start_ms` on, as the written count shows it at `ms`.
std::uint64_t written_at(std::uint64_t ms, std::uint64_t start_ms) {
    return ms <= start_ms ? 0 : (ms - start_ms) * rate / 1000;
}

}  // namespace

TEST(download_rate_meter, shows_the_paced_rate_from_the_second_sample_after_data_starts) {
    // Data starts at each phase of a sample interval; samples come every
    // 1000 ms from a start at 0.
    for (const std::uint64_t start_ms : {1ull, 250ull, 500ull, 999ull, 3400ull}) {
        download_rate_meter meter(16);
        meter.restart(0, 0);
        std::uint64_t first_data_sample = 0;
        for (std::uint64_t ms = 1000; ms <= 30000; ms += 1000) {
            const std::uint64_t bytes = written_at(ms, start_ms);
            meter.sample(ms, bytes);
            if (bytes == 0) {
                EXPECT_EQ(meter.rate(), 0u) << "no data yet at " << ms;
                continue;
            }
            if (first_data_sample == 0) {
                first_data_sample = ms;
                EXPECT_GT(meter.rate(), 0u) << "the first data shows at once (start " << start_ms << ")";
                EXPECT_LE(meter.rate(), rate);
                continue;
            }
            EXPECT_EQ(meter.rate(), rate) << "start " << start_ms << ", sample " << ms;
        }
    }
}

TEST(download_rate_meter, a_resumed_count_and_a_pause_do_not_lower_the_rate_after_data_flows_again) {
    download_rate_meter meter(16);
    meter.restart(0, 50000000);  // resumed with 50 MB written
    meter.sample(1000, 50000000);
    meter.sample(2000, 50000000 + rate / 2);
    meter.sample(3000, 50000000 + rate * 3 / 2);
    EXPECT_EQ(meter.rate(), rate);

    // A pause longer than the window: the rate falls to 0, then the next
    // transfer is measured from its own start.
    std::uint64_t bytes = 50000000 + rate * 3 / 2;
    for (std::uint64_t ms = 4000; ms <= 22000; ms += 1000) meter.sample(ms, bytes);
    EXPECT_EQ(meter.rate(), 0u);
    meter.sample(23000, bytes += rate / 4);
    meter.sample(24000, bytes += 2 * rate);
    meter.sample(25000, bytes += 2 * rate);
    EXPECT_EQ(meter.rate(), 2 * rate);
}

TEST(download_rate_meter, the_window_follows_a_change_of_rate_and_a_count_that_goes_back_restarts) {
    download_rate_meter meter(4);
    meter.restart(0, 0);
    std::uint64_t bytes = 0;
    for (std::uint64_t ms = 1000; ms <= 5000; ms += 1000) meter.sample(ms, bytes += rate);
    for (std::uint64_t ms = 6000; ms <= 9000; ms += 1000) meter.sample(ms, bytes += 3 * rate);
    EXPECT_EQ(meter.rate(), 3 * rate) << "four intervals at the new rate fill the window";

    meter.sample(10000, 10);
    EXPECT_EQ(meter.rate(), 0u);
    meter.sample(11000, 10 + rate);
    meter.sample(12000, 10 + 2 * rate);
    EXPECT_EQ(meter.rate(), rate);
}
