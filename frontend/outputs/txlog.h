// The decoded I2C transaction log: one line per transaction with its start
// time, the address and direction, whether it carried panel commands or
// display data, the payload, and any missing acknowledge, e.g.
//
//   0.101234567 s  0x3C W  cmd  0xAE  display off
//   0.101301789 s  0x3C W  data  0x3E
//   0.104000000 s  0x3C W  NACK
//
// SSD1306 commands are named. A command's parameters may come in later
// transactions (the firmware sends one byte per transaction), so the
// decoder remembers which command is still waiting for parameters.
#pragma once

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>

#include "board/core/records.h"
#include "board/core/time_units.h"

namespace outputs {

using board::I2cTransaction;

class Ssd1306CommandDecoder {
 public:
  // Describes one command byte the panel accepted and advances the state.
  std::string describe(std::uint8_t byte);
  // Parameters the current command still waits for.
  int pending() const { return remaining_; }
  void reset() { remaining_ = 0; }

 private:
  std::string describe_parameter(std::uint8_t byte);
  std::uint8_t opcode_ = 0;
  int index_ = 0;      // parameter number of the next parameter byte
  int remaining_ = 0;  // parameters still to come
};

// One line (without '\n') for a transaction; commands go through decoder.
std::string format_transaction(const I2cTransaction& t, Ssd1306CommandDecoder& decoder);

class TransactionLog {
 public:
  explicit TransactionLog(const std::string& path);  // check ok()
  explicit TransactionLog(std::ostream& out);
  TransactionLog(const TransactionLog&) = delete;
  TransactionLog& operator=(const TransactionLog&) = delete;

  bool ok() const { return error_.empty() && static_cast<bool>(*out_); }
  const std::string& error() const { return error_; }

  void transaction(const I2cTransaction& t);
  void flush() { out_->flush(); }

 private:
  std::ofstream file_;
  std::ostream* out_;
  std::string error_;
  Ssd1306CommandDecoder decoder_;
};

}  // namespace outputs
