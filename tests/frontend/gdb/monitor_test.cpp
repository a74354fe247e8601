// The monitor's lines read into run commands, questions or one line of
// usage; anything else is not ours (the stub then says so to gdb).
#include "frontend/gdb/monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace gdb {
namespace {

using Kind = MonitorRequest::Kind;

// The table checks how each line is classified, and for usage replies the exact text. The checks
// after it open the parsed command itself, because a row that only says kCommand would still pass
// with a wrong value, port or level inside.
TEST(Monitor, LinesBecomeCommandsQuestionsOrUsage) {
  struct Case {
    const char* line;
    Kind kind;
    // Compared only for kUsage rows. The "" in other rows is filler and says nothing about the
    // text returned, and nullptr marks a usage row whose wording is left unchecked.
    const char* text;  // kUsage: the answer
  };
  const Case cases[] = {
      {"volts 3.3", Kind::kCommand, ""},
      {"  raw   4095 ", Kind::kCommand, ""},
      {"fault hse-dead on", Kind::kCommand, ""},
      {"reset", Kind::kCommand, ""},
      {"reading", Kind::kReading, ""},
      {"faults", Kind::kFaults, ""},
      // The input's whole range, its ends included.
      {"volts 25.3", Kind::kCommand, ""},
      {"volts 0", Kind::kCommand, ""},
      {"raw 0", Kind::kCommand, ""},
      {"raw 4096", Kind::kUsage,
       "monitor raw: give a converter code, a whole number from 0 to 4095\n"},
      {"volts -0.1", Kind::kUsage,
       "monitor volts: give a voltage from 0 to 25.3 (V at the board's input)\n"},
      {"volts 25.4", Kind::kUsage,
       "monitor volts: give a voltage from 0 to 25.3 (V at the board's input)\n"},
      {"volts 3V", Kind::kUsage,
       "monitor volts: give a voltage from 0 to 25.3 (V at the board's input)\n"},
      {"raw 1.5", Kind::kUsage,
       "monitor raw: give a converter code, a whole number from 0 to 4095\n"},
      // What probe servers take, and what IDEs send them.
      {"reset halt", Kind::kCommand, ""},
      {"reset init", Kind::kCommand, ""},
      {"reset run", Kind::kCommand, ""},
      {"reset later", Kind::kUsage, "monitor reset: takes nothing, halt, init or run\n"},
      {"halt", Kind::kUsage, "the core is halted\n"},
      {"resume", Kind::kUsage, "the core runs on at the debugger's next continue\n"},
      {"time", Kind::kTime, ""},
      {"time now", Kind::kUsage, "monitor time: takes nothing\n"},
      {"fault hse-dead maybe", Kind::kUsage, nullptr},
      {"pin PA0 1", Kind::kCommand, ""},
      {"pin PE15 z", Kind::kCommand, ""},
      {"pin PF0 1", Kind::kUsage, "monitor pin: give a pin, PA0 to PE15, and 0, 1 or z (let go)\n"},
      {"pin PA16 1", Kind::kUsage,
       "monitor pin: give a pin, PA0 to PE15, and 0, 1 or z (let go)\n"},
      {"pin PA0 2", Kind::kUsage, "monitor pin: give a pin, PA0 to PE15, and 0, 1 or z (let go)\n"},
      {"pin PA0", Kind::kUsage, "monitor pin: give a pin, PA0 to PE15, and 0, 1 or z (let go)\n"},
      {"pin PA 1", Kind::kUsage, "monitor pin: give a pin, PA0 to PE15, and 0, 1 or z (let go)\n"},
      {"reg", Kind::kRegister, ""},
      {"reg ADC1.CR2", Kind::kRegister, ""},
      {"bogus", Kind::kUnknown, ""},
      {"", Kind::kUnknown, ""},
  };
  // Each failure prints the input line, since all rows share the same two assertions.
  for (const Case& c : cases) {
    const MonitorRequest r = parse_monitor(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    // The null test must come before the comparison, which would otherwise read a string through a
    // null pointer for "fault hse-dead maybe".
    if (c.kind == Kind::kUsage && c.text != nullptr) {
      EXPECT_EQ(r.text, c.text) << c.line;
    }
  }
  EXPECT_EQ(parse_monitor("reg  GPIOC.ODR ").text, "  GPIOC.ODR ");  // the rest, as typed
  // std::get throws if the command holds another alternative, so this checks the type as well as
  // the value. The comparison is exact: "3.3" has to parse to the same double as the literal.
  EXPECT_EQ(std::get<run::SetVolts>(parse_monitor("volts 3.3").command).volts, 3.3);
  EXPECT_EQ(std::get<run::SetCode>(parse_monitor("raw 4095").command).code, 4095);
  // The table only switches a fault on, so "off" is covered here, along with the mapping from the
  // typed name to the enum value.
  const run::SetFault f = std::get<run::SetFault>(parse_monitor("fault sda-low off").command);
  EXPECT_EQ(f.fault, board::Fault::kSdaLow);
  EXPECT_FALSE(f.on);
  // PA0 and PE15 are the two ends of the accepted range, and PC13 shows that both digits of a pin
  // number are read. Together the rows cover all three levels: 1 is high, 0 is low, z is float.
  const struct {
    const char* line;
    char port;
    int pin;
    board::Drive level;
  } pins[] = {{"pin PA0 1", 'A', 0, board::Drive::kHigh},
              {"pin PC13 0", 'C', 13, board::Drive::kLow},
              {"pin PE15 z", 'E', 15, board::Drive::kFloat}};
  for (const auto& k : pins) {
    const run::SetPin p = std::get<run::SetPin>(parse_monitor(k.line).command);
    EXPECT_EQ(p.port, k.port) << k.line;
    EXPECT_EQ(p.pin, k.pin) << k.line;
    EXPECT_EQ(p.level, k.level) << k.line;
  }
  EXPECT_NE(monitor_help().find("monitor pin PA0 0|1|z"), std::string::npos);
  // The usage of a wrong fault names every kind the board has.
  const std::string usage = parse_monitor("fault nothing on").text;
  // Walking kAllFaults instead of a fixed list means a fault added there fails this test until the
  // usage text names it too.
  for (board::Fault k : board::kAllFaults) {
    EXPECT_NE(usage.find(std::string(board::to_string(k))), std::string::npos);
  }
}

}  // namespace
}  // namespace gdb
