// A write that sets reserved bits or a read-only field is told once per
// register and field, by name, on every model; the vendor library's ways of
// writing registers are not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/voltmeter.h"

namespace {

class FieldErrors : public ::testing::Test {
 protected:
  FieldErrors() {
    // Clocks for ADC1 (APB2ENR bit 9), GPIOC (bit 4) and I2C2 (APB1ENR bit 22).
    write(0x40021018, (1u << 9) | (1u << 4));
    write(0x4002101C, 1u << 22);
    errors();
  }
  void write(std::uint32_t address, std::uint32_t value) {
    ASSERT_TRUE(
        vm.board().write_memory(address, &value, 4, board::Board::Access::kWithSideEffects));
  }
  std::uint32_t read(std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(vm.board().read_memory(address, &v, 4, board::Board::Access::kWithSideEffects));
    return v;
  }
  // The guest errors since the last call, as "SOURCE: text" (the record is
  // not cleared: it also remembers what was told once).
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    const auto& all = vm.board().diagnostics().all();
    for (; seen_ < all.size(); ++seen_) {
      const board::Diagnostic& d = all[seen_];
      if (d.severity == board::Severity::kGuestError) out.push_back(d.source + ": " + d.text);
    }
    return out;
  }

  board::Voltmeter vm;
  std::size_t seen_ = 0;
};

TEST_F(FieldErrors, EachIsToldOnceByRegisterAndField) {
  const struct {
    const char* what;
    std::uint32_t address, value;
    std::vector<std::string> told;
  } cases[] = {
      // ADC1 CR2 bits 24-31 hold no field (reserved); ADON is bit 0.
      {"reserved bits",
       0x40012408,
       0x0300'0001,
       {"ADC1: CR2 write 0x03000001 sets reserved bits 24, 25"}},
      {"the same register again: told already", 0x40012408, 0x0100'0001, {}},
      // SysTick LOAD holds 24 bits.
      {"a counter's width",
       0xE000E014,
       0x0100'0000,
       {"SysTick: LOAD write 0x01000000 sets reserved bits 24"}},
      // RCC CR: HSERDY (bit 17) only the chip sets; HSION (bit 0) and
      // HSIRDY (bit 1) as they read, with the trim at its reset 16.
      {"a read-only field set",
       0x40021000,
       0x0002'0083,
       {"RCC: CR.HSERDY is read-only: written 1, it reads 0"}},
      {"as it reads: nothing to tell", 0x40021000, 0x0000'0083, {}},
      {"a read-only register",
       0x40011008,
       0x1,
       {"GPIOC: write to the read-only IDR: nothing changes"}},
      {"told once", 0x40011008, 0x2, {}},
      // I2C2 SR1: AF (bit 10) cleared by writing 0, every other bit 1 (the
      // library's I2C_ClearFlag): the chip ignores the rest.
      {"a flag cleared the library's way", 0x40005814, 0xFBFF, {}},
  };
  for (const auto& c : cases) {
    write(c.address, c.value);
    EXPECT_EQ(errors(), c.told) << c.what;
  }
  EXPECT_EQ(read(0x40012408) & 0xFF00'0000u, 0u) << "reserved bits read 0";
  EXPECT_EQ(read(0x40021000) & (1u << 17), 0u) << "HSERDY stays as the chip has it";
}

}  // namespace
