/*
 * Turns the program's arguments into a checked Options, or into one line saying what is wrong with
 * them. define_options ties each option to its help and to a handler that writes into Options.
 * CommandLine first looks for a malformed word, then lets CLI11 run the handlers in the order
 * given, and parse then checks the options against each other, since they can come in any order. A
 * handler or a check that refuses its input throws Failure, which parse_options turns into an
 * error result and parse_pin_name into false. usage_text builds the same list on throwaway
 * objects, so --help and the parser share one definition.
 */
#include "frontend/cli/cli_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "board/core/scheduler.h"
#include "board/models/analog_input.h"
#include "board/pass_tracker.h"
#include "board/voltmeter.h"
#include "frontend/text.h"
#include "frontend/web/web_server.h"

namespace cli {

// --until and the end of a fault window are both turned into the board's picosecond clock, so the
// largest --until must be a time that clock can hold.
static_assert(kMaxSeconds <= board::kMaxVirtualSeconds, "a run the clock cannot tell");
// The pair pins kMaxPasses from both sides: that many passes at twice their usual length, plus 10
// s, fit in the clock, and one pass more does not. A change to kPassSeconds or to the clock's end
// therefore stops the build until kMaxPasses is worked out again.
static_assert(10 + 2 * board::PassTracker::kPassSeconds * kMaxPasses <=
                      static_cast<double>(board::kClockEndSeconds) &&
                  10 + 2 * board::PassTracker::kPassSeconds * (kMaxPasses + 1) >
                      static_cast<double>(board::kClockEndSeconds),
              "as many passes as the clock holds, at twice their length");

namespace {

using frontend::number_text;
using frontend::quote;

// Thrown by the readers and checks below with the whole message for the user. It derives from
// nothing, so the catch clauses for CLI11's own errors in CommandLine::parse let it through
// unchanged. It is not board::Failure, which parse_options makes from it.
struct Failure {
  std::string message;
};

// True only when the whole text is one finite number: "1.5x" fails because reading stops at the x,
// "1e999" because it overflows, "inf" and "nan" because of isfinite. from_chars ignores the locale
// and takes neither leading blanks nor a leading '+'. out may already be changed when the result
// is false, as with "1.5x", so use it only on true.
bool whole_double(std::string_view s, double& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size() && std::isfinite(out);
}

// Reads decimal, or hex after 0x or 0X, and needs the whole text to be consumed. A number too
// large for long long is false, the same as text that is no number.
bool whole_long(std::string_view s, long long& out) {
  if (s.empty()) return false;
  int base = 10;
  // from_chars does not take the 0x prefix itself, so it is cut off here. "0x" alone is too short
  // for this branch: it is read as decimal, stops at the x and fails.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc{} && end == s.data() + s.size();
}

// The bounds are inclusive, except that lo_open shuts out lo itself, as --until does with 0. range
// is only the wording of the error, so it must be changed together with lo and hi.
double parse_double(std::string_view option, std::string_view text, double lo, double hi,
                    bool lo_open, const std::string& range) {
  double v = 0;
  if (!whole_double(text, v)) {
    throw Failure{std::string(option) + ": " + quote(text) + " is not a number"};
  }
  if (v < lo || (lo_open && v == lo) || v > hi) {
    throw Failure{std::string(option) + ": " + quote(text) + " is out of range (" + range + ")"};
  }
  return v;
}

// Takes hex as well as decimal, so --raw 0x800 is 2048. The value is compared as long long before
// it is narrowed, which holds only while lo and hi are themselves within int.
int parse_int(std::string_view option, std::string_view text, long long lo, long long hi) {
  long long v = 0;
  if (!whole_long(text, v)) {
    throw Failure{std::string(option) + ": " + quote(text) + " is not a whole number"};
  }
  if (v < lo || v > hi) {
    throw Failure{std::string(option) + ": " + quote(text) + " is out of range (" +
                  std::to_string(lo) + " to " + std::to_string(hi) + ")"};
  }
  return static_cast<int>(v);
}

// Both the names that --screen accepts and the names in error messages come from here: the handler
// of --screen compares its value with each of these. A new mode needs its case here and its place
// in that handler's list.
const char* screen_name(ScreenMode m) {
  switch (m) {
    case ScreenMode::kTerm:
      return "term";
    case ScreenMode::kBlocks:
      return "blocks";
    case ScreenMode::kText:
      return "text";
    case ScreenMode::kNone:
      break;
  }
  return "none";
}

// The size is compared first, because s.size() - tail.size() would wrap around for a text shorter
// than the tail.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Sigma of the input's noise: "1.5" or "1.5LSB" at the converter, "0.01V" at
// the board's input terminal.
double parse_noise(const std::string& text) {
  // A bare number and one with LSB are both taken in LSB, with a factor of 1. Volts are divided by
  // the volts one LSB stands for, so the rest of the program sees one unit.
  std::string number = text;
  double per_unit = 1.0;
  if (ends_with(text, "LSB")) {
    number = text.substr(0, text.size() - 3);
  } else if (ends_with(text, "V")) {
    number = text.substr(0, text.size() - 1);
    per_unit = 1.0 / board::AnalogInput::kVoltsPerLsb;
  }
  double v = 0;
  if (!whole_double(number, v)) {
    throw Failure{"--noise: " + quote(text) + " is not a sigma such as 2, 2LSB or 0.01V"};
  }
  const double lsb = v * per_unit;
  // Zero must be refused here, because parse takes a noise_lsb of 0 to mean that --noise was not
  // given. The limit applies after the conversion, so it is the same for a sigma given in volts.
  if (!(lsb > 0) || lsb > kMaxNoiseLsb) {
    throw Failure{"--noise: " + quote(text) + " is out of range (above 0, up to 4096 LSB)"};
  }
  return lsb;
}

// "codes" (every code), "A..B" in codes, "AV..BV" in volts at the input.
void parse_sweep(const std::string& text, Options& o) {
  o.sweep = true;
  if (text == "codes") {
    o.sweep_from = 0;
    o.sweep_to = 4095;
    return;
  }
  // The first ".." splits the range, and a single decimal point does not disturb it: "0.5V..1V"
  // gives "0.5V" and "1V".
  const std::size_t dots = text.find("..");
  const auto fail = [&]() {
    return Failure{"--sweep: " + quote(text) +
                   " is not codes, FROM..TO in codes (0..4095) or in volts (0V..25.3V)"};
  };
  if (dots == std::string::npos) throw fail();
  std::string from = text.substr(0, dots), to = text.substr(dots + 2);
  // The unit is decided by TO alone, and FROM may leave its V out: "0..5V" runs from 0 V to 5 V.
  // In "0V..5" the sweep is in codes, the V stays in FROM, and the number reader below refuses it.
  o.sweep_volts = ends_with(to, "V");
  if (o.sweep_volts) {
    to.pop_back();
    if (ends_with(from, "V")) from.pop_back();
  }
  if (!whole_double(from, o.sweep_from) || !whole_double(to, o.sweep_to)) throw fail();
  const double top = o.sweep_volts ? kMaxVolts : 4095;
  // FROM may equal TO, which makes a sweep of one point. The floor comparison refuses fractions
  // such as 1.5 for codes only; volts may have them.
  if (o.sweep_from < 0 || o.sweep_to > top || o.sweep_from > o.sweep_to ||
      (!o.sweep_volts &&
       (o.sweep_from != std::floor(o.sweep_from) || o.sweep_to != std::floor(o.sweep_to)))) {
    throw Failure{"--sweep: " + quote(text) + " is out of range (" +
                  (o.sweep_volts ? "0V to 25.3V" : "whole codes 0 to 4095") + ", FROM up to TO)"};
  }
}

// Runs after all the options are read, since --sweep may stand before or after those it excludes.
// It also fills in the default step and switches the panel off, so it changes Options as well as
// checking it.
void check_sweep(Options& o, const std::string& input_option) {
  // Each row tells whether an option was given from the value it leaves behind: a time above 0, a
  // port of 0 or more (0 is a real choice, any free port), a text that is not empty. An option
  // that cannot go with a sweep needs a row here; the noise and converter error options have none,
  // so they can be combined with it.
  const struct {
    bool given;
    const char* name;
  } others[] = {
      {!input_option.empty(), "an input (--volts, --raw, --input)"},
      {o.passes_given || o.until > 0, "--passes and --until"},
      {o.live, "--live"},
      {o.realtime, "--realtime"},
      {o.gdb_port >= 0, "--gdb"},
      {o.web_port >= 0, "--web"},
      {o.screen_given, "--screen"},
      {!o.png_dir.empty() || !o.vcd_file.empty() || !o.log_file.empty(), "--png, --vcd and --log"},
      {!o.trace_registers.empty(), "--trace-registers"},
      {!o.faults.empty(), "--fault"},
      {!o.pins.empty(), "--pin"},
      {o.expect_given || !o.expect_screen_file.empty(), "--expect"},
      {!o.scenario_file.empty() || !o.junit_file.empty(), "--scenario and --junit"},
      {!o.record_file.empty() || o.json, "--record and --json"}};
  for (const auto& other : others) {
    if (other.given) {
      throw Failure{std::string("--sweep sets its own inputs and runs: ") + other.name +
                    " cannot go with it"};
    }
  }
  // A step of 0 can only mean that --sweep-step was not given, because its handler refuses 0. The
  // default has to be set before the division below.
  if (o.sweep_step == 0) o.sweep_step = o.sweep_volts ? 0.01 : 1;
  if (!o.sweep_volts && o.sweep_step != std::floor(o.sweep_step)) {
    throw Failure{"--sweep-step: a sweep of codes steps by whole codes"};
  }
  // Counts both ends: codes 0 to 4095 by 1 make 4096 points, and 0 V to 25.3 V by 0.01 V about
  // 2531. A step of 0.0001 V over the same volts makes about 253001 and is refused.
  if ((o.sweep_to - o.sweep_from) / o.sweep_step + 1 > kMaxSweepPoints) {
    throw Failure{"--sweep: more than 100000 points; take a larger --sweep-step"};
  }
  // The sweep's table goes to standard output, so the panel must not be drawn there. This replaces
  // the default mode; a --screen given by the user was refused above.
  o.screen = ScreenMode::kNone;
}

// Goes through the board's own list of faults, so a fault added there appears both in --help and
// in the error for an unknown kind.
std::string kinds_list() {
  std::string s;
  for (board::Fault k : board::kAllFaults) {
    if (!s.empty()) s += ", ";
    s += board::to_string(k);
  }
  return s;
}

// Splits KIND[@START-END] at the first '@'. Without one, find gives npos, and substr then takes
// the whole text as the kind.
FaultSpec parse_fault(std::string_view text) {
  FaultSpec f;
  const std::size_t at = text.find('@');
  f.kind = std::string(text.substr(0, at));
  // Only asks whether the board knows the kind. The parsed value is dropped and FaultSpec keeps
  // the name as text.
  board::Fault known;
  if (!board::parse_fault(f.kind, known)) {
    throw Failure{"--fault: " + quote(f.kind) + " is not a fault kind (" + kinds_list() + ")"};
  }
  // With a kind alone, start and end keep the values FaultSpec gives them.
  if (at == std::string_view::npos) return f;

  // START-END; a number may itself hold a '-' (1e-3), so read START first.
  const std::string_view window = text.substr(at + 1);
  const char* const first = window.data();
  const char* const last = first + window.size();
  // from_chars stops at the first character that cannot belong to the number. For "1e-3-2" it
  // reads 1e-3 and leaves mid on the second '-', so END is "2"; a split at the first '-' would
  // have cut the text after "1e".
  const auto [mid, ec] = std::from_chars(first, last, f.start);
  // The order of the tests matters: mid is compared with last before it is read, and mid + 1 is
  // formed only once mid is known to stand on the '-'. START needs its own isfinite, since
  // from_chars accepts "inf" and whole_double checks END only.
  if (ec != std::errc{} || mid == last || *mid != '-' ||
      !whole_double(std::string_view(mid + 1, static_cast<std::size_t>(last - mid - 1)), f.end) ||
      !std::isfinite(f.start)) {
    throw Failure{"--fault: " + quote(text) + " needs a window START-END in seconds"};
  }
  // A negative START does get this far: "-1-5" reads as -1 to 5.
  if (f.start < 0) {
    throw Failure{"--fault: " + quote(text) + " starts before reset"};
  }
  // A window of no length, such as 2-2, is refused too.
  if (f.end <= f.start) {
    throw Failure{"--fault: " + quote(text) + " ends before it starts"};
  }
  // Checking END is enough for the clock's limit, because START is already known to be smaller.
  if (!board::picoseconds_from_seconds(f.end)) {
    throw Failure{"--fault: " + quote(text) + " ends beyond the " +
                  number_text(board::kMaxVirtualSeconds) + " s the board's clock holds"};
  }
  return f;
}

PinSpec parse_pin(std::string_view text) {
  const auto fail = [&text](const std::string& why) {
    return Failure{"--pin: " + quote(text) + why};
  };
  PinSpec p;
  const std::size_t eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  // The name needs at least a 'P', a capital port letter and one digit, so name[0], name[1] and a
  // first digit exist from here on. Any letter A to Z passes at this point, so that a port the
  // board lacks gets its own message below.
  if (eq == std::string_view::npos || name.size() < 3 || name[0] != 'P' || name[1] < 'A' ||
      name[1] > 'Z') {
    throw fail(" is not PORTPIN=LEVEL[@SECONDS], such as PA0=1@0.5");
  }
  p.port = name[1];
  // Worked out from the board's number of ports: five of them would make the last one 'E'.
  const char last_port = static_cast<char>('A' + board::Gpio::kPorts - 1);
  if (p.port > last_port) {
    throw fail(": the board has no port " + std::string(1, p.port) + " (ports A to " +
               std::string(1, last_port) + ")");
  }
  long long pin = 0;
  const std::string_view digits = name.substr(2);
  // whole_long alone would also take a sign or a 0x prefix, so anything but decimal digits is
  // turned away first. It still catches a number too long for long long.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos ||
      !whole_long(digits, pin)) {
    throw fail(" is not PORTPIN=LEVEL[@SECONDS], such as PA0=1@0.5");
  }
  // Only the upper bound needs a test, since digits alone cannot make a negative number.
  if (pin >= board::Gpio::kPins) throw fail(": no pin " + std::string(digits) + " (0 to 15)");
  p.pin = static_cast<int>(pin);
  const std::string_view rest = text.substr(eq + 1);
  const std::size_t at = rest.find('@');
  const std::string_view level = rest.substr(0, at);
  if (level != "0" && level != "1" && level != "z" && level != "Z") {
    throw fail(": the level is 0, 1 or z (released)");
  }
  // Both spellings of released become 'z', so PinSpec holds just '0', '1' or 'z'.
  p.level = level == "Z" ? 'z' : level[0];
  if (at == std::string_view::npos) return p;
  const std::string_view when = rest.substr(at + 1);
  if (!whole_double(when, p.at)) throw fail(": the time is not a number of seconds");
  if (p.at < 0) throw fail(": the time is before reset");
  // The conversion gives no value for a time the picosecond clock cannot hold.
  if (!board::picoseconds_from_seconds(p.at)) {
    throw fail(": the time is beyond the " + number_text(board::kMaxVirtualSeconds) +
               " s the board's clock holds");
  }
  return p;
}

// The options as CLI11 knows them. CLI11 splits the arguments ("--opt value",
// "--opt=value", "--", the IMAGE) and hands each value, in the order given,
// to the function that reads it; the messages are ours. An option is one
// line in parse(): flag() for a switch, text() for a value taken as it is,
// value() with a reader for one that is checked; a second one is an error
// unless kRepeatable.
class CommandLine {
 public:
  using Read = std::function<void(const std::string& name, const std::string& value)>;
  enum Repeat { kOnce, kRepeatable };  // kRepeatable: the last wins, or each adds

