// Exceptions taken by the board: PendSV, SVC, NMI and SysTick return to the
// interrupted code with its registers; faults escalate to HardFault unless
// enabled; a fault the core cannot take locks it up.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "board/core/board.h"
#include "board/core/format.h"
#include "board/core/register_trace.h"
#include "board/harness.h"

namespace {

using board::Board;
using board::Reg;
using board::StopReason;

constexpr std::uint32_t SHCSR = 0xE000ED24, CFSR = 0xE000ED28, HFSR = 0xE000ED2C, BFAR = 0xE000ED38,
                        VTOR = 0xE000ED08, AIRCR = 0xE000ED0C;
constexpr std::uint32_t MEMFAULTENA = 1u << 16, BUSFAULTENA = 1u << 17, USGFAULTENA = 1u << 18;
constexpr std::uint32_t CCR = 0xE000ED14, STKALIGN = 1u << 9;
constexpr std::uint32_t FORCED = 1u << 30, DEBUGEVT = 1u << 31;
constexpr std::uint32_t DFSR = 0xE000ED30, DFSR_BKPT = 1u << 1;
constexpr std::uint32_t IACCVIOL = 1u << 0, IBUSERR = 1u << 8, PRECISERR = 1u << 9,
                        BFARVALID = 1u << 15, UNDEFINSTR = 1u << 16, INVSTATE = 1u << 17,
                        INVPC = 1u << 18;

class Exceptions : public ::testing::Test {
 protected:
  board::Harness h{CORE_TEST_IMAGE};
  Board& b = h.board();

  board::RunResult call(const char* fn, std::initializer_list<std::uint32_t> args,
                        double seconds = 0.01) {
    const std::vector<std::uint32_t> a(args);
    return b.call_function(h.address(fn), a, board::RunLimits::seconds(seconds));
  }
  std::uint32_t count(int exception) { return h.u32("counts", 4 * exception); }
  std::uint32_t scs(std::uint32_t addr) { return h.read_u32(addr); }
  void set_scs(std::uint32_t addr, std::uint32_t v) { h.write_u32(addr, v); }
  std::uint32_t stacked(int word) { return h.read_u32(h.reg(Reg::kMsp) + 4 * word); }
};

TEST_F(Exceptions, PendSvReturnsToTheInterruptedCodeWithItsRegisters) {
  const board::RunResult r = call("pend_pendsv", {});
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(count(14), 1u);
  EXPECT_EQ(h.u32("saved", 0), 0x10101010u);
  EXPECT_EQ(h.u32("saved", 4), 0x21212121u);
  EXPECT_EQ(h.u32("saved", 8), 0x32323232u);
  EXPECT_EQ(h.u32("saved", 12), 0x43434343u);
  EXPECT_EQ(h.u32("saved", 16), 0x5C5C5C5Cu);
  EXPECT_EQ(h.u32("saved", 20), 2u);  // each instruction after the pend ran once
  EXPECT_EQ(b.current_exception(), 0);
  EXPECT_FALSE(b.scb().any_active());
}

TEST_F(Exceptions, SupervisorCallReturnsAfterTheSvcInstruction) {
  const board::RunResult r = call("call_svc", {});
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(count(11), 1u);
  EXPECT_EQ(h.u32("saved", 0), 0x10101010u);
  EXPECT_EQ(h.u32("saved", 12), 0x43434343u);
  EXPECT_EQ(h.u32("saved", 16), 0x5C5C5C5Cu);
  EXPECT_EQ(h.u32("saved", 20), 2u);
}

// An SVC is taken only when SVCall's priority is above the execution
// priority; otherwise it escalates to HardFault (ARMv7-M B1.5.4, priority
// escalation): under a BASEPRI equal to SVCall's, or PRIMASK with SVCall at
// 0. A BASEPRI of lower priority lets it through.
TEST_F(Exceptions, SupervisorCallThatCannotBeTakenEscalates) {
  constexpr std::uint32_t SHPR2 = 0xE000ED1C;
  const struct {
    const char* what;
    std::uint32_t svcall_priority, basepri, primask;
    bool taken;
  } cases[] = {
      {"BASEPRI equal", 0x40, 0x40, 0, false},
      {"BASEPRI above", 0x40, 0x30, 0, false},
      {"PRIMASK", 0x00, 0x00, 1, false},
      {"BASEPRI below", 0x40, 0x50, 0, true},
  };
  for (const auto& c : cases) {
    b.reset();
    set_scs(SHPR2, c.svcall_priority << 24);
    b.set_reg(Reg::kBasepri, c.basepri);
    b.set_reg(Reg::kPrimask, c.primask);
    const board::RunResult r = call("call_svc", {});
    EXPECT_EQ(count(11), c.taken ? 1u : 0u) << c.what;
    if (c.taken) {
      EXPECT_EQ(r.reason, StopReason::kReturned) << c.what << ": " << r.message;
      EXPECT_EQ(scs(HFSR), 0u) << c.what;
    } else {
      EXPECT_TRUE(h.pc_in("HardFault_Handler")) << c.what << ": " << b.describe_address(r.pc);
      EXPECT_EQ(scs(HFSR), FORCED) << c.what;
    }
  }
}

TEST_F(Exceptions, FrameIsAlignedToEightBytesAndUndoneOnReturn) {
  set_scs(CCR, STKALIGN);  // off after reset on this r1p1 core
  const board::RunResult r = call("svc_misaligned", {});
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 0u);  // SP as before the call
  const std::uint32_t sp_before = h.u32("saved", 0);
  ASSERT_EQ(sp_before % 8, 4u);
  EXPECT_EQ(h.u32("handler_sp"), sp_before - 36);  // 32-byte frame + 4 bytes padding
  EXPECT_EQ(h.u32("handler_xpsr") & (1u << 9), 1u << 9);
  EXPECT_EQ(h.u32("handler_xpsr") & 0x1FFu, 0u);  // interrupted in thread mode
}

