// The chip's description file, read back with an XML parser: every mapped
// model's registers and fields as the models declare them, and register
// facts a person can check in the reference manual.
#include "frontend/outputs/svd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <pugixml.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "board/voltmeter.h"

namespace {

// Base 0 lets stoul take both decimal and 0x numbers. A missing child reads as an empty string, on
// which stoul throws, and gtest counts that as a failure.
std::uint32_t number(const pugi::xml_node n, const char* child) {
  return static_cast<std::uint32_t>(std::stoul(n.child_value(child), nullptr, 0));
}

// The search looks at direct children alone, so a field and a register of the same name, such as
// CCR in CCR, are not confused. If nothing matches, the result is a null node; pugixml lets one be
// queried and answers with more null nodes or empty strings.
pugi::xml_node named(const pugi::xml_node parent, const char* kind, const std::string& name) {
  return parent.find_child([&](const pugi::xml_node n) {
    return n.name() == std::string(kind) && n.child_value("name") == name;
  });
}

class Svd : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = outputs::svd_text(vm_);
    ASSERT_TRUE(doc_.load_string(text_.c_str())) << text_.substr(0, 200);
    device_ = doc_.child("device");
    ASSERT_TRUE(device_);
  }
  pugi::xml_node peripheral(const std::string& name) const {
    return named(device_.child("peripherals"), "peripheral", name);
  }

  board::Voltmeter vm_;
  std::string text_;
  pugi::xml_document doc_;
  pugi::xml_node device_;
};

TEST_F(Svd, EveryMappedModelIsDescribedAsItDeclaresItself) {
  int described = 0;
  for (const board::Board::Mapped& m : vm_.board().mapped_models()) {
    const board::Peripheral::RegisterBlock block = m.model->register_block();
    if (block.registers.empty()) continue;
    ++described;
    const pugi::xml_node p = peripheral(std::string(m.model->name()));
    ASSERT_TRUE(p) << m.model->name();
    EXPECT_EQ(number(p, "baseAddress"), m.base + block.offset) << m.model->name();
    const pugi::xml_node regs = p.child("registers");
    EXPECT_EQ(std::distance(regs.begin(), regs.end()),
              static_cast<std::ptrdiff_t>(block.registers.size()))
        << m.model->name();
    for (const board::Register& r : block.registers) {
      const pugi::xml_node reg = named(regs, "register", std::string(r.name));
      ASSERT_TRUE(reg) << m.model->name() << "." << r.name;
      EXPECT_EQ(number(reg, "addressOffset"), r.offset) << r.name;
      EXPECT_EQ(number(reg, "resetValue"), board::reset_value(r)) << r.name;
      const pugi::xml_node fields = reg.child("fields");
      EXPECT_EQ(std::distance(fields.begin(), fields.end()),
                static_cast<std::ptrdiff_t>(r.fields.size()))
          << r.name;
      for (const board::Field& f : r.fields) {
        const pugi::xml_node field = named(fields, "field", std::string(f.name));
        ASSERT_TRUE(field) << r.name << "." << f.name;
        EXPECT_EQ(number(field, "bitOffset"), f.bit) << f.name;
        EXPECT_EQ(number(field, "bitWidth"), f.width) << f.name;
      }
    }
  }
  // Every name an identifier, as the format asks (headers are made from them).
  const std::regex identifier("[A-Za-z_][A-Za-z0-9_]*");
  for (const pugi::xpath_node n : doc_.select_nodes("//name")) {
    EXPECT_TRUE(std::regex_match(std::string(n.node().child_value()), identifier))
        << n.node().child_value();
  }
  // The core's five (SCB, SysTick, RCC, FLASH, NVIC), AFIO, EXTI, DMA1,
  // ADC1, both I2C and five GPIO ports.
  EXPECT_EQ(described, 16);
  const pugi::xml_node ps = device_.child("peripherals");
  EXPECT_EQ(std::distance(ps.begin(), ps.end()), 16);
}

