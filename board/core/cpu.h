// The Cortex-M3 core: a thin owner of the Unicorn engine.
//
// Unicorn 2.0.x executes Thumb code of an M-profile core but takes no
// exception itself; the board does that (board.cpp). This class only opens the
// engine for the right core, maps memory, installs hooks and reads and writes
// registers, and turns Unicorn's error codes into the board's terms. Nothing
// outside cpu.cpp and board.cpp includes the Unicorn header.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct uc_struct;

namespace board {

enum class Reg {
  kR0,
  kR1,
  kR2,
  kR3,
  kR4,
  kR5,
  kR6,
  kR7,
  kR8,
  kR9,
  kR10,
  kR11,
  kR12,
  kSp,
  kLr,
  kPc,
  kXpsr,
  kMsp,
  kPsp,
  kPrimask,
  kBasepri,
  kFaultmask,
  kControl,
  kCount
};

// xPSR fields (ARMv7-M): the Thumb bit and the exception number (IPSR).
inline constexpr std::uint32_t kXpsrT = 1u << 24;
inline constexpr std::uint32_t kXpsrIpsr = 0x1FF;

// How a stretch of execution ended, as the engine reports it.
enum class CpuExit {
  kStopped,         // a hook asked to stop, the count ran out or the core halted (WFI)
  kReadUnmapped,    // data read where nothing is mapped
  kWriteUnmapped,   // data write where nothing is mapped
  kFetchUnmapped,   // instruction fetch where nothing is mapped
  kWriteProtected,  // data write to read-only memory (flash)
  kFetchProtected,  // fetch from memory that may not be executed
  kInvalidInsn,     // undefined instruction, or Thumb state lost (T bit clear)
  kOther,
};

class Cpu {
 public:
  Cpu();  // a Cortex-M3 in Thumb state; throws std::runtime_error if Unicorn refuses
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  uc_struct* engine() const { return uc_; }

  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t v);
  // r0-r12, sp, lr and xPSR in one call: what a loop iteration can change.
  static constexpr std::size_t kLoopRegs = 16;
  using LoopRegs = std::array<std::uint32_t, kLoopRegs>;
  void read_loop_regs(LoopRegs& out) const;
  std::uint32_t loop_reg(std::size_t i) const;
  // Adds delta[i] to each register i in mask (r0-r12, sp, lr).
  void add_to_loop_regs(const LoopRegs& delta, std::uint32_t mask);

  // Host memory seen by the core at base (size a multiple of the 1 KB page).
  void map_host(std::uint32_t base, std::uint32_t size, void* host, bool writable);
  // Accesses to [base, base + size) call back; user is passed to both.
  using MmioRead = std::uint64_t (*)(uc_struct*, std::uint64_t offset, unsigned size, void* user);
  using MmioWrite = void (*)(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value,
                             void* user);
  void map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read, MmioWrite write, void* user);
  static constexpr std::uint32_t kPageSize = 1024;

  // Runs from pc (bit 0: Thumb state) until a hook stops it, an error, or
  // the core reaches `until` (never, by default: no instruction sits at
  // 0xFFFFFFFF). Unicorn checks `until` when it translates code: translated
  // code that holds it must be invalidated before and after.
  static constexpr std::uint32_t kNoStop = 0xFFFF'FFFF;
  CpuExit run(std::uint32_t pc, std::uint32_t until = kNoStop);
  void stop();  // from a hook only

  // Debugger and loader access through the engine (invalidates translated code).
  bool read(std::uint32_t addr, void* out, std::size_t len) const;
  bool write(std::uint32_t addr, const void* in, std::size_t len);
  // Forget translated code in a range (code bytes changed behind the engine's back).
  void invalidate_code(std::uint32_t begin, std::uint32_t end);

  // Hooks: thin pass-through; `callback` has the Unicorn signature for `type`.
  std::uint64_t add_hook(int type, void* callback, void* user, std::uint64_t begin,
                         std::uint64_t end);
  void remove_hook(std::uint64_t handle);

  // Whole register file, for snapshots.
  struct Context;
  Context* save_context() const;
  void restore_context(const Context* c);
  static void free_context(Context* c);

  static std::string error_text(int uc_err);

 private:
  uc_struct* uc_ = nullptr;
};

}  // namespace board
