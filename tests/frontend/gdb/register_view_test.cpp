// "monitor reg" on the board as wired: registers by name with their fields,
// a field written through the bus, and a clear answer to every wrong name.
#include "frontend/gdb/register_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board/voltmeter.h"

namespace gdb {
namespace {

class RegisterView : public ::testing::Test {
 protected:
  std::string reg(const std::string& args) { return register_command(vm.board(), args); }
  std::uint32_t word(std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(vm.board().read_memory(address, &v, 4, board::Board::Access::kWithSideEffects));
    return v;
  }

  board::Voltmeter vm;
};

TEST_F(RegisterView, ListsThePeripheralsWhereTheReferenceManualMapsThem) {
  const std::string list = reg("");
  for (const char* line : {"ADC1     0x40012400", "I2C2     0x40005800", "GPIOC    0x40011000",
                           "DMA1     0x40020000", "RCC      0x40021000", "SCB      0xE000ED00"}) {
    EXPECT_NE(list.find(line), std::string::npos) << line << "\n" << list;
  }
}

TEST_F(RegisterView, ShowsARegisterWithEveryFieldAndAPeripheralWithItsSetFields) {
  // At reset: CR2 all 0; the CPUID of an r1p1 Cortex-M3 (0x411FC231).
  const std::string cr2 = reg("adc1.cr2");
  EXPECT_EQ(cr2.substr(0, cr2.find('\n')), "ADC1.CR2 at 0x40012408 = 0x00000000");
  EXPECT_NE(cr2.find("\n  EXTSEL   [19:17] rw    0 "), std::string::npos) << cr2;
  EXPECT_NE(cr2.find("\n  SWSTART  [22]    w1    0 "), std::string::npos) << cr2;
  const std::string cpuid = reg("SCB.CPUID");
  EXPECT_EQ(cpuid.substr(0, cpuid.find('\n')), "SCB.CPUID at 0xE000ED00 = 0x411FC231");
  EXPECT_NE(cpuid.find("\n  PARTNO      [15:4]  r     0xC23 "), std::string::npos) << cpuid;
  // HTR resets to 0xFFF: shown with its one field left out of the line.
  EXPECT_NE(reg("ADC1").find("\n  HTR     0x00000FFF\n"), std::string::npos) << reg("ADC1");
}

TEST_F(RegisterView, WritesAFieldThroughTheBusAsTheDebuggerWould) {
  // ADC1's clock is off after reset: the write would be dropped, as the
  // chip drops it. ADC1EN is bit 9 of APB2ENR.
  EXPECT_NE(reg("RCC.APB2ENR.ADC1EN=1").find("wrote 0x00000200 to 0x40021018"), std::string::npos);
  EXPECT_EQ(word(0x40021018) & (1u << 9), 1u << 9);
  // SMP10 is bits 2:0 of SMPR1 (0x0C); SMP11 bits 5:3.
  EXPECT_NE(reg("ADC1.SMPR1.SMP10=0x7").find("wrote 0x00000007 to 0x4001240C"), std::string::npos);
  reg("ADC1.SMPR1.SMP11=0b10");
  EXPECT_EQ(word(0x4001240C), 0x17u);
  EXPECT_NE(reg("ADC1").find("\n  SMPR1   0x00000017  SMP10=7 SMP11=2\n"), std::string::npos);
  // A start bit written alone: ADON (bit 0) stays, SWSTART goes out as 1
  // with it, nothing else.
  reg("ADC1.CR2.ADON=1");
  EXPECT_NE(reg("ADC1.CR2.SWSTART=1").find("wrote 0x00400001 to 0x40012408"), std::string::npos)
      << reg("ADC1.CR2");
}

// The NVIC by its own name, where ARMv7-M maps it: the bits of an interrupt
// set and cleared through its set-enable and clear-enable registers (I2C2_EV
// is interrupt 33, bit 1 of the second word), a priority by its byte (IPR7
// holds 28-31: TIM2, TIM3, TIM4, I2C1_EV), with the four bits the part has.
TEST_F(RegisterView, ShowsAndWritesTheNvic) {
  EXPECT_NE(reg("").find("NVIC     0xE000E100  25 registers\n"), std::string::npos) << reg("");
  const std::string nvic = reg("NVIC");
  EXPECT_EQ(nvic.substr(0, nvic.find('\n')), "NVIC at 0xE000E100");
  EXPECT_NE(nvic.find("\n  ISER0   0x00000000\n"), std::string::npos) << nvic;
  EXPECT_NE(nvic.find("\n  IPR14   0x00000000\n"), std::string::npos) << nvic;

  EXPECT_NE(reg("NVIC.ISER1.I2C2_EV=1").find("wrote 0x00000002 to 0xE000E104"), std::string::npos);
  EXPECT_EQ(word(0xE000E104), 1u << 1);
  const std::string iser1 = reg("nvic.iser1");
  EXPECT_EQ(iser1.substr(0, iser1.find('\n')), "NVIC.ISER1 at 0xE000E104 = 0x00000002");
  EXPECT_NE(iser1.find("\n  I2C2_EV         [1]     w1    1 "), std::string::npos) << iser1;
  EXPECT_NE(reg("NVIC.ICER1.I2C2_EV=1").find("wrote 0x00000002 to 0xE000E184"), std::string::npos);
  EXPECT_EQ(word(0xE000E104), 0u);

  EXPECT_NE(reg("NVIC.IPR7.I2C1_EV=0xAB").find("wrote 0xAB000000 to 0xE000E41C"),
            std::string::npos);
  EXPECT_EQ(word(0xE000E41C), 0xA0000000u);
  EXPECT_EQ(reg("NVIC.IABR0.RTC=1"), "NVIC.IABR0.RTC is read-only\n");
}

TEST_F(RegisterView, AnswersWhatWouldDoForAWrongNameOrValue) {
  const struct {
    const char* args;
    const char* answer_begins;
  } cases[] = {
      {"ADC2", "monitor reg: no peripheral 'ADC2' (SCB, SysTick, RCC, "},
      {"ADC1.XX", "monitor reg: ADC1 has no register 'XX' (SR, CR1, CR2, "},
      {"ADC1.CR2.XX=1", "monitor reg: ADC1.CR2 has no field 'XX' (ADON, CONT, "},
      {"ADC1.SMPR1.SMP10=8", "monitor reg: ADC1.SMPR1.SMP10 takes 0 to 7 (3 bits), not '8'"},
      {"ADC1.SMPR1.SMP10=-1", "monitor reg: ADC1.SMPR1.SMP10 takes 0 to 7 (3 bits), not '-1'"},
      {"ADC1.SMPR1.SMP10=0x", "monitor reg: ADC1.SMPR1.SMP10 takes 0 to 7"},
      {"ADC1.SMPR1.SMP10=", "monitor reg: ADC1.SMPR1.SMP10 takes 0 to 7"},
      {"ADC1.CR2.ADON=99999999999999999999", "monitor reg: ADC1.CR2.ADON takes 0 to 1 (1 bit)"},
      {"GPIOC.IDR.IDR0=1", "GPIOC.IDR.IDR0 is read-only"},
      {"ADC1.CR2=3", "monitor reg: PERIPH[.REGISTER] shows, PERIPH.REGISTER.FIELD=VALUE writes"},
      {"ADC1.CR2.ADON", "monitor reg: PERIPH[.REGISTER] shows, PERIPH.REGISTER.FIELD=VALUE writes"},
      {"A.B.C.D=1", "monitor reg: PERIPH[.REGISTER] shows, PERIPH.REGISTER.FIELD=VALUE writes"},
      {"ADC1 CR2", "monitor reg: one name, PERIPH[.REGISTER] or PERIPH.REGISTER.FIELD=VALUE"},
  };
  for (const auto& c : cases) {
    const std::string answer = reg(c.args);
    EXPECT_EQ(answer.rfind(c.answer_begins, 0), 0u) << c.args << ": " << answer;
    EXPECT_EQ(answer.back(), '\n') << c.args;
  }
  EXPECT_EQ(vm.adc1().peek(0x0C), 0u);  // nothing was written
}

}  // namespace
}  // namespace gdb
