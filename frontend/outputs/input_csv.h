// The --input file: a stepwise analog input as CSV, one "seconds,volts"
// point per line. A first line of column names is allowed, '#' starts a
// comment (a whole line or after the values), blank lines are skipped.
// Strict: times are non-negative and never decrease, volts lie within the
// board's input range 0-25.3 V, and anything else is an error naming the
// line and the problem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/records.h"
#include "board/core/result.h"

namespace outputs {

using board::InputPoint;

// Far more than any series needs (a point is a dozen bytes); a larger file is
// refused before it is read.
inline constexpr std::size_t kMaxInputFileBytes = 16u << 20;

// The points (value in volts), or "NAME:LINE: problem".
using InputSeries = board::Result<std::vector<InputPoint>>;

// Parses file contents; `name` prefixes error messages.
InputSeries parse_input_csv(std::string_view text, std::string_view name);
// Reads and parses a file.
InputSeries read_input_csv(const std::string& path);

}  // namespace outputs