  // What --help says of an option: its argument ("" for a switch) and its
  // lines, '\n' between them.
  struct Help {
    const char* arg = "";
    const char* text = "";
  };

  // CLI11's own help flag has to go, or adding "-h,--help" in define_options would clash with it.
  // IMAGE is bound to a vector, so that several images are all collected and parse can name them
  // in its error.
  CommandLine() {
    app_.set_help_flag();  // -h is ours: usage_text()
    app_.add_option("IMAGE", images_);
  }

  // The options that follow are listed under this title ("": a blank line).
  void group(const std::string& title) { listed_.push_back({true, title, ""}); }

  // names is in CLI11's form, with short and long separated by a comma. CLI11 keeps a reference to
  // target, so target must outlive the parsing. Unlike value(), a switch is not entered in given_.
  void flag(const std::string& names, Help help, bool& target) {
    app_.add_flag(names, target);
    list(names, help);
  }

  // trigger_on_parse makes CLI11 run the function each time it meets the option, not once after
  // all the words are read. The errors in the order given, the exclusions between --passes and
  // --until, and the repeatable options that add one entry per use all depend on that.
  void value(const std::string& name, Help help, Read read, Repeat repeat = kOnce) {
    list(name, help);
    app_.add_option_function<std::string>(
            name,
            [this, name, read = std::move(read), repeat](const std::string& v) {
              // insert reports false for a name already in the set, which makes the second use an
              // error. A repeatable option stops at the first test and is never entered.
              if (repeat == kOnce && !given_.insert(name).second) {
                throw Failure{name + " given twice"};
              }
              // Because an empty value never reaches a handler, an empty string in Options can
              // stand for an option that was not given; many checks in parse and check_sweep rely
              // on it.
              if (v.empty()) throw Failure{"option '" + name + "' needs a value"};
              read(name, v);
            })
        ->trigger_on_parse();
  }

