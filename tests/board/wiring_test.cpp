// The board's wiring table against the part's reference manual (RM0008: the
// memory map, the RCC's enable and reset registers, the vector table of
// high-density parts), against what the board attaches, and against the map
// in docs/architecture.md.
#include "board/wiring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/core/memory_map.h"
#include "board/core/scb.h"
#include "board/voltmeter.h"

namespace {

using board::PeripheralRow;

std::string hex(std::uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

// Two rows claim no byte in common; of the chip's own, one may lie wholly
// inside another (the System Control Space holds SysTick and the NVIC; the
// smaller range answers).
TEST(Wiring, RowsDoNotOverlap) {
  const auto rows = board::voltmeter_wiring();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PeripheralRow& a = rows[i];
    EXPECT_GT(a.size, 0u) << a.name;
    EXPECT_EQ(a.base % 4, 0u) << a.name;
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const PeripheralRow& b = rows[j];
      EXPECT_NE(a.name, b.name);
      const std::uint64_t a_end = std::uint64_t{a.base} + a.size;
      const std::uint64_t b_end = std::uint64_t{b.base} + b.size;
      const bool apart = a_end <= b.base || b_end <= a.base;
      const bool nested =
          (a.base <= b.base && b_end <= a_end) || (b.base <= a.base && a_end <= b_end);
      EXPECT_TRUE(apart || (nested && a.chips_own() && b.chips_own()))
          << a.name << " [" << hex(a.base) << ", " << hex(a_end) << ") and " << b.name << " ["
          << hex(b.base) << ", " << hex(b_end) << ")";
    }
  }
}

// Each row lies inside the memory map's region of its name, whole.
TEST(Wiring, EachRowLiesInItsRegionOfThePartsMemoryMap) {
  for (const PeripheralRow& r : board::voltmeter_wiring()) {
    SCOPED_TRACE(std::string(r.name));
    const board::MapRegion* region = board::memory_region(r.base);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->name, r.region_name()) << "at " << hex(r.base);
    EXPECT_LE(std::uint64_t{r.base} + r.size - 1, region->end);
  }
}

// From the manual, literally: where a few peripherals sit.
TEST(Wiring, BasesFromTheReferenceManual) {
  const struct {
    const char* name;
    std::uint32_t base;
  } cases[] = {{"DMA1", 0x40020000},    {"ADC1", 0x40012400},  {"I2C1", 0x40005400},
               {"I2C2", 0x40005800},    {"GPIOA", 0x40010800}, {"GPIOC", 0x40011000},
               {"GPIOE", 0x40011800},   {"RCC", 0x40021000},   {"FLASH", 0x40022000},
               {"SysTick", 0xE000E010}, {"NVIC", 0xE000E100}};
  for (const auto& c : cases) {
    const PeripheralRow* r = board::wiring_row(c.name);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->base, c.base) << c.name;
  }
}

// Every line is the vector table's: its name at its position, and no two
// rows raise the same one.
TEST(Wiring, InterruptLinesAreTheVectorTables) {
  std::vector<int> seen;
  for (const PeripheralRow& r : board::voltmeter_wiring()) {
    for (const board::IrqRow& line : r.lines()) {
      SCOPED_TRACE(std::string(r.name) + " " + std::string(line.name));
      ASSERT_GE(line.irq, 0);
      ASSERT_LT(line.irq, static_cast<int>(board::nvic::kCount));
      const board::nvic::Interrupt& irq =
          board::nvic::kInterrupts[static_cast<std::size_t>(line.irq)];
      EXPECT_EQ(irq.name, line.name);
      EXPECT_EQ(irq.peripheral, r.name);
      for (int other : seen) EXPECT_NE(other, line.irq);
      seen.push_back(line.irq);
    }
  }
  // RM0008's vector table (high-density parts), by position.
  const struct {
    const char* row;
    const char* line;
    int irq;
  } cases[] = {{"FLASH", "FLASH", 4},         {"RCC", "RCC", 5},
               {"DMA1", "DMA1_Channel1", 11}, {"DMA1", "DMA1_Channel4", 14},
               {"DMA1", "DMA1_Channel7", 17}, {"ADC1", "ADC1_2", 18},
               {"I2C1", "I2C1_EV", 31},       {"I2C1", "I2C1_ER", 32},
               {"I2C2", "I2C2_EV", 33},       {"I2C2", "I2C2_ER", 34}};
  for (const auto& c : cases) {
    const PeripheralRow* r = board::wiring_row(c.row);
    ASSERT_NE(r, nullptr) << c.row;
    bool found = false;
    for (const board::IrqRow& line : r->lines()) {
      if (line.name == c.line) {
        found = true;
        EXPECT_EQ(line.irq, c.irq) << c.line;
      }
    }
    EXPECT_TRUE(found) << c.row << " raises no " << c.line;
  }
  EXPECT_EQ(board::wiring_row("DMA1")->lines().size(), 7u);
  EXPECT_TRUE(board::wiring_row("GPIOB")->lines().empty());
}