// From the reference manual's register maps.
struct Fact {
  const char* peripheral;
  std::uint32_t base;
  const char* reg;
  std::uint32_t offset;
  const char* field;
  unsigned bit, width;
  const char* access;
  const char* modified;  // modifiedWriteValues, "" for none
};

TEST_F(Svd, RegisterFactsFromTheReferenceManual) {
  const Fact facts[] = {
      {"ADC1", 0x40012400, "CR2", 0x08, "ADON", 0, 1, "read-write", ""},
      {"ADC1", 0x40012400, "CR2", 0x08, "SWSTART", 22, 1, "read-write", ""},
      {"ADC1", 0x40012400, "SR", 0x00, "EOC", 1, 1, "read-write", "zeroToClear"},
      {"I2C2", 0x40005800, "SR1", 0x14, "SB", 0, 1, "read-only", ""},
      {"I2C2", 0x40005800, "SR1", 0x14, "AF", 10, 1, "read-write", "zeroToClear"},
      {"I2C2", 0x40005800, "CCR", 0x1C, "CCR", 0, 12, "read-write", ""},
      {"GPIOC", 0x40011000, "BSRR", 0x10, "BR3", 19, 1, "write-only", ""},
      {"GPIOC", 0x40011000, "CRL", 0x00, "MODE1", 4, 2, "read-write", ""},
      {"AFIO", 0x40010000, "MAPR", 0x04, "I2C1_REMAP", 1, 1, "read-write", ""},
      {"AFIO", 0x40010000, "MAPR", 0x04, "SWJ_CFG", 24, 3, "write-only", ""},
      {"AFIO", 0x40010000, "EXTICR4", 0x14, "EXTI15", 12, 4, "read-write", ""},
      {"EXTI", 0x40010400, "PR", 0x14, "PR18", 18, 1, "read-write", "oneToClear"},
      {"EXTI", 0x40010400, "FTSR", 0x0C, "TR0", 0, 1, "read-write", ""},
      {"RCC", 0x40021000, "APB2ENR", 0x18, "IOPCEN", 4, 1, "read-write", ""},
      {"RCC", 0x40021000, "CFGR", 0x04, "PLLMUL", 18, 4, "read-write", ""},
      {"DMA1", 0x40020000, "CCR1", 0x08, "MSIZE", 10, 2, "read-write", ""},
      {"DMA1", 0x40020000, "CNDTR1", 0x0C, "NDT", 0, 16, "read-write", ""},
      {"FLASH", 0x40022000, "ACR", 0x00, "LATENCY", 0, 3, "read-write", ""},
      {"SysTick", 0xE000E010, "CTRL", 0x00, "COUNTFLAG", 16, 1, "read-only", ""},
      {"SCB", 0xE000ED00, "CFSR", 0x28, "INVPC", 18, 1, "read-write", "oneToClear"},
      {"SCB", 0xE000ED00, "CCR", 0x14, "STKALIGN", 9, 1, "read-write", ""},
      {"SCB", 0xE000ED00, "STIR", 0x200, "INTID", 0, 9, "write-only", ""},
      // RCC_CIR's clear bits and FLASH_AR are w in the reference manual.
      {"RCC", 0x40021000, "CIR", 0x08, "HSERDYC", 19, 1, "write-only", ""},
      {"RCC", 0x40021000, "CIR", 0x08, "CSSC", 23, 1, "write-only", ""},
      {"RCC", 0x40021000, "CIR", 0x08, "HSERDYF", 3, 1, "read-only", ""},
      {"FLASH", 0x40022000, "AR", 0x14, "FAR", 0, 32, "write-only", ""},
      // The NVIC (ARMv7-M B3.4): a bit per interrupt; ICER clears what ISER
      // sets; IPR7 holds the priorities of 28-31, I2C1_EV's in its top byte.
      {"NVIC", 0xE000E100, "ISER0", 0x000, "WWDG", 0, 1, "read-write", ""},
      {"NVIC", 0xE000E100, "ICER1", 0x084, "I2C2_EV", 1, 1, "read-write", "oneToClear"},
      {"NVIC", 0xE000E100, "ISPR1", 0x104, "DMA2_Channel4_5", 27, 1, "read-write", ""},
      {"NVIC", 0xE000E100, "IABR0", 0x200, "RTC", 3, 1, "read-only", ""},
      {"NVIC", 0xE000E100, "IPR7", 0x31C, "I2C1_EV", 24, 8, "read-write", ""},
      {"NVIC", 0xE000E100, "IPR14", 0x338, "DMA2_Channel4_5", 24, 8, "read-write", ""},
  };
  for (const Fact& f : facts) {
    SCOPED_TRACE(std::string(f.peripheral) + "." + f.reg + "." + f.field);
    const pugi::xml_node p = peripheral(f.peripheral);
    ASSERT_TRUE(p);
    EXPECT_EQ(number(p, "baseAddress"), f.base);
    const pugi::xml_node reg = named(p.child("registers"), "register", f.reg);
    ASSERT_TRUE(reg);
    EXPECT_EQ(number(reg, "addressOffset"), f.offset);
    const pugi::xml_node field = named(reg.child("fields"), "field", f.field);
    ASSERT_TRUE(field);
    EXPECT_EQ(number(field, "bitOffset"), f.bit);
    EXPECT_EQ(number(field, "bitWidth"), f.width);
    EXPECT_STREQ(field.child_value("access"), f.access);
    EXPECT_STREQ(field.child_value("modifiedWriteValues"), f.modified);
  }
  // Reset values: ADC1.HTR 0xFFF, RCC.AHBENR 0x14 (SRAM and FLITF clocks),
  // CPUID 0x411FC231 (Cortex-M3 r1p1), GPIO CRL 0x44444444.
  const auto reset_of = [&](const char* p, const char* r) {
    return number(named(peripheral(p).child("registers"), "register", r), "resetValue");
  };
  EXPECT_EQ(reset_of("ADC1", "HTR"), 0xFFFu);
  EXPECT_EQ(reset_of("RCC", "AHBENR"), 0x14u);
  EXPECT_EQ(reset_of("SCB", "CPUID"), 0x411FC231u);
  EXPECT_EQ(reset_of("GPIOA", "CRL"), 0x44444444u);
  EXPECT_EQ(reset_of("SCB", "CCR"), 0x00000000u);  // r1p1: STKALIGN off
  // A register is read-only or write-only when all its fields are.
  const auto access_of = [&](const char* p, const char* r) {
    return std::string(
        named(peripheral(p).child("registers"), "register", r).child_value("access"));
  };
  EXPECT_EQ(access_of("FLASH", "AR"), "write-only");
  EXPECT_EQ(access_of("NVIC", "IABR1"), "read-only");
  EXPECT_EQ(access_of("GPIOC", "BSRR"), "write-only");
  // Mixed: RCC_CIR's flags are r, its enables rw, its clear bits w; I2C_SR1
  // holds r flags and rc_w0 ones; SysTick CTRL has rw bits below the r
  // COUNTFLAG.
  EXPECT_EQ(access_of("RCC", "CIR"), "read-write");
  EXPECT_EQ(access_of("SysTick", "CTRL"), "read-write");
  EXPECT_EQ(access_of("I2C2", "SR1"), "read-write");
}

