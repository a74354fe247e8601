// The board as the GDB stub sees it: core registers and memory straight from
// the Board, everything that makes time pass (step, resume, breakpoints,
// interrupt) through the program that owns the run, which also answers its
// own monitor commands.
#pragma once

#include <cstdint>
#include <string>

#include "board/core/board.h"
#include "frontend/gdb/gdb_stub.h"

namespace gdb {

using board::Board;
using board::WatchKind;

// What the owner of a run does for a debugger.
class RunControl {
 public:
  enum class Outcome {
    kRunning,  // a slice ran, nothing to report yet
    kBreak,    // a step ended or a debugger's breakpoint was reached
    kWatch,    // a debugger's watchpoint was hit (Board::last_watch())
    kHalted,   // stopped for the debugger (its interrupt)
    kExited,   // the run is over
    kFailed,   // the core cannot go on (a fault taken); failure() says why
    kCaught,   // an exception taken into a handler that loops; failure() says which
  };
  virtual Outcome advance_for_debugger(bool single_step) = 0;
  // From the stub's watcher thread: stop the run for the debugger.
  virtual void interrupt_for_debugger() = 0;
  virtual bool add_user_breakpoint(std::uint32_t addr) = 0;
  virtual bool remove_user_breakpoint(std::uint32_t addr) = 0;
  virtual bool add_user_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;
  virtual bool remove_user_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;
  // What stopped the core, to tell the debugger's user once.
  virtual std::string failure() const = 0;
  // Monitor commands of the owner: text to show, or false when unknown.
  virtual bool monitor(const std::string& command, std::string& output) = 0;
  // Lines for "monitor help".
  virtual std::string monitor_help() const = 0;

 protected:
  ~RunControl() = default;
};

class BoardTarget final : public DebugTarget {
 public:
  BoardTarget(Board& board, RunControl& run) : board_(board), run_(run) {}

  // The register numbers are the board's own (Reg), system registers too.
  std::uint32_t read_register(int n) override;
  void write_register(int n, std::uint32_t v) override;
  bool read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t len) override;
  bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t len) override;
  bool set_breakpoint(std::uint32_t addr, BreakKind) override;
  bool clear_breakpoint(std::uint32_t addr, BreakKind) override;
  bool has_watchpoints() const override { return true; }
  std::string memory_map() const override;
  bool erase_flash(std::uint32_t addr, std::size_t len) override;
  bool set_watchpoint(WatchType type, std::uint32_t addr, std::uint32_t len) override;
  bool clear_watchpoint(WatchType type, std::uint32_t addr, std::uint32_t len) override;
  TargetStop step() override;
  TargetStop resume() override;
  void interrupt() override;
  bool monitor(const std::string& command, std::string& output) override;

 private:
  TargetStop stop(RunControl::Outcome outcome);

  Board& board_;
  RunControl& run_;
};

}  // namespace gdb