// From unprivileged thread mode on the process stack: the frame goes on
// PSP, the handler runs on MSP, and the return comes back to PSP with the
// frame popped and the thread's CONTROL as it was.
TEST_F(Exceptions, SvcFromUnprivilegedThreadModeReturnsToTheProcessStack) {
  const std::uint32_t msp = h.reg(Reg::kMsp);
  const board::RunResult r = call("unprivileged_svc", {});
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_EQ(count(11), 1u);
  const std::uint32_t top = h.address("process_stack") + 64;
  EXPECT_EQ(h.u32("handler_sp"), (msp & ~7u) - 32);  // the main stack, no frame on it
  EXPECT_EQ(h.u32("saved", 0), top);                 // back on PSP, the frame popped
  EXPECT_EQ(h.u32("saved", 4), 3u);                  // nPRIV and SPSEL as the thread had them
}

// Exception entry with CCR.STKALIGN (ARMv7-M B1.5.7, PushStack): set, an SP
// 4 bytes off an 8-byte boundary gets 4 bytes of padding below the 32-byte
// frame and the stacked xPSR's bit 9 says so; clear (this r1p1 core's reset
// value), the frame goes right below SP and bit 9 is 0. The return takes
// the padding off again: SP is what it was.
struct Stacking {
  const char* name;
  const char* function;  // svc from SP % 8 == 4, or from SP % 8 == 0
  bool stkalign;
  std::uint32_t sp_mod_8;
  std::uint32_t below;  // the handler's SP under the caller's
  std::uint32_t bit9;
};

void PrintTo(const Stacking& c, std::ostream* os) {
  *os << c.function << " with STKALIGN " << c.stkalign << ": frame " << c.below
      << " bytes below SP, xPSR bit 9 " << c.bit9;
}

class Stackings : public Exceptions, public ::testing::WithParamInterface<Stacking> {};