// Every interrupt of the part (RM0008, the vector table of high-density
// parts), once, by its position, with the peripheral that raises it where the
// file describes that peripheral, and with the NVIC otherwise.
TEST_F(Svd, EveryInterruptOfThePartOnceWithItsPeripheral) {
  const char* const names[60] = {
      "WWDG",           "PVD",           "TAMPER",        "RTC",
      "FLASH",          "RCC",           "EXTI0",         "EXTI1",
      "EXTI2",          "EXTI3",         "EXTI4",         "DMA1_Channel1",
      "DMA1_Channel2",  "DMA1_Channel3", "DMA1_Channel4", "DMA1_Channel5",
      "DMA1_Channel6",  "DMA1_Channel7", "ADC1_2",        "USB_HP_CAN_TX",
      "USB_LP_CAN_RX0", "CAN_RX1",       "CAN_SCE",       "EXTI9_5",
      "TIM1_BRK",       "TIM1_UP",       "TIM1_TRG_COM",  "TIM1_CC",
      "TIM2",           "TIM3",          "TIM4",          "I2C1_EV",
      "I2C1_ER",        "I2C2_EV",       "I2C2_ER",       "SPI1",
      "SPI2",           "USART1",        "USART2",        "USART3",
      "EXTI15_10",      "RTCAlarm",      "USBWakeup",     "TIM8_BRK",
      "TIM8_UP",        "TIM8_TRG_COM",  "TIM8_CC",       "ADC3",
      "FSMC",           "SDIO",          "TIM5",          "SPI3",
      "UART4",          "UART5",         "TIM6",          "TIM7",
      "DMA2_Channel1",  "DMA2_Channel2", "DMA2_Channel3", "DMA2_Channel4_5"};
  // Where each is listed: the modelled peripherals that raise them.
  const auto where = [](int n) -> std::string {
    if (n == 4) return "FLASH";
    if (n == 5) return "RCC";
    if ((n >= 6 && n <= 10) || n == 23 || n == 40) return "EXTI";
    if (n >= 11 && n <= 17) return "DMA1";
    if (n == 18) return "ADC1";
    if (n == 31 || n == 32) return "I2C1";
    if (n == 33 || n == 34) return "I2C2";
    return "NVIC";
  };
  const pugi::xpath_node_set all = doc_.select_nodes("/device/peripherals/peripheral/interrupt");
  EXPECT_EQ(all.size(), 60u);
  for (int n = 0; n < 60; ++n) {
    SCOPED_TRACE(names[n]);
    const pugi::xpath_node_set same =
        doc_.select_nodes(("//interrupt[name='" + std::string(names[n]) + "']").c_str());
    ASSERT_EQ(same.size(), 1u);
    const pugi::xml_node irq = same.first().node();
    EXPECT_EQ(number(irq, "value"), static_cast<std::uint32_t>(n));
    EXPECT_STRNE(irq.child_value("description"), "");
    EXPECT_EQ(std::string(irq.parent().child_value("name")), where(n));
  }
}

