// Test harness: the firmware image on a board, driven by name.
//
// Loads an image, runs it to a symbol, calls its functions with arguments,
// stops at a function to read the arguments it was given, and reads and
// writes its variables by symbol. Every run has a budget of virtual time and
// of executed instructions, so a test can never hang; a run that ends for any
// other reason than the one asked for throws HarnessError with the board's
// explanation.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/board.h"
#include "board/voltmeter.h"

namespace board {

class HarnessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Harness {
 public:
  // Loads the image and resets the board (throws LoadError when it cannot).
  explicit Harness(const std::string& elf_path);

  Board& board() { return *board_; }
  const Board& board() const { return *board_; }
  // The board as built, with its peripheral models (input, panel, bus, LEDs).
  Voltmeter& voltmeter() { return *voltmeter_; }
  const Voltmeter& voltmeter() const { return *voltmeter_; }

  // Budget for runs that are not given one.
  RunLimits default_limits = RunLimits::seconds(5.0);

  // --- running ---
  // Runs until the first instruction of `function` is about to execute (a
  // later hit if the core already stands there). Returns the board's result.
  RunResult run_to(std::string_view function);
  RunResult run_to(std::string_view function, const RunLimits& limits);
  RunResult run_to_main() { return run_to("main"); }
  // Runs for a span of virtual time; a breakpoint or a fault ends it early
  // (throws HarnessError, except for a lockup, which is reported as a result).
  RunResult run_for(double seconds);
  // Calls `function` with up to four integer arguments; returns r0. The core
  // registers are as before the call afterwards.
  std::uint32_t call(std::string_view function, std::initializer_list<std::uint32_t> args = {});
  std::uint32_t call(std::string_view function, std::initializer_list<std::uint32_t> args,
                     const RunLimits& limits);
  // The argument registers r0-r3 (at a function's entry: its arguments).
  std::array<std::uint32_t, 4> args() const;

  // --- symbols ---
  const ElfSymbol& symbol(std::string_view name) const;  // throws HarnessError
  std::uint32_t address(std::string_view name) const { return symbol(name).address(); }
  bool has_symbol(std::string_view name) const { return board_->symbol(name) != nullptr; }
  // The function containing the PC (empty when none).
  std::string function_at_pc() const;
  bool pc_in(std::string_view function) const { return function_at_pc() == function; }

  // --- memory by symbol (offset in bytes from the symbol) and by address ---
  std::uint8_t u8(std::string_view sym, std::uint32_t offset = 0) const;
  std::uint16_t u16(std::string_view sym, std::uint32_t offset = 0) const;
  std::uint32_t u32(std::string_view sym, std::uint32_t offset = 0) const;
  float f32(std::string_view sym, std::uint32_t offset = 0) const;
  double f64(std::string_view sym, std::uint32_t offset = 0) const;
  std::vector<std::uint8_t> bytes(std::string_view sym, std::size_t n,
                                  std::uint32_t offset = 0) const;
  void set_u8(std::string_view sym, std::uint8_t v, std::uint32_t offset = 0);
  void set_u16(std::string_view sym, std::uint16_t v, std::uint32_t offset = 0);
  void set_u32(std::string_view sym, std::uint32_t v, std::uint32_t offset = 0);
  void set_f32(std::string_view sym, float v, std::uint32_t offset = 0);
  void set_bytes(std::string_view sym, const std::vector<std::uint8_t>& v,
                 std::uint32_t offset = 0);

  // Memory and registers by address; registers of models are read through the
  // model (with its side effects).
  std::uint32_t read_u32(std::uint32_t addr) const;
  std::uint16_t read_u16(std::uint32_t addr) const;
  std::uint8_t read_u8(std::uint32_t addr) const;
  void write_u32(std::uint32_t addr, std::uint32_t v);
  void write_bytes(std::uint32_t addr, const std::vector<std::uint8_t>& v);
  std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t n) const;

  std::uint32_t reg(Reg r) const { return board_->reg(r); }
  double seconds() const { return board_->scheduler().seconds(); }

 private:
  void read(std::uint32_t addr, void* out, std::size_t n) const;
  void write(std::uint32_t addr, const void* in, std::size_t n);
  std::uint32_t at(std::string_view sym, std::uint32_t offset, std::size_t n) const;

  std::unique_ptr<Voltmeter> voltmeter_;
  Board* board_;
};

}  // namespace board