TEST_P(Stackings, FrameAsStkalignSaysAndSpBackOnReturn) {
  const Stacking& c = GetParam();
  set_scs(CCR, c.stkalign ? STKALIGN : 0);
  ASSERT_EQ(scs(CCR), c.stkalign ? STKALIGN : 0);
  const board::RunResult r = call(c.function, {});
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 0u);  // SP as before the call
  const std::uint32_t sp_before = h.u32("saved", 0);
  ASSERT_EQ(sp_before % 8, c.sp_mod_8);
  EXPECT_EQ(h.u32("handler_sp"), sp_before - c.below);
  EXPECT_EQ(h.u32("handler_xpsr") & (1u << 9), c.bit9);
}

INSTANTIATE_TEST_SUITE_P(Cases, Stackings,
                         ::testing::Values(Stacking{"off_sp4", "svc_misaligned", false, 4, 32, 0},
                                           Stacking{"on_sp4", "svc_misaligned", true, 4, 36,
                                                    1u << 9},
                                           Stacking{"off_sp0", "svc_aligned", false, 0, 32, 0},
                                           Stacking{"on_sp0", "svc_aligned", true, 0, 32, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// BASEPRI keeps the priority bits the part implements, bits 7:4 (ARMv7-M
// B1.4.3; four bits on this part): the rest reads as 0 whatever was written.
// BASEPRI_MAX (B5.2.3) writes only a value that raises the masking: not 0,
// and below the current BASEPRI or with BASEPRI 0; what it writes keeps the
// same four bits.
struct BasepriCase {
  const char* name;
  const char* function;
  std::uint32_t arg0, arg1;
  std::uint32_t reads;
};

void PrintTo(const BasepriCase& c, std::ostream* os) {
  *os << c.function << "(" << board::hex(c.arg0) << ", " << board::hex(c.arg1) << ") reads "
      << board::hex(c.reads);
}

class Basepri : public Exceptions, public ::testing::WithParamInterface<BasepriCase> {};

TEST_P(Basepri, KeepsTheImplementedPriorityBits) {
  const BasepriCase& c = GetParam();
  const board::RunResult r = call(c.function, {c.arg0, c.arg1});
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Basepri,
    ::testing::Values(BasepriCase{"low_bits_only", "basepri_write", 0x0F, 0, 0x00},
                      BasepriCase{"0x18", "basepri_write", 0x18, 0, 0x10},
                      BasepriCase{"all", "basepri_write", 0xFF, 0, 0xF0},
                      BasepriCase{"implemented_bits", "basepri_write", 0x40, 0, 0x40},
                      BasepriCase{"max_raises", "basepri_max", 0x40, 0x3F, 0x30},
                      BasepriCase{"max_would_lower", "basepri_max", 0x40, 0x4F, 0x40},
                      BasepriCase{"max_of_0", "basepri_max", 0x40, 0x00, 0x40},
                      BasepriCase{"max_from_0", "basepri_max", 0x00, 0x2F, 0x20},
                      BasepriCase{"max_low_bits_from_0", "basepri_max", 0x00, 0x0F, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exceptions, DebuggerWriteOfBasepriKeepsTheImplementedBits) {
  b.set_reg(Reg::kBasepri, 0x1F);
  EXPECT_EQ(b.reg(Reg::kBasepri), 0x10u);
}

TEST_F(Exceptions, NmiRunsAndReturns) {
  const board::RunResult r = call("pend_nmi", {});
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 1u);
}

TEST_F(Exceptions, PrimaskHoldsPendSvBackUntilCpsie) {
  const board::RunResult r = call("masked_pendsv", {});
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 0x001u);  // 0 while masked, 1 after
}

TEST_F(Exceptions, UnmappedLoadEndsInTheHardFaultLoop) {
  const std::uint32_t load_from = h.address("load_from");
  const board::RunResult r = call("load_from", {0x60000000});
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_TRUE(h.pc_in("HardFault_Handler")) << b.describe_address(r.pc);
  EXPECT_EQ(scs(HFSR), FORCED);
  EXPECT_EQ(scs(CFSR), PRECISERR | BFARVALID);
  EXPECT_EQ(scs(BFAR), 0x60000000u);
  EXPECT_EQ(h.reg(Reg::kXpsr) & 0x1FFu, 3u);
  EXPECT_EQ(h.reg(Reg::kLr), 0xFFFFFFF9u);
  EXPECT_EQ(stacked(0), 0x60000000u);                     // r0 as it was
  EXPECT_EQ(stacked(5), board::kCallReturnAddress | 1u);  // lr
  EXPECT_EQ(stacked(6), load_from);                       // the faulting instruction
  EXPECT_EQ(stacked(7) & 0x1FFu, 0u);
  EXPECT_EQ(stacked(7) & (1u << 24), 1u << 24);
}

// An access where the board has neither memory nor a model is told by the
// part's memory map, once per region whatever the access, and then faults
// as it would untold.
std::vector<board::Diagnostic> told_by_bus(Board& b) {
  std::vector<board::Diagnostic> told;
  for (const board::Diagnostic& d : b.diagnostics().all()) {
    if (d.source == "bus") told.push_back(d);
  }
  return told;
}

TEST_F(Exceptions, AnUnmodelledPeripheralIsNamedOnceAndStillFaults) {
  // USART1_BRR written twice, then USART1_SR read: three bus faults.
  const struct {
    const char* function;
    std::uint32_t addr;
  } accesses[] = {{"store_to", 0x40013808}, {"store_to", 0x40013808}, {"load_from", 0x40013800}};
  for (const auto& a : accesses) {
    b.reset();
    const board::RunResult r = call(a.function, {a.addr, 0x271});
    EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
    EXPECT_TRUE(h.pc_in("HardFault_Handler")) << b.describe_address(r.pc);
    EXPECT_EQ(scs(CFSR), PRECISERR | BFARVALID);
    EXPECT_EQ(scs(HFSR), FORCED);
    EXPECT_EQ(scs(BFAR), a.addr);
    EXPECT_NE(b.scb().fault_status_text().find(", BFAR " + board::hex(a.addr) + " (USART1)"),
              std::string::npos)
        << b.scb().fault_status_text();
  }
  const std::vector<board::Diagnostic> told = told_by_bus(b);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].severity, board::Severity::kUnmodelled);
  EXPECT_EQ(told[0].text, "USART1 (0x40013800-0x40013BFF), write to 0x40013808: bus fault");
}

TEST_F(Exceptions, EachReservedRangeIsAGuestErrorOfItsOwn) {
  // Between IWDG and SPI2, then past DAC: two ranges, both "reserved".
  for (const std::uint32_t addr : {0x40003400u, 0x400037FCu, 0x40007800u}) {
    b.reset();
    const board::RunResult r = call("store_to", {addr, 1});
    EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
    EXPECT_TRUE(h.pc_in("HardFault_Handler")) << b.describe_address(r.pc);
    EXPECT_EQ(scs(BFAR), addr);
  }
  const std::vector<board::Diagnostic> told = told_by_bus(b);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].severity, board::Severity::kGuestError);
  EXPECT_EQ(told[0].text, "reserved (0x40003400-0x400037FF), write to 0x40003400: bus fault");
  EXPECT_EQ(told[1].severity, board::Severity::kGuestError);
  EXPECT_EQ(told[1].text, "reserved (0x40007800-0x4000FFFF), write to 0x40007800: bus fault");
}

