// Every register of every model, read without effects after power-on, holds
// the reset value its fields declare: the declarations and the models agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "board/core/registers.h"
#include "board/voltmeter.h"

namespace {

TEST(ResetValues, EveryRegisterReadsWhatItsFieldsDeclare) {
  // What the board around the chip or the core's state decides instead:
  // the I2C lines' pull-ups on port B; RETTOBASE, which the core shows set
  // while no exception is active.
  const std::set<std::string> outside = {"GPIOB.IDR", "SCB.ICSR"};
  board::Voltmeter vm;
  int checked = 0;
  for (const board::Board::Mapped& m : vm.board().mapped_models()) {
    board::Peripheral* p = vm.board().model(m.model->name());
    const board::Peripheral::RegisterBlock block = p->register_block();
    for (const board::Register& r : block.registers) {
      const std::string name = std::string(p->name()) + "." + std::string(r.name);
      if (outside.contains(name)) continue;
      const std::uint32_t declared = board::reads_as_zero(r) ? 0 : board::reset_value(r);
      EXPECT_EQ(p->peek(block.offset + r.offset), declared) << name;
      ++checked;
    }
  }
  // Reference-manual reset values a person can look up, on the same path.
  const struct {
    const char* model;
    std::uint32_t offset;
    std::uint32_t value;
    std::uint32_t mask = 0xFFFF'FFFF;
  } manual[] = {
      {"RCC", 0x00, 0x0000'0083, 0xFFFF'00FF},  // CR: HSION, HSIRDY, HSITRIM 16; HSICAL per chip
      {"RCC", 0x24, 0x0C00'0000},               // CSR: PORRSTF, PINRSTF
      {"GPIOC", 0x00, 0x4444'4444},             // CRL: floating inputs
      {"ADC1", 0x24, 0x0000'0FFF},              // HTR
      {"I2C2", 0x20, 0x0000'0002},              // TRISE
      {"SCB", 0xD00, 0x411F'C231},              // CPUID: Cortex-M3 r1p1
      {"SCB", 0xD14, 0x0000'0000},              // CCR: STKALIGN off on r1p1 (on from r2p0)
      {"FLASH", 0x10, 0x0000'0080},             // CR: LOCK
      {"FLASH", 0x00, 0x0000'0030},             // ACR: prefetch on, no wait states
      {"FLASH", 0x1C, 0x03FF'FFFC},             // OBR: erased option bytes
      {"FLASH", 0x20, 0xFFFF'FFFF},             // WRPR: nothing write-protected
      {"RCC", 0x14, 0x0000'0014},               // AHBENR: SRAMEN, FLITFEN
      {"SCB", 0xD0C, 0xFA05'0000},              // AIRCR: VECTKEYSTAT
      {"AFIO", 0x04, 0x0000'0000},              // MAPR: no remap
      {"AFIO", 0x08, 0x0000'0000},              // EXTICR1: port A
      {"EXTI", 0x00, 0x0000'0000},              // IMR: every line masked
      {"EXTI", 0x14, 0x0000'0000},              // PR: nothing pending
  };
  for (const auto& f : manual) {
    EXPECT_EQ(vm.board().model(f.model)->peek(f.offset) & f.mask, f.value)
        << f.model << " " << f.offset;
  }
  EXPECT_GT(checked, 100);  // the models were there to check
}

}  // namespace