// A debugger reads and shows only what lies inside a peripheral's address
// blocks: every register, all of its bytes (its size, or the device's), lies
// inside one of them.
TEST_F(Svd, EveryRegisterLiesInsideAnAddressBlock) {
  const std::uint32_t device_bits = number(device_, "size");
  int registers = 0;
  for (const pugi::xml_node p : device_.child("peripherals").children("peripheral")) {
    const std::string name = p.child_value("name");
    ASSERT_TRUE(p.child("addressBlock")) << name;
    for (const pugi::xml_node r : p.child("registers").children("register")) {
      ++registers;
      const std::uint32_t offset = number(r, "addressOffset");
      const std::uint32_t bits = r.child("size") ? number(r, "size") : device_bits;
      const std::uint64_t end = std::uint64_t{offset} + bits / 8;
      bool inside = false;
      for (const pugi::xml_node b : p.children("addressBlock")) {
        const std::uint64_t from = number(b, "offset");
        if (from <= offset && end <= from + number(b, "size")) inside = true;
      }
      EXPECT_TRUE(inside) << name << "." << r.child_value("name") << " at offset 0x" << std::hex
                          << offset << std::dec << ", " << bits / 8
                          << " bytes, lies outside every address block";
    }
  }
  EXPECT_GT(registers, 100);  // SCB, RCC, DMA1, ADC1, the I2C, GPIO ports, ...
}