TEST_F(Exceptions, AFetchFromSystemMemoryNamesIt) {
  const board::RunResult r = call("jump_to", {0x1FFFF001});  // the boot loader's ROM
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_TRUE(h.pc_in("HardFault_Handler")) << b.describe_address(r.pc);
  EXPECT_EQ(scs(CFSR), IBUSERR);
  const std::vector<board::Diagnostic> told = told_by_bus(b);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text,
            "System memory (0x1FFFF000-0x1FFFF7FF), fetch from 0x1FFFF000: bus fault");
}

TEST_F(Exceptions, WhatTheBoardHasIsNotTold) {
  // A model's register (GPIOA_IDR), a call's return (through an address
  // nothing answers at), and a store to flash, which faults on the chip too.
  h.write_u32(0x40021018, 1u << 2);  // RCC_APB2ENR: IOPAEN
  const board::RunResult read = call("load_from", {0x40010808});
  EXPECT_EQ(read.reason, StopReason::kReturned) << read.message;
  const board::RunResult store = call("store_to", {0x08000100, 1});
  EXPECT_EQ(store.reason, StopReason::kBudget) << store.message;
  EXPECT_EQ(scs(CFSR), PRECISERR | BFARVALID);
  EXPECT_TRUE(told_by_bus(b).empty()) << told_by_bus(b).front().text;
}

