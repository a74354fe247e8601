// The exception handlers as the processor reaches them through the vector
// table: the ones that return, and the faults that stop in HardFault_Handler.
// The code that raises them is a few Thumb instructions written into free RAM.
#include "fixture.h"

namespace fwtest {
namespace {

// Thumb encodings (ARMv7-M architecture reference manual).
constexpr std::uint16_t kMovsR0_42 = 0x202A;  // movs r0, #42
constexpr std::uint16_t kSvc0 = 0xDF00;       // svc #0
constexpr std::uint16_t kAddsR0_1 = 0x3001;   // adds r0, #1
constexpr std::uint16_t kBxLr = 0x4770;       // bx lr
constexpr std::uint16_t kMovsR1_3 = 0x2103;   // movs r1, #3
constexpr std::uint16_t kMovsR1_14 = 0x210E;  // movs r1, #14
constexpr std::uint16_t kLslsR1_28 = 0x0709;  // lsls r1, r1, #28
constexpr std::uint16_t kLdrR0R1 = 0x6808;    // ldr r0, [r1]
constexpr std::uint16_t kAddsR1_1 = 0x3101;   // adds r1, #1
constexpr std::uint16_t kBxR1 = 0x4708;       // bx r1
constexpr std::uint16_t kUdf0 = 0xDE00;       // udf #0

class Exceptions : public Firmware {
 protected:
  void SetUp() override { run_to("main"); }
};

TEST_F(Exceptions, SupervisorCallReturnsToTheInstructionAfterIt) {
  const std::uint32_t code = put_code({kMovsR0_42, kSvc0, kAddsR0_1, kBxLr});
  const std::uint64_t taken = b.counters().exceptions;
  std::uint32_t r0 = 0;
  const std::vector<Hit> hits = call_collecting(code, {}, {"SVC_Handler"}, 0.01, &r0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].function, "SVC_Handler");
  EXPECT_EQ(hits[0].stacked_pc, code + 4) << "returns to the instruction after the SVC";
  EXPECT_EQ(r0, 43u) << "the instruction after the SVC ran once, with r0 intact";
  EXPECT_EQ(b.counters().exceptions - taken, 1u);
  EXPECT_EQ(b.current_exception(), 0) << "back in thread mode";
}

TEST_F(Exceptions, PendedPendSvReturnsToTheInterruptedFunction) {
  // Pend it while the core stands at the entry of mypow(3, 4): the exception
  // comes first, then mypow runs from its first instruction.
  h.write_u32(kScbIcsr, 1u << 28);  // PENDSVSET
  std::uint32_t result = 0;
  const std::vector<Hit> hits = call_collecting("mypow", {3, 4}, {"PendSV_Handler"}, 0.01, &result);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].function, "PendSV_Handler");
  EXPECT_EQ(hits[0].stacked_pc, h.address("mypow")) << "returns to mypow's first instruction";
  EXPECT_EQ(result, 81u);
  EXPECT_EQ(b.current_exception(), 0);
  EXPECT_FALSE(b.scb().pending(board::Scb::kPendSv));
}

// The two that return at once and nothing in the firmware raises: NMI is
// pended through ICSR, as the clock security system would; the debug monitor
// as the debug unit does (its pend bit lives in DEMCR, outside the board's
// model).
TEST_F(Exceptions, PendedNmiAndDebugMonitorReturnToTheInterruptedFunction) {
  struct Case {
    const char* handler;
    int exception;
  };
  for (const Case& c : {Case{"NMI_Handler", board::Scb::kNmi},
                        Case{"DebugMon_Handler", board::Scb::kDebugMonitor}}) {
    SCOPED_TRACE(c.handler);
    if (c.exception == board::Scb::kNmi) {
      h.write_u32(kScbIcsr, 1u << 31);  // NMIPENDSET
    } else {
      b.scb().set_pending(c.exception);
    }
    std::uint32_t result = 0;
    const std::vector<Hit> hits = call_collecting("mypow", {2, 10}, {c.handler}, 0.01, &result);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].function, c.handler);
    EXPECT_EQ(hits[0].stacked_pc, h.address("mypow")) << "returns to mypow's first instruction";
    EXPECT_EQ(result, 1024u);
    EXPECT_EQ(b.current_exception(), 0) << "back in thread mode";
    EXPECT_FALSE(b.scb().pending(c.exception));
  }
}