  // Each use assigns to target, so with kRepeatable the last value wins. target is held by
  // reference and must outlive the parsing.
  void text(const std::string& name, Help help, std::string& target, Repeat repeat = kOnce) {
    const auto keep = [&target](const std::string&, const std::string& v) { target = v; };
    value(name, help, keep, repeat);
  }

  // The options as --help lists them: "  --name ARG" and its first line in
  // 21 columns (a longer head has its lines below it), the rest indented.
  std::string help_text() const {
    constexpr std::size_t kColumn = 21;
    std::string out;
    for (const Listed& l : listed_) {
      if (l.group) {
        out += "\n" + (l.head.empty() ? "" : l.head + "\n");
        continue;
      }
      std::string line = "  " + l.head;
      // A head of up to 17 characters fits with its two leading and at least two following spaces.
      // "  --raw CODE" is 12 long and gets 9 spaces; "--load-address ADDR" is 19 without its
      // indent, so its text starts on the next line.
      line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ')
                                         : "\n" + std::string(kColumn, ' ');
      std::size_t from = 0;
      for (;;) {
        // On the last line nl is npos; substr cuts the huge length down to what is left, and the
        // loop then ends. The head is printed with the first line only, since line becomes plain
        // indentation afterwards.
        const std::size_t nl = l.text.find('\n', from);
        out += line + l.text.substr(from, nl - from) + "\n";
        if (nl == std::string::npos) break;
        from = nl + 1;
        line = std::string(kColumn, ' ');
      }
    }
    return out;
  }

