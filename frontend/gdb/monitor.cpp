/*
 * Parses one line from the debugger into a MonitorRequest and carries nothing out itself.
 * parse_monitor splits the line at white space, picks a branch by the first word and fills in a
 * single request, through two small lambdas where the outcome is a usage answer or a run command.
 * A first word that matches no branch leaves the request at its default kind, kUnknown. The caller
 * acts on the kind and reads the text or the command that goes with it.
 */
#include "frontend/gdb/monitor.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "board/models/analog_input.h"
#include "board/voltmeter.h"
#include "frontend/run/pin_drive.h"

namespace gdb {

using board::AnalogInput;
using board::Fault;
using board::kAllFaults;
using board::parse_fault;
using board::to_string;

namespace {

// Runs of spaces and tabs count as one separator, so no word is ever empty and a blank line gives
// an empty vector.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> w;
  std::istringstream in(text);
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

// A whole number or decimal from the debugger, nothing after it.
bool number(const std::string& text, double& v) {
  // Without this check an empty text would pass as 0: strtod converts nothing and leaves end at
  // the start, which is then also the end.
  if (text.empty()) return false;
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  // The end test refuses "3.3V"; isfinite refuses "inf", "nan" and numbers too large for a double,
  // such as "1e999".
  return end == text.c_str() + text.size() && std::isfinite(v);
}

// The usage and help texts spell this limit out as 25.3, so they have to be changed along with it.
constexpr double kMaxVolts = AnalogInput::kMaxVolts;

}  // namespace

// Branches that need an exact number of words test w.size() before they index w; the short-circuit
// keeps w[1] and w[2] in range.
MonitorRequest parse_monitor(const std::string& line) {
  const std::vector<std::string> w = words(line);
  MonitorRequest r;
  if (w.empty()) return r;
  r.word = w[0];
  const auto usage = [&r](const std::string& text) {
    r.kind = MonitorRequest::Kind::kUsage;
    r.text = "monitor " + r.word + ": " + text + "\n";
    return r;
  };
  const auto command = [&r](run::Command c) {
    r.kind = MonitorRequest::Kind::kCommand;
    r.command = std::move(c);
    return r;
  };
  const std::string& what = w[0];
  // As probe servers take them: the core is halted whenever the debugger
  // can send a monitor command, so "reset halt" and "reset init" are a
  // reset that stays halted, and "halt" and "resume" say what gdb does.
  if (what == "reset" && w.size() == 2 && (w[1] == "halt" || w[1] == "init" || w[1] == "run")) {
    // Any other second word falls through to the one-word check further down, which answers with
    // the usage of reset.
    return command(run::Reset{});
  }
  if (what == "halt" || what == "resume") {
    if (w.size() != 1) return usage("takes nothing");
    // kUsage serves here as a plain answer, not an error: the text is set directly, without the
    // "monitor WORD:" prefix the lambda adds.
    r.kind = MonitorRequest::Kind::kUsage;
    r.text = what == "halt" ? "the core is halted\n"
                            : "the core runs on at the debugger's next continue\n";
    return r;
  }
  if (what == "reg") {
    r.kind = MonitorRequest::Kind::kRegister;
    // Only white space can stand before the first word, so the first "reg" found is the command
    // itself. Leading blanks stay in the text; register_command trims them.
    const std::size_t at = line.find("reg");
    r.text = line.substr(at + 3);
    return r;
  }
  if (what == "symbols") {
    // The rest of the line, spaces and all: a file name.
    const std::size_t at = line.find("symbols") + 7;
    // For "symbols a b.elf " at is 7, from is 8 and to is 14, so the substr below takes 7
    // characters, "a b.elf". Joining the split words instead would lose repeated spaces in a name.
    const std::size_t from = line.find_first_not_of(" \t", at);
    const std::size_t to = line.find_last_not_of(" \t");
    if (from == std::string::npos) return usage("give the ELF file the flash holds");
    r.kind = MonitorRequest::Kind::kSymbols;
    r.text = line.substr(from, to + 1 - from);
    return r;
  }
  if (what == "time") {
    if (w.size() != 1) return usage("takes nothing");
    r.kind = MonitorRequest::Kind::kTime;
    return r;
  }
  if (what == "reading" || what == "faults" || what == "reset" || what == "snapshot" ||
      what == "restore") {
    // One check serves all five words, so the branches below can take it that nothing follows the
    // command.
    if (w.size() != 1)
      return usage(what == "reset" ? "takes nothing, halt, init or run" : "takes nothing");
    if (what == "reading") {
      r.kind = MonitorRequest::Kind::kReading;
      return r;
    }
    if (what == "faults") {
      r.kind = MonitorRequest::Kind::kFaults;
      return r;
    }
    if (what == "reset") return command(run::Reset{});
    if (what == "snapshot") return command(run::TakeSnapshot{});
    return command(run::RestoreSnapshot{});
  }
  if (what == "volts") {
    double v = 0;
    if (w.size() != 2 || !number(w[1], v) || v < 0 || v > kMaxVolts) {
      return usage("give a voltage from 0 to 25.3 (V at the board's input)");
    }
    return command(run::SetVolts{v});
  }
  if (what == "raw") {
    double v = 0;
    // "12.0" passes and "12.5" does not; with range and wholeness settled, the cast to int below
    // is exact.
    if (w.size() != 2 || !number(w[1], v) || v < 0 || v > AnalogInput::kMaxCode ||
        v != std::floor(v)) {
      return usage("give a converter code, a whole number from 0 to 4095");
    }
    return command(run::SetCode{static_cast<int>(v)});
  }
  if (what == "pin") {
    // The page's inputs take the same words.
    const std::optional<run::SetPin> p =
        w.size() == 3 ? run::parse_pin_drive(w[1], w[2]) : std::nullopt;
    // p is empty for a wrong number of words as well as for words parse_pin_drive refuses, so one
    // usage text answers both.
    if (!p) return usage(std::string(run::kPinUsage));
    return command(*p);
  }
  if (what == "fault") {
    Fault f{};
    if (w.size() != 3 || !parse_fault(w[1], f) || (w[2] != "on" && w[2] != "off")) {
      // Built from kAllFaults, so a kind added there shows up in the usage without an edit here.
      std::string kinds;
      for (Fault k : kAllFaults) {
        kinds += std::string(kinds.empty() ? "" : ", ") + std::string(to_string(k));
      }
      return usage("give a kind (" + kinds + ") and on or off");
    }
    return command(run::SetFault{f, w[2] == "on"});
  }
  // No branch matched: kind is still kUnknown, with word already set.
  return r;
}

// Written by hand, apart from the parser: a command added to parse_monitor needs its own line
// here. parse_monitor has no branch for "help", so that word comes back from it as kUnknown.
std::string monitor_help() {
  return "monitor time         virtual time since the last reset\n"
         "monitor reading      the last reading the panel showed\n"
         "monitor reset        reset the board (core, peripherals, panel): the firmware starts "
         "over\n"
         "                     (also reset halt, reset init; the core stays halted till continue;\n"
         "                     gdb keeps the old registers until maint flush register-cache)\n"
         "monitor halt, resume   as a probe takes them: the core is halted; continue resumes "
         "it\n"
         "monitor volts V      the voltage at the input, 0 to 25.3 V\n"
         "monitor raw CODE     the converter code at the input, 0 to 4095\n"
         "monitor fault KIND on|off   inject a fault, or take it away\n"
         "monitor pin PA0 0|1|z   drive a pin from outside now, low or high, or let it go\n"
         "monitor faults       the firmware's fault record by name, and the core's (CFSR, HFSR)\n"
         "monitor snapshot     keep the board's state; monitor restore goes back to it\n"
         "                     (both say the time as monitor time does: since the last reset)\n"
         "monitor reg [PERIPH[.REGISTER]]   registers by name, their fields decoded\n"
         "monitor reg PERIPH.REGISTER.FIELD=VALUE   write a field\n"
         "monitor symbols FILE an ELF file whose image the flash holds (after a load): the run\n"
         "                     follows its symbols as at start-up\n";
}

}  // namespace gdb
