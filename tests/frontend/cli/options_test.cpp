/*
 * Checks how a command line turns into an Options value or into a one-line error. Accepted lines
 * go through parse() and have their fields compared one by one; refused ones are rows of Bad, run
 * by the OptionErrors suite, which compares the whole message. Several tests also read
 * usage_text(), so that the help and the parser cannot drift apart. The tests share no state: each
 * parse starts from a fresh argument list.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/voltmeter.h"
#include "board/wiring.h"
#include "frontend/cli/cli_options.h"

namespace cli {
namespace {

// Puts a program name in front, since parse_options gets the list as a main function would, with
// the program first. Callers therefore write just what a user types after the command; an empty
// list still reaches the parser as one element. The vector is taken by value because it is changed
// here.
board::Result<Options> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "larkspur-board");
  return parse_options(args);
}

TEST(Options, DefaultsAreOnePassAtMidScaleOnTheTerminal) {
  const board::Result<Options> r = parse({"fw.elf"});
  ASSERT_TRUE(r.ok()) << r.error();
  const Options& o = r.value();
  EXPECT_EQ(o.elf, "fw.elf");
  // The kind stays kDefault even though raw already holds 2048, so code that reads the options can
  // tell an input nobody chose from an explicit --raw 2048, which gives kRaw.
  EXPECT_EQ(o.input, InputKind::kDefault);
  EXPECT_EQ(o.raw, 2048);
  EXPECT_EQ(o.passes, 1);
  // Zero stands for no time limit. An explicit --until 0 is refused, so a zero here means that the
  // option was not given.
  EXPECT_EQ(o.until, 0.0);
  EXPECT_EQ(o.screen, ScreenMode::kTerm);
  EXPECT_FALSE(o.realtime);
  EXPECT_FALSE(o.live);
  // Port 0 is a value the user may pass, so "no debugger asked for" needs a number outside 0 to
  // 65535.
  EXPECT_EQ(o.gdb_port, -1);
  EXPECT_TRUE(o.faults.empty());
  EXPECT_TRUE(o.png_dir.empty() && o.vcd_file.empty() && o.log_file.empty());
}

TEST(Options, EveryOptionTakesItsValue) {
  // Mixes the two spellings, value as the next argument and value after '=', in one line, with the
  // switches and the image last. A switch must not swallow what follows it: --verbose stands right
  // before fw.elf, which has to remain the image.
  const board::Result<Options> r =
      parse({"--volts", "12.5", "--passes=3", "--screen", "text", "--png", "out", "--vcd=a.vcd",
             "--log", "a.log", "--gdb", "3333", "--realtime", "--verbose", "fw.elf"});
  ASSERT_TRUE(r.ok()) << r.error();
  const Options& o = r.value();
  EXPECT_EQ(o.input, InputKind::kVolts);
  EXPECT_EQ(o.volts, 12.5);
  EXPECT_EQ(o.passes, 3);
  EXPECT_EQ(o.screen, ScreenMode::kText);
  EXPECT_EQ(o.png_dir, "out");
  EXPECT_EQ(o.vcd_file, "a.vcd");
  EXPECT_EQ(o.log_file, "a.log");
  EXPECT_EQ(o.gdb_port, 3333);
  EXPECT_TRUE(o.realtime);
  EXPECT_TRUE(o.verbose);
}

TEST(Options, InputKindsAndRunLengths) {
  // Hexadecimal is accepted too: 0x800 is 8 * 256 = 2048, the same code as the default.
  EXPECT_EQ(parse({"--raw", "0x800", "f"}).value().raw, 2048);
  EXPECT_EQ(parse({"--raw", "4095", "f"}).value().input, InputKind::kRaw);
  // The top of the range is itself allowed; 25.31 is refused in the error table. The exact
  // comparison holds as long as the text is converted to the same nearest double as the literal
  // 25.3.
  EXPECT_EQ(parse({"--volts", "25.3", "f"}).value().volts, 25.3);
  EXPECT_EQ(parse({"--volts", "0", "f"}).value().volts, 0.0);
  const Options file = parse({"--input", "in.csv", "f"}).value();
  EXPECT_EQ(file.input, InputKind::kFile);
  EXPECT_EQ(file.input_file, "in.csv");
  EXPECT_EQ(parse({"--until", "1e-3", "f"}).value().until, 0.001);
  EXPECT_EQ(parse({"--until", "1e-12", "f"}).value().until, 1e-12);  // one tick of the clock
  EXPECT_EQ(parse({"--until", "1e7", "f"}).value().until, 1e7);
  // As many passes as the board's clock (18,446,744 s) holds at twice their
  // 206.25 s, after 10 s of start-up: (18,446,744 - 10) / 412.5 = 44,719.4.
  EXPECT_EQ(parse({"--passes", "44719", "f"}).value().passes, 44719);
  EXPECT_EQ(parse({"--screen", "none", "f"}).value().screen, ScreenMode::kNone);
  EXPECT_EQ(parse({"--screen", "blocks", "f"}).value().screen, ScreenMode::kBlocks);
  // Zero is a valid port here and must stay distinct from the -1 of an option not given.
  EXPECT_EQ(parse({"--gdb", "0", "f"}).value().gdb_port, 0);
  EXPECT_EQ(parse({"--web", "8080", "f"}).value().web_port, 8080);
  // A bare port keeps the server on the loopback address; listening on other interfaces takes an
  // explicit address, as in the next line.
  EXPECT_EQ(parse({"--web", "8080", "f"}).value().web_address, "127.0.0.1");
  EXPECT_EQ(parse({"--web", "0.0.0.0:0", "f"}).value().web_address, "0.0.0.0");
  // An IPv6 address contains colons itself, so brackets mark where it ends and the port begins.
  // The brackets are not part of the stored address.
  EXPECT_EQ(parse({"--web", "[::1]:9000", "f"}).value().web_address, "::1");
  EXPECT_TRUE(parse({"--live", "f"}).value().live);
  // The live view draws in braille or half blocks, as asked.
  for (const ScreenMode mode : {ScreenMode::kTerm, ScreenMode::kBlocks}) {
    // Both modes are spelled out on the command line, term included, although it is the default:
    // an explicit --screen term must not clash with --live, while text and none do.
    const board::Result<Options> live =
        parse({"--live", "--screen", mode == ScreenMode::kTerm ? "term" : "blocks", "f"});
    ASSERT_TRUE(live.ok()) << live.error();
    EXPECT_TRUE(live.value().live);
    EXPECT_EQ(live.value().screen, mode);
  }
  // After a lone "--" nothing is read as an option, which is the way to name an image that starts
  // with dashes.
  EXPECT_EQ(parse({"--", "--odd-name.elf"}).value().elf, "--odd-name.elf");
}

TEST(Options, PinsDrivenAtTheirTimesInTheOrderGiven) {
  const board::Result<Options> r = parse(
      {"--pin", "PA0=1@0.5", "--pin=PC13=z@1.25", "--pin", "PE15=0", "--pin", "PB7=Z@2e-3", "f"});
  ASSERT_TRUE(r.ok()) << r.error();
  // The list keeps the order of the command line and is not sorted by time: 0.5 s comes before 0 s
  // here. PE15 without a time gets 0.0, and PB7's capital Z is stored as 'z', so later comparisons
  // need to know one letter.
  const std::vector<PinSpec> expected = {
      {'A', 0, '1', 0.5}, {'C', 13, 'z', 1.25}, {'E', 15, '0', 0.0}, {'B', 7, 'z', 0.002}};
  EXPECT_EQ(r.value().pins, expected);
  EXPECT_TRUE(parse({"f"}).value().pins.empty());
  // Turns a parsed pin back into the form that was typed, here with the level as stored and the
  // time after '@'.
  EXPECT_EQ(to_string(expected[1]), "PC13=z@1.25");
}

TEST(Options, FaultsWithAndWithoutWindows) {
  // The third window has a dash inside an exponent: 1e-3-2e0 has to split at the second dash, into
  // 0.001 and 2, so cutting at the first one would break it.
  const board::Result<Options> r = parse({"--fault", "panel-absent@2.5-3", "--fault=hse-dead",
                                          "--fault", "adc-eoc-stuck@1e-3-2e0", "f"});
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& f = r.value().faults;
  ASSERT_EQ(f.size(), 3u);
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // the macro's arguments.
  EXPECT_EQ(f[0], (FaultSpec{"panel-absent", 2.5, 3.0}));
  EXPECT_EQ(f[1].kind, "hse-dead");
  EXPECT_EQ(f[1].start, 0.0);
  // Without a window the fault lasts from reset to the end of the run, whatever its length, hence
  // a start of 0 and an infinite end.
  EXPECT_TRUE(std::isinf(f[1].end));
  EXPECT_EQ(f[2], (FaultSpec{"adc-eoc-stuck", 0.001, 2.0}));
  // Every fault the board can inject, by its own name, and the help names it.
  for (board::Fault fault : board::kAllFaults) {
    // Takes the kinds from the board's own list, so a fault added there fails this test until both
    // the parser and the help know its name.
    const std::string kind(board::to_string(fault));
    EXPECT_TRUE(parse({"--fault", kind, "f"}).ok()) << kind;
    EXPECT_NE(usage_text().find(kind), std::string::npos) << kind;
  }
}

// A value echoed in an error is cut short and its control bytes shown as
// codes: a pasted megabyte or an escape sequence never reaches the terminal.
TEST(Options, AnEchoedValueIsCutAndItsControlBytesShown) {
  // The value is 44 bytes long: 4 for the escape sequence (ESC, '[', '2', 'J') and 40 for the
  // letters. The message gives this length of the original, not the length after cutting.
  const board::Result<Options> r = parse({"--fault", "\x1b[2J" + std::string(40, 'z'), "f"});
  ASSERT_FALSE(r.ok());
  // The doubled backslash makes this a search for the four visible characters \x1B, not for the
  // escape byte, whose absence is checked two lines below.
  EXPECT_NE(r.error().find("'\\x1B[2Jzzzz"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("(44 bytes, cut)"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find('\x1b'), std::string::npos) << r.error();
}

// --help and the parser read one table: every option --help lists is one
// the parser knows, and the help has an entry for each.
TEST(Options, EveryOptionInTheHelpIsOneTheParserKnows) {
  std::istringstream help(usage_text());
  std::set<std::string> listed;
  for (std::string line; std::getline(help, line);) {
    // Entries of the help start with exactly two spaces and the dashes; deeper-indented
    // continuation lines and the prose are passed over.
    if (line.rfind("  --", 0) != 0) continue;
    // The name runs from index 2 to the next space or '['. For "  --trace-registers LIST" the
    // space is at index 19, so 17 characters are taken. With neither character in the line, the
    // count becomes huge and substr takes the rest.
    const std::string name = line.substr(2, line.find_first_of(" [", 2) - 2);
    listed.insert(name);
    // The "1" serves as the value of an option that wants one. For a switch it counts as a second
    // image, and for others it may be an unfit value, so the parse may well fail; the one message
    // that matters here is "unknown option".
    const board::Result<Options> r = parse({name, "1", "fw.elf"});
    EXPECT_EQ(r.error().find("unknown option"), std::string::npos) << name << ": " << r.error();
  }
  // Guards the loop above: if the layout of the help changed and no line matched, the loop would
  // check nothing and still pass.
  for (const char* name : {"--volts", "--live", "--fault", "--junit", "--version"}) {
    EXPECT_EQ(listed.count(name), 1u) << name;
  }
}

// Neither option may end in the "no ELF image given" error that an empty command line gets.
TEST(Options, HelpAndVersionNeedNoImage) {
  EXPECT_TRUE(parse({"--help"}).value().help);
  EXPECT_TRUE(parse({"-h"}).value().help);
  EXPECT_TRUE(parse({"--version"}).value().version);
  // Ties the help's wording to the default: code 2048 is half of 4096, and half of the 25.3 V full
  // scale is 12.65 V.
  EXPECT_NE(usage_text().find("default --raw 2048, mid-scale, 12.65 V"), std::string::npos);
}

// One refused command line: the arguments without the program name, and the complete message
// expected for it.
struct Bad {
  std::vector<std::string> args;
  const char* error;
};

// GoogleTest finds this by the type of its argument and uses it to print a failing row, so it has
// to stay in the namespace of Bad.
void PrintTo(const Bad& b, std::ostream* os) {
  if (b.args.empty()) *os << "(no arguments) ";
  for (const std::string& a : b.args) *os << a << ' ';
  *os << "-> \"" << b.error << '"';
}

// A test name from the arguments alone: "--fault sda-low@-1-3 f" becomes
// "fault_sda_low_at_minus1_to_3_f". The window's dashes keep their sense so
// that "@3" and "@3-" stay apart.
std::string args_name(const std::vector<std::string>& args) {
  // GoogleTest wants a name that is not empty, is made of letters, digits and underscores, and
  // occurs once per instantiation. Without arguments the loop would leave the name empty.
  if (args.empty()) return "no_arguments";
  std::string name;
  // Adds a separator unless the name is empty or already ends in one, so a run of punctuation
  // leaves a single underscore: "5..3" becomes "5_3".
  const auto gap = [&name] {
    if (!name.empty() && name.back() != '_') name += '_';
  };
  for (const std::string& arg : args) {
    gap();
    // An argument is treated as an option when its dashes are followed by a letter. For "--raw"
    // from is 2 and the dashes are dropped; "-1" is a number and keeps its dash. An empty argument
    // or one of dashes alone gives npos, which the size test rejects before arg[from] is read.
    const std::size_t from = arg.find_first_not_of('-');
    const bool option =
        from > 0 && from < arg.size() && std::isalpha(static_cast<unsigned char>(arg[from])) != 0;
    for (std::size_t i = option ? from : 0; i < arg.size(); ++i) {
      const char c = arg[i];
      // The cast is needed because the character functions are undefined for negative values,
      // which a plain char may hold.
      if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
        name += c;
      } else if (c == '@') {
        gap();
        name += "at_";
      } else if (c == '-' && i > 0 && std::isdigit(static_cast<unsigned char>(arg[i - 1])) != 0) {
        // This case has to come before the one for a minus sign: in "5-3" the dash also stands
        // before a digit, but it separates two ends and gives "5_to_3".
        gap();
        name += "to_";
      } else if (c == '-' && i + 1 < arg.size() &&
                 std::isdigit(static_cast<unsigned char>(arg[i + 1])) != 0) {
        // Reached when no digit comes before the dash, so "-1" becomes "minus1" and does not
        // collide with the name of a row that passes "1".
        name += "minus";
      } else {
        gap();
      }
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// Shared by several instantiations below. Their prefixes keep the test names apart, so names from
// args_name need to be unique within one table only.
class OptionErrors : public ::testing::TestWithParam<Bad> {};

// Compares the message in full, so a change of wording in the parser needs the same change in the
// table. The newline check also holds for the expected text: a row cannot bless a message of two
// lines.
TEST_P(OptionErrors, OneClearLine) {
  const board::Result<Options> r = parse(GetParam().args);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_EQ(r.error().find('\n'), std::string::npos);
}

// Most rows carry a plain "f" as the image, so that the error comes from the option under test and
// not from a missing image. Pairs that exclude each other appear in both orders where the parser
// could depend on which comes first. Limits are tried just outside: 4096 for --raw, 65536 for a
// port, 25.31 for --volts.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionErrors,
    ::testing::Values(
        Bad{{}, "no ELF image given (try --help)"},
        Bad{{"a.elf", "b.elf"}, "more than one ELF image given ('a.elf', 'b.elf')"},
        Bad{{"--frobnicate", "f"}, "unknown option '--frobnicate' (try --help)"},
        Bad{{"-x", "f"}, "unknown option '-x' (try --help)"},
        Bad{{"--web", "http", "f"}, "--web: 'http' is not [ADDR:]PORT with a port from 0 to 65535"},
        Bad{{"--web", "65536", "f"},
            "--web: '65536' is not [ADDR:]PORT with a port from 0 to 65535"},
        Bad{{"--web", "host.example:80", "f"},
            "--web: 'host.example:80': the address is not an IP address"},
        Bad{{"--web", ":80", "f"}, "--web: ':80': the address is not an IP address"},
        Bad{{"--web", "0", "--live", "f"}, "--live and --web exclude each other"},
        Bad{{"--paused", "f"}, "--paused needs --web or --live"},
        Bad{{"f", "--volts"}, "option '--volts' needs a value"},
        Bad{{"--vcd=", "f"}, "option '--vcd' needs a value"},
        Bad{{"--realtime=yes", "f"}, "option '--realtime' takes no value"},
        Bad{{"--volts", "25.31", "f"}, "--volts: '25.31' is out of range (0 to 25.3)"},
        Bad{{"--volts", "-1", "f"}, "--volts: '-1' is out of range (0 to 25.3)"},
        Bad{{"--volts", "12V", "f"}, "--volts: '12V' is not a number"},
        Bad{{"--volts", "nan", "f"}, "--volts: 'nan' is not a number"},
        Bad{{"--raw", "4096", "f"}, "--raw: '4096' is out of range (0 to 4095)"},
        Bad{{"--raw", "12.5", "f"}, "--raw: '12.5' is not a whole number"},
        Bad{{"--raw", "99999999999999999999", "f"},
            "--raw: '99999999999999999999' is not a whole number"},
        Bad{{"--volts", "1", "--raw", "2", "f"}, "--volts, --raw and --input exclude each other"},
        Bad{{"--input", "a", "--volts", "2", "f"}, "--volts, --raw and --input exclude each other"},
        Bad{{"--raw", "1", "--raw", "2", "f"}, "--raw given twice"},
        Bad{{"--passes", "0", "f"}, "--passes: '0' is out of range (1 to 44719)"},
        Bad{{"--passes", "2", "--until", "5", "f"}, "--passes and --until exclude each other"},
        Bad{{"--until", "5", "--passes", "2", "f"}, "--passes and --until exclude each other"},
        Bad{{"--until", "0", "f"}, "--until: '0' is out of range (above 0, up to 1e+07 seconds)"},
        Bad{{"--gdb", "65536", "f"}, "--gdb: '65536' is out of range (0 to 65535)"},
        Bad{{"--gdb", "port", "f"}, "--gdb: 'port' is not a whole number"},
        Bad{{"--screen", "color", "f"}, "--screen: 'color' is not one of term, blocks, text, none"},
        Bad{{"--live", "--screen", "text", "f"},
            "--live draws the panel in the terminal: --screen term or blocks, not text"},
        Bad{{"--screen", "none", "--live", "f"},
            "--live draws the panel in the terminal: --screen term or blocks, not none"},
        Bad{{"--live", "--gdb", "1234", "f"}, "--live and --gdb exclude each other"},
        Bad{{"--fault", "meteor", "f"},
            "--fault: 'meteor' is not a fault kind (panel-absent, panel-nack-data, "
            "panel-power-loss, sda-low, scl-low, adc-cal-stuck, adc-eoc-stuck, hse-dead)"},
        Bad{{"--fault", "sda-low@3", "f"},
            "--fault: 'sda-low@3' needs a window START-END in seconds"},
        Bad{{"--fault", "sda-low@3-", "f"},
            "--fault: 'sda-low@3-' needs a window START-END in seconds"},
        Bad{{"--fault", "sda-low@a-b", "f"},
            "--fault: 'sda-low@a-b' needs a window START-END in seconds"},
        Bad{{"--fault", "sda-low@5-3", "f"}, "--fault: 'sda-low@5-3' ends before it starts"},
        Bad{{"--fault", "sda-low@-1-3", "f"}, "--fault: 'sda-low@-1-3' starts before reset"},
        // 0.4 ps rounds to 0, which would mean no limit: a run without end.
        Bad{{"--until", "4e-13", "f"},
            "--until: '4e-13' rounds to no time (the clock counts 1e-12 s)"},
        Bad{{"--until", "1.0000001e7", "f"},
            "--until: '1.0000001e7' is out of range (above 0, up to 1e+07 seconds)"},
        Bad{{"--pin", "PA0", "f"},
            "--pin: 'PA0' is not PORTPIN=LEVEL[@SECONDS], such as PA0=1@0.5"},
        Bad{{"--pin", "A0=1", "f"},
            "--pin: 'A0=1' is not PORTPIN=LEVEL[@SECONDS], such as PA0=1@0.5"},
        Bad{{"--pin", "PA=1", "f"},
            "--pin: 'PA=1' is not PORTPIN=LEVEL[@SECONDS], such as PA0=1@0.5"},
        Bad{{"--pin", "PA+1=1", "f"},
            "--pin: 'PA+1=1' is not PORTPIN=LEVEL[@SECONDS], such as PA0=1@0.5"},
        Bad{{"--pin", "PF0=1", "f"}, "--pin: 'PF0=1': the board has no port F (ports A to E)"},
        Bad{{"--pin", "PA16=1", "f"}, "--pin: 'PA16=1': no pin 16 (0 to 15)"},
        Bad{{"--pin", "PA99999999999999999999=1", "f"},
            "--pin: 'PA99999999999999999999=1' is not PORTPIN=LEVEL[@SECONDS], such as PA0=1@0.5"},
        Bad{{"--pin", "PA0=2", "f"}, "--pin: 'PA0=2': the level is 0, 1 or z (released)"},
        Bad{{"--pin", "PB1=", "f"}, "--pin: 'PB1=': the level is 0, 1 or z (released)"},
        Bad{{"--pin", "PA0=high", "f"}, "--pin: 'PA0=high': the level is 0, 1 or z (released)"},
        Bad{{"--pin", "PA0=1@", "f"}, "--pin: 'PA0=1@': the time is not a number of seconds"},
        Bad{{"--pin", "PA0=1@soon", "f"},
            "--pin: 'PA0=1@soon': the time is not a number of seconds"},
        Bad{{"--pin", "PA0=1@nan", "f"}, "--pin: 'PA0=1@nan': the time is not a number of seconds"},
        Bad{{"--pin", "PA0=1@-0.5", "f"}, "--pin: 'PA0=1@-0.5': the time is before reset"},
        Bad{{"--pin", "PA0=1@1e300", "f"},
            "--pin: 'PA0=1@1e300': the time is beyond the 1.8e+07 s the board's clock holds"},
        Bad{{"--fault", "sda-low@0-1e300", "f"},
            "--fault: 'sda-low@0-1e300' ends beyond the 1.8e+07 s the board's clock holds"}),
    [](const auto& info) { return args_name(info.param.args); });

// What the board's clock cannot hold is refused before the run: it ends at
// 18,446,744 s (2^64 ps, cut to the second), where 44,719 passes fit at twice
// their 206.25 s, start-up's 10 s first; --until is held to 1e7 s below it.
INSTANTIATE_TEST_SUITE_P(
    TheClocksEnd, OptionErrors,
    ::testing::Values(Bad{{"--passes", "44720", "f"},
                          "--passes: '44720' passes do not fit in the board's clock (18,446,744 s "
                          "of virtual time): at most 44719"},
                      Bad{{"--passes", "100000", "f"},
                          "--passes: '100000' passes do not fit in the board's clock (18,446,744 "
                          "s of virtual time): at most 44719"},
                      Bad{{"--passes", "9223372036854775807", "f"},
                          "--passes: '9223372036854775807' passes do not fit in the board's clock "
                          "(18,446,744 s of virtual time): at most 44719"},
                      Bad{{"--until", "18446745", "f"},
                          "--until: '18446745' is out of range (above 0, up to 1e+07 seconds)"},
                      Bad{{"--until", "10000000.001", "f"},
                          "--until: '10000000.001' is out of range (above 0, up to 1e+07 "
                          "seconds)"}),
    [](const auto& info) { return args_name(info.param.args); });

// Some rows depend on several options at once. 30V of noise is 30 * 4096 / 25.3, about 4857 steps,
// above the 4096 allowed. 0V..25V in steps of 1e-6V would be some 25 million points, above 100000.
// In the row with --sweep-step 1V the step comes before the sweep, so its unit can be judged only
// once the whole line is read.
INSTANTIATE_TEST_SUITE_P(
    ChecksInputsAndSweeps, OptionErrors,
    ::testing::Values(
        Bad{{"--noise", "-1", "f"}, "--noise: '-1' is out of range (above 0, up to 4096 LSB)"},
        Bad{{"--noise", "loud", "f"}, "--noise: 'loud' is not a sigma such as 2, 2LSB or 0.01V"},
        Bad{{"--noise", "30V", "f"}, "--noise: '30V' is out of range (above 0, up to 4096 LSB)"},
        Bad{{"--seed", "3", "f"}, "--seed needs --noise"},
        Bad{{"--noise", "1", "--seed", "-3", "f"}, "--seed: '-3' is not a whole number 0 or more"},
        Bad{{"--adc-gain", "101", "f"}, "--adc-gain: '101' is out of range (-100 to 100 LSB)"},
        Bad{{"--record", "out.txt", "f"}, "--record: 'out.txt' ends neither in .csv nor in .json"},
        Bad{{"--json", "--screen", "text", "f"},
            "--json and --screen text both write standard output"},
        Bad{{"--expect", "a", "--expect", "b", "f"}, "--expect given twice"},
        Bad{{"--plot", "p.svg", "f"}, "--plot: 'p.svg' does not end in .png"},
        Bad{{"--sweep", "all", "f"},
            "--sweep: 'all' is not codes, FROM..TO in codes (0..4095) or in volts (0V..25.3V)"},
        Bad{{"--sweep", "5..3", "f"},
            "--sweep: '5..3' is out of range (whole codes 0 to 4095, FROM up to TO)"},
        Bad{{"--sweep", "0..4096", "f"},
            "--sweep: '0..4096' is out of range (whole codes 0 to 4095, FROM up to TO)"},
        Bad{{"--sweep", "1.5..3", "f"},
            "--sweep: '1.5..3' is out of range (whole codes 0 to 4095, FROM up to TO)"},
        Bad{{"--sweep", "0V..26V", "f"},
            "--sweep: '0V..26V' is out of range (0V to 25.3V, FROM up to TO)"},
        Bad{{"--sweep", "0V..25V", "--sweep-step", "1e-6V", "f"},
            "--sweep: more than 100000 points; take a larger --sweep-step"},
        Bad{{"--sweep", "0..10", "--sweep-step", "0.5", "f"},
            "--sweep-step: a sweep of codes steps by whole codes"},
        Bad{{"--sweep", "0..10", "--raw", "3", "f"},
            "--sweep sets its own inputs and runs: an input (--volts, --raw, --input) cannot go "
            "with it"},
        Bad{{"--sweep", "codes", "--fault", "sda-low", "f"},
            "--sweep sets its own inputs and runs: --fault cannot go with it"},
        Bad{{"--sweep-step", "2", "f"}, "--sweep-step needs --sweep"},
        Bad{{"--sweep-step", "1V", "--sweep", "0..10", "f"},
            "--sweep-step: '1V' is not in the sweep's unit (codes, e.g. 4)"},
        Bad{{"--sweep", "codes", "--threads", "0", "f"},
            "--threads: '0' is out of range (1 to 256)"},
        Bad{{"--sweep", "codes", "--threads", "257", "f"},
            "--threads: '257' is out of range (1 to 256)"},
        Bad{{"--sweep", "codes", "--threads", "many", "f"},
            "--threads: 'many' is not a whole number"},
        Bad{{"--threads", "2", "f"}, "--threads needs --sweep"},
        // Forms a library could read otherwise: a number, joined short
        // options, a value for a switch.
        Bad{{"-1", "f"}, "unknown option '-1' (try --help)"},
        Bad{{"-hx", "f"}, "unknown option '-hx' (try --help)"},
        Bad{{"--live=true", "f"}, "option '--live' takes no value"}),
    [](const auto& info) { return args_name(info.param.args); });

// The word "codes" is short for the full range 0..4095 in steps of 1. A unit on the ends switches
// the sweep to volts, and from, to and step are then volts as well.
TEST(Options, SweepsInCodesAndInVolts) {
  const Options codes = parse({"--sweep", "codes", "f"}).value();
  EXPECT_TRUE(codes.sweep);
  EXPECT_FALSE(codes.sweep_volts);
  EXPECT_EQ(codes.sweep_from, 0);
  EXPECT_EQ(codes.sweep_to, 4095);
  EXPECT_EQ(codes.sweep_step, 1);
  const Options volts = parse({"--sweep", "1V..2.5V", "--sweep-step", "0.5V", "f"}).value();
  EXPECT_TRUE(volts.sweep_volts);
  EXPECT_EQ(volts.sweep_from, 1);
  EXPECT_EQ(volts.sweep_to, 2.5);
  EXPECT_EQ(volts.sweep_step, 0.5);
  const Options noise = parse({"--noise", "0.01V", "f"}).value();
  // 122880 / 759 equals 4096 / 25.3, about 161.9 steps per volt, so 0.01 V is about 1.62 steps.
  // The tolerance allows for the parser rounding in another order.
  EXPECT_NEAR(noise.noise_lsb, 0.01 * 122880 / 759, 1e-9);  // volts at the input to steps
  EXPECT_EQ(parse({"--noise", "2LSB", "f"}).value().noise_lsb, 2);
  // With --json the report takes standard output, so the panel is switched off unless asked for;
  // asking for text as well is an error in the table above.
  EXPECT_EQ(parse({"--json", "f"}).value().screen, ScreenMode::kNone);
  EXPECT_EQ(codes.sweep_threads, 0);  // one per core
  // Both ends of the range 1 to 256 are accepted. The 0 of the default cannot be typed: --threads
  // 0 is refused.
  EXPECT_EQ(parse({"--sweep", "codes", "--threads", "1", "f"}).value().sweep_threads, 1);
  EXPECT_EQ(parse({"--sweep", "codes", "--threads", "256", "f"}).value().sweep_threads, 256);
}

// A report that the board boots without a fault needs no check: the run
// itself is the report's one case.
TEST(Options, JunitAloneIsARunOfItsOwn) {
  const Options o = parse({"--junit", "r.xml", "f"}).value();
  EXPECT_EQ(o.junit_file, "r.xml");
  // The parser records the report file alone and does not fill in a check or a scenario on the
  // user's behalf.
  EXPECT_FALSE(o.expect_given);
  EXPECT_TRUE(o.scenario_file.empty());
}

TEST(Options, PngScaleWithItsDirectory) {
  EXPECT_EQ(parse({"--png", "out", "f"}).value().png_scale, 4);
  // The two ends of the range and a value between them; 0 and 17 are refused in the table that
  // follows.
  for (int scale : {1, 7, 16}) {
    const board::Result<Options> r =
        parse({"--png", "out", "--png-scale", std::to_string(scale), "f"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().png_scale, scale);
  }
}

// The scale is refused without --png, as it would have nothing to act on, and giving it twice is
// an error even though both values are valid.
INSTANTIATE_TEST_SUITE_P(
    PngScale, OptionErrors,
    ::testing::Values(
        Bad{{"--png-scale", "2", "f"}, "--png-scale needs --png DIR"},
        Bad{{"--png", "d", "--png-scale", "0", "f"}, "--png-scale: '0' is out of range (1 to 16)"},
        Bad{{"--png", "d", "--png-scale", "17", "f"},
            "--png-scale: '17' is out of range (1 to 16)"},
        Bad{{"--png", "d", "--png-scale", "2.5", "f"}, "--png-scale: '2.5' is not a whole number"},
        Bad{{"--png", "d", "--png-scale=", "f"}, "option '--png-scale' needs a value"},
        Bad{{"--png", "d", "--png-scale", "2", "--png-scale", "3", "f"},
            "--png-scale given twice"}),
    [](const auto& info) { return args_name(info.param.args); });

// --trace-registers takes the name of every peripheral of the board's
// wiring, in any case, and refuses another naming them all; its help lists
// the same names.
TEST(Options, TraceRegistersTakesThePeripheralsOfTheWiring) {
  for (const board::PeripheralRow& row : board::voltmeter_wiring()) {
    // The names come from the wiring itself, so a peripheral added to the board is covered here
    // without a change to the test.
    const board::Result<Options> r = parse({"--trace-registers", std::string(row.name), "fw.elf"});
    ASSERT_TRUE(r.ok()) << row.name << ": " << r.error();
  }
  const board::Result<Options> i2c1 = parse({"--trace-registers", "I2C1,i2c2,NVIC", "fw.elf"});
  ASSERT_TRUE(i2c1.ok()) << i2c1.error();
  // The names are kept as typed, "i2c2" in small letters included. Code that looks them up in the
  // wiring has to ignore case, as the parser does.
  EXPECT_EQ(i2c1.value().trace_registers, (std::vector<std::string>{"I2C1", "i2c2", "NVIC"}));

  // One unknown name refuses the whole list, even after a valid one, and the message quotes that
  // name and not the full value.
  const board::Result<Options> adc2 = parse({"--trace-registers", "ADC1,ADC2", "fw.elf"});
  ASSERT_FALSE(adc2.ok());
  EXPECT_EQ(adc2.error(), "--trace-registers: 'ADC2' is not a peripheral of this board (" +
                              board::peripheral_names() + ", or all)");
  // The expected text above is built with peripheral_names() itself, so it would match even if
  // that were empty. This line pins two real names, their order and the separator.
  EXPECT_NE(adc2.error().find("I2C1, I2C2"), std::string::npos) << adc2.error();

  // The help's lines of the option, joined again.
  const std::string help = usage_text();
  const std::size_t at = help.find("--trace-registers LIST");
  ASSERT_NE(at, std::string::npos);
  std::string joined;
  for (std::size_t i = at; i < help.size() && help.compare(i, 14, "  --trace-file") != 0; ++i) {
    // The help is wrapped to fit the terminal, so a list of names may be broken anywhere between
    // two of them. A line break and the indentation after it become one space, which lets the list
    // be searched as one string.
    if (help[i] == '\n') {
      while (i + 1 < help.size() && help[i + 1] == ' ') ++i;
      joined += ' ';
    } else {
      joined += help[i];
    }
  }
  // The parentheses and the closing "or all" make this a match of the complete list, so a name
  // missing from the help fails the test.
  EXPECT_NE(joined.find("(" + board::peripheral_names() + ", or all)"), std::string::npos)
      << joined;
  EXPECT_NE(joined.find("I2C1"), std::string::npos) << joined;
}

}  // namespace
}  // namespace cli