  // The IMAGE arguments.
  std::vector<std::string> parse(const std::vector<std::string>& args) {
    // CLI11 reads the words before the first wrong one, so that the errors
    // come in the order given.
    if (args.size() < 2) return images_;  // the program's name alone
    std::string wrong;
    // For "--raw 9999 --bogus" this returns the index of --bogus, and only the two words before it
    // go to CLI11. The handler of --raw then throws its range error, which comes first on the
    // command line and so is the one reported.
    const std::size_t end = first_wrong_word(args, wrong);
    std::vector<std::string> words(args.begin() + 1, args.begin() + end);
    std::reverse(words.begin(), words.end());  // CLI11 takes them from the back
    try {
      app_.parse(words);
    } catch (const CLI::ArgumentMismatch&) {
      // CLI11 takes any next word as a value: only the last can lack one.
      throw Failure{"option '" + args[end - 1] + "' needs a value"};
    } catch (const CLI::ParseError& e) {
      throw Failure{e.what()};
    }
    // Reached only when all the words before the wrong one were read without an error.
    if (!wrong.empty()) throw Failure{wrong};
    return images_;
  }

 private:
  // Every word before "--" that starts with '-' is an option and must be one
  // of ours as written: CLI11 would take "-1" and "---x" for arguments, "-hx"
  // for "-h -x", "--live=true" for "--live", and "--file=" for "--file" with
  // the next word for its value. Returns the index of the first wrong word
  // (args.size() when none) with its error in `wrong`.
  std::size_t first_wrong_word(const std::vector<std::string>& args, std::string& wrong) const {
    // Starts after the program's name. From "--" on, words are arguments even when they begin with
    // '-', so they are not looked at.
    for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
      const std::string& arg = args[i];
      // Empty words, a lone "-" and words that do not begin with '-' are left to CLI11.
      if (arg.size() < 2 || arg[0] != '-') continue;
      // Only a word that begins with "--" is split at '='. A short one is looked up whole, so
      // "-h=1" is an unknown option.
      const std::size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
      const std::string name = arg.substr(0, eq);
      const CLI::Option* option = app_.get_option_no_throw(name);
      // An option that takes no items is a switch; this is how CLI11 tells the two apart once they
      // are registered.
      const bool is_flag = option != nullptr && option->get_items_expected_max() == 0;
      if (option == nullptr) {
        wrong = "unknown option " + quote(name) + " (try --help)";
      } else if (is_flag && eq != std::string::npos) {
        wrong = "option '" + name + "' takes no value";
      } else if (!is_flag && eq == std::string::npos) {
        // Skipping the value lets "--adc-offset -5" through, where -5 would otherwise be looked up
        // as an option. If the option is the last word, i passes the end, no word is wrong here,
        // and CLI11 raises the ArgumentMismatch that parse turns into a message.
        ++i;  // its value, whatever it looks like
      } else if (!is_flag && eq + 1 == arg.size()) {
        wrong = "option '" + name + "' needs a value";
      }
      if (!wrong.empty()) return i;
    }
    return args.size();
  }

  // One entry of --help. Groups and options share a single vector, so the listing follows the
  // order of the calls in define_options.
  struct Listed {
    bool group = false;
    std::string head;  // the title of a group; "--name ARG" of an option
    std::string text;
  };
  // Copies the help into strings of its own, so the pointers in help need to be valid only during
  // this call. "-h,--help" is listed as "-h, --help".
  void list(const std::string& names, Help help) {
    std::string head;
    for (char c : names) head += c == ',' ? std::string(", ") : std::string(1, c);
    if (*help.arg != '\0') head += std::string(" ") + help.arg;
    listed_.push_back({false, head, help.text});
  }

  // Holds references to images_ and to the callers' targets, and functions that capture this
  // object's address. A CommandLine must therefore stay where it was built until parsing is over.
  CLI::App app_;
  std::vector<std::string> images_;
  std::set<std::string> given_;
  std::vector<Listed> listed_;
};

// What the options gather besides Options itself, for the checks made once
// all are read; and --fault's help, which lists the board's faults.
struct Gathered {
  std::string input_option;     // the first of --volts, --raw, --input given
  std::string sweep_step_text;  // as given, for its unit
  std::string fault_help;
  // Breaks the list of faults into lines here, because its length depends on the board's list.
  // With the 21 columns of indentation in help_text, 57 characters make lines of at most 78.
  Gathered() {
    std::string text =
        "inject a fault from START to END virtual seconds (KIND alone: the whole run). KIND is "
        "one of " +
        kinds_list();
    // Words to a line of at most 57 characters, as the rest of --help.
    std::string line;
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t end = text.find(' ', from);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(from, end - from);
      // The 1 is the space before the word. A word longer than 57 characters would still be taken,
      // alone on its line, because an empty line is never flushed.
      if (!line.empty() && line.size() + 1 + word.size() > 57) {
        fault_help += line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      from = end + 1;
    }
    // The last line goes without a newline, since help_text ends every line itself.
    fault_help += line;
  }
};

