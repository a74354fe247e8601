/*
 * Builds the panel writes a test expects, compares them with the recorded ones, and drives the
 * emulated core to named functions. Transactions are first reduced to control and payload pairs,
 * so expected and recorded lists compare element by element and in order. The run and call helpers
 * share one scheme: set breakpoints, run against a virtual-time deadline, record a Hit at each
 * stop, then remove the breakpoints they added before returning or reporting a bad stop. A call
 * also needs a return stub, which goes into the RAM gap that scratch finds.
 */
#include "fixture.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace fwtest {

using board::HarnessError;
using board::Reg;
using board::RunLimits;
using board::RunResult;
using board::StopReason;

// The result has one entry per transaction, malformed ones included, so an index in it is also an
// index into txs.
std::vector<Write> writes_of(const std::vector<board::I2cTransaction>& txs) {
  std::vector<Write> out;
  out.reserve(txs.size());
  for (const auto& t : txs) {
    // The size test comes first so that the frames are not indexed in a short transaction. The
    // three frames are address, control byte and payload.
    const bool complete =
        t.frames.size() == 3 && t.frames[0].byte == 0x78 &&
        std::all_of(t.frames.begin(), t.frames.end(), [](const auto& f) { return f.ack; }) &&
        t.stop_ps > t.start_ps;
    out.push_back(complete ? Write{t.frames[1].byte, t.frames[2].byte} : Write{0xEE, 0x00});
  }
  return out;
}

// {0x00, 0xB0} followed by {0x40, 0xFF} gives "cB0 dFF".
std::string describe(const std::vector<Write>& ws) {
  std::string s;
  char buf[16];
  for (std::size_t i = 0; i < ws.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%s%02X", i == 0 ? "" : " ",
                  ws[i].control == 0x00   ? "c"
                  : ws[i].control == 0x40 ? "d"
                                          : "?",
                  ws[i].payload);
    s += buf;
  }
  return s;
}

// For x = 22 (0x16) and y = 1 the payloads are B1, 11 and 07: the forced bit turns column 22 into
// 23.
std::vector<Write> set_pos_writes(unsigned x, unsigned y) {
  return {cmd(static_cast<std::uint8_t>(0xB0 + y)), cmd(static_cast<std::uint8_t>(0x10 | (x >> 4))),
          cmd(static_cast<std::uint8_t>((x & 0x0F) | 0x01))};
}

std::vector<Write> data_writes(const std::vector<std::uint8_t>& bytes) {
  std::vector<Write> out;
  for (std::uint8_t v : bytes) out.push_back(dat(v));
  return out;
}