TEST_F(Exceptions, ADmaTransferToAnUnmodelledPeripheralNamesIt) {
  std::uint32_t v = 0;
  EXPECT_FALSE(b.bus_write(0x40013804, 4, 0x55));  // USART1_DR
  EXPECT_FALSE(b.bus_read(0x40013804, 4, v));
  const std::vector<board::Diagnostic> told = told_by_bus(b);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, "USART1 (0x40013800-0x40013BFF), write to 0x40013804: transfer error");
}

struct Fault {
  const char* name;
  const char* function;
  std::uint32_t arg0, arg1;
  std::uint32_t enable;  // SHCSR bit; 0 for none
  const char* handler;   // where the core ends up looping
  std::uint32_t cfsr;
  std::uint32_t hfsr;
};

void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.function << "(" << board::hex(f.arg0) << ", " << f.arg1 << "), SHCSR "
      << board::hex(f.enable) << ": " << f.handler << ", CFSR " << board::hex(f.cfsr) << ", HFSR "
      << board::hex(f.hfsr);
}

class Faults : public Exceptions, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, EndInTheirHandler) {
  const Fault& f = GetParam();
  if (f.enable != 0) set_scs(SHCSR, f.enable);
  const board::RunResult r = call(f.function, {f.arg0, f.arg1});
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_TRUE(h.pc_in(f.handler)) << b.describe_address(r.pc);
  EXPECT_EQ(scs(CFSR), f.cfsr);
  EXPECT_EQ(scs(HFSR), f.hfsr);
}

const Fault kFaults[] = {
    {"load", "load_from", 0x60000000, 0, 0, "HardFault_Handler", PRECISERR | BFARVALID, FORCED},
    {"store", "store_to", 0x50000000, 1, 0, "HardFault_Handler", PRECISERR | BFARVALID, FORCED},
    {"store_to_flash", "store_to", 0x08000100, 1, 0, "HardFault_Handler", PRECISERR | BFARVALID,
     FORCED},
    {"undefined", "undefined_insn", 0, 0, 0, "HardFault_Handler", UNDEFINSTR, FORCED},
    {"fetch", "jump_to", 0x60000001, 0, 0, "HardFault_Handler", IBUSERR, FORCED},
    {"arm_state", "jump_to", 0x08000200, 0, 0, "HardFault_Handler", INVSTATE, FORCED},
    {"system_region", "jump_to", 0xF0000001, 0, 0, "HardFault_Handler", IACCVIOL, FORCED},
    {"load_bus_enabled", "load_from", 0x60000000, 0, BUSFAULTENA, "BusFault_Handler",
     PRECISERR | BFARVALID, 0},
    {"fetch_bus_enabled", "jump_to", 0x60000001, 0, BUSFAULTENA, "BusFault_Handler", IBUSERR, 0},
    {"undefined_usage_enabled", "undefined_insn", 0, 0, USGFAULTENA, "UsageFault_Handler",
     UNDEFINSTR, 0},
    {"system_region_mm_enabled", "jump_to", 0xF0000001, 0, MEMFAULTENA, "MemManage_Handler",
     IACCVIOL, 0},
    // ARMv8-M's instructions are UNDEFINED on this ARMv7-M core.
    {"armv8m", "armv8m_insn", 0, 0, 0, "HardFault_Handler", UNDEFINSTR, FORCED},
    {"armv8m_usage_enabled", "armv8m_insn", 0, 0, USGFAULTENA, "UsageFault_Handler", UNDEFINSTR, 0},
    // With halting debug off and no debug monitor, BKPT escalates.
    {"bkpt", "bkpt_insn", 0, 0, 0, "HardFault_Handler", 0, DEBUGEVT},
    // Enabling another fault does not help this one.
    {"load_usage_enabled", "load_from", 0x60000000, 0, USGFAULTENA, "HardFault_Handler",
     PRECISERR | BFARVALID, FORCED},
};