// Every option, in the order --help lists them: its group, its argument,
// what it says, and what it does to the options. The parser and --help both
// read this one list.
void choose_input(Options& o, Gathered& g, const std::string& name, InputKind kind) {
  // Catches two different input options, whichever comes first. The same one twice never gets
  // here: value() has already refused it. The name kept also tells check_sweep that an input was
  // given.
  if (!g.input_option.empty()) throw Failure{"--volts, --raw and --input exclude each other"};
  g.input_option = name;
  o.input = kind;
}

// The handlers run when the arguments are read, after this returns: they
// hold o and g (the caller's) and nothing of this function's own.
void define_options(CommandLine& cl, Options& o, Gathered& g) {
  using Text = const std::string&;
  cl.group("The image: ELF (with or without symbols), Intel HEX (.hex) or raw binary (.bin):");
  cl.value("--load-address",
           {"ADDR", "where a raw binary goes (default 0x08000000, the start\nof flash)"},
           [&](Text name, Text v) {
             long long a = 0;
             // The address is tested while still a long long. 0x100000000 would become 0 if it
             // were narrowed first.
             if (!whole_long(v, a) || a < 0 || a > 0xFFFFFFFFll) {
               throw Failure{std::string(name) + ": " + quote(v) +
                             " is not an address (0 to 0xFFFFFFFF)"};
             }
             o.load_address = static_cast<std::uint32_t>(a);
           });
  cl.group("Input at PC0 (one of; default --raw 2048, mid-scale, 12.65 V at the input):");
  cl.value("--volts", {"V", "voltage at the board's input, 0 to 25.3 V"}, [&](Text name, Text v) {
    choose_input(o, g, name, InputKind::kVolts);
    o.volts = parse_double(name, v, 0.0, kMaxVolts, false, "0 to 25.3");
  });
  cl.value("--raw", {"CODE", "the ADC code itself, 0 to 4095 (decimal or 0x hex)"},
           [&](Text name, Text v) {
             choose_input(o, g, name, InputKind::kRaw);
             o.raw = parse_int(name, v, 0, 4095);
           });
  cl.value("--input",
           {"FILE",
            "CSV of \"seconds,volts\" points, a step input in virtual\n"
            "time (0 V before the first point); a header line and\n"
            "'#' comments are allowed"},
           [&](Text name, Text v) {
             choose_input(o, g, name, InputKind::kFile);
             o.input_file = v;
           });

  cl.group("How long (one of; default --passes 1, or 10 s for an image run by time):");
  static const std::string passes_help =
      "whole passes of the firmware's main loop (about 206 s\neach), up to " +
      std::to_string(kMaxPasses) + ": as many as the board's\nclock (" + board::kClockEndText +
      ") holds at twice that length";
  cl.value("--passes", {"N", passes_help.c_str()}, [&](Text name, Text v) {
    // --until makes the mirrored test, because either of the two may come first. An until above 0
    // means it was given, since its handler refuses 0.
    if (o.until > 0) throw Failure{"--passes and --until exclude each other"};
    // Tested before parse_int, so that too many passes are explained by the clock's limit and not
    // by a bare range. A number that overflows long long falls through to parse_int, which says it
    // is not a whole number.
    if (long long n = 0; whole_long(v, n) && n > kMaxPasses) {
      throw Failure{"--passes: " + quote(v) + " passes do not fit in the board's clock (" +
                    board::kClockEndText + " of virtual time): at most " +
                    std::to_string(kMaxPasses)};
    }
    o.passes = parse_int(name, v, 1, kMaxPasses);
    o.passes_given = true;
  });
  cl.value("--until", {"SECONDS", "virtual seconds from reset, up to 1e7"}, [&](Text name, Text v) {
    if (o.passes_given) throw Failure{"--passes and --until exclude each other"};
    o.until = parse_double(name, v, 0.0, kMaxSeconds, true,
                           "above 0, up to " + number_text(kMaxSeconds) + " seconds");
    // The clock counts picoseconds: less than half of one is no time at all.
    if (board::picoseconds_from_seconds(o.until).value_or(0) == 0) {
      throw Failure{"--until: " + quote(v) + " rounds to no time (the clock counts 1e-12 s)"};
    }
  });
  cl.flag("--realtime", {"", "pace virtual time to the wall clock (else as fast as it can)"},
          o.realtime);

  cl.group("What to show:");
  cl.value("--screen",
           {"MODE",
            "term: the panel in a braille frame after each phase\n"
            "(dark, title, label, reading) of each pass (default);\n"
            "blocks: the same with half-block characters, larger;\n"
            "text: 64 lines of 128 characters, '#' lit, '.' dark,\n"
            "after the last phase only, for scripts;\n"
            "none: no panel"},
           [&](Text, Text v) {
             // screen_given is kept beside the mode because the default cannot be told from the
             // same mode asked for by name. The checks for --live, --json and --sweep need the
             // difference.
             for (const ScreenMode m :
                  {ScreenMode::kTerm, ScreenMode::kBlocks, ScreenMode::kText, ScreenMode::kNone}) {
               if (v == screen_name(m)) {
                 o.screen = m;
                 o.screen_given = true;
                 return;
               }
             }
             throw Failure{"--screen: " + quote(v) + " is not one of term, blocks, text, none"};
           });
  cl.flag("--live",
          {"",
           "full-screen view of the panel as it changes, in real\n"
           "time to begin with, with a status line (speed, virtual\n"
           "time, pass and phase, input, last reading, LEDs).\n"
           "Keys: Up/Down change the input by 0.1 V, Right/Left by\n"
           "1 V; space pauses and goes on; + and - step the speed\n"
           "(0.01x, 0.1x, 1x, 10x ... 10000x, then unpaced: as fast\n"
           "as the board runs); r real time; n runs unpaced until\n"
           "the panel shows a reading sampled after the key, then\n"
           "goes on at the speed from before (paused stays paused);\n"
           "q quits (status 0), Ctrl-C interrupts (status 130).\n"
           "The panel is drawn in half blocks when the terminal has\n"
           "130x37, else in braille (66x22); --screen blocks or\n"
           "term asks for one of them. It needs a terminal."},
          o.live);
  cl.text("--png",
          {"DIR",
           "one PNG of the panel per phase: DIR/pass1-1-dark.png,\n"
           "pass1-2-title.png, pass1-3-label.png, pass1-4-reading.png;\n"
           "each carries its pass, phase, virtual time and input as\n"
           "PNG text (Pass, Phase, Virtual time, Input)"},
          o.png_dir, CommandLine::kRepeatable);
  cl.value("--png-scale", {"N", "image pixels per panel pixel, 1 to 16 (default 4)"},
           [&](Text name, Text v) {
             o.png_scale = parse_int(name, v, 1, kMaxPngScale);
             // Lets parse refuse a scale without --png even when the scale given equals the
             // default.
             o.png_scale_given = true;
           });
  cl.text("--vcd",
          {"FILE",
           "Value Change Dump of SCL, SDA (bit level), PC1-PC3 and\n"
           "PC0's ADC code; decode with e.g.\n"
           "sigrok-cli -I vcd:compress=10000 -i FILE -P i2c:scl=scl:sda=sda"},
          o.vcd_file, CommandLine::kRepeatable);
  cl.text("--log", {"FILE", "every I2C transaction decoded, one line each"}, o.log_file,
          CommandLine::kRepeatable);
  cl.value(
      "--trace-registers",
      {"LIST",
       "one line per access to the registers of these peripherals\n"
       "(ADC1,DMA1,I2C2,GPIOA-GPIOE,AFIO,EXTI,RCC,FLASH,SysTick,\n"
       "SCB, or all):\n"
       "virtual time, pc, the register by name, read (->) or\n"
       "write (<-), the value and the fields it changed; a polling\n"
       "loop's repeats in one line. To --trace-file, else into\n"
       "the --log file, else to standard error"},
      [&](Text name, Text v) {
        // "ADC1,DMA1" adds two entries; "ADC1," is refused for the empty item after the comma.
        // Items are added to those of earlier uses of the option, and their names are not checked
        // here.
        std::size_t from = 0;
        for (;;) {
          const std::size_t comma = v.find(',', from);
          std::string item = v.substr(from, comma - from);
          if (item.empty()) throw Failure{name + ": " + quote(v) + " names no peripheral"};
          o.trace_registers.push_back(std::move(item));
          if (comma == std::string::npos) break;
          from = comma + 1;
        }
      },
      CommandLine::kRepeatable);
  cl.text("--trace-file", {"FILE", "where --trace-registers writes"}, o.trace_file);
  cl.flag("--verbose",
          {"",
           "every pass in full: each phase's panel even when it looks\n"
           "as it did in the pass before, one summary line per pass;\n"
           "and what the firmware does that the board does not\n"
           "model or the chip would refuse"},
          o.verbose);

  cl.group("Debugging:");
  // Port 0 is a valid request, so a negative gdb_port is what stands for no --gdb. The same holds
  // for web_port.
  cl.value(
      "--gdb",
      {"PORT",
       "serve the GDB remote protocol on 127.0.0.1:PORT (0: any\n"
       "free port, printed) and wait for gdb before the first\n"
       "instruction:  gdb-multiarch IMAGE.elf -ex 'target remote :PORT'.\n"
       "Without --passes or --until the session lasts until gdb\n"
       "kills it; detached, the board runs on at real time"},
      [&](Text name, Text v) { o.gdb_port = parse_int(name, v, 0, 65535); },
      CommandLine::kRepeatable);

  cl.value("--web",
           {"[ADDR:]PORT",
            "serve the board in a browser on ADDR:PORT (127.0.0.1\n"
            "unless given; 0: any free port): the panel, the LEDs,\n"
            "the input and the run's speed; the first line on\n"
            "standard error is the address to open. It runs at real\n"
            "time until Ctrl-C; a --passes or --until run keeps its\n"
            "last state on the page until Ctrl-C"},
           [&](Text, Text v) {
             // Yields an address and a port, or an error text that is passed on to the user as it
             // is.
             const auto at = web::parse_listen_address(v);
             if (!at) throw Failure{at.error()};
             o.web_address = at->first;
             o.web_port = at->second;
           });
  cl.flag("--paused", {"", "with --web or --live: start paused"}, o.paused);

  cl.group("A real input (default: ideal):");
  cl.value("--noise",
           {"SIGMA",
            "Gaussian noise on the input, a new value every 1 ms:\n"
            "SIGMA in LSB (2 or 2LSB) or in volts at the input (0.01V)"},
           [&](Text, Text v) { o.noise_lsb = parse_noise(v); });
  cl.value("--seed", {"N", "the noise's seed (default 1): a run repeats exactly"},
           [&](Text, Text v) {
             // Read as long long, so the largest seed is that type's maximum even though the field
             // is unsigned 64-bit.
             long long seed = 0;
             if (!whole_long(v, seed) || seed < 0) {
               throw Failure{"--seed: " + quote(v) + " is not a whole number 0 or more"};
             }
             o.seed = static_cast<std::uint64_t>(seed);
             o.seed_given = true;
           });
  // Makes the handler for either converter error. It captures the field of Options it was given,
  // by reference, so Options must outlive the parsing. Negative errors are allowed, and with
  // kRepeatable the last value wins.
  const auto converter_error = [](double& target) {
    return [&target](Text name, Text v) {
      target = parse_double(name, v, -kMaxConverterErrorLsb, kMaxConverterErrorLsb, false,
                            "-100 to 100 LSB");
    };
  };
  cl.value("--adc-offset", {"LSB", "the converter's offset error, -100 to 100 LSB"},
           converter_error(o.adc_offset_lsb), CommandLine::kRepeatable);
  cl.value("--adc-gain", {"LSB", "the converter's gain error at full scale, -100 to 100 LSB"},
           converter_error(o.adc_gain_lsb), CommandLine::kRepeatable);

  cl.group("Checks and records:");
  cl.value("--expect",
           {"TEXT",
            "every reading line must be TEXT ('*' and '?' match as in\n"
            "a shell); exit 1 with the expected and the shown line"},
           [&](Text, Text v) {
             o.expect = v;
             o.expect_given = true;
           });
  cl.text("--expect-screen",
          {"FILE",
           "the last phase's panel must equal FILE (the --screen text\n"
           "form); exit 1 with the difference drawn"},
          o.expect_screen_file);
  cl.value("--record",
           {"FILE",
            "one row per reading (FILE.csv or FILE.json): virtual time,\n"
            "input volts, the ten ADC codes and their mean, the line\n"
            "shown, the faults active and the firmware's fault counters"},
           [&](Text, Text v) {
             if (!ends_with(v, ".csv") && !ends_with(v, ".json")) {
               throw Failure{"--record: " + quote(v) + " ends neither in .csv nor in .json"};
             }
             o.record_file = v;
           });
  cl.text("--scenario",
          {"FILE",
           "the input over time, faults, the run's length and checks\n"
           "from a YAML file (see scenarios/README.md); exit 1 with\n"
           "each failed check named"},
          o.scenario_file);
  cl.text("--junit",
          {"FILE",
           "the checks' results as a JUnit XML report for CI; without\n"
           "checks, one test case: the run itself"},
          o.junit_file);
  cl.flag("--json",
          {"",
           "the summary as one JSON document on standard output\n"
           "(no panel there: --screen none)"},
          o.json);

  cl.group("The voltmeter's accuracy:");
  cl.value("--sweep",
           {"RANGE",
            "instead of a run: each input of RANGE through the image\n"
            "from one snapshot (codes: every code; FROM..TO in codes,\n"
            "e.g. 0..4095; FROMV..TOV in volts, e.g. 0V..25V); a CSV\n"
            "table on standard output: input volts, code, reading,\n"
            "error in volts and in LSB (and the same under --noise,\n"
            "beside the ideal input's); a summary on standard error"},
           [&](Text, Text v) { parse_sweep(v, o); });
  cl.value("--sweep-step", {"STEP", "codes (default 1) or volts (default 0.01V) between points"},
           [&](Text name, Text v) {
             // The V is cut off so that "0.05V" reads as 0.05. Whether volts or codes are right
             // cannot be told yet, as --sweep may come later, so the text is kept as well.
             const bool volts = ends_with(v, "V");
             o.sweep_step = parse_double(name, volts ? v.substr(0, v.size() - 1) : v, 0.0, 4096.0,
                                         true, "above 0");
             g.sweep_step_text = v;  // its unit is checked against the sweep's once both are read
           });
  static const std::string threads_help = "the sweep's threads, each a board of its own: 1 to " +
                                          std::to_string(kMaxSweepThreads) +
                                          "\n(default: one per core)";
  // At least 1 is required, which leaves 0 free to mean that --threads was not given; parse tests
  // for that.
  cl.value("--threads", {"N", threads_help.c_str()},
           [&](Text name, Text v) { o.sweep_threads = parse_int(name, v, 1, kMaxSweepThreads); });
  cl.value("--plot",
           {"FILE.png",
            "a run: the input and the reading over virtual time, fault\n"
            "windows shaded; a sweep: the error over the range"},
           [&](Text, Text v) {
             if (!ends_with(v, ".png"))
               throw Failure{"--plot: " + quote(v) + " does not end in .png"};
             o.plot_file = v;
           });

  cl.group("The chip:");
  cl.value("--svd",
           {"FILE",
            "instead of a run: the chip as the board models it, every\n"
            "peripheral's registers and fields, as a CMSIS-SVD file for\n"
            "an IDE's peripheral view; takes no IMAGE"},
           [&](Text, Text v) { o.svd_file = v; });

  cl.group("Faults (repeatable):");
  cl.value(
      "--fault", {"KIND[@START-END]", g.fault_help.c_str()},
      [&](Text, Text v) { o.faults.push_back(parse_fault(v)); }, CommandLine::kRepeatable);

  cl.group("Pins driven from outside (repeatable):");
  cl.value(
      "--pin",
      {"PORTPIN=LEVEL[@SECONDS]",
       "drive a pin from SECONDS of virtual time on (default 0),\n"
       "as a button or a probe would: LEVEL 0 (low), 1 (high) or\n"
       "z (let go, to its pull-up or pull-down); e.g. PA0=1@0.5"},
      [&](Text, Text v) { o.pins.push_back(parse_pin(v)); }, CommandLine::kRepeatable);

  cl.group("");
  cl.flag("-h,--help", {"", "this text"}, o.help);
  cl.flag("--version", {"", "the program's version"}, o.version);
}

