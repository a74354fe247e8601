#include "board/wiring.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "board/core/board.h"
#include "board/core/rcc.h"
#include "board/models/adc.h"
#include "board/models/afio.h"
#include "board/models/analog_input.h"
#include "board/models/dma.h"
#include "board/models/exti.h"
#include "board/models/gpio.h"
#include "board/models/i2c.h"
#include "board/models/i2c_bus.h"

namespace board {

namespace {

// A port of the GPIO bank, by the row's last letter: the bank is one model
// of five pages.
Peripheral& gpio_port(WiringParts& p, const PeripheralRow& r) {
  return p.gpio.port(r.name.back());
}

// An I2C peripheral as master of its own two wires on port B.
I2c& i2c(WiringParts& p, const PeripheralRow& r, I2cBus*& bus, int scl, int sda) {
  bus = &p.board.own<I2cBus>(p.board.scheduler(), p.gpio, 'B', scl, sda);
  I2c& m = p.board.own<I2c>(p.board.scheduler(), p.board.clocks(), p.board.diagnostics(), *bus,
                            std::string(r.name));
  m.connect_irq(p.line(r, 0), p.line(r, 1));
  return m;
}

// The rows. Bases, clock gates and interrupts from RM0008: the memory map,
// RCC's AHBENR/APB2ENR/APB1ENR, the vector table of high-density parts.
constexpr std::array kWiring = std::to_array<PeripheralRow>({
    // The chip's own, as the Board attaches them.
    {.name = "SCB",
     .model = "Scb",
     .base = kScsBase,
     .size = 0x1000,
     .region = "System Control Space"},
    {.name = "SysTick",
     .model = "SysTick",
     .base = kSysTickBase,
     .size = 0x10,
     .region = "System Control Space"},
    {.name = "RCC", .model = "Rcc", .base = kRccBase, .size = 0x400, .irqs = {{{"RCC", kRccIrq}}}},
    {.name = "FLASH",
     .model = "FlashIface",
     .base = kFlashIfaceBase,
     .size = 0x400,
     .irqs = {{{"FLASH", 4}}},
     .region = "Flash memory interface"},
    {.name = "NVIC",
     .model = "Nvic",
     .base = kScsBase + Nvic::kOffset,
     .size = Nvic::kSize,
     .region = "System Control Space"},
    // The board's.
    {.name = "DMA1",
     .model = "Dma",
     .base = 0x4002'0000,
     .size = 0x400,
     .gate = Gate::ahb(0),  // DMA1EN
     .irqs = {{{"DMA1_Channel1", 11},
               {"DMA1_Channel2", 12},
               {"DMA1_Channel3", 13},
               {"DMA1_Channel4", 14},
               {"DMA1_Channel5", 15},
               {"DMA1_Channel6", 16},
               {"DMA1_Channel7", 17}}},
     .build = [](WiringParts& p, const PeripheralRow& r) -> Peripheral& {
       Dma& m =
           p.board.own<Dma>(p.board.scheduler(), p.board.clocks(), p.board.diagnostics(), p.board);
       for (int n = 1; n <= Dma::kChannels; ++n) {
         m.connect_irq(n, p.line(r, static_cast<std::size_t>(n - 1)));
       }
       return *(p.dma1 = &m);
     }},
    {.name = "ADC1",
     .model = "Adc",
     .base = 0x4001'2400,
     .size = 0x400,
     .gate = Gate::apb2(9),  // ADC1EN
     .irqs = {{{"ADC1_2", 18}}},
     .build = [](WiringParts& p, const PeripheralRow& r) -> Peripheral& {
       Adc& m =
           p.board.own<Adc>(p.board.scheduler(), p.board.clocks(), p.board.diagnostics(), p.input);
       if (p.dma1 == nullptr) throw std::logic_error("wiring: ADC1 comes after DMA1");
       m.connect_dma(*p.dma1, 1);  // its requests go to DMA1 channel 1
       m.connect_irq(p.line(r, 0));
       return *(p.adc1 = &m);
     }},
    {.name = "I2C1",
     .model = "I2c",
     .base = 0x4000'5400,
     .size = 0x400,
     .gate = Gate::apb1(21),  // I2C1EN
     .irqs = {{{"I2C1_EV", 31}, {"I2C1_ER", 32}}},
     .build = [](WiringParts& p, const PeripheralRow& r) -> Peripheral& {
       return *(p.i2c1 = &i2c(p, r, p.bus1, 6, 7));  // PB6 SCL, PB7 SDA: nothing attached
     }},
    {.name = "I2C2",
     .model = "I2c",
     .base = 0x4000'5800,
     .size = 0x400,
     .gate = Gate::apb1(22),  // I2C2EN
     .irqs = {{{"I2C2_EV", 33}, {"I2C2_ER", 34}}},
     .build = [](WiringParts& p, const PeripheralRow& r) -> Peripheral& {
       return *(p.i2c2 = &i2c(p, r, p.bus2, 10, 11));  // PB10 SCL, PB11 SDA: the panel
     }},
    {.name = "GPIOA",
     .model = "GpioPort",
     .base = 0x4001'0800,
     .size = 0x400,
     .gate = Gate::apb2(2),  // IOPAEN
     .build = gpio_port},
    {.name = "GPIOB",
     .model = "GpioPort",
     .base = 0x4001'0C00,
     .size = 0x400,
     .gate = Gate::apb2(3),
     .build = gpio_port},
    {.name = "GPIOC",
     .model = "GpioPort",
     .base = 0x4001'1000,
     .size = 0x400,
     .gate = Gate::apb2(4),
     .build = gpio_port},
    {.name = "GPIOD",
     .model = "GpioPort",
     .base = 0x4001'1400,
     .size = 0x400,
     .gate = Gate::apb2(5),
     .build = gpio_port},
    {.name = "GPIOE",
     .model = "GpioPort",
     .base = 0x4001'1800,
     .size = 0x400,
     .gate = Gate::apb2(6),
     .build = gpio_port},
    // EXTI has no clock enable of its own; AFIO's gates the EXTICR writes.
    {.name = "EXTI",
     .model = "Exti",
     .base = 0x4001'0400,
     .size = 0x400,
     .irqs = {{{"EXTI0", 6},
               {"EXTI1", 7},
               {"EXTI2", 8},
               {"EXTI3", 9},
               {"EXTI4", 10},
               {"EXTI9_5", 23},
               {"EXTI15_10", 40}}},
     .build = [](WiringParts& p, const PeripheralRow& r) -> Peripheral& {
       Exti& m = p.board.own<Exti>(p.board.diagnostics(), p.gpio);
       // The row's lines in the order of the model's groups; lines 16-18
       // reach the NVIC through EXTI too, but the vector table names them
       // for their sources (PVD, RTCAlarm, USBWakeup: PWR, RTC, USB).
       const std::size_t own = r.lines().size();
       for (std::size_t g = 0; g < exti::kGroups; ++g) {
         m.connect_irq(static_cast<int>(g),
                       g < own ? p.line(r, g) : IrqLine(p.board.scb(), exti::kGroupIrq[g]));
       }
       // Lines with EMR set give the core's event input (what wakes a WFE).
       m.set_event_sink([&board = p.board] { board.send_event(); });
       return *(p.exti = &m);
     }},
    {.name = "AFIO",
     .model = "Afio",
     .base = 0x4001'0000,
     .size = 0x400,
     .gate = Gate::apb2(0),  // AFIOEN
     .build = [](WiringParts& p, const PeripheralRow& /*row*/) -> Peripheral& {
       if (p.exti == nullptr || p.bus1 == nullptr) {
         throw std::logic_error("wiring: AFIO comes after EXTI and I2C1");
       }
       Afio& m = p.board.own<Afio>(p.board.diagnostics(), *p.exti);
       // I2C1_REMAP moves I2C1's bus from PB6/PB7 to PB8/PB9.
       I2cBus* bus = p.bus1;
       m.on_i2c1_remap([bus](bool remapped) {
         if (remapped) {
           bus->move_pins(8, 9);
         } else {
           bus->move_pins(6, 7);
         }
       });
       return *(p.afio = &m);
     }},
});

// EXTI's row lists its lines in the order of the model's groups.
constexpr bool exti_lines_in_group_order() {
  const auto lines = kWiring[kWiring.size() - 2].lines();
  if (kWiring[kWiring.size() - 2].name != "EXTI" || lines.size() != 7) return false;
  for (std::size_t g = 0; g < lines.size(); ++g) {
    if (lines[g].irq != exti::kGroupIrq[g]) return false;
  }
  return true;
}
static_assert(exti_lines_in_group_order());
// The DMA controller checks its own clock before a transfer.
static_assert(kWiring[5].name == "DMA1" && kWiring[5].gate == Dma::kGate);

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The field of reg at bit, "REG.FIELD"; "" if it declares none there.
std::string field_at(const Register& reg, unsigned bit) {
  for (const Field& f : reg.fields) {
    if (f.bit == bit) return std::string(reg.name) + "." + std::string(f.name);
  }
  return "";
}

}  // namespace

IrqLine WiringParts::line(const PeripheralRow& row, std::size_t i) {
  ++lines_made;
  return IrqLine(board.scb(), row.lines()[i].irq);
}

std::span<const PeripheralRow> voltmeter_wiring() {
  return kWiring;
}

const PeripheralRow* wiring_row(std::string_view name) {
  for (const PeripheralRow& r : kWiring) {
    if (same_name(r.name, name)) return &r;
  }
  return nullptr;
}

std::string peripheral_names() {
  std::string out;
  const std::span<const PeripheralRow> rows = kWiring;
  for (std::size_t i = 0; i < rows.size();) {
    // A run of names that differ only in a last letter counting up.
    std::size_t j = i;
    const std::string_view first = rows[i].name;
    const auto next_of = [&](std::size_t k) {
      const std::string_view a = rows[k].name, b = rows[k + 1].name;
      return a.size() == b.size() && a.substr(0, a.size() - 1) == b.substr(0, b.size() - 1) &&
             std::isupper(static_cast<unsigned char>(a.back())) != 0 && b.back() == a.back() + 1;
    };
    while (j + 1 < rows.size() && next_of(j)) ++j;
    if (!out.empty()) out += ", ";
    out += std::string(first);
    if (j > i) out += "-" + std::string(rows[j].name);
    i = j + 1;
  }
  return out;
}

std::string clock_enable_name(Gate gate) {
  switch (gate.bus) {
    case Gate::Bus::kAhb:
      return field_at(rcc::kAhbenr, gate.bit);
    case Gate::Bus::kApb2:
      return field_at(rcc::kApb2enr, gate.bit);
    case Gate::Bus::kApb1:
      return field_at(rcc::kApb1enr, gate.bit);
    case Gate::Bus::kAlwaysOn:
      break;
  }
  return "";
}

std::string reset_line_name(Gate gate) {
  switch (gate.bus) {
    case Gate::Bus::kApb2:
      return field_at(rcc::kApb2rstr, gate.bit);
    case Gate::Bus::kApb1:
      return field_at(rcc::kApb1rstr, gate.bit);
    case Gate::Bus::kAhb:
    case Gate::Bus::kAlwaysOn:
      break;
  }
  return "";
}

}  // namespace board
