// The reading the meter should show for a raw average, worked out on the
// host with the firmware's stated steps in IEEE 754 double and float, never
// by the image's own code.
#pragma once

#include <string>

namespace support {

struct Reading {
  unsigned integer = 0;   // 0..25
  unsigned fraction = 0;  // six digits, 0..999999
  float volts = 0.0f;     // the volts narrowed to float
  bool operator==(const Reading& o) const { return integer == o.integer && fraction == o.fraction; }
};

// raw * (3.3 / 4096) * 115 / 15 in double, narrowed to float; the integer
// part, then the fraction times 10^6 in float, truncated.
Reading reference_reading(unsigned raw);
// Volts of one DMA sample, by the sample formula (division by 4096 last).
float reference_sample_volts(unsigned raw);
// "VOL: 12.649999 V": two digits, a point, six fraction digits.
std::string reading_line(const Reading& r);
inline std::string reading_line(unsigned raw) {
  return reading_line(reference_reading(raw));
}

}  // namespace support
