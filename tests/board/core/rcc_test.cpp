// The clock tree: oscillator start-up, the PLL, the system clock switch,
// prescalers, clock gates and reset lines, the flash wait states.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "board/core/board.h"
#include "board/core/format.h"
#include "board/harness.h"
#include "board/voltmeter.h"

namespace {

using board::Board;
using board::Gate;

constexpr std::uint32_t kRcc = 0x40021000;
constexpr std::uint32_t CR = kRcc + 0x00, CFGR = kRcc + 0x04, APB2RSTR = kRcc + 0x0C,
                        AHBENR = kRcc + 0x14, APB2ENR = kRcc + 0x18, APB1ENR = kRcc + 0x1C,
                        CSR = kRcc + 0x24;
constexpr std::uint32_t HSION = 1u << 0, HSEON = 1u << 16, HSERDY = 1u << 17, PLLON = 1u << 24,
                        PLLRDY = 1u << 25;
constexpr std::uint32_t kFlashAcr = 0x40022000;

class Clocks : public ::testing::Test {
 protected:
  Board b;

  std::uint32_t rd(std::uint32_t addr) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.read_memory(addr, &v, 4, Board::Access::kWithSideEffects));
    return v;
  }
  void wr(std::uint32_t addr, std::uint32_t v) {
    EXPECT_TRUE(b.write_memory(addr, &v, 4, Board::Access::kWithSideEffects));
  }
  // Lets virtual time pass at the current core clock.
  void wait_us(double us) {
    const auto cycles = static_cast<board::Cycles>(std::llround(us * b.scheduler().hz() / 1e6));
    b.scheduler().advance_to(b.scheduler().now() + cycles);
  }
  // HSE on and ready, PLL from HSE x9 locked; system clock still HSI.
  void pll_72() {
    wr(CR, HSION | HSEON);
    wait_us(1001);
    wr(CFGR, (1u << 16) | (7u << 18));  // PLLSRC = HSE, PLLMUL = x9
    wr(CR, HSION | HSEON | PLLON);
    wait_us(201);
    ASSERT_EQ(rd(CR) & PLLRDY, PLLRDY);
  }
};

TEST_F(Clocks, PowerOnState) {
  EXPECT_EQ(rd(CR) & 0xFFFF00FFu, 0x00000083u);  // HSION, HSIRDY, HSITRIM 16
  EXPECT_EQ(rd(CFGR), 0u);
  EXPECT_EQ(rd(AHBENR), 0x14u);  // SRAM and FLITF clocks
  EXPECT_EQ(rd(APB2ENR), 0u);
  EXPECT_EQ(rd(APB1ENR), 0u);
  EXPECT_EQ(rd(CSR), 0x0C000000u);  // PORRSTF, PINRSTF
  const board::ClockFrequencies f = b.clocks().frequencies();
  EXPECT_EQ(f.sysclk, 8'000'000u);
  EXPECT_EQ(f.hclk, 8'000'000u);
  EXPECT_EQ(f.adcclk, 4'000'000u);
  EXPECT_EQ(b.scheduler().hz(), 8'000'000u);
  EXPECT_EQ(rd(kFlashAcr), 0x30u);
}

TEST_F(Clocks, CrystalIsReadyAfterItsStartUpTime) {
  wr(CR, HSION | HSEON);
  EXPECT_EQ(rd(CR) & HSERDY, 0u);
  wait_us(990);
  EXPECT_EQ(rd(CR) & HSERDY, 0u);
  wait_us(20);
  EXPECT_EQ(rd(CR) & HSERDY, HSERDY);
  // Turning it off drops the flag at once.
  wr(CR, HSION);
  EXPECT_EQ(rd(CR) & (HSEON | HSERDY), 0u);
}

TEST_F(Clocks, PllLocksTwoHundredMicrosecondsAfterItsInputRuns) {
  wr(CFGR, (1u << 16) | (7u << 18));
  wr(CR, HSION | HSEON | PLLON);  // PLL on before the crystal is ready
  wait_us(1001);
  EXPECT_EQ(rd(CR) & (HSERDY | PLLRDY), HSERDY);
  wait_us(195);
  EXPECT_EQ(rd(CR) & PLLRDY, 0u);
  wait_us(10);
  EXPECT_EQ(rd(CR) & PLLRDY, PLLRDY);
}