struct FaultCase {
  const char* kind;
  std::vector<std::uint16_t> code;
  std::uint32_t cfsr_bits;
  std::uint32_t enable;  // SHCSR bit that routes it to its own handler
  const char* handler;
  int exception;
};

std::vector<FaultCase> fault_cases() {
  return {
      // A load from 0x30000000, where nothing is mapped: precise bus fault.
      {"bus",
       {kMovsR1_3, kLslsR1_28, kLdrR0R1, kBxLr},
       1u << 9 | 1u << 15,
       1u << 17,
       "BusFault_Handler",
       5},
      // An undefined instruction.
      {"usage", {kUdf0, kBxLr}, 1u << 16, 1u << 18, "UsageFault_Handler", 6},
      // A jump into the system region, which never executes.
      {"memory management",
       {kMovsR1_14, kLslsR1_28, kAddsR1_1, kBxR1},
       1u << 0,
       1u << 16,
       "MemManage_Handler",
       4},
  };
}

class Faults : public Exceptions {
 protected:
  // Runs the code in free RAM for 1 ms of virtual time; a fault never returns.
  board::RunResult run_code(const std::vector<std::uint16_t>& code) {
    const std::uint32_t addr = scratch(0x200);
    for (std::size_t i = 0; i < code.size(); ++i) {
      h.write_bytes(
          addr + 2 * static_cast<std::uint32_t>(i),
          {static_cast<std::uint8_t>(code[i] & 0xFF), static_cast<std::uint8_t>(code[i] >> 8)});
    }
    return b.call_function(addr, {}, board::RunLimits::seconds(0.001));
  }
};

TEST_F(Faults, DisabledFaultsEscalateAndStopInHardFaultHandler) {
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.kind);
    // From reset for each kind: a fault stops the core for good.
    b.reset();
    run_to("main");
    const board::RunResult r = run_code(c.code);
    EXPECT_EQ(r.reason, board::StopReason::kBudget) << r.message;
    EXPECT_TRUE(h.pc_in("HardFault_Handler")) << "PC in " << h.function_at_pc();
    EXPECT_EQ(b.current_exception(), 3);
    EXPECT_NE(b.scb().hfsr() & (1u << 30), 0u) << "HFSR.FORCED";
    EXPECT_EQ(b.scb().cfsr() & c.cfsr_bits, c.cfsr_bits) << std::hex << b.scb().cfsr();
    if (std::string(c.kind) == "bus") {
      EXPECT_EQ(b.scb().bfar(), 0x3000'0000u);
    }

    // It stays there: nothing but a reset gets it out.
    const board::RunResult later = h.run_for(0.05);
    EXPECT_EQ(later.reason, board::StopReason::kBudget);
    EXPECT_TRUE(h.pc_in("HardFault_Handler")) << "PC in " << h.function_at_pc();
  }
}

TEST_F(Faults, EnabledFaultsStopInTheirOwnHandlers) {
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.kind);
    b.reset();
    run_to("main");
    h.write_u32(kScbShcsr, c.enable);
    const board::RunResult r = run_code(c.code);
    EXPECT_EQ(r.reason, board::StopReason::kBudget) << r.message;
    EXPECT_TRUE(h.pc_in(c.handler)) << "PC in " << h.function_at_pc();
    EXPECT_EQ(b.current_exception(), c.exception);
    EXPECT_EQ(b.scb().hfsr() & (1u << 30), 0u) << "not escalated";
    EXPECT_EQ(b.scb().cfsr() & c.cfsr_bits, c.cfsr_bits) << std::hex << b.scb().cfsr();
  }
}

TEST_F(Exceptions, FaultHandlersAreDisabledAfterStartUp) {
  // The loop runs with SHCSR as reset left it.
  run_to("Get_Adc_Average", 1.0);
  EXPECT_EQ(peek(kScbShcsr) & (7u << 16), 0u);
}

}  // namespace
}  // namespace fwtest
