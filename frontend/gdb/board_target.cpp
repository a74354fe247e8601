#include "frontend/gdb/board_target.h"

#include <cstdio>
#include <vector>

#include "board/core/time_units.h"

namespace gdb {

using board::Reg;

namespace {

// The chip's flash pages: what an erase takes at a time.
constexpr std::uint32_t kFlashPage = 2048;

// Peripheral registers and the system control space: read as a probe reads
// them, with the side effects the chip has (reading a data register may
// clear a flag).
Board::Access access(std::uint32_t addr) {
  const bool peripheral = (addr >= 0x4000'0000 && addr < 0x6000'0000) || addr >= 0xE000'0000;
  return peripheral ? Board::Access::kWithSideEffects : Board::Access::kNoSideEffects;
}

WatchKind watch_kind(WatchType t) {
  switch (t) {
    case WatchType::kWrite:
      return WatchKind::kWrite;
    case WatchType::kRead:
      return WatchKind::kRead;
    case WatchType::kAccess:
      break;
  }
  return WatchKind::kAccess;
}

WatchType watch_type(WatchKind k) {
  switch (k) {
    case WatchKind::kWrite:
      return WatchType::kWrite;
    case WatchKind::kRead:
      return WatchType::kRead;
    case WatchKind::kAccess:
      break;
  }
  return WatchType::kAccess;
}

}  // namespace

std::uint32_t BoardTarget::read_register(int n) {
  return board_.reg(static_cast<Reg>(n));
}

void BoardTarget::write_register(int n, std::uint32_t v) {
  board_.set_reg(static_cast<Reg>(n), v);
}

bool BoardTarget::read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t len) {
  return board_.read_memory(addr, out, len, access(addr));
}

bool BoardTarget::write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t len) {
  return board_.write_memory(addr, data, len, access(addr));
}

// What gdb may touch: flash in its erase blocks (so that load programs it
// as flash), its alias at 0, SRAM, the peripherals and the core's own
// registers.
std::string BoardTarget::memory_map() const {
  char xml[1024];
  std::snprintf(xml, sizeof xml,
                "<?xml version=\"1.0\"?>\n"
                "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                "<memory-map>\n"
                "<memory type=\"rom\" start=\"0x0\" length=\"0x%x\"/>\n"
                "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                "<property name=\"blocksize\">0x%x</property>\n"
                "</memory>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x40000000\" length=\"0x24000\"/>\n"
                "<memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>\n"
                "</memory-map>\n",
                board::kFlashSize, board::kFlashBase, board::kFlashSize, kFlashPage,
                board::kRamBase, board::kRamSize);
  return xml;
}

bool BoardTarget::erase_flash(std::uint32_t addr, std::size_t len) {
  // Whole pages of the flash the memory map shows, the last one included.
  if (addr < board::kFlashBase || len > board::kFlashSize ||
      addr - board::kFlashBase > board::kFlashSize - len || addr % kFlashPage != 0 ||
      len % kFlashPage != 0) {
    return false;
  }
  const std::vector<std::uint8_t> erased(len, 0xFF);
  return board_.write_memory(addr, erased.data(), len);
}

bool BoardTarget::set_breakpoint(std::uint32_t addr, BreakKind) {
  return run_.add_user_breakpoint(addr);
}

bool BoardTarget::clear_breakpoint(std::uint32_t addr, BreakKind) {
  return run_.remove_user_breakpoint(addr);
}

bool BoardTarget::set_watchpoint(WatchType type, std::uint32_t addr, std::uint32_t len) {
  return run_.add_user_watchpoint(addr, len, watch_kind(type));
}

bool BoardTarget::clear_watchpoint(WatchType type, std::uint32_t addr, std::uint32_t len) {
  return run_.remove_user_watchpoint(addr, len, watch_kind(type));
}

TargetStop BoardTarget::step() {
  return stop(run_.advance_for_debugger(true));
}

TargetStop BoardTarget::resume() {
  return stop(run_.advance_for_debugger(false));
}

void BoardTarget::interrupt() {
  run_.interrupt_for_debugger();
}

bool BoardTarget::monitor(const std::string& command, std::string& output) {
  if (command == "help") {
    output = run_.monitor_help();
    return true;
  }
  return run_.monitor(command, output);
}

TargetStop BoardTarget::stop(RunControl::Outcome outcome) {
  using K = TargetStop::Kind;
  switch (outcome) {
    case RunControl::Outcome::kRunning:
      return {K::kRunning, 0};
    case RunControl::Outcome::kBreak:
      return {K::kStopped, kSigTrap};
    case RunControl::Outcome::kWatch: {
      TargetStop s{K::kStopped, kSigTrap};
      if (const auto& hit = board_.last_watch()) {
        s.watch = true;
        s.watch_type = watch_type(hit->kind);
        s.watch_address = hit->address;
      }
      return s;
    }
    case RunControl::Outcome::kHalted:
      return {K::kStopped, kSigInt};
    case RunControl::Outcome::kExited:
      return {K::kExited, 0};
    case RunControl::Outcome::kFailed:
      // The core cannot go on (a fault, a lockup, a wait nothing ends): stop
      // as on a segmentation fault so the debugger can look at where it is.
      std::fprintf(stderr, "larkspur-board: %s\n", run_.failure().c_str());
      return {K::kStopped, kSigSegv};
    case RunControl::Outcome::kCaught:
      // An interrupt into a handler that loops: no fault, a stop for the
      // debugger as at a breakpoint.
      std::fprintf(stderr, "larkspur-board: %s\n", run_.failure().c_str());
      return {K::kStopped, kSigTrap};
  }
  return {K::kStopped, kSigTrap};
}

}  // namespace gdb
