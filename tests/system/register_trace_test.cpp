// --trace-registers on the firmware: its register accesses by name, at the
// instruction that made them, the polling loops in one line each.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board/core/elf.h"
#include "process.h"

namespace {

using systest::Outcome;
using systest::run;
using systest::slurp;
using systest::temp_path;

const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;

struct Line {
  std::string text;
  double seconds = 0;
  std::string who;  // "pc=0x...", "dma" or "debugger"
  std::string reg;  // "ADC1.CR2"; empty for a polling summary
  std::string arrow, value, fields;
};

std::vector<Line> parse(const std::string& trace) {
  static const std::regex access(
      R"(^(\d+\.\d{9}) s (pc=0x[0-9A-F]{8}|dma|debugger) (\w+\.\w+(?:\+\d)?) (->|<-) (0x[0-9A-F]+)(?: (.*))?$)");
  static const std::regex poll(
      R"(^(\d+\.\d{9}) s pc=0x[0-9A-F]{8} polling .*, until \d+\.\d{9} s$)");
  std::vector<Line> lines;
  std::istringstream in(trace);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    Line l;
    l.text = text;
    if (std::regex_match(text, m, access)) {
      l.seconds = std::stod(m[1]);
      l.who = m[2];
      l.reg = m[3];
      l.arrow = m[4];
      l.value = m[5];
      l.fields = m[6];
    } else if (std::regex_match(text, m, poll)) {
      l.seconds = std::stod(m[1]);
    } else {
      ADD_FAILURE() << "not a trace line: " << text;
    }
    lines.push_back(l);
  }
  return lines;
}

std::uint32_t pc_of(const Line& l) {
  return static_cast<std::uint32_t>(std::stoul(l.who.substr(3), nullptr, 16));
}

// The firmware's ADC set-up and conversions, as the reference manual names
// them: each write made inside the library function that makes it.
TEST(RegisterTrace, TheFirmwaresAdcAccessesByNameAtTheirInstructions) {
  const std::string path = temp_path("adc-trace.txt");
  const Outcome o = run({kBoard, "--passes", "1", "--screen", "none", "--trace-registers", "ADC1",
                         "--trace-file", path, kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<Line> lines = parse(slurp(path));
  std::filesystem::remove(path);
  ASSERT_GT(lines.size(), 20u);

  static constexpr board::MemoryRegion kRegions[] = {{"flash", 0x08000000, 256 * 1024},
                                                     {"RAM", 0x20000000, 48 * 1024}};
  const board::ElfImage elf = board::read_elf(kElf, kRegions);
  const auto inside = [&](const Line& l, const char* function) {
    const board::ElfSymbol* f = elf.find(function);
    if (f == nullptr || l.who.rfind("pc=", 0) != 0) return false;
    const std::uint32_t pc = pc_of(l);
    return pc >= f->address() && pc < f->address() + f->size;
  };
  const struct {
    const char* line;      // register, arrow, value and the fields decoded
    const char* function;  // where the instruction is; nullptr: the DMA's copy
  } expected[] = {
      // ADON (bit 0) set: the converter powers up.
      {"ADC1.CR2 <- 0x000E0103 ADON=1", "ADC_Cmd"},
      // RSTCAL (bit 3), then CAL (bit 2): the calibration.
      {"ADC1.CR2 <- 0x000E010B RSTCAL=1", "ADC_ResetCalibration"},
      {"ADC1.CR2 <- 0x000E0107 CAL=1", "ADC_StartCalibration"},
      // A start by software: EXTTRIG (bit 20) with SWSTART (bit 22).
      {"ADC1.CR2 <- 0x005E0103 EXTTRIG=1 SWSTART=1", "ADC_SoftwareStartConvCmd"},
      // STRT (bit 4) and EOC (bit 1) seen by the flag poll.
      {"ADC1.SR -> 0x00000012 EOC=1", "ADC_GetFlagStatus"},
      // The DMA copies the mid-scale default input, code 2048.
      {"ADC1.DR -> 0x0800", nullptr},
  };
  for (const auto& e : expected) {
    bool found = false;
    for (const Line& l : lines) {
      if (l.reg + " " + l.arrow + " " + l.value + (l.fields.empty() ? "" : " " + l.fields) !=
          e.line) {
        continue;
      }
      found = e.function == nullptr ? l.who == "dma" : inside(l, e.function);
      if (found) break;
    }
    EXPECT_TRUE(found) << e.line << " in " << (e.function ? e.function : "a DMA copy");
  }

  // Only ADC1, in time order; the polls each told in a line, not read by read.
  int polls = 0;
  int same_in_a_row = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.reg.empty()) {
      ++polls;
    } else {
      EXPECT_EQ(l.reg.rfind("ADC1.", 0), 0u) << l.text;
    }
    if (i == 0) continue;
    EXPECT_GE(l.seconds, lines[i - 1].seconds) << l.text;
    const bool same = !l.reg.empty() && l.reg == lines[i - 1].reg && l.who == lines[i - 1].who &&
                      l.arrow == "->" && l.value == lines[i - 1].value;
    same_in_a_row = same ? same_in_a_row + 1 : 0;
    EXPECT_LT(same_in_a_row, 3) << "a poll read by read: " << l.text;
  }
  EXPECT_GT(polls, 10);
}

