/*
 * Runs the firmware on the virtual board and supplies both sides of a bus comparison. A Rig sets
 * the input code, then moves virtual time on, either to a function's entry or to a given second. A
 * BusRecorder alive during those runs collects transactions, which become control/payload pairs or
 * are grouped by the pauses between them. The expected pairs are built separately, from a command
 * list and the image's tables, so the two can be compared byte for byte.
 */
#include "tests/faults/fault_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace faults {

board::RunLimits pass_limits() {
  // 210 s of virtual time: one pass of 206 s and some. The instruction cap
  // only guards the host; a pass executes a few million instructions.
  return board::RunLimits::seconds(210.0, 2'000'000'000);
}

// The sink holds this recorder's address, so the recorder must not move while installed, and the
// harness must outlive it because the destructor uses it again.
BusRecorder::BusRecorder(board::Harness& h) : h_(h) {
  h_.voltmeter().display_bus().set_transaction_sink(
      [this](const board::I2cTransaction& t) { all_.push_back(t); });
}

BusRecorder::~BusRecorder() {
  h_.voltmeter().display_bus().set_transaction_sink(nullptr);
}

std::vector<PanelByte> BusRecorder::panel_bytes() const {
  std::vector<PanelByte> out;
  for (std::size_t i = 0; i < all_.size(); ++i) {
    const board::I2cTransaction& t = all_[i];
    // The size test comes first, so the frame indexing after it stays in range.
    const bool whole = t.frames.size() == 3 && t.address_byte() == 0x78 && t.frames[0].ack &&
                       t.frames[1].ack && t.frames[2].ack &&
                       (t.frames[1].byte == 0x00 || t.frames[1].byte == 0x40);
    if (!whole) {
      ADD_FAILURE() << "transaction " << i << " is not 0x78, control, payload, all acknowledged";
      // A bad transaction is left out but the rest are still decoded, so one failure does not hide
      // later ones.
      continue;
    }
    out.push_back({t.frames[1].byte == 0x40, t.frames[2].byte});
  }
  return out;
}

void PrintTo(const PanelByte& b, std::ostream* os) {
  static const char* const kHex = "0123456789ABCDEF";
  *os << (b.data ? "dat " : "cmd ") << kHex[b.byte >> 4] << kHex[b.byte & 0xF];
}

std::vector<Phase> phases(const std::vector<board::I2cTransaction>& ts) {
  std::vector<Phase> out;
  for (const board::I2cTransaction& t : ts) {
    // Needs transactions in time order: the subtraction is unsigned, so a start before the
    // previous stop would wrap to a huge gap and open a new phase.
    if (out.empty() || t.start_ps - out.back().last_stop_ps > kPsPerSecond) {
      out.push_back({0, t.start_ps, t.stop_ps});
    }
    ++out.back().transactions;
    out.back().last_stop_ps = t.stop_ps;
  }
  return out;
}

std::vector<PanelByte> init_stream() {
  const std::uint8_t commands[28] = {0xAE, 0x20, 0x10, 0xB0, 0xC8, 0x00, 0x10, 0x40, 0x81, 0xFF,
                                     0xA1, 0xA6, 0xA8, 0x3F, 0xA4, 0xD3, 0x00, 0xD5, 0xF0, 0xD9,
                                     0x22, 0xDA, 0x12, 0xDB, 0x20, 0x8D, 0x14, 0xAF};
  std::vector<PanelByte> out;
  for (std::uint8_t c : commands) out.push_back({false, c});
  return out;
}

std::vector<PanelByte> position(int x, int y) {
  return {{false, static_cast<std::uint8_t>(0xB0 + y)},
          {false, static_cast<std::uint8_t>(0x10 | (x >> 4))},
          {false, static_cast<std::uint8_t>((x & 0x0F) | 0x01)}};
}

std::vector<PanelByte> pass_stream(const Tables& t, const std::string& line) {
  std::vector<PanelByte> out;
  const auto add = [&out](const std::vector<PanelByte>& v) {
    out.insert(out.end(), v.begin(), v.end());
  };
  const auto data = [&out](const std::uint8_t* bytes, int n) {
    for (int i = 0; i < n; ++i) out.push_back({true, bytes[i]});
  };
  for (int page = 0; page < 8; ++page) {  // the fill positions at column 0 exactly
    add({{false, static_cast<std::uint8_t>(0xB0 + page)}, {false, 0x00}, {false, 0x10}});
    const std::vector<std::uint8_t> dark(128, 0);
    data(dark.data(), 128);
  }
  for (int i = 0; i < 5; ++i) {
    const int x = 22 + 16 * i;
    add(position(x, 0));
    // Each title glyph takes 32 bytes, the upper 16 on page 0 and the lower 16 on page 1; glyph 1
    // uses bytes 32 to 63 at x = 38.
    data(&t.f16x16[static_cast<std::size_t>(32 * i)], 16);
    add(position(x, 1));
    data(&t.f16x16[static_cast<std::size_t>(32 * i + 16)], 16);
  }
  for (std::size_t k = 0; k < line.size(); ++k) {
    add(position(static_cast<int>(6 * k), 3));
    // The font starts at the space character: 'A' (0x41) is glyph 33, bytes 198 to 203. A
    // character below 0x20 would index outside the table.
    data(&t.f6x8[6 * static_cast<std::size_t>(static_cast<unsigned char>(line[k]) - 0x20)], 6);
  }
  return out;
}

Rig::Rig(int raw, const char* elf) : h(elf) {
  h.voltmeter().input().set_code(raw);
}

double Rig::run_to(const char* function) {
  h.run_to(function, pass_limits());
  return h.seconds();
}

void Rig::run_until(double t) {
  const double now = h.seconds();
  if (t <= now) throw std::invalid_argument("run_until: time already passed");
  board::RunLimits limits = pass_limits();
  // The budget counts from now, not from reset, and replaces the 210 s limit, so t may lie further
  // ahead than one pass.
  limits.max_ns = static_cast<std::uint64_t>(std::llround((t - now) * 1e9));
  const board::RunResult r = h.board().run(limits);
  // Running out of budget is the success here; any other stop means t was not reached.
  if (r.reason != board::StopReason::kBudget) {
    throw std::runtime_error("run_until: stopped by " + std::string(board::to_string(r.reason)) +
                             ": " + r.message);
  }
}

std::uint32_t Rig::faults(const char* field) const {
  static const std::map<std::string_view, std::uint32_t> offsets = {
      {"i2c_busy_timeouts", 0},  {"i2c_start_timeouts", 4}, {"i2c_addr_timeouts", 8},
      {"i2c_byte_timeouts", 12}, {"i2c_bus_resets", 16},    {"i2c_bus_clears", 20},
      {"panel_reinits", 24},     {"adc_cal_timeouts", 28},  {"adc_eoc_timeouts", 32},
      {"hse_failures", 36},
  };
  // An unknown field name makes at() throw std::out_of_range instead of reading a wrong word.
  return h.u32("larkspur_faults", offsets.at(field));
}

}  // namespace faults
