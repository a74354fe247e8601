// The debugger's hold on a run: what the stub asks (run, step, break,
// halt, the monitor's commands), done through the run's controller, so
// that the debugger acts on the run as every other face does.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/gdb/board_target.h"
#include "frontend/run/run_controller.h"

namespace gdb {

class RunLink final : public RunControl {
 public:
  explicit RunLink(run::RunController& run) : run_(run) {}

  Outcome advance_for_debugger(bool single_step) override;
  void interrupt_for_debugger() override { run_.interrupt_for_debugger(); }
  bool add_user_breakpoint(std::uint32_t addr) override { return run_.add_user_breakpoint(addr); }
  bool remove_user_breakpoint(std::uint32_t addr) override {
    return run_.remove_user_breakpoint(addr);
  }
  bool add_user_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override {
    return run_.add_user_watchpoint(addr, len, kind);
  }
  bool remove_user_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override {
    return run_.remove_user_watchpoint(addr, len, kind);
  }
  std::string failure() const override { return run_.tell_debugger_failure(); }
  bool monitor(const std::string& command, std::string& output) override;
  std::string monitor_help() const override;

 private:
  run::RunController& run_;
};

}  // namespace gdb
