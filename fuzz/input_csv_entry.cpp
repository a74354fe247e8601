/*
 * Parses arbitrary bytes as CSV text, then checks the error's prefix or walks the accepted points
 * in order.
 */
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board/models/analog_input.h"
#include "frontend/outputs/input_csv.h"
#include "fuzz/entries.h"

namespace fuzz {

namespace {

void promise(bool kept, const char* what) {
  if (!kept) throw std::logic_error(std::string("parse_input_csv broke its promise: ") + what);
}

}  // namespace

void input_csv_entry(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const outputs::InputSeries f = outputs::parse_input_csv(text, "input.csv");
  if (!f.ok()) {
    promise(f.error().rfind("input.csv:", 0) == 0, "an error names the file");
    return;
  }
  promise(!f->empty(), "an accepted file has points");
  // Starting at zero also rules out a negative first time. Equal times pass: 0, 1, 1 is accepted,
  // 1, 0.5 throws.
  double last = 0.0;
  for (const board::InputPoint& p : *f) {
    // Infinity would pass the order test alone, hence isfinite.
    promise(std::isfinite(p.seconds) && p.seconds >= last, "times are finite and never decrease");
    // NaN fails both comparisons, so it needs no separate test.
    promise(p.value >= 0.0 && p.value <= board::AnalogInput::kMaxVolts,
            "volts lie in the input range");
    last = p.seconds;
  }
}

}  // namespace fuzz
