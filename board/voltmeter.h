// The voltmeter board as built: the STM32F103 (core, memory, RCC, FLASH,
// SysTick, SCB) with its peripheral models wired as on the PCB: GPIO ports
// A-E, DMA1, ADC1 with the input divider on PC0, I2C1 on PB6/PB7 (nothing
// attached), I2C2 on PB10/PB11 with the SSD1306 panel at 0x78, the LEDs on
// PC1-PC3. The command line, the tests and the benchmarks all use this one
// wiring.
#pragma once

#include <string_view>

#include "board/adc.h"
#include "board/analog_input.h"
#include "board/board.h"
#include "board/dma.h"
#include "board/gpio.h"
#include "board/i2c.h"
#include "board/ssd1306.h"

namespace board {

// Faults the board can inject, by the names the command line uses.
enum class Fault {
  kPanelAbsent,     // nothing acknowledges the panel's address
  kPanelNackData,   // the panel acknowledges its address, refuses the bytes after it
  kPanelPowerLoss,  // the panel is unpowered; it comes back at its reset state
  kSdaLow,          // a device holds SDA low
  kSclLow,          // a device holds SCL low
  kAdcCalStuck,     // the ADC's calibration never finishes
  kAdcEocStuck,     // no conversion ever ends
  kHseDead,         // the crystal never starts
};
inline constexpr Fault kAllFaults[] = {
    Fault::kPanelAbsent, Fault::kPanelNackData, Fault::kPanelPowerLoss, Fault::kSdaLow,
    Fault::kSclLow,      Fault::kAdcCalStuck,   Fault::kAdcEocStuck,    Fault::kHseDead};
std::string_view to_string(Fault f);
// False when the name is not a fault's.
bool parse_fault(std::string_view name, Fault& out);

class Voltmeter {
 public:
  static constexpr std::uint32_t kGpioBase = 0x4001'0800;  // port A; +0x400 per port
  static constexpr std::uint32_t kDma1Base = 0x4002'0000;
  static constexpr std::uint32_t kAdc1Base = 0x4001'2400;
  static constexpr std::uint32_t kI2c1Base = 0x4000'5400;
  static constexpr std::uint32_t kI2c2Base = 0x4000'5800;

  Voltmeter();
  Voltmeter(const Voltmeter&) = delete;
  Voltmeter& operator=(const Voltmeter&) = delete;

  Board& board() { return board_; }
  const Board& board() const { return board_; }
  Gpio& gpio() { return gpio_; }
  const Gpio& gpio() const { return gpio_; }
  AnalogInput& input() { return input_; }
  Dma& dma1() { return dma1_; }
  Adc& adc1() { return adc1_; }
  I2c& i2c1() { return i2c1_; }
  I2c& i2c2() { return i2c2_; }
  I2cBus& display_bus() { return bus2_; }
  const I2cBus& display_bus() const { return bus2_; }
  Ssd1306& panel() { return panel_; }
  const Ssd1306& panel() const { return panel_; }

  Picture picture() const { return panel_.picture(); }
  bool led_lit(int n) const { return gpio_.led_lit(n); }

  void set_fault(Fault f, bool on);

 private:
  Board board_;
  Gpio& gpio_;
  AnalogInput& input_;
  Dma& dma1_;
  Adc& adc1_;
  I2cBus& bus1_;
  I2c& i2c1_;
  I2cBus& bus2_;
  I2c& i2c2_;
  Ssd1306& panel_;
};

}  // namespace board