std::vector<Write> operator+(std::vector<Write> a, const std::vector<Write>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Write> fill_writes(std::uint8_t v) {
  std::vector<Write> out;
  for (unsigned page = 0; page < 8; ++page) {
    // The column commands are spelled out because set_pos_writes(0, page) would send 01 as the low
    // nibble and start at column 1. The whole fill is 8 * (3 + 128) = 1048 writes.
    out =
        out + std::vector<Write>{cmd(static_cast<std::uint8_t>(0xB0 + page)), cmd(0x00), cmd(0x10)};
    out = out + data_writes(std::vector<std::uint8_t>(128, v));
  }
  return out;
}

::testing::AssertionResult WritesAre(const std::vector<board::I2cTransaction>& actual,
                                     const std::vector<Write>& expected) {
  const std::vector<Write> got = writes_of(actual);
  std::size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  // When one list is merely the beginning of the other, i stops at the shorter one's end and the
  // comparison still fails.
  if (i == got.size() && i == expected.size()) return ::testing::AssertionSuccess();
  // The window holds up to six writes before the difference and ten from it on: i = 20 shows 14 to
  // 29. Only an empty list prints "(none)".
  const std::size_t from = i < 6 ? 0 : i - 6;
  const auto window = [&](const std::vector<Write>& ws) {
    const std::size_t to = std::min(ws.size(), i + 10);
    return from < to ? describe({ws.begin() + static_cast<std::ptrdiff_t>(from),
                                 ws.begin() + static_cast<std::ptrdiff_t>(to)})
                     : std::string("(none)");
  };
  return ::testing::AssertionFailure()
         << got.size() << " transactions, expected " << expected.size() << "; first difference at "
         << i << " (c = command, d = data, ? = not a complete "
         << "write to 0x78)\n  from " << from << " got:      " << window(got) << "\n  from " << from
         << " expected: " << window(expected);
}

::testing::AssertionResult ScreenIs(const board::Picture& actual, const Screen& expected) {
  const std::string diff = support::screen_diff(expected.text(), support::picture_text(actual));
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

std::vector<std::uint8_t> elf_bytes(const board::Harness& h, std::string_view symbol,
                                    std::size_t n) {
  std::vector<std::uint8_t> bytes = support::image_bytes(h.board().image(), symbol);
  // Checked before the resize, which would otherwise pad a short symbol with zeros.
  if (bytes.size() < n) {
    throw HarnessError("'" + std::string(symbol) + "' holds fewer than " + std::to_string(n) +
                       " bytes in the ELF file");
  }
  bytes.resize(n);
  return bytes;
}

std::vector<Write> line_writes(const Tables& t, unsigned x, unsigned page, std::string_view text) {
  std::vector<Write> out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Each character cell is 6 columns wide. The cast keeps characters above 0x7F from becoming
    // negative.
    out = out + set_pos_writes(x + 6 * static_cast<unsigned>(k), page) +
          data_writes(t.small(static_cast<unsigned char>(text[k])));
  }
  return out;
}

std::vector<Write> title_writes(const Tables& t) {
  std::vector<Write> out;
  for (unsigned i = 0; i < 5; ++i) {
    // Both halves of a glyph are drawn before the next glyph starts. The five glyphs begin at
    // columns 22, 38, 54, 70 and 86.
    out = out + set_pos_writes(22 + 16 * i, 0) + data_writes(t.title_upper(i)) +
          set_pos_writes(22 + 16 * i, 1) + data_writes(t.title_lower(i));
  }
  return out;
}

// ---------------------------------------------------------------------------

std::vector<Hit> Firmware::run_collecting(std::initializer_list<std::string_view> functions,
                                          std::string_view until, int count, double budget_s) {
  std::map<std::uint32_t, std::string> names;
  for (std::string_view f : functions) names[h.address(f)] = std::string(f);
  // Keying by address gives one breakpoint even if `until` is also in `functions`. Its name is
  // stored last, so the comparison that counts arrivals finds it.
  names[h.address(until)] = std::string(until);
  std::vector<std::uint32_t> added;
  for (const auto& [addr, name] : names) {
    // Breakpoints that were already set are left out of `added` and so survive the cleanup.
    if (!b.has_breakpoint(addr)) {
      b.add_breakpoint(addr);
      added.push_back(addr);
    }
  }
  const auto remove = [&] {
    for (std::uint32_t a : added) b.remove_breakpoint(a);
  };
  const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(budget_s * 1e9);
  std::vector<Hit> hits;
  int reached = 0;
  for (;;) {
    const std::uint64_t now = now_ns();
    // Tested before the subtraction below, which is unsigned and would wrap once the deadline has
    // passed.
    if (now >= deadline) {
      remove();
      throw HarnessError("no " + std::string(until) + " within " + std::to_string(budget_s) + " s");
    }
    const RunResult r = b.run(RunLimits{deadline - now, 1'000'000'000});
    const auto it = names.find(r.pc);
    // A breakpoint outside `names`, such as one the test set itself, is an error too.
    if (r.reason != StopReason::kBreakpoint || it == names.end()) {
      remove();
      throw HarnessError("running to " + std::string(until) + ": stopped by " +
                         std::string(board::to_string(r.reason)) + " at " +
                         b.describe_address(r.pc) + ": " + r.message);
    }
    hits.push_back({it->second, now_ns(), h.args(), stacked_pc()});
    // Stops at the other functions are recorded but not counted. `count` must be at least 1, or
    // the run can only end in an error.
    if (it->second == until && ++reached == count) break;
  }
  remove();
  return hits;
}

Hit Firmware::run_to(std::string_view function, double budget_s) {
  return run_collecting({}, function, 1, budget_s).back();
}

// Borrows the core wherever it stands and puts its registers back afterwards. Memory and
// peripherals keep whatever the called function did to them.
std::vector<Hit> Firmware::call_collecting(std::uint32_t address,
                                           std::initializer_list<std::uint32_t> args,
                                           std::initializer_list<std::string_view> functions,
                                           double budget_s, std::uint32_t* result) {
  // The stub takes offset 0, clear of the default offsets of put_string and put_code, so arguments
  // may point at data placed there.
  const std::uint32_t back = put_code({0xE7FE}, 0);  // b . : where the call returns
  std::array<std::uint32_t, static_cast<std::size_t>(Reg::kCount)> saved{};
  for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = b.reg(static_cast<Reg>(i));

  int i = 0;
  // Arguments go into consecutive registers from r0 and none onto the stack, so at most four can
  // be passed.
  for (std::uint32_t a : args) b.set_reg(static_cast<Reg>(static_cast<int>(Reg::kR0) + i++), a);
  // The ARM calling convention wants SP 8-byte aligned at a call, and the core may have stopped
  // between pushes.
  b.set_reg(Reg::kSp, b.reg(Reg::kSp) & ~7u);
  // Bit 0 marks a Thumb return address; returning without it would fault.
  b.set_reg(Reg::kLr, back | 1u);
  // Clears the IT/ICI state, so that an IT block the core stopped in does not make the function's
  // first instructions conditional.
  b.set_reg(Reg::kXpsr, b.reg(Reg::kXpsr) & ~0x0600FC00u);
  b.set_reg(Reg::kPc, address);

  std::map<std::uint32_t, std::string> names;
  for (std::string_view f : functions) names[h.address(f)] = std::string(f);
  std::vector<std::uint32_t> added;
  for (const auto& [addr, name] : names) {
    if (!b.has_breakpoint(addr)) {
      b.add_breakpoint(addr);
      added.push_back(addr);
    }
  }
  b.add_breakpoint(back);
  const auto remove = [&] {
    for (std::uint32_t a : added) b.remove_breakpoint(a);
    b.remove_breakpoint(back);
  };
  const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(budget_s * 1e9);
  std::vector<Hit> hits;
  for (;;) {
    const std::uint64_t now = now_ns();
    const RunResult r = b.run(RunLimits{now < deadline ? deadline - now : 0, 1'000'000'000});
    // Tested first, since the return address is not in `names` and would be reported as an
    // unexpected stop.
    if (r.reason == StopReason::kBreakpoint && r.pc == back) break;
    const auto it = names.find(r.pc);
    if (r.reason != StopReason::kBreakpoint || it == names.end()) {
      // On this path the registers are not restored: the core stays where it stopped.
      remove();
      throw HarnessError("calling " + b.describe_address(address) + ": stopped by " +
                         std::string(board::to_string(r.reason)) + " at " +
                         b.describe_address(r.pc) + ": " + r.message);
    }
    hits.push_back({it->second, now_ns(), h.args(), stacked_pc()});
  }
  remove();
  // Must be read before the restore below overwrites r0.
  if (result != nullptr) *result = b.reg(Reg::kR0);

  const auto at = [&](Reg r) { return saved[static_cast<std::size_t>(r)]; };
  b.set_reg(Reg::kXpsr, at(Reg::kXpsr));
  b.set_reg(Reg::kControl, at(Reg::kControl));
  b.set_reg(Reg::kMsp, at(Reg::kMsp));
  b.set_reg(Reg::kPsp, at(Reg::kPsp));
  for (int r = static_cast<int>(Reg::kR0); r <= static_cast<int>(Reg::kLr); ++r) {
    // SP is an alias of MSP or PSP, whichever CONTROL selects, and all three are already restored.
    if (r != static_cast<int>(Reg::kSp)) b.set_reg(static_cast<Reg>(r), at(static_cast<Reg>(r)));
  }
  b.set_reg(Reg::kPrimask, at(Reg::kPrimask));
  b.set_reg(Reg::kBasepri, at(Reg::kBasepri));
  b.set_reg(Reg::kFaultmask, at(Reg::kFaultmask));
  b.set_reg(Reg::kPc, at(Reg::kPc));
  return hits;
}

std::uint32_t Firmware::stacked_pc() {
  std::uint32_t v = 0;
  // The stacked frame is r0 to r3, r12, lr, pc, xPSR, so pc is word 6, at byte 24. This holds only
  // until the handler pushes something.
  b.read_memory(b.reg(Reg::kSp) + 24, &v, 4);
  return v;
}

std::string Firmware::faults_seen() {
  static constexpr const char* kNames[] = {
      "i2c_busy_timeouts", "i2c_start_timeouts", "i2c_addr_timeouts", "i2c_byte_timeouts",
      "i2c_bus_resets",    "i2c_bus_clears",     "panel_reinits",     "adc_cal_timeouts",
      "adc_eoc_timeouts",  "hse_failures"};
  std::string out;
  for (std::uint32_t i = 0; i < std::size(kNames); ++i) {
    // Counter i is the word at byte 4 * i, so kNames must keep the order of the words in
    // larkspur_faults: panel_reinits, index 6, is read at 24.
    const std::uint32_t n = h.u32("larkspur_faults", 4 * i);
    if (n != 0) out += (out.empty() ? "" : ", ") + std::string(kNames[i]) + " " + std::to_string(n);
  }
  return out;
}

std::uint32_t Firmware::scratch(std::uint32_t offset) const {
  // Rounds up to a multiple of 8: an end at ...13 gives ...18 (hex).
  const std::uint32_t base = (h.address("_end_static") + 7u) & ~7u;
  // Demands 0x400 bytes between the returned address and the stack's lower end. The length of a
  // write is not checked, so it has to fit in that.
  if (base + offset + 0x400 > h.address("_sstack")) {
    throw HarnessError("no free RAM left between the static data and the stack");
  }
  return base + offset;
}

// At the default offsets, 255 characters and the zero fit before put_code's area begins.
std::uint32_t Firmware::put_string(std::string_view s, std::uint32_t offset) {
  std::vector<std::uint8_t> bytes(s.begin(), s.end());
  bytes.push_back(0);
  const std::uint32_t addr = scratch(offset);
  h.write_bytes(addr, bytes);
  return addr;
}

std::uint32_t Firmware::put_code(std::initializer_list<std::uint16_t> halfwords,
                                 std::uint32_t offset) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t hw : halfwords) {
    // Low byte first, as the core fetches them: 0xE7FE is stored as FE E7.
    bytes.push_back(static_cast<std::uint8_t>(hw & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(hw >> 8));
  }
  const std::uint32_t addr = scratch(offset);
  h.write_bytes(addr, bytes);
  return addr;
}

}  // namespace fwtest