// Reads all the words first, then checks how the options go together, then settles the one IMAGE.
// A rule that involves two options belongs here, since a handler sees only what came before it.
// The Options are returned only if nothing threw, so half-filled ones never get out.
Options parse(const std::vector<std::string>& args) {
  Options o;
  Gathered g;
  CommandLine cl;
  define_options(cl, o, g);
  const std::vector<std::string> positional = cl.parse(args);

  // Help and version need no IMAGE and skip the checks between options. A wrong word or a bad
  // value has already been reported by then, even with --help present.
  if (o.help || o.version) return o;
  // Leaves early with elf empty and the other options not compared, so a caller must look at
  // svd_file before it uses elf.
  if (!o.svd_file.empty()) {
    if (!positional.empty()) throw Failure{"--svd describes the chip and takes no IMAGE"};
    return o;
  }
  // Only a mode asked for by name can conflict. This comes before --json sets the mode to none, so
  // the message speaks of what the user wrote.
  if (o.live && o.screen_given && o.screen != ScreenMode::kTerm &&
      o.screen != ScreenMode::kBlocks) {
    throw Failure{"--live draws the panel in the terminal: --screen term or blocks, not " +
                  std::string(o.screen == ScreenMode::kText ? "text" : "none")};
  }
  if (o.live && o.gdb_port >= 0) throw Failure{"--live and --gdb exclude each other"};
  if (o.live && o.web_port >= 0) throw Failure{"--live and --web exclude each other"};
  if (o.paused && !o.live && o.web_port < 0) throw Failure{"--paused needs --web or --live"};
  if (o.png_scale_given && o.png_dir.empty()) throw Failure{"--png-scale needs --png DIR"};
  // A noise_lsb of 0 means no --noise, since parse_noise refuses a sigma of 0.
  if (o.seed_given && o.noise_lsb == 0) throw Failure{"--seed needs --noise"};
  if (o.json) {
    // Standard output holds the JSON document alone.
    if (o.screen_given && o.screen != ScreenMode::kNone) {
      throw Failure{"--json and --screen " + std::string(screen_name(o.screen)) +
                    " both write standard output"};
    }
    o.screen = ScreenMode::kNone;
  }
  if (o.json && o.live) throw Failure{"--json and --live exclude each other"};
  // Compares the units now that both options are read: a step of "1" with 0V..5V is refused, as is
  // "0.5V" with 0..100. It comes before check_sweep, so the second case is reported as a wrong
  // unit and not as a step that is no whole code.
  if (o.sweep && !g.sweep_step_text.empty() && ends_with(g.sweep_step_text, "V") != o.sweep_volts) {
    throw Failure{"--sweep-step: " + quote(g.sweep_step_text) + " is not in the sweep's unit (" +
                  (o.sweep_volts ? "volts, e.g. 0.05V" : "codes, e.g. 4") + ")"};
  }
  if (o.sweep) check_sweep(o, g.input_option);
  // Without --sweep nothing fills in a default step, so a step above 0 can only have come from the
  // command line.
  if (o.sweep_step > 0 && !o.sweep) throw Failure{"--sweep-step needs --sweep"};
  if (o.sweep_threads > 0 && !o.sweep) throw Failure{"--threads needs --sweep"};
  if (!o.trace_file.empty() && o.trace_registers.empty()) {
    throw Failure{"--trace-file needs --trace-registers"};
  }
  if (o.live && !o.trace_registers.empty() && o.trace_file.empty() && o.log_file.empty()) {
    // Standard error is the live view's terminal.
    throw Failure{"--trace-registers with --live: give --trace-file FILE (or --log FILE)"};
  }
  // Counted after parsing because each --fault adds one window; exactly kMaxFaultWindows is still
  // accepted. The pins below are handled the same way.
  if (o.faults.size() > kMaxFaultWindows) {
    throw Failure{"--fault: " + std::to_string(o.faults.size()) + " windows given, at most " +
                  std::to_string(kMaxFaultWindows)};
  }
  if (o.pins.size() > kMaxPinChanges) {
    throw Failure{"--pin: " + std::to_string(o.pins.size()) + " changes given, at most " +
                  std::to_string(kMaxPinChanges)};
  }
  if (positional.empty()) throw Failure{"no ELF image given (try --help)"};
  // All the images are named, so that a stray word, such as a value left without its option, can
  // be spotted.
  if (positional.size() > 1) {
    std::string list;
    for (const auto& p : positional) list += (list.empty() ? "" : ", ") + quote(p);
    throw Failure{"more than one ELF image given (" + list + ")"};
  }
  o.elf = positional.front();
  return o;
}

}  // namespace