TEST_F(Clocks, DeadCrystalNeverGetsReady) {
  b.rcc().set_hse_dead(true);
  wr(CFGR, (1u << 16) | (7u << 18) | 2u);  // PLL from HSE, switch to PLL
  wr(CR, HSION | HSEON | PLLON);
  wait_us(20'000);
  EXPECT_EQ(rd(CR) & (HSERDY | PLLRDY), 0u);
  EXPECT_EQ((rd(CFGR) >> 2) & 3u, 0u);  // still on HSI
  EXPECT_EQ(b.clocks().frequencies().sysclk, 8'000'000u);
}

TEST_F(Clocks, SwitchWaitsForTheSourceToBeReady) {
  wr(CFGR, (1u << 16) | (7u << 18) | 2u);
  wr(CR, HSION | HSEON | PLLON);
  wait_us(1100);
  EXPECT_EQ((rd(CFGR) >> 2) & 3u, 0u);
  wait_us(200);
  EXPECT_EQ((rd(CFGR) >> 2) & 3u, 2u);
  EXPECT_EQ(b.clocks().frequencies().sysclk, 72'000'000u);
  EXPECT_EQ(b.scheduler().hz(), 72'000'000u);
}

struct Prescale {
  std::uint32_t cfgr;  // on top of PLL source HSE x9 and SW = PLL
  std::uint32_t hclk, pclk1, pclk2, adcclk;
};

void PrintTo(const Prescale& p, std::ostream* os) {
  *os << "prescaler bits " << board::hex(p.cfgr) << ": HCLK " << p.hclk << ", PCLK1 " << p.pclk1
      << ", PCLK2 " << p.pclk2 << ", ADCCLK " << p.adcclk;
}

class Prescalers : public Clocks, public ::testing::WithParamInterface<Prescale> {};

TEST_P(Prescalers, GiveTheBusFrequencies) {
  pll_72();
  const Prescale& p = GetParam();
  wr(CFGR, (1u << 16) | (7u << 18) | 2u | p.cfgr);
  const board::ClockFrequencies f = b.clocks().frequencies();
  EXPECT_EQ(f.sysclk, 72'000'000u);
  EXPECT_EQ(f.hclk, p.hclk);
  EXPECT_EQ(f.pclk1, p.pclk1);
  EXPECT_EQ(f.pclk2, p.pclk2);
  EXPECT_EQ(f.adcclk, p.adcclk);
  EXPECT_EQ(b.scheduler().hz(), p.hclk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Prescalers,
    ::testing::Values(
        // HPRE /1, PPRE1 /2, PPRE2 /1, ADCPRE /8: the firmware's tree.
        Prescale{(4u << 8) | (3u << 14), 72'000'000, 36'000'000, 72'000'000, 9'000'000},
        Prescale{(4u << 8) | (2u << 14), 72'000'000, 36'000'000, 72'000'000, 12'000'000},
        // HPRE /2, PPRE1 /4, PPRE2 /16, ADCPRE /2.
        Prescale{(8u << 4) | (5u << 8) | (7u << 11), 36'000'000, 9'000'000, 2'250'000, 1'125'000},
        // HPRE /512.
        Prescale{(15u << 4), 140'625, 140'625, 140'625, 70'312}),
    [](const auto& info) { return "prescalers_" + board::hex(info.param.cfgr); });

TEST_F(Clocks, PllFromTheInternalOscillator) {
  // HSI / 2 x 16 = 64 MHz, the start-up code's fallback without a crystal.
  wr(CFGR, (14u << 18));
  wr(CR, HSION | PLLON);
  wait_us(201);
  wr(CFGR, (14u << 18) | (4u << 8) | 2u);
  const board::ClockFrequencies f = b.clocks().frequencies();
  EXPECT_EQ(f.sysclk, 64'000'000u);
  EXPECT_EQ(f.pclk1, 32'000'000u);
}

TEST_F(Clocks, SourcesInUseCannotBeStopped) {
  pll_72();
  wr(CFGR, (1u << 16) | (7u << 18) | 2u);
  const std::size_t errors = b.diagnostics().count(board::Severity::kGuestError);
  wr(CR, HSION);  // HSE and PLL off while the PLL clocks the system
  EXPECT_EQ(rd(CR) & (HSEON | PLLON | PLLRDY), HSEON | PLLON | PLLRDY);
  EXPECT_GT(b.diagnostics().count(board::Severity::kGuestError), errors);
  // The PLL set-up is locked while it runs.
  wr(CFGR, (1u << 16) | (3u << 18) | 2u);
  EXPECT_EQ((rd(CFGR) >> 18) & 0xFu, 7u);
}

TEST_F(Clocks, TooFewFlashWaitStatesAreReported) {
  pll_72();
  wr(kFlashAcr, 0x10);  // prefetch, latency 0
  EXPECT_EQ(rd(kFlashAcr), 0x30u);
  wr(CFGR, (1u << 16) | (7u << 18) | 2u);
  bool found = false;
  for (const auto& d : b.diagnostics().all()) {
    found = found || (d.source == "FLASH" &&
                      d.text.find("LATENCY 0 is too small for 72 MHz") != std::string::npos);
  }
  EXPECT_TRUE(found);
  wr(kFlashAcr, 0x12);
  EXPECT_EQ(rd(kFlashAcr), 0x32u);
}

// CR.LOCK: set at reset, cleared by the two keys in order on KEYR, set
// again by a wrong key or by writing 1 to it; CR holds nothing while locked.
TEST_F(Clocks, FlashControlUnlocksWithTheKeysAndLocksAgain) {
  constexpr std::uint32_t kFlashKeyr = 0x40022004, kFlashCr = 0x40022010;
  constexpr std::uint32_t kLock = 1u << 7, kEopie = 1u << 12;
  EXPECT_EQ(rd(kFlashCr), kLock);
  wr(kFlashCr, kEopie);  // locked: ignored
  EXPECT_EQ(rd(kFlashCr), kLock);
  wr(kFlashKeyr, 0x45670123);
  wr(kFlashKeyr, 0xCDEF89AB);
  EXPECT_EQ(rd(kFlashCr), 0u);
  wr(kFlashCr, kEopie);
  EXPECT_EQ(rd(kFlashCr), kEopie);
  wr(kFlashCr, kEopie | kLock);
  EXPECT_EQ(rd(kFlashCr), kEopie | kLock);
  // The keys in the wrong order lock it until reset.
  wr(kFlashKeyr, 0xCDEF89AB);
  wr(kFlashKeyr, 0x45670123);
  wr(kFlashKeyr, 0xCDEF89AB);
  EXPECT_EQ(rd(kFlashCr) & kLock, kLock);
}

// PLLSRC, PLLXTPRE and PLLMUL (RM0008 7.3.2): the PLL runs from HSI/2, HSE
// or HSE/2, times 2 to 16; PLLMUL 1111 is x16 as 1110 is.
TEST_F(Clocks, PllInputAndMultiplierGiveTheSystemClock) {
  constexpr std::uint32_t PLLSRC = 1u << 16, PLLXTPRE = 1u << 17;
  const struct {
    const char* what;
    std::uint32_t cfgr;
    std::uint32_t sysclk;
  } cases[] = {
      {"HSI/2 x2", 0u << 18, 8'000'000},
      {"HSI/2 x16", 14u << 18, 64'000'000},
      {"HSI/2, PLLMUL 15: x16", 15u << 18, 64'000'000},
      {"HSE x6", PLLSRC | (4u << 18), 48'000'000},
      {"HSE x9", PLLSRC | (7u << 18), 72'000'000},
      {"HSE/2 x9", PLLSRC | PLLXTPRE | (7u << 18), 36'000'000},
      {"HSE/2 x2", PLLSRC | PLLXTPRE, 8'000'000},
  };
  for (const auto& c : cases) {
    b.reset();
    wr(CR, HSION | HSEON);
    wait_us(1001);
    wr(CFGR, c.cfgr);
    wr(CR, HSION | HSEON | PLLON);
    wait_us(201);
    wr(CFGR, c.cfgr | 2u);  // SW = PLL
    EXPECT_EQ((rd(CFGR) >> 2) & 3u, 2u) << c.what;
    EXPECT_EQ(b.clocks().frequencies().sysclk, c.sysclk) << c.what;
  }
}

// HSEBYP (RM0008 7.3.1): an external clock needs no start-up; the bit may
// change only while HSEON is clear.
TEST_F(Clocks, BypassedCrystalIsReadyAtOnceAndBypassChangesOnlyWhileOff) {
  constexpr std::uint32_t HSEBYP = 1u << 18;
  wr(CR, HSION | HSEBYP);
  wr(CR, HSION | HSEBYP | HSEON);
  wait_us(2);
  EXPECT_EQ(rd(CR) & (HSEBYP | HSERDY), HSEBYP | HSERDY);
  const std::size_t errors = b.diagnostics().count(board::Severity::kGuestError);
  wr(CR, HSION | HSEON);  // bypass off while on: ignored
  EXPECT_EQ(rd(CR) & HSEBYP, HSEBYP);
  EXPECT_GT(b.diagnostics().count(board::Severity::kGuestError), errors);
  wr(CR, HSION | HSEBYP);  // HSE off
  EXPECT_EQ(rd(CR) & (HSEBYP | HSEON | HSERDY), HSEBYP);
  wr(CR, HSION);  // then the bypass
  EXPECT_EQ(rd(CR) & HSEBYP, 0u);
}

// HSION cannot be cleared while the HSI clocks the system, directly or
// through the PLL (RM0008 7.3.1); once the HSE does, it stops with HSIRDY.
TEST_F(Clocks, InternalOscillatorStopsOnlyWhenNotInUse) {
  constexpr std::uint32_t HSIRDY = 1u << 1;
  wr(CR, 0);
  EXPECT_EQ(rd(CR) & (HSION | HSIRDY), HSION | HSIRDY);
  wr(CFGR, 14u << 18);  // PLL from HSI/2
  wr(CR, HSION | PLLON | HSEON);
  wait_us(1001);
  wr(CFGR, (14u << 18) | 1u);  // SW = HSE; the PLL still runs from the HSI
  ASSERT_EQ((rd(CFGR) >> 2) & 3u, 1u);
  wr(CR, HSEON | PLLON);
  EXPECT_EQ(rd(CR) & (HSION | HSIRDY), HSION | HSIRDY);
  wr(CR, HSION | HSEON);  // PLL off
  wr(CR, HSEON);          // nothing needs the HSI
  EXPECT_EQ(rd(CR) & (HSION | HSIRDY | PLLON), 0u);
  EXPECT_EQ(b.clocks().frequencies().sysclk, 8'000'000u);  // the crystal
  // SW = 11 selects nothing: the switch stays.
  wr(CFGR, 3u);
  EXPECT_EQ((rd(CFGR) >> 2) & 3u, 1u);
}

// CIR (RM0008 7.3.3): a ready flag sets only with its interrupt enabled,
// reads as set until its clear bit is written 1; the flags cannot be
// written, the clear bits read 0. The RCC interrupt's line (IRQ 5) is high
// while a flag is set.
TEST_F(Clocks, ReadyFlagsFollowTheirEnablesAndClearByTheirClearBits) {
  constexpr std::uint32_t CIR = kRcc + 0x08;
  constexpr std::uint32_t HSERDYF = 1u << 3, PLLRDYF = 1u << 4, PLLRDYIE = 1u << 12,
                          HSERDYC = 1u << 19, PLLRDYC = 1u << 20;
  b.rcc().connect_irq(board::IrqLine(b.scb(), 5));
  wr(CIR, PLLRDYIE);
  wr(CFGR, (1u << 16) | (7u << 18));
  wr(CR, HSION | HSEON);
  wait_us(1001);
  EXPECT_EQ(rd(CIR), PLLRDYIE);  // HSERDYIE clear: no HSE flag
  EXPECT_FALSE(b.scb().line(5));
  wr(CR, HSION | HSEON | PLLON);
  wait_us(201);
  EXPECT_EQ(rd(CIR), PLLRDYIE | PLLRDYF);
  EXPECT_TRUE(b.scb().line(5));
  wr(CIR, PLLRDYIE | HSERDYF);  // a flag written 1, no clear bit
  EXPECT_EQ(rd(CIR), PLLRDYIE | PLLRDYF);
  wr(CIR, PLLRDYIE | HSERDYC);  // another flag's clear
  EXPECT_EQ(rd(CIR), PLLRDYIE | PLLRDYF);
  EXPECT_TRUE(b.scb().line(5));
  wr(CIR, PLLRDYIE | PLLRDYC);
  EXPECT_EQ(rd(CIR), PLLRDYIE);
  EXPECT_FALSE(b.scb().line(5));
  wr(CIR, 0);
  EXPECT_EQ(rd(CIR), 0u);
}

// A ready flag that sets with its interrupt enabled pends the RCC global
// interrupt, IRQ 5 of the vector table; a flag whose interrupt is off does not.
TEST_F(Clocks, AReadyFlagPendsTheRccInterrupt) {
  constexpr std::uint32_t CIR = kRcc + 0x08;
  constexpr std::uint32_t PLLRDYIE = 1u << 12, PLLRDYC = 1u << 20;
  constexpr int kRccException = board::Scb::kIrq0 + 5;
  wr(CFGR, (1u << 16) | (7u << 18));
  wr(CR, HSION | HSEON);
  wait_us(1001);  // HSE ready, HSERDYIE clear
  EXPECT_FALSE(b.scb().pending(kRccException));
  wr(CIR, PLLRDYIE);
  wr(CR, HSION | HSEON | PLLON);
  wait_us(201);
  EXPECT_TRUE(b.scb().pending(kRccException));
  wr(CIR, PLLRDYIE | PLLRDYC);
  EXPECT_EQ(rd(CIR), PLLRDYIE);
}

// Each ready interrupt of CIR, as the board wires it: its oscillator (or the
// PLL) becoming ready with the enable set raises the RCC line, IRQ 5 (RM0008's
// vector table: position 5, 0x54), and pends it; the line stays high until
// the flag's clear bit, and a flag whose enable is cleared holds it no more.
// An oscillator that becomes ready with its enable clear raises nothing.
struct ReadyIrq {
  const char* name;
  std::uint32_t enable;  // CIR xxxRDYIE
  std::uint32_t flag;    // CIR xxxRDYF
  std::uint32_t clear;   // CIR xxxRDYC
};

void PrintTo(const ReadyIrq& c, std::ostream* os) {
  *os << c.name;
}

class RccInterrupt : public ::testing::TestWithParam<ReadyIrq> {
 protected:
  board::Voltmeter v;
  Board& b = v.board();
  std::uint32_t rd(std::uint32_t addr) {
    std::uint32_t x = 0;
    EXPECT_TRUE(b.read_memory(addr, &x, 4, Board::Access::kWithSideEffects));
    return x;
  }
  void wr(std::uint32_t addr, std::uint32_t x) {
    EXPECT_TRUE(b.write_memory(addr, &x, 4, Board::Access::kWithSideEffects));
  }
  void wait_us(double us) {
    const auto cycles = static_cast<board::Cycles>(std::llround(us * b.scheduler().hz() / 1e6));
    b.scheduler().advance_to(b.scheduler().now() + cycles);
  }
  // Makes the oscillator of `flag` (or the PLL) ready, from off.
  void make_ready(std::uint32_t flag) {
    constexpr std::uint32_t BDCR = kRcc + 0x20;
    switch (flag) {
      case 1u << 0:  // LSI
        wr(CSR, 1);
        break;
      case 1u << 1:  // LSE
        wr(BDCR, 1);
        break;
      case 1u << 2:  // HSI: off first (the system runs on the HSE meanwhile)
        wr(CR, HSION | HSEON);
        wait_us(1001);
        wr(CFGR, 1);  // SW = HSE
        wr(CR, HSEON);
        ASSERT_EQ(rd(CR) & (1u << 1), 0u);
        wr(CR, HSION | HSEON);
        break;
      case 1u << 3:  // HSE
        wr(CR, HSION | HSEON);
        wait_us(1001);
        break;
      default:  // the PLL, from the HSI / 2
        wr(CFGR, 7u << 18);
        wr(CR, HSION | PLLON);
        wait_us(201);
        break;
    }
  }
};

constexpr std::uint32_t CIR = kRcc + 0x08, ISPR0 = 0xE000E200, ICPR0 = 0xE000E280;

TEST_P(RccInterrupt, ReadyFlagHoldsTheRccLineHighUntilCleared) {
  const ReadyIrq& c = GetParam();
  wr(CIR, c.enable);
  make_ready(c.flag);
  EXPECT_EQ(rd(CIR), c.enable | c.flag);
  EXPECT_TRUE(b.scb().line(board::Rcc::kIrq));
  EXPECT_EQ(rd(ISPR0), 1u << 5);
  wr(ICPR0, 1u << 5);  // the line is still high: pending again
  EXPECT_EQ(rd(ISPR0), 1u << 5);
  wr(CIR, c.enable | c.clear);
  EXPECT_EQ(rd(CIR), c.enable);
  EXPECT_FALSE(b.scb().line(board::Rcc::kIrq));
  wr(ICPR0, 1u << 5);
  EXPECT_EQ(rd(ISPR0), 0u);
}

TEST_P(RccInterrupt, ReadyWithTheEnableClearRaisesNothing) {
  const ReadyIrq& c = GetParam();
  make_ready(c.flag);
  EXPECT_EQ(rd(CIR), 0u);
  EXPECT_FALSE(b.scb().line(board::Rcc::kIrq));
  EXPECT_EQ(rd(ISPR0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, RccInterrupt,
                         ::testing::Values(ReadyIrq{"lsi", 1u << 8, 1u << 0, 1u << 16},
                                           ReadyIrq{"lse", 1u << 9, 1u << 1, 1u << 17},
                                           ReadyIrq{"hsi", 1u << 10, 1u << 2, 1u << 18},
                                           ReadyIrq{"hse", 1u << 11, 1u << 3, 1u << 19},
                                           ReadyIrq{"pll", 1u << 12, 1u << 4, 1u << 20}),
                         [](const ::testing::TestParamInfo<ReadyIrq>& i) {
                           return std::string(i.param.name);
                         });

// An enable cleared while its flag is set: the flag stays, the line drops
// (the interrupt is the flag and its enable).
TEST_F(Clocks, AReadyFlagWithoutItsEnableHoldsTheLineNoMore) {
  constexpr std::uint32_t CIR_ = kRcc + 0x08, HSERDYIE = 1u << 11, HSERDYF = 1u << 3;
  b.rcc().connect_irq(board::IrqLine(b.scb(), 5));
  wr(CIR_, HSERDYIE);
  wr(CR, HSION | HSEON);
  wait_us(1001);
  EXPECT_TRUE(b.scb().line(5));
  wr(CIR_, 0);
  EXPECT_EQ(rd(CIR_), HSERDYF);
  EXPECT_FALSE(b.scb().line(5));
}

// CSR (RM0008 7.3.10): RMVF clears the reset flags, which software cannot
// set; LSIRDY follows LSION; a software reset adds SFTRSTF and PINRSTF.
TEST_F(Clocks, ResetFlagsClearByRmvfAndTellASoftwareReset) {
  constexpr std::uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24, PINRSTF = 1u << 26,
                          PORRSTF = 1u << 27, SFTRSTF = 1u << 28;
  wr(CSR, RMVF);
  EXPECT_EQ(rd(CSR), 0u);
  wr(CSR, PORRSTF | SFTRSTF | LSION);
  EXPECT_EQ(rd(CSR), LSION | LSIRDY);
  b.rcc().system_reset();
  EXPECT_EQ(rd(CSR), SFTRSTF | PINRSTF);  // the LSI stops with the reset
  wr(CSR, 0);
  EXPECT_EQ(rd(CSR), SFTRSTF | PINRSTF);  // only RMVF clears them
  b.rcc().reset();
  EXPECT_EQ(rd(CSR), PORRSTF | PINRSTF);
}

// BDCR.BDRST (RM0008 7.3.9) holds the backup domain in reset: the rest of
// the register is cleared while it is set.
TEST_F(Clocks, BackupDomainResetClearsTheRest) {
  constexpr std::uint32_t BDCR = kRcc + 0x20;
  constexpr std::uint32_t LSEON = 1u << 0, LSERDY = 1u << 1, RTCEN = 1u << 15, BDRST = 1u << 16;
  wr(BDCR, LSEON | RTCEN | (1u << 8));
  EXPECT_EQ(rd(BDCR), LSEON | LSERDY | RTCEN | (1u << 8));
  wr(BDCR, BDRST | LSEON | RTCEN);
  EXPECT_EQ(rd(BDCR), BDRST);
  wr(BDCR, 0);
  EXPECT_EQ(rd(BDCR), 0u);
}

// Each gate is the bit of its bus's enable register, and each APB reset
// bit resets the model behind it (RM0008 7.3.4-7.3.8).
TEST_F(Clocks, GatesAndResetLinesAreTheirRegistersBits) {
  constexpr std::uint32_t APB1RSTR = kRcc + 0x10;
  const struct {
    const char* what;
    Gate gate;
    std::uint32_t enr, rstr;  // 0: no reset register
  } cases[] = {
      {"AHB DMA1EN", Gate::ahb(0), AHBENR, 0},
      {"APB2 ADC1EN", Gate::apb2(9), APB2ENR, APB2RSTR},
      {"APB1 I2C2EN", Gate::apb1(22), APB1ENR, APB1RSTR},
      {"APB1 TIM2EN", Gate::apb1(0), APB1ENR, APB1RSTR},
  };
  int counts[std::size(cases)] = {};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    int& resets = counts[i];
    b.reset();
    b.rcc().on_reset(c.gate, [&resets] { ++resets; });
    EXPECT_FALSE(b.clocks().enabled(c.gate)) << c.what;
    for (std::uint32_t other : {AHBENR, APB2ENR, APB1ENR}) {
      if (other != c.enr) wr(other, 0xFFFFFFFF);
    }
    EXPECT_FALSE(b.clocks().enabled(c.gate)) << c.what << ": another bus's register";
    wr(c.enr, 1u << c.gate.bit);
    EXPECT_TRUE(b.clocks().enabled(c.gate)) << c.what;
    if (c.rstr != 0) {
      wr(c.rstr == APB1RSTR ? APB2RSTR : APB1RSTR, 0xFFFFFFFF);
      EXPECT_EQ(resets, 0) << c.what << ": another bus's reset";
      wr(c.rstr, 1u << c.gate.bit);
      EXPECT_EQ(resets, 1) << c.what;
      wr(c.rstr, 1u << c.gate.bit);  // held: no new reset
      EXPECT_EQ(resets, 1) << c.what;
    }
  }
}

// ACR.LATENCY (RM0008 3.3.3): 0 wait states up to 24 MHz, 1 up to 48 MHz,
// 2 above; fewer is reported when the PLL takes over.
TEST_F(Clocks, FlashWaitStatesAreCheckedAtEachBoundary) {
  const struct {
    std::uint32_t pllmul;  // HSE x (pllmul + 2)
    std::uint32_t latency;
    bool told;
  } cases[] = {
      {1, 0, false},  // 24 MHz
      {2, 0, true},   // 32 MHz
      {2, 1, false},  // 32 MHz
      {4, 1, false},  // 48 MHz
      {5, 1, true},   // 56 MHz
      {5, 2, false},  // 56 MHz
  };
  for (const auto& c : cases) {
    b.reset();
    wr(kFlashAcr, 0x10 | c.latency);
    wr(CR, HSION | HSEON);
    wait_us(1001);
    wr(CFGR, (1u << 16) | (c.pllmul << 18));
    wr(CR, HSION | HSEON | PLLON);
    wait_us(201);
    const auto flash_reports = [this] {
      int n = 0;
      for (const auto& d : b.diagnostics().all()) n += d.source == "FLASH" ? 1 : 0;
      return n;
    };
    const int before = flash_reports();
    wr(CFGR, (1u << 16) | (c.pllmul << 18) | 2u);
    ASSERT_EQ(b.clocks().frequencies().sysclk, 8'000'000 * (c.pllmul + 2));
    EXPECT_EQ(flash_reports(), before + (c.told ? 1 : 0))
        << "LATENCY " << c.latency << " at " << 8 * (c.pllmul + 2) << " MHz";
  }
}

// The limits of RM0008 (7.2): SYSCLK up to 72 MHz, PCLK1 up to 36 MHz, each
// reported when passed; ADCCLK above 14 MHz is not (only a conversion at it
// would be wrong).
TEST_F(Clocks, ClockLimitsAreReportedWhenPassed) {
  const struct {
    const char* what;
    std::uint32_t cfgr;  // on top of PLL from HSE and SW = PLL
    std::vector<std::string> told;
  } cases[] = {
      {"72 MHz, PCLK1 /2", (7u << 18) | (4u << 8), {}},
      {"72 MHz, PCLK1 /1", 7u << 18, {"PCLK1 above 36 MHz"}},
      {"80 MHz, PCLK1 /4", (8u << 18) | (5u << 8), {"SYSCLK above 72 MHz"}},
      {"72 MHz, ADCCLK 36 MHz", (7u << 18) | (4u << 8) | (0u << 14), {}},
      {"64 MHz, PCLK2 /1 and PCLK1 /2", (6u << 18) | (4u << 8), {}},
  };
  for (const auto& c : cases) {
    b.reset();
    wr(CR, HSION | HSEON);
    wait_us(1001);
    wr(CFGR, (1u << 16) | c.cfgr);
    wr(CR, HSION | HSEON | PLLON);
    wait_us(201);
    const std::size_t seen = b.diagnostics().all().size();
    wr(CFGR, (1u << 16) | c.cfgr | 2u);
    std::vector<std::string> told;
    for (std::size_t i = seen; i < b.diagnostics().all().size(); ++i) {
      const auto& d = b.diagnostics().all()[i];
      if (d.source == "RCC" && d.severity == board::Severity::kGuestError) told.push_back(d.text);
    }
    EXPECT_EQ(told, c.told) << c.what;
  }
}

// A crystal declared dead never gets ready; once the fault is cleared, the
// start still asked for begins again and takes its start-up time.
TEST_F(Clocks, CrystalStartsOnceTheFaultIsCleared) {
  b.rcc().set_hse_dead(true);
  wr(CR, HSION | HSEON);
  wait_us(5000);
  EXPECT_EQ(rd(CR) & HSERDY, 0u);
  b.rcc().set_hse_dead(false);
  wait_us(990);
  EXPECT_EQ(rd(CR) & HSERDY, 0u);
  wait_us(20);
  EXPECT_EQ(rd(CR) & HSERDY, HSERDY);
}

// The RCC's snapshot holds what it decides with beside its registers: the
// clocks as announced (a restore into a reset RCC is at 72 MHz again, and
// telling the listeners the same clocks again changes nothing) and the
// crystal's fault, which outlives a reset.
TEST_F(Clocks, ASnapshotBringsBackTheClocksAndTheCrystalsFault) {
  board::Rcc& rcc = b.rcc();
  pll_72();
  wr(CFGR, (1u << 16) | (7u << 18) | (4u << 8) | 2u);  // PLL as SYSCLK, APB1 / 2
  ASSERT_EQ(rd(CFGR) & 0xCu, 0x8u);                    // SWS: the PLL
  rcc.set_hse_dead(true);
  board::StateWriter w;
  rcc.save_state(w);

  rcc.reset();
  EXPECT_TRUE(rcc.hse_dead());  // the board's fault, not the chip's
  rcc.set_hse_dead(false);
  ASSERT_EQ(rcc.frequencies().sysclk, 8'000'000u);

  board::StateReader r(w.bytes());
  rcc.load_state(r);
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(rcc.hse_dead());
  const board::ClockFrequencies f = rcc.frequencies();
  EXPECT_EQ(f.sysclk, 72'000'000u);
  EXPECT_EQ(f.hclk, 72'000'000u);
  EXPECT_EQ(f.pclk1, 36'000'000u);
  EXPECT_EQ(f.pclk2, 72'000'000u);
  EXPECT_EQ(f.adcclk, 36'000'000u);
  EXPECT_EQ(rd(CFGR) & 0xCu, 0x8u);
  EXPECT_EQ(rd(CR) & (HSERDY | PLLRDY), HSERDY | PLLRDY);
  int announced = 0;
  rcc.on_clock_change([&announced] { ++announced; });
  wr(CFGR, (1u << 16) | (7u << 18) | (4u << 8) | 2u);
  EXPECT_EQ(announced, 0);
  wr(CFGR, (1u << 16) | (7u << 18) | (4u << 8) | (8u << 4) | 2u);  // AHB / 2
  EXPECT_EQ(announced, 1);
}

// A register file that counts what reaches it.
class Probe : public board::Peripheral {
 public:
  std::string_view name() const override { return "PROBE"; }
  void reset() override {
    ++resets;
    value = 0x5A5A0000;
  }
  std::uint32_t read(std::uint32_t offset, unsigned) override {
    ++reads;
    return value + offset;
  }
  void write(std::uint32_t, std::uint32_t v, unsigned) override {
    ++writes;
    value = v;
  }
  int resets = 0, reads = 0, writes = 0;
  std::uint32_t value = 0x5A5A0000;
};

class Gates : public ::testing::Test {
 protected:
  board::Harness h{CORE_TEST_IMAGE};
  Board& b = h.board();
  Probe probe;
  // USART1's place (no model of it on the board), gated by USART1EN.
  static constexpr std::uint32_t kBase = 0x40013800;

  void SetUp() override { b.attach(probe, kBase, 0x400, Gate::apb2(14)); }  // APB2ENR USART1EN

  std::uint32_t cpu_load(std::uint32_t addr) {
    const std::uint32_t a[] = {addr};
    const board::RunResult r = b.call_function(h.address("load_from"), a);
    EXPECT_EQ(r.reason, board::StopReason::kReturned) << r.message;
    return r.value;
  }
  void cpu_store(std::uint32_t addr, std::uint32_t v) {
    const std::uint32_t a[] = {addr, v};
    const board::RunResult r = b.call_function(h.address("store_to"), a);
    EXPECT_EQ(r.reason, board::StopReason::kReturned) << r.message;
  }
};

TEST_F(Gates, ModelWithItsClockOffDoesNotAnswer) {
  const std::size_t before = b.diagnostics().count(board::Severity::kGuestError);
  EXPECT_EQ(cpu_load(kBase + 8), 0u);
  cpu_store(kBase + 8, 0x1234);
  EXPECT_EQ(cpu_load(kBase + 8), 0u);
  EXPECT_EQ(probe.reads, 0);
  EXPECT_EQ(probe.writes, 0);
  EXPECT_EQ(b.diagnostics().count(board::Severity::kGuestError), before + 1);  // one report

  cpu_store(APB2ENR, 1u << 14);  // USART1EN
  EXPECT_EQ(cpu_load(kBase + 8), 0x5A5A0008u);
  cpu_store(kBase, 0x100);
  EXPECT_EQ(cpu_load(kBase + 4), 0x104u);
  EXPECT_EQ(probe.writes, 1);
}

TEST_F(Gates, ResetBitResetsTheModel) {
  const int resets = probe.resets;
  cpu_store(APB2RSTR, 1u << 14);  // USART1RST
  EXPECT_EQ(probe.resets, resets + 1);
  cpu_store(APB2RSTR, 0);
  cpu_store(APB2RSTR, 1u << 3);  // port B's bit
  EXPECT_EQ(probe.resets, resets + 1);
}

TEST_F(Gates, BusMasterSeesTheSameGate) {
  std::uint32_t v = 1;
  EXPECT_TRUE(b.bus_read(kBase + 4, 4, v));
  EXPECT_EQ(v, 0u);
  cpu_store(APB2ENR, 1u << 14);
  EXPECT_TRUE(b.bus_read(kBase + 4, 4, v));
  EXPECT_EQ(v, 0x5A5A0004u);
  EXPECT_TRUE(b.bus_write(board::kRamBase + 0x100, 2, 0xBEEF));
  EXPECT_EQ(h.read_u16(board::kRamBase + 0x100), 0xBEEFu);
  EXPECT_FALSE(b.bus_read(0x60000000, 4, v));
  EXPECT_FALSE(b.bus_write(board::kFlashBase, 4, 0));
}

}  // namespace