// No two peripherals claim the same address: their blocks lie apart.
TEST_F(Svd, AddressBlocksOfPeripheralsDoNotOverlap) {
  struct Span {
    std::uint64_t from, to;
    std::string name;
  };
  std::vector<Span> spans;
  for (const pugi::xml_node p : device_.child("peripherals").children("peripheral")) {
    for (const pugi::xml_node b : p.children("addressBlock")) {
      const std::uint64_t from = std::uint64_t{number(p, "baseAddress")} + number(b, "offset");
      spans.push_back({from, from + number(b, "size"), p.child_value("name")});
    }
  }
  ASSERT_EQ(spans.size(), 16u);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.from < b.from; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    EXPECT_LE(spans[i - 1].to, spans[i].from)
        << spans[i - 1].name << "'s block runs into " << spans[i].name << "'s, at 0x" << std::hex
        << spans[i].from;
  }
}

// The elements of a device, a peripheral, a register and a field come in the
// order the format's schema gives them.
TEST_F(Svd, ElementsInTheSchemasOrder) {
  const auto order = [](const pugi::xml_node n) {
    std::string names;
    for (const pugi::xml_node c : n.children()) names += std::string(c.name()) + " ";
    return names;
  };
  EXPECT_EQ(order(device_),
            "name version description cpu addressUnitBits width size resetValue resetMask "
            "peripherals ");
  const pugi::xml_node p = peripheral("I2C2");
  EXPECT_EQ(order(p), "name description baseAddress addressBlock interrupt interrupt registers ");
  const pugi::xml_node reg = named(p.child("registers"), "register", "SR1");
  EXPECT_EQ(order(reg), "name description addressOffset size access resetValue fields ");
  const pugi::xml_node af = named(reg.child("fields"), "field", "AF");
  EXPECT_EQ(order(af), "name description bitOffset bitWidth access modifiedWriteValues ");
}

// Each row of the board's wiring is a peripheral of the file, at its base,
// with exactly the interrupts the row raises, by name and number.
TEST_F(Svd, EveryRowOfTheWiringWithItsInterrupts) {
  for (const board::PeripheralRow& row : vm_.wiring()) {
    SCOPED_TRACE(std::string(row.name));
    const pugi::xml_node p = peripheral(std::string(row.name));
    ASSERT_TRUE(p);
    const board::Peripheral* model = vm_.model(row.name);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(number(p, "baseAddress"), row.base + model->register_block().offset);
    std::vector<std::pair<std::string, std::uint32_t>> listed, raised;
    for (const pugi::xml_node i : p.children("interrupt")) {
      listed.emplace_back(i.child_value("name"), number(i, "value"));
    }
    for (const board::IrqRow& line : row.lines()) {
      raised.emplace_back(std::string(line.name), static_cast<std::uint32_t>(line.irq));
    }
    if (row.name == board::Nvic::kName) {
      // The part's 60 interrupts less those the rows raise, none of them a row's.
      std::size_t by_rows = 0;
      for (const board::PeripheralRow& other : vm_.wiring()) by_rows += other.lines().size();
      EXPECT_EQ(listed.size() + by_rows, 60u);
      for (const auto& l : listed) {
        for (const board::PeripheralRow& other : vm_.wiring()) {
          for (const board::IrqRow& line : other.lines()) EXPECT_NE(l.first, line.name);
        }
      }
    } else {
      EXPECT_EQ(listed, raised);
    }
  }
  // I2C1's, from the vector table.
  const pugi::xml_node i2c1 = peripheral("I2C1");
  EXPECT_EQ(number(named(i2c1, "interrupt", "I2C1_EV"), "value"), 31u);
  EXPECT_EQ(number(named(i2c1, "interrupt", "I2C1_ER"), "value"), 32u);
}

}  // namespace