// Writes the PORTPIN=LEVEL@SECONDS form that parse_pin reads, with the time even where the user
// left it out.
std::string to_string(const PinSpec& p) {
  return "P" + std::string(1, p.port) + std::to_string(p.pin) + "=" + std::string(1, p.level) +
         "@" + number_text(p.at);
}

// Adds a level so that parse_pin can judge the bare name by the same rules as --pin: "PA0" is read
// as "PA0=z". A text that already has a level fails, since "PA0=1" becomes "PA0=1=z" and "1=z" is
// no level. port and pin are left as they were when the result is false.
bool parse_pin_name(std::string_view text, char& port, int& pin) {
  try {
    const PinSpec p = parse_pin(std::string(text) + "=z");
    port = p.port;
    pin = p.pin;
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// The boundary where a thrown Failure becomes a result with the same message. Other exceptions are
// not caught here.
board::Result<Options> parse_options(const std::vector<std::string>& args) {
  try {
    return parse(args);
  } catch (const Failure& f) {
    return board::Failure{f.message};
  }
}

// Registers the options on local objects and never parses, so no handler runs. The locals may go
// once help_text has returned, because its result is a string of its own.
std::string usage_text() {
  Options o;
  Gathered g;
  CommandLine cl;
  define_options(cl, o, g);
  return "Usage: larkspur-board [options] IMAGE\n"
         "\n"
         "Runs a firmware image on the virtual board (an STM32F103 with its SSD1306\n"
         "panel, LEDs and analog input) and shows what the panel shows. The\n"
         "voltmeter's ELF, with its symbols, is followed pass by pass. Any other\n"
         "image (stripped, HEX, binary, another main loop) runs by virtual time:\n"
         "the panel is shown at each change, --expect holds when one of them shows\n"
         "its line, --record has a row per change, and the summary says why passes\n"
         "are not tracked.\n" +
         cl.help_text() +
         "\n"
         "At the end a summary goes to standard output (to standard error with\n"
         "--screen text, so that standard output holds only the panel): passes,\n"
         "virtual and host time, transactions and bus time per pass, the reading;\n"
         "consecutive passes with the same traffic and reading share one line.\n"
         "Exit status, the same for every way of running (and in the JUnit report,\n"
         "written whatever happened once --junit is given: 2 to 4 as an <error>):\n"
         "  0    the run ended as asked and every check held\n"
         "  1    a check failed, or what the run wrote was lost\n"
         "  2    a wrong command line, or an input file it names cannot be used\n"
         "       (scenario, CSV, screen file): the file and line are named\n"
         "  3    the image cannot be used\n"
         "  4    the board stopped the run: a fault handler entered, a runaway,\n"
         "       a deadline missed\n"
         "  130  interrupted (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, or Ctrl-C in\n"
         "       the live view)\n";
}

}  // namespace cli
