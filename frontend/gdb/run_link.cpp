/*
 * Translates between the debugger's stub and the run's controller. Going one way, the controller's
 * reason for stopping becomes the Outcome the stub understands; going the other, a monitor line is
 * parsed, carried out on the controller or its board, and answered in text. What happens to the
 * run happens in the controller, so RunLink keeps no state of its own between calls.
 */
#include "frontend/gdb/run_link.h"

#include <cstdio>
#include <optional>

#include "board/core/exception_names.h"
#include "board/core/time_units.h"
#include "board/fault_record.h"
#include "frontend/gdb/monitor.h"
#include "frontend/gdb/register_view.h"

namespace gdb {

RunControl::Outcome RunLink::advance_for_debugger(bool single_step) {
  using Advance = run::RunController::Advance;
  switch (run_.advance(single_step)) {
    case Advance::kRunning:
      return Outcome::kRunning;
    case Advance::kUserBreak:
      // The controller reports one kind of user break; whether the board has a last watch tells a
      // watchpoint from a breakpoint.
      return run_.board().last_watch() ? Outcome::kWatch : Outcome::kBreak;
    case Advance::kHalted:
      return Outcome::kHalted;
    case Advance::kDone:
    case Advance::kInterrupted:
      return Outcome::kExited;
    case Advance::kFault:
      // A fault is what the debugger hears as a segmentation fault; an
      // interrupt into a loop is none.
      return board::is_fault_exception(run_.trap_exception()) ? Outcome::kFailed : Outcome::kCaught;
    // The switch has no default, so a compiler can warn when an Advance value is added and not
    // handled.
    case Advance::kFailed:
      break;
  }
  return Outcome::kFailed;
}

// The gdb:: is needed: the bare name would find this member and call itself without end.
std::string RunLink::monitor_help() const {
  return gdb::monitor_help();
}

// True means output holds the answer, and that includes usage errors and commands that failed.
bool RunLink::monitor(const std::string& command, std::string& output) {
  const MonitorRequest r = parse_monitor(command);
  switch (r.kind) {
    case MonitorRequest::Kind::kUnknown:
      output = "unknown monitor command \"" + command + "\": monitor help lists them\n";
      return true;
    case MonitorRequest::Kind::kTime:
      output = "virtual time " + board::format_seconds(run_.since_reset_ps()) + " s\n";
      return true;
    case MonitorRequest::Kind::kUsage:
      output = r.text;
      return true;
    case MonitorRequest::Kind::kRegister:
      output = register_command(run_.board(), r.text);
      return true;
    case MonitorRequest::Kind::kReading: {
      const std::string reading = run_.last_reading();
      output = reading.empty() ? "no reading shown yet\n" : "reading " + reading + "\n";
      return true;
    }
    case MonitorRequest::Kind::kFaults: {
      // The firmware's own record, then what the core recorded of the
      // faults it took.
      board::Board& b = run_.board();
      output.clear();
      // An image without the record still gets the core's part of the answer below.
      if (const std::optional<board::FaultCounters> counts = board::read_fault_record(b)) {
        output += "larkspur_faults\n";
        for (std::size_t i = 0; i < counts->size(); ++i) {
          char line[64];
          // The std::string supplies the terminating zero %s needs. A name of up to 20 characters
          // and a ten-digit count make 34 characters, within the buffer; snprintf would cut a
          // longer line.
          std::snprintf(line, sizeof line, "  %-20s %u\n",
                        std::string(board::kFaultCounterNames[i]).c_str(), (*counts)[i]);
          output += line;
        }
      } else {
        output += "no larkspur_faults in this image\n";
      }
      output += b.scb().fault_status_text() + "\n";
      // Exception number 0 is how the core tells thread mode.
      output += b.current_exception() == 0
                    ? "thread mode\n"
                    : "in exception " + std::to_string(b.current_exception()) + "\n";
      return true;
    }
    case MonitorRequest::Kind::kSymbols: {
      std::string said;
      const bool done = run_.follow_symbols(r.text, said);
      // A success text goes out just as it came; a failure gets the prefix and the newline here.
      output = done ? said : "monitor symbols: " + said + "\n";
      return true;
    }
    case MonitorRequest::Kind::kCommand: {
      std::string said;
      const bool done = run_.apply(r.command, &said);
      // r.word names the command in a failure, since one branch serves all run commands.
      output = done ? said : "monitor " + r.word + ": " + said + "\n";
      return true;
    }
  }
  return false;
}

}  // namespace gdb