INSTANTIATE_TEST_SUITE_P(Cases, Faults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A return from a handler whose exception is not active: the number in IPSR
// lies beyond the vector table (76 is the first past this part's 60
// interrupts, 511 the largest IPSR holds) or was never taken (3), as a
// debugger's write of xPSR leaves it. The return is an invalid EXC_RETURN:
// UsageFault with INVPC, which escalates to HardFault while disabled.
struct InactiveReturn {
  const char* name;
  std::uint32_t ipsr;
  std::uint32_t enable;  // SHCSR
  const char* handler;
  std::uint32_t hfsr;
};

void PrintTo(const InactiveReturn& c, std::ostream* os) {
  *os << "IPSR " << c.ipsr << ", SHCSR " << board::hex(c.enable) << ": " << c.handler;
}

class ReturnFromInactive : public Exceptions,
                           public ::testing::WithParamInterface<InactiveReturn> {};

TEST_P(ReturnFromInactive, IsAnInvalidPcUsageFault) {
  const InactiveReturn& c = GetParam();
  if (c.enable != 0) set_scs(SHCSR, c.enable);
  b.set_reg(Reg::kXpsr, 0x01000000u | c.ipsr);
  b.set_reg(Reg::kLr, 0xFFFFFFF9u);  // back to thread mode on the main stack
  b.set_reg(Reg::kSp, 0x20008000u);
  b.set_reg(Reg::kPc, h.address("add3"));  // adds, adds, bx lr
  const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_TRUE(h.pc_in(c.handler)) << b.describe_address(r.pc);
  EXPECT_EQ(scs(CFSR), INVPC);
  EXPECT_EQ(scs(HFSR), c.hfsr);
  // The fault's frame holds the number the core had and where it returned to.
  EXPECT_EQ(stacked(7) & 0x1FFu, c.ipsr);
  EXPECT_EQ(stacked(6), 0xFFFFFFF8u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReturnFromInactive,
    ::testing::Values(InactiveReturn{"ipsr511", 511, 0, "HardFault_Handler", FORCED},
                      InactiveReturn{"ipsr76", 76, 0, "HardFault_Handler", FORCED},
                      InactiveReturn{"never_taken", 3, 0, "HardFault_Handler", FORCED},
                      InactiveReturn{"ipsr511_usage_enabled", 511, USGFAULTENA,
                                     "UsageFault_Handler", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With HardFault active, the UsageFault cannot be taken: the core locks up,
// and the run says so.
TEST_F(Exceptions, ReturnFromAnInactiveNumberInsideHardFaultLocksUp) {
  call("load_from", {0x60000000});  // into the HardFault handler's loop
  ASSERT_TRUE(h.pc_in("HardFault_Handler"));
  b.set_reg(Reg::kXpsr, 0x01000000u | 511u);
  b.set_reg(Reg::kLr, 0xFFFFFFF9u);
  b.set_reg(Reg::kPc, h.address("add3"));
  const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
  EXPECT_EQ(r.reason, StopReason::kLockup) << r.message;
  EXPECT_TRUE(b.locked_up());
  EXPECT_NE(r.message.find("usage fault while the hard fault or NMI handler runs"),
            std::string::npos)
      << r.message;
  EXPECT_EQ(scs(CFSR) & INVPC, INVPC);
}

// The same reached by an image: an NMI handler rewrites the stacked xPSR of
// the SVC handler it interrupted to exception 511, whose return then faults.
TEST(CraftedImage, ReturnFromExceptionNumber511FaultsIntoHardFault) {
  board::Harness h{CRAFTED_IMAGE_DIR "/ipsr511.elf"};
  const board::RunResult r = h.board().run(board::RunLimits::seconds(0.001));
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_TRUE(h.pc_in("HardFault_Handler")) << h.board().describe_address(r.pc);
  EXPECT_EQ(h.read_u32(CFSR), INVPC);
  EXPECT_EQ(h.read_u32(HFSR), FORCED);
}

// A fault is taken as itself only when its priority is higher than the one
// already running (ARMv7-M B1.5.4): one raised at the same priority, as an
// undefined instruction inside the UsageFault handler (vectors_usage_again)
// or in thread code under a BASEPRI equal to UsageFault's, escalates to
// HardFault. Under a BASEPRI of lower priority (a larger number) it is taken.
struct SamePriority {
  const char* name;
  const char* vectors;
  std::uint32_t usage_priority;  // SHPR1's UsageFault byte
  std::uint32_t basepri;
  const char* handler;
  std::uint32_t counted;  // runs of usage_fault_again
  bool usage_active;      // SHCSR.USGFAULTACT
  std::uint32_t hfsr;
  std::uint32_t stacked_ipsr;  // what the last exception interrupted
  const char* stacked_pc;
};

void PrintTo(const SamePriority& c, std::ostream* os) {
  *os << c.vectors << ", UsageFault priority " << board::hex(c.usage_priority) << ", BASEPRI "
      << board::hex(c.basepri) << ": " << c.handler;
}

class FaultAtTheRunningPriority : public Exceptions,
                                  public ::testing::WithParamInterface<SamePriority> {};

TEST_P(FaultAtTheRunningPriority, EscalatesToHardFault) {
  const SamePriority& c = GetParam();
  constexpr std::uint32_t SHPR1 = 0xE000ED18, USGFAULTACT = 1u << 3;
  set_scs(VTOR, h.address(c.vectors));
  set_scs(SHCSR, USGFAULTENA);
  set_scs(SHPR1, c.usage_priority << 16);
  b.set_reg(Reg::kBasepri, c.basepri);
  const board::RunResult r = call("undefined_insn", {});
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_TRUE(h.pc_in(c.handler)) << b.describe_address(r.pc);
  EXPECT_EQ(count(6), c.counted);
  EXPECT_EQ(scs(CFSR), UNDEFINSTR);
  EXPECT_EQ(scs(HFSR), c.hfsr);
  EXPECT_EQ(scs(SHCSR) & USGFAULTACT, c.usage_active ? USGFAULTACT : 0u);
  EXPECT_EQ(stacked(7) & 0x1FFu, c.stacked_ipsr);
  EXPECT_EQ(stacked(6), h.address(c.stacked_pc));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultAtTheRunningPriority,
    ::testing::Values(SamePriority{"in_its_handler", "vectors_usage_again", 0x00, 0x00,
                                   "HardFault_Handler", 1, true, FORCED, 6,
                                   "usage_fault_again_udf"},
                      SamePriority{"in_its_handler_at_0x40", "vectors_usage_again", 0x40, 0x00,
                                   "HardFault_Handler", 1, true, FORCED, 6,
                                   "usage_fault_again_udf"},
                      SamePriority{"basepri_equal", "vectors", 0x40, 0x40, "HardFault_Handler", 0,
                                   false, FORCED, 0, "undefined_insn"},
                      SamePriority{"basepri_below", "vectors", 0x40, 0x50, "UsageFault_Handler", 0,
                                   true, 0, 0, "undefined_insn"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exceptions, BusFaultReportsItsAddressAndActiveState) {
  set_scs(SHCSR, BUSFAULTENA);
  call("load_from", {0x6000ABCC});
  EXPECT_EQ(scs(BFAR), 0x6000ABCCu);
  EXPECT_EQ(scs(SHCSR), BUSFAULTENA | (1u << 1));  // BUSFAULTACT
  // CFSR bits are cleared by writing 1.
  set_scs(CFSR, PRECISERR);
  EXPECT_EQ(scs(CFSR), BFARVALID);
}

TEST_F(Exceptions, BkptWithoutADebuggerRecordsItsDebugEvent) {
  EXPECT_EQ(call("bkpt_insn", {}).reason, StopReason::kBudget);
  EXPECT_TRUE(h.pc_in("HardFault_Handler"));
  EXPECT_EQ(scs(DFSR) & DFSR_BKPT, DFSR_BKPT);
  EXPECT_EQ(stacked(6), h.address("bkpt_insn"));
}

// A precise bus fault stacks the address of the store that faulted, the
// same with a register trace on (which makes the engine keep the pc of
// every instruction) as without: a handler that steps over it runs once.
class PreciseBusFault : public Exceptions, public ::testing::WithParamInterface<bool> {};

TEST_P(PreciseBusFault, StacksTheFaultingStore) {
  std::ostringstream traced;
  board::RegisterTrace trace(traced);
  if (GetParam()) b.set_register_trace(&trace);
  set_scs(VTOR, h.address("vectors_skip"));
  for (const std::uint32_t enable : {0u, BUSFAULTENA}) {
    SCOPED_TRACE(enable != 0 ? "BusFault enabled" : "escalated to HardFault");
    set_scs(SHCSR, enable);
    const int taken = enable != 0 ? 5 : 3;
    const std::uint32_t before = count(taken);
    const board::RunResult r = call("store_skipped", {0x50000000});
    ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
    EXPECT_EQ(r.value, 3u);  // what follows the store ran once
    EXPECT_EQ(count(taken) - before, 1u);
    EXPECT_EQ(h.u32("handler_sp"), h.address("store_skipped_at"));
  }
  b.set_register_trace(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Trace, PreciseBusFault, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_F(Exceptions, FaultInsideTheHardFaultHandlerLocksUp) {
  set_scs(VTOR, h.address("vectors_lockup"));
  const board::RunResult r = call("load_from", {0x60000000});
  EXPECT_EQ(r.reason, StopReason::kLockup);
  EXPECT_TRUE(b.locked_up());
  EXPECT_NE(r.message.find("bad_hardfault"), std::string::npos) << r.message;
  // Nothing runs until a reset.
  EXPECT_EQ(b.run(board::RunLimits::seconds(0.001)).reason, StopReason::kLockup);
  b.reset();
  EXPECT_FALSE(b.locked_up());
  EXPECT_EQ(h.reg(Reg::kPc), h.address("Reset_Handler"));
}

TEST_F(Exceptions, SysresetreqRestartsTheChip) {
  h.write_u32(0xE000E014, 1234);  // SysTick LOAD, to see it reset
  b.add_breakpoint(h.address("Reset_Handler"));
  const board::RunResult r = call("request_reset", {});
  EXPECT_EQ(r.reason, StopReason::kBreakpoint) << r.message;
  EXPECT_EQ(r.pc, h.address("Reset_Handler"));
  EXPECT_EQ(h.read_u32(0xE000E014), 0u);
  EXPECT_EQ(h.read_u32(0x40021024) & 0xFC000000u, 0x1C000000u);  // SFTRSTF, PORRSTF, PINRSTF
  EXPECT_EQ(h.reg(Reg::kMsp), board::kRamBase + board::kRamSize);
  // Without the key the request is ignored.
  set_scs(AIRCR, 0x4);
  EXPECT_EQ(scs(AIRCR), 0xFA050000u);
}

}  // namespace
