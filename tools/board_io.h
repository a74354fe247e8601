// What the command line needs of the board beyond its core: the panel's
// picture, the bus and pin traces, the analog input, the LEDs and the fault
// switches. board_io.cpp is the one file of the tool that knows which model
// provides which.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/records.h"

namespace cli {

class BoardIo {
 public:
  virtual ~BoardIo() = default;

  virtual board::Picture picture() const = 0;
  // Every I2C2 transaction, reported when it ends (or is cut off).
  virtual void on_transaction(std::function<void(const board::I2cTransaction&)> sink) = 0;
  // Every change of a pin level, in time order.
  virtual void on_pin_change(std::function<void(const board::PinChange&)> sink) = 0;

  // The input at PC0, from now on.
  virtual void set_volts(double volts) = 0;
  virtual void set_code(int code) = 0;
  virtual void set_series(const std::vector<board::InputPoint>& points) = 0;  // volts
  // The ADC code that a voltage at the input presents at PC0.
  virtual int volts_to_code(double volts) const = 0;

  virtual bool led_lit(int n) const = 0;  // n = 1..3

  // Switches a fault (one of cli::kFaultKinds) on or off now. False when
  // the board cannot inject that kind.
  virtual bool set_fault(const std::string& kind, bool on) = 0;
};

// The board's models behind BoardIo.
std::unique_ptr<BoardIo> connect(board::Board& board);

}  // namespace cli
