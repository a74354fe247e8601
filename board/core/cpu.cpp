/*
 * Wraps one Unicorn engine as a Cortex-M3 core for the rest of the board. Construction opens the
 * engine, memory and register blocks are mapped into it, and run() then executes guest code until
 * something ends it and translates the engine's result into a CpuExit. Every method works on the
 * one handle uc_, which the object owns from constructor to destructor. Failures in set-up, hooks
 * and contexts throw through check(), while run, read and write report theirs in the return value.
 */
#include "board/core/cpu.h"

#include <unicorn/unicorn.h>

#include <array>
#include <bit>
#include <stdexcept>

namespace board {

namespace {

// Indexed by the value of Reg, so the order here must follow the enum. Too many entries do not
// compile, but a missing one is silently filled with 0.
constexpr std::array<int, static_cast<std::size_t>(Reg::kCount)> kUcReg = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,      UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,        UC_ARM_REG_R6,      UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,      UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,       UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
}

}  // namespace

struct Cpu::Context {
  uc_context* ctx = nullptr;
};

Cpu::Cpu() {
  // Not UC_MODE_MCLASS: with it the engine makes every M-profile core a
  // Cortex-M33 and ARMv8-M's instructions run. Thumb with the model set
  // gives the ARMv7-M core.
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "Unicorn: opening an ARM core");
  // Unicorn accepts a model only before the engine is initialised, so this comes directly after
  // opening.
  uc_err e = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
  if (e == UC_ERR_OK) {
    std::uint32_t page = 0;
    e = uc_ctl_get_page_size(uc_, &page);
    if (e == UC_ERR_OK && page != kPageSize) e = UC_ERR_ARG;
  }
  if (e != UC_ERR_OK) {
    // A constructor that throws never reaches the destructor, so the handle is closed here before
    // check() throws.
    uc_close(uc_);
    uc_ = nullptr;
    check(e, "Unicorn: selecting the Cortex-M3");
  }
}

Cpu::~Cpu() {
  if (uc_ != nullptr) uc_close(uc_);
}

std::uint32_t Cpu::reg(Reg r) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, kUcReg[static_cast<std::size_t>(r)], &v);
  return v;
}

void Cpu::set_reg(Reg r, std::uint32_t v) {
  uc_reg_write(uc_, kUcReg[static_cast<std::size_t>(r)], &v);
  // Opened without UC_MODE_MCLASS, the engine rebuilds its cached state
  // (handler or thread mode, which decides whether a branch to EXC_RETURN
  // returns from the exception) only on a write of the flags: after xPSR or
  // CONTROL changed, the flags are written again as they are.
  if (r == Reg::kXpsr || r == Reg::kControl) {
    std::uint32_t xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &xpsr);
  }
}

namespace {
// An index into this table is not a Reg: PC is left out, so 15 means xPSR here and PC in kUcReg.
constexpr std::array<int, Cpu::kLoopRegs> kUcLoopRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,   UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,   UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR,
};
}  // namespace

void Cpu::read_loop_regs(LoopRegs& out) const {
  std::array<void*, kLoopRegs> at;
  for (std::size_t i = 0; i < kLoopRegs; ++i) at[i] = &out[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kUcLoopRegs.data()), at.data(), kLoopRegs);
}

std::uint32_t Cpu::loop_reg(std::size_t i) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, kUcLoopRegs[i], &v);
  return v;
}

void Cpu::add_to_loop_regs(const LoopRegs& delta, std::uint32_t mask) {
  // Each pass handles the lowest set bit and then clears it: mask 0x12 updates R1, becomes 0x10,
  // updates R4 and ends at 0. Sums wrap at 32 bits, so a delta of 0xFFFFFFFF subtracts 1. Bits
  // from kLoopRegs up must be clear, as they would index past the table.
  for (; mask != 0; mask &= mask - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(mask));
    std::uint32_t v = 0;
    uc_reg_read(uc_, kUcLoopRegs[i], &v);
    v += delta[i];
    uc_reg_write(uc_, kUcLoopRegs[i], &v);
  }
}

// The engine works directly on the host buffer, without a copy, so it must outlive the mapping.
// Base and size must be multiples of the page size, or check() throws.
void Cpu::map_host(std::uint32_t base, std::uint32_t size, void* host, bool writable) {
  const std::uint32_t prot = writable ? UC_PROT_ALL : (UC_PROT_READ | UC_PROT_EXEC);
  check(uc_mem_map_ptr(uc_, base, size, prot, host), "Unicorn: mapping memory");
}

void Cpu::map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read, MmioWrite write,
                   void* user) {
  check(uc_mmio_map(uc_, base, size, read, user, write, user), "Unicorn: mapping registers");
}

CpuExit Cpu::run(std::uint32_t pc, std::uint32_t until) {
  // Never a count: Unicorn counts with a hook on every instruction and throws
  // all translated code away when the count is dropped again.
  switch (uc_emu_start(uc_, pc, until, 0, 0)) {
    // Covers both reaching until and a call to stop() from a callback.
    case UC_ERR_OK:
      return CpuExit::kStopped;
    case UC_ERR_READ_UNMAPPED:
      return CpuExit::kReadUnmapped;
    case UC_ERR_WRITE_UNMAPPED:
      return CpuExit::kWriteUnmapped;
    case UC_ERR_FETCH_UNMAPPED:
      return CpuExit::kFetchUnmapped;
    case UC_ERR_WRITE_PROT:
      return CpuExit::kWriteProtected;
    case UC_ERR_FETCH_PROT:
      return CpuExit::kFetchProtected;
    case UC_ERR_INSN_INVALID:
      return CpuExit::kInvalidInsn;
    default:
      return CpuExit::kOther;
  }
}

void Cpu::stop() {
  uc_emu_stop(uc_);
}

bool Cpu::read(std::uint32_t addr, void* out, std::size_t len) const {
  return uc_mem_read(uc_, addr, out, len) == UC_ERR_OK;
}

bool Cpu::write(std::uint32_t addr, const void* in, std::size_t len) {
  return uc_mem_write(uc_, addr, in, len) == UC_ERR_OK;
}

void Cpu::invalidate_code(std::uint32_t begin, std::uint32_t end) {
  // Drops translations from begin up to, but not including, end, so changed code is translated
  // afresh. The casts matter because uc_ctl is variadic and reads 64-bit arguments.
  uc_ctl_remove_cache(uc_, static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end));
}

std::uint64_t Cpu::add_hook(int type, void* callback, void* user, std::uint64_t begin,
                            std::uint64_t end) {
  uc_hook h = 0;
  check(uc_hook_add(uc_, &h, type, callback, user, begin, end), "Unicorn: adding a hook");
  return h;
}

void Cpu::remove_hook(std::uint64_t handle) {
  uc_hook_del(uc_, handle);
}

// Captures the registers, not memory. The caller owns the result and must hand it to
// free_context().
Cpu::Context* Cpu::save_context() const {
  auto* c = new Context;
  check(uc_context_alloc(uc_, &c->ctx), "Unicorn: context");
  check(uc_context_save(uc_, c->ctx), "Unicorn: saving the context");
  return c;
}

void Cpu::restore_context(const Context* c) {
  check(uc_context_restore(uc_, c->ctx), "Unicorn: restoring the context");
}

void Cpu::free_context(Context* c) {
  if (c == nullptr) return;
  uc_context_free(c->ctx);
  delete c;
}

std::string Cpu::error_text(int uc_err) {
  // The parameter hides the type of the same name, hence the leading colons.
  return uc_strerror(static_cast<::uc_err>(uc_err));
}

}  // namespace board