// The RCC bits, as the manual names them.
TEST(Wiring, ClockGatesAndResetLinesFromTheReferenceManual) {
  const struct {
    const char* name;
    const char* clock;
    const char* reset;
  } cases[] = {
      {"DMA1", "AHBENR.DMA1EN", ""},  // the AHB has no reset register
      {"ADC1", "APB2ENR.ADC1EN", "APB2RSTR.ADC1RST"},
      {"I2C1", "APB1ENR.I2C1EN", "APB1RSTR.I2C1RST"},
      {"I2C2", "APB1ENR.I2C2EN", "APB1RSTR.I2C2RST"},
      {"GPIOA", "APB2ENR.IOPAEN", "APB2RSTR.IOPARST"},
      {"GPIOC", "APB2ENR.IOPCEN", "APB2RSTR.IOPCRST"},
      {"GPIOE", "APB2ENR.IOPEEN", "APB2RSTR.IOPERST"},
      {"RCC", "", ""},
      {"SCB", "", ""},
  };
  for (const auto& c : cases) {
    const PeripheralRow* r = board::wiring_row(c.name);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(board::clock_enable_name(r->gate), c.clock) << c.name;
    EXPECT_EQ(board::reset_line_name(r->gate), c.reset) << c.name;
  }
  // A gate names an enable bit the RCC has; the chip's own are always on
  // (a peripheral of the board may be too: EXTI has no enable of its own).
  for (const PeripheralRow& r : board::voltmeter_wiring()) {
    if (r.chips_own()) {
      EXPECT_EQ(r.gate, board::Gate::kAlwaysOn) << r.name;
    } else if (r.gate != board::Gate::kAlwaysOn) {
      EXPECT_NE(board::clock_enable_name(r.gate), "") << r.name;
    }
  }
}

// The board attaches what the rows say, in their order, and nothing else:
// the chip's own rows are what the Board itself attached.
TEST(Wiring, TheBoardAttachesEveryRowAndNothingElse) {
  board::Voltmeter vm;
  const auto rows = board::voltmeter_wiring();
  const std::vector<board::Board::Mapped> mapped = vm.board().mapped_models();
  ASSERT_EQ(mapped.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].name));
    EXPECT_EQ(mapped[i].model->name(), rows[i].name);
    EXPECT_EQ(mapped[i].base, rows[i].base);
    EXPECT_EQ(mapped[i].size, rows[i].size);
    EXPECT_EQ(vm.model(rows[i].name), mapped[i].model);
  }
  // By type and by name, the same models.
  EXPECT_EQ(vm.model("dma1"), &vm.dma1());
  EXPECT_EQ(vm.model("ADC1"), &vm.adc1());
  EXPECT_EQ(vm.model("I2C1"), &vm.i2c1());
  EXPECT_EQ(vm.model("I2C2"), &vm.i2c2());
  EXPECT_EQ(vm.model("GPIOC"), &vm.gpio().port('C'));
  EXPECT_EQ(vm.model("ADC2"), nullptr);
  EXPECT_EQ(board::wiring_row("ADC2"), nullptr);
}

TEST(Wiring, NamesListPortsAsARange) {
  EXPECT_EQ(board::peripheral_names(),
            "SCB, SysTick, RCC, FLASH, NVIC, DMA1, ADC1, I2C1, I2C2, GPIOA-GPIOE, EXTI, AFIO");
}

// docs/architecture.md's table of peripherals, row by row, is the wiring's.
TEST(Wiring, TheArchitectureDocsTableIsTheWirings) {
  std::ifstream in(std::string(LARKSPUR_SOURCE_DIR) + "/docs/architecture.md");
  ASSERT_TRUE(in) << "docs/architecture.md";
  std::string line;
  while (std::getline(in, line) && line != "## The board's peripherals") {
  }
  ASSERT_EQ(line, "## The board's peripherals");
  std::vector<std::vector<std::string>> table;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.rfind('|', 0) != 0) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    std::vector<std::string> cells;
    std::size_t from = 1;
    for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
      std::string cell = line.substr(from, bar - from);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    table.push_back(cells);
  }
  ASSERT_GE(table.size(), 2u);
  table.erase(table.begin(), table.begin() + 2);  // the heading and its rule
  const auto rows = board::voltmeter_wiring();
  ASSERT_EQ(table.size(), rows.size()) << "rows in the doc's table";
  const auto or_dash = [](const std::string& s, const char* dash) { return s.empty() ? dash : s; };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PeripheralRow& r = rows[i];
    SCOPED_TRACE(std::string(r.name));
    ASSERT_EQ(table[i].size(), 7u);
    std::string irqs;
    for (const board::IrqRow& l : r.lines()) {
      irqs += (irqs.empty() ? "" : ", ") + std::string(l.name) + " (" + std::to_string(l.irq) + ")";
    }
    EXPECT_EQ(table[i][0], r.name);
    EXPECT_EQ(table[i][1], r.model);
    EXPECT_EQ(std::stoul(table[i][2], nullptr, 16), r.base);
    EXPECT_EQ(std::stoul(table[i][3], nullptr, 16), r.size);
    EXPECT_EQ(table[i][4], or_dash(board::clock_enable_name(r.gate), "always on"));
    EXPECT_EQ(table[i][5], or_dash(board::reset_line_name(r.gate), "—"));
    EXPECT_EQ(table[i][6], or_dash(irqs, "—"));
  }
}

}  // namespace
