// The debugger's monitor commands ("monitor volts 3.3"): what each line
// asks, as a run command or a question, and the help that lists them.
#pragma once

#include <string>

#include "frontend/run/commands.h"

namespace gdb {

struct MonitorRequest {
  enum class Kind {
    kUnknown,   // not a monitor command of ours
    kUsage,     // ours, but given wrongly: answer `text`
    kCommand,   // do `command`
    kReading,   // tell the last reading
    kFaults,    // tell the firmware's fault record and the core's
    kTime,      // tell the virtual time since the last reset
    kRegister,  // show or write registers: `text` holds what follows "reg"
    kSymbols,   // follow the ELF file `text` names, which the flash holds
  };
  Kind kind = Kind::kUnknown;
  std::string word;  // the command's name ("volts")
  run::Command command{run::Stop{}};
  // kUsage: the line to answer, ending in a newline; kRegister: its words;
  // kSymbols: the file.
  std::string text;
};

MonitorRequest parse_monitor(const std::string& line);

// One line per command, for "monitor help".
std::string monitor_help();

}  // namespace gdb
