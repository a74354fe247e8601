// What the board does for a debugger as a probe does for it on the chip:
// the special registers written in any mode, the vector catch that stops
// the core as it enters an exception, and what the flash holds after a
// debugger's load.
#include <cstring>

#include "board/core/board.h"
#include "board/core/exception_names.h"
#include "board/core/thumb.h"

namespace board {

namespace {

constexpr std::uint32_t kControlNpriv = 1u << 0;
// The bits the part implements: PRIMASK and FAULTMASK one bit each, BASEPRI
// the four priority bits of this part's NVIC, CONTROL nPRIV and SPSEL (no FPU).
constexpr std::uint32_t kPrimaskBits = 0x1;
constexpr std::uint32_t kFaultmaskBits = 0x1;
constexpr std::uint32_t kBasepriBits = 0xF0;
constexpr std::uint32_t kControlBits = 0x3;
// Any exception number: what makes the core privileged for a moment.
constexpr std::uint32_t kSomeHandler = 3;
// How far straight-line code is followed to its loop.
constexpr int kLoopSearch = 16;

// A 16-bit instruction that may write the PC or make what follows
// conditional: the straight line ends there.
bool leaves_line(std::uint16_t h) {
  return (h & 0xF000) == 0xD000 ||                              // B<cond>, UDF, SVC
         (h & 0xF800) == 0xE000 ||                              // B
         (h & 0xF500) == 0xB100 ||                              // CBZ, CBNZ
         (h & 0xFF00) == 0xBD00 ||                              // POP {.., pc}
         (h & 0xFF00) == 0x4700 ||                              // BX, BLX
         ((h & 0xFD00) == 0x4400 && (h & 0x0087) == 0x0087) ||  // ADD pc / MOV pc
         thumb::is_it(h) || thumb::is_bkpt(h);
}

}  // namespace

Result<ElfImage> Board::read_elf_file(const std::string& path) {
  static constexpr MemoryRegion kRegions[] = {{"flash", kFlashBase, kFlashSize},
                                              {"RAM", kRamBase, kRamSize}};
  try {
    return read_elf(path, kRegions);
  } catch (const LoadError& e) {
    return Failure{e.what()};
  }
}

bool Board::flash_holds(const ElfImage& img) const {
  bool any = false;
  for (const ElfSegment& s : img.segments) {
    if (s.bytes.empty() || s.load_address < kFlashBase || s.load_address >= kFlashBase + kFlashSize)
      continue;
    const std::uint32_t offset = s.load_address - kFlashBase;
    if (s.bytes.size() > kFlashSize - offset ||
        std::memcmp(flash_.get() + offset, s.bytes.data(), s.bytes.size()) != 0) {
      return false;
    }
    any = true;
  }
  return any;
}

// The core's MRS and MSR (which Unicorn's register access goes through)
// read the stack pointers and masks as zero and drop their writes in
// unprivileged thread mode; a probe reads and writes them whatever the
// mode, and so does the core's own exception logic. In handler mode the
// core is privileged: the access is made there, the thread's xPSR put
// back after it.
template <typename F>
void Board::privileged(F&& access) const {
  Cpu& cpu = const_cast<Cpu&>(cpu_);  // the mode comes back as it was
  const std::uint32_t xpsr = cpu.reg(Reg::kXpsr);
  if ((xpsr & kXpsrIpsr) != 0 || (cpu.reg(Reg::kControl) & kControlNpriv) == 0) {
    access(cpu);
    return;
  }
  cpu.set_reg(Reg::kXpsr, (xpsr & ~kXpsrIpsr) | kSomeHandler);
  access(cpu);
  cpu.set_reg(Reg::kXpsr, xpsr);
}

std::uint32_t Board::special(Reg r) const {
  std::uint32_t v = 0;
  privileged([&](Cpu& cpu) { v = cpu.reg(r); });
  return v;
}

void Board::write_special(Reg r, std::uint32_t v) {
  if (r == Reg::kControl) {
    // Handler mode leaves SPSEL alone: nPRIV is cleared there, then the
    // value written in thread mode, privileged now.
    const std::uint32_t xpsr = cpu_.reg(Reg::kXpsr);
    privileged(
        [&](Cpu& cpu) { cpu.set_reg(Reg::kControl, cpu.reg(Reg::kControl) & ~kControlNpriv); });
    if ((xpsr & kXpsrIpsr) == 0) {
      cpu_.set_reg(Reg::kControl, v & kControlBits);
    } else {
      cpu_.set_reg(Reg::kControl, (cpu_.reg(Reg::kControl) & ~kControlNpriv) | (v & kControlNpriv));
    }
    return;
  }
  const std::uint32_t bits = r == Reg::kPrimask     ? kPrimaskBits
                             : r == Reg::kFaultmask ? kFaultmaskBits
                             : r == Reg::kBasepri   ? kBasepriBits
                                                    : ~0u;
  privileged([&](Cpu& cpu) { cpu.set_reg(r, v & bits); });
  // A lower mask may let a pending exception in.
  attention_.store(true, std::memory_order_relaxed);
}

bool Board::loops_for_ever(std::uint32_t addr) {
  const std::uint32_t start = addr & ~1u;
  std::uint32_t at = start;
  for (int n = 0; n < kLoopSearch; ++n) {
    std::uint16_t first = 0;
    if (!read_halfword(at, first)) return false;
    if ((first & 0xF800) == 0xE000) {
      // B: back into the line followed so far.
      std::int32_t offset = static_cast<std::int32_t>(first & 0x7FF) << 1;
      if ((offset & 0x800) != 0) offset -= 0x1000;
      const std::uint32_t target = at + 4 + static_cast<std::uint32_t>(offset);
      return target >= start && target <= at;
    }
    if (thumb::is_32bit(first)) {
      std::uint16_t second = 0;
      if (!read_halfword(at + 2, second)) return false;
      // B.W (T4): 11110 S imm10, 10 J1 1 J2 imm11.
      if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0x9000) {
        const std::uint32_t s = (first >> 10) & 1;
        const std::uint32_t i1 = ~((second >> 13) ^ s) & 1;
        const std::uint32_t i2 = ~((second >> 11) ^ s) & 1;
        std::uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) |
                               (static_cast<std::uint32_t>(first & 0x3FF) << 12) |
                               (static_cast<std::uint32_t>(second & 0x7FF) << 1);
        if (s != 0) offset |= 0xFE00'0000;
        const std::uint32_t target = at + 4 + offset;
        return target >= start && target <= at;
      }
      // Any other 32-bit instruction may branch or load the PC: not followed.
      return false;
    }
    if (leaves_line(first)) return false;
    at += 2;
  }
  return false;
}

std::optional<RunResult> Board::vector_catch(int n) {
  const std::uint32_t pc = reg(Reg::kPc);
  if (!(catch_faults_ && is_fault_exception(n)) && !(catch_loops_ && loops_for_ever(pc))) {
    return std::nullopt;
  }
  RunResult r = result(StopReason::kBreakpoint, exception_text(n) + " taken");
  r.exception = n;
  return r;
}

}  // namespace board
