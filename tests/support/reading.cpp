#include "tests/support/reading.h"

#include <cstdio>

namespace support {

// Every step is stored on its own (volatile), so the compiler can neither
// fuse nor widen them: the host takes the steps the firmware takes.
Reading reference_reading(unsigned raw) {
  volatile double v = static_cast<double>(static_cast<float>(raw));
  volatile double volts_per_step = 3.3 / 4096.0;
  v = v * volts_per_step;
  v = v * 115.0;
  v = v / 15.0;
  volatile float volts = static_cast<float>(v);
  const auto integer = static_cast<unsigned>(volts);
  volatile float fraction = volts - static_cast<float>(integer);
  volatile float scaled = fraction * 1000000.0f;
  return {integer, static_cast<unsigned>(scaled), volts};
}

float reference_sample_volts(unsigned raw) {
  volatile double v = static_cast<double>(static_cast<float>(raw));
  v = v * 3.3;
  v = v * 115.0;
  v = v / 15.0;
  v = v / 4096.0;
  return static_cast<float>(v);
}

std::string reading_line(const Reading& r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "VOL: %02u.%06u V", r.integer, r.fraction);
  return buf;
}

}  // namespace support
