// The firmware's record of what went wrong and what it recovered from:
// larkspur_faults, ten 32-bit counters that survive a reset, in this order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/core/board.h"

namespace board {

inline constexpr std::array<std::string_view, 10> kFaultCounterNames = {
    "i2c_busy_timeouts", "i2c_start_timeouts", "i2c_addr_timeouts", "i2c_byte_timeouts",
    "i2c_bus_resets",    "i2c_bus_clears",     "panel_reinits",     "adc_cal_timeouts",
    "adc_eoc_timeouts",  "hse_failures"};

using FaultCounters = std::array<std::uint32_t, kFaultCounterNames.size()>;

// The counters as the board's memory holds them now; nothing when the image
// has no record (or one of another size).
std::optional<FaultCounters> read_fault_record(Board& board);

// "i2c_addr_timeouts 3, panel_reinits 2": the counters that are not zero.
std::string describe_faults(const FaultCounters& counters);

}  // namespace board