// The LEDs through GPIOC (names as typed in any case), mixed into the --log
// file with the bus transactions when no --trace-file is given.
TEST(RegisterTrace, GoesIntoTheLogBesideTheTransactions) {
  const std::string log = temp_path("trace.log");
  const Outcome o = run({kBoard, "--passes", "1", "--screen", "none", "--trace-registers",
                         "gpioc,I2C2", "--log", log, kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = slurp(log);
  std::filesystem::remove(log);
  EXPECT_NE(text.find(" s  0x3C W  cmd  0xAE  display off\n"), std::string::npos);
  // PC1-PC3 set together: BS1, BS2, BS3 (bits 1-3 of BSRR).
  EXPECT_NE(text.find(" GPIOC.BSRR <- 0x0000000E BS1=1 BS2=1 BS3=1\n"), std::string::npos);
  // The start condition: START is bit 8 of CR1, PE bit 0.
  EXPECT_NE(text.find(" I2C2.CR1 <- 0x00000501 START=1\n"), std::string::npos);
  EXPECT_EQ(text.find(" ADC1."), std::string::npos);
}

TEST(RegisterTrace, RefusesWhatItCannotTrace) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--trace-registers", "ADC2"},
       "larkspur-board: --trace-registers: 'ADC2' is not a peripheral of this board"},
      {{"--trace-registers", "ADC1,,DMA1"},
       "larkspur-board: --trace-registers: 'ADC1,,DMA1' names no peripheral"},
      {{"--trace-file", "/tmp/x"}, "larkspur-board: --trace-file needs --trace-registers"},
      {{"--live", "--trace-registers", "ADC1"},
       "larkspur-board: --trace-registers with --live: give --trace-file FILE (or --log FILE)"},
      {{"--sweep", "codes", "--trace-registers", "ADC1"},
       "larkspur-board: --sweep sets its own inputs and runs: --trace-registers cannot go with it"},
      {{"--trace-registers", "ADC1", "--trace-file", kElf},
       "larkspur-board: --trace-file: '" + kElf + "' is the image"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBoard};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(kElf);
    const Outcome o = run(argv);
    EXPECT_EQ(o.status, 2) << c.error;
    EXPECT_EQ(o.err.rfind(c.error, 0), 0u) << o.err;
  }
}

// Every peripheral of the board's wiring can be traced, I2C1 too (its
// lines stay quiet: the firmware does not use it).
TEST(RegisterTrace, TakesI2c1AndRefusesAnUnknownNameListingTheBoards) {
  const std::string trace = temp_path("trace-i2c1.txt");
  const Outcome o = run({kBoard, "--until", "0.01", "--screen", "none", "--trace-registers",
                         "I2C1,nvic", "--trace-file", trace, kElf});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::filesystem::exists(trace));
  std::filesystem::remove(trace);
  const Outcome bad = run({kBoard, "--trace-registers", "I2C3", kElf});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("larkspur-board: --trace-registers: 'I2C3' is not a peripheral of this "
                          "board (SCB, SysTick, RCC, FLASH, NVIC, DMA1, ADC1, I2C1, I2C2, "
                          "GPIOA-GPIOE, EXTI, AFIO, or all)",
                          0),
            0u)
      << bad.err;
}

}  // namespace
