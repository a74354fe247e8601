// larkspur-board with real clients: sigrok-cli decoding its VCD, and
// gdb-multiarch debugging the firmware through its GDB server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "pty_process.h"
#include "vt_screen.h"

namespace systest {
namespace {

const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;

struct Transaction {
  int address = -1;
  std::vector<int> bytes;  // after the address: control byte, payload
  bool operator==(const Transaction&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Transaction& t) {
  o << std::hex << t.address << ":";
  for (int b : t.bytes) o << " " << b;
  return o << std::dec;
}

// sigrok's I2C annotations, one per line: Start, Address write: 3C,
// Data write: 00, ACK, Stop, ...
std::vector<Transaction> from_sigrok(const std::string& out) {
  std::vector<Transaction> list;
  std::istringstream in(out);
  std::smatch m;
  const std::regex address(R"(Address write: ([0-9A-F]{2}))");
  const std::regex data(R"(Data write: ([0-9A-F]{2}))");
  for (std::string line; std::getline(in, line);) {
    if (line.find(": Start") != std::string::npos) {
      list.emplace_back();
    } else if (std::regex_search(line, m, address) && !list.empty()) {
      list.back().address = std::stoi(m[1], nullptr, 16);
    } else if (std::regex_search(line, m, data) && !list.empty()) {
      list.back().bytes.push_back(std::stoi(m[1], nullptr, 16));
    }
  }
  return list;
}

// The board's log: "<time> s  0x3C W  cmd  0xAE  display off" with cmd for
// the control byte 0x00 and data for 0x40.
std::vector<Transaction> from_log(const std::string& text) {
  std::vector<Transaction> list;
  std::istringstream in(text);
  std::smatch m;
  const std::regex line_re(R"(^\S+ s  0x([0-9A-F]{2}) W  (cmd|data)  ((?:0x[0-9A-F]{2} ?)+))");
  const std::regex byte_re(R"(0x([0-9A-F]{2}))");
  for (std::string line; std::getline(in, line);) {
    Transaction t;
    if (!std::regex_search(line, m, line_re)) {
      t.address = -2;  // a line this reader does not know: fails the comparison
      list.push_back(t);
      continue;
    }
    t.address = std::stoi(m[1], nullptr, 16);
    t.bytes.push_back(m[2] == "cmd" ? 0x00 : 0x40);
    const std::string payload = m[3];
    for (std::sregex_iterator it(payload.begin(), payload.end(), byte_re), end; it != end; ++it) {
      t.bytes.push_back(std::stoi((*it)[1], nullptr, 16));
    }
    list.push_back(t);
  }
  return list;
}

// The port the board's GDB server took ("--gdb 0": any free one), from its
// first line on standard error; empty (and a failure) if it said none.
std::string gdb_port(Background& board) {
  const std::string line = board.err_line();
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) {
    ADD_FAILURE() << "no port in: " << line;
    return "";
  }
  return m[1];
}

// gdb-multiarch in batch mode on the image, connected to the board's port,
// running the commands in order.
Outcome gdb_batch(const std::string& port, const std::vector<std::string>& commands,
                  const std::string& elf = kElf) {
  std::vector<std::string> argv = {GDB_MULTIARCH, "-batch", "-nx",
                                   elf,           "-ex",    "target remote :" + port};
  for (const auto& c : commands) {
    argv.push_back("-ex");
    argv.push_back(c);
  }
  return run(argv);
}

const std::string kImages = std::string(LARKSPUR_BUILD_DIR) + "/firmware/";

// How often `what` occurs in the text.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// One instruction of a disassembly: its address and its text
// ("ldrbmi\tr2, [r1, #2]"), as objdump and gdb's x/i both print it.
struct Instruction {
  std::uint32_t address = 0;
  std::string text;
};

// The image's instructions in function fn, from the cross binutils' objdump.
std::vector<Instruction> disassembly(const std::string& fn) {
  const Outcome o = run({ARM_OBJDUMP, "-d", "--disassemble=" + fn, kElf});
  std::vector<Instruction> list;
  std::istringstream in(o.out);
  const std::regex line_re(R"(^\s*([0-9a-f]+):\t[0-9a-f ]+\t(.*)$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, m, line_re)) continue;
    std::string text = m[2];
    // objdump's comments ("@ 0xff") are not part of gdb's x/i.
    if (const auto at = text.find("\t@"); at != std::string::npos) text.resize(at);
    list.push_back({static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16)), text});
  }
  return list;
}

bool is_branch(const std::string& text) {
  static const std::regex branch(R"(^(b|bl|blx|bx|cbz|cbnz|b[a-z]{2}|pop|ldm\S*)(\.[nw])?\t.*)");
  return std::regex_match(text, branch) &&
         (text[0] == 'b' || text[0] == 'c' || text.find("pc") != std::string::npos);
}

// The first IT block in GPIO_Init (it holds the conditional instructions
// that read the speed for output modes): the IT and the instructions after
// it up to the first branch.
std::vector<Instruction> it_block_run() {
  const std::vector<Instruction> all = disassembly("GPIO_Init");
  std::vector<Instruction> run;
  for (const Instruction& i : all) {
    if (run.empty() && i.text.rfind("it", 0) != 0) continue;
    if (is_branch(i.text)) break;
    run.push_back(i);
  }
  return run;
}

std::string hex_text(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

TEST(Sigrok, DecodesTheVcdIntoTheLoggedTransactions) {
  const std::string vcd = temp_path("pass.vcd");
  const std::string log = temp_path("pass.log");
  const Outcome board = run({kBoard, "--screen", "none", "--vcd", vcd, "--log", log, kElf});
  ASSERT_EQ(board.status, 0) << board.err;
  // compress: idle stretches (the 200 s hold) shrink to 10 us of samples.
  const Outcome sigrok = run({SIGROK_CLI, "-I", "vcd:compress=10000", "-i", vcd, "-P",
                              "i2c:scl=scl:sda=sda", "-A", "i2c=addr-data"});
  const std::string logged = slurp(log);
  std::remove(vcd.c_str());
  std::remove(log.c_str());
  ASSERT_EQ(sigrok.status, 0) << sigrok.err;

  const std::vector<Transaction> decoded = from_sigrok(sigrok.out);
  const std::vector<Transaction> expected = from_log(logged);
  // Start-up (the panel's initialisation) plus one pass of 1382.
  EXPECT_GT(expected.size(), 1382u);
  ASSERT_EQ(decoded.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(decoded[i], expected[i]) << "transaction " << i;
  }
  // Every transaction went to the panel's address.
  for (const auto& t : decoded) EXPECT_EQ(t.address, 0x3C);
}

// PC0's code reaches PulseView and sigrok-cli as twelve 1-bit channels: the
// input steps from 16.381 V (code floor(16.381 * 122880 / 759) = 2652) to
// 8.9131 V (code 1443) half way through a 1 ms run.
TEST(Sigrok, ReadsTheInputCodeAsTwelveChannels) {
  const std::string csv = temp_path("steps.csv");
  const std::string vcd = temp_path("code.vcd");
  std::ofstream(csv) << "0,16.381\n0.0005,8.9131\n";
  const Outcome board =
      run({kBoard, "--input", csv, "--until", "0.001", "--screen", "none", "--vcd", vcd, kElf});
  std::remove(csv.c_str());
  ASSERT_EQ(board.status, 0) << board.err;

  const Outcome show = run({SIGROK_CLI, "-I", "vcd", "-i", vcd, "--show"});
  ASSERT_EQ(show.status, 0) << show.err;
  std::vector<std::string> bits;  // most significant first, as sigrok-cli -C takes them
  for (int bit = 11; bit >= 0; --bit) bits.push_back("pc0_bit" + std::to_string(bit));
  std::string wanted =
      "Channels: 17\n- scl: logic\n- sda: logic\n- pc1: logic\n- pc2: logic\n"
      "- pc3: logic\n";
  for (const auto& b : bits) wanted += "- " + b + ": logic\n";
  EXPECT_NE(show.out.find(wanted), std::string::npos) << show.out;

  // One sample a microsecond, the twelve channels as CSV columns.
  std::string channels;
  for (const auto& b : bits) channels += (channels.empty() ? "" : ",") + b;
  const Outcome csv_out =
      run({SIGROK_CLI, "-I", "vcd:downsample=1000", "-i", vcd, "-C", channels, "-O", "csv"});
  std::remove(vcd.c_str());
  ASSERT_EQ(csv_out.status, 0) << csv_out.err;
  std::vector<int> codes;  // each run of equal samples once
  int samples = 0;
  std::istringstream rows(csv_out.out);
  for (std::string row; std::getline(rows, row);) {
    if (!std::regex_match(row, std::regex("[01](,[01]){11}"))) continue;
    int code = 0;
    for (std::size_t i = 0; i < row.size(); i += 2) code = code << 1 | (row[i] - '0');
    if (codes.empty() || codes.back() != code) codes.push_back(code);
    ++samples;
  }
  EXPECT_EQ(codes, (std::vector<int>{2652, 1443}));
  EXPECT_NEAR(samples, 1000, 2);
}

TEST(Gdb, BreaksReadsArgumentsAndVariableThenRunsToTheEnd) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string line = board.err_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(waiting for gdb on 127\.0\.0\.1:(\d+))")))
      << line;
  const std::string port = m[1];

  const Outcome gdb =
      gdb_batch(port, {"break *OLED_ShowNum", "continue",
                       // OLED_ShowNum(30, 3, integer part, 2 digits, 6x8 font)
                       "printf \"args %d %d %d %d\\n\", $r0, $r1, $r2, $r3",
                       "printf \"adc %u\\n\", *(unsigned short *)&ADC_ConvertedValue", "stepi",
                       "printf \"stepped %d\\n\", $pc - (int)&OLED_ShowNum", "delete", "continue"});
  const Outcome end = board.wait();
  EXPECT_EQ(gdb.status, 0) << gdb.err;
  EXPECT_NE(gdb.out.find("args 30 3 12 2\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("adc 2048\n"), std::string::npos) << gdb.out;
  EXPECT_TRUE(gdb.out.find("stepped 2\n") != std::string::npos ||
              gdb.out.find("stepped 4\n") != std::string::npos)
      << gdb.out;
  EXPECT_NE(gdb.out.find("exited normally"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("reading 12.649999 V"), std::string::npos) << end.out;
}

// An image without symbols is debugged by address: the hint offers gdb no
// file to read, gdb reads the vector table as the binary holds it, steps,
// and ends the run, which went by time.
TEST(Gdb, DebugsARawBinaryByAddress) {
  const std::string bin = std::string(LARKSPUR_BUILD_DIR) + "/firmware/larkspur-counter.bin";
  Background board({kBoard, "--gdb", "0", "--screen", "none", bin});
  ASSERT_TRUE(board.started());
  const std::string line = board.err_line();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(line, m, std::regex(R"(\(gdb-multiarch -ex 'target remote :(\d+)'\)$)")))
      << line;
  const std::string vectors = slurp(bin).substr(0, 8);
  ASSERT_EQ(vectors.size(), 8u);
  const auto word = [&](std::size_t at) {
    unsigned w = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      w |= static_cast<unsigned>(static_cast<unsigned char>(vectors[at + i])) << (8 * i);
    }
    return w;
  };
  char expected[96];
  std::snprintf(expected, sizeof expected, "vectors 0x%x 0x%x pc 0x%x", word(0), word(4),
                word(4) & ~1u);
  // Where the program's OLED_Fill is, as gdb reads it from the ELF beside
  // the binary: the run is continued to there by address.
  const Outcome where = run({GDB_MULTIARCH, "-batch", "-nx",
                             std::string(LARKSPUR_BUILD_DIR) + "/firmware/larkspur-counter.elf",
                             "-ex", "printf \"%u\\n\", (unsigned)&OLED_Fill"});
  ASSERT_EQ(where.status, 0) << where.err;
  const std::string fill = std::to_string(std::stoul(where.out));
  const std::string show =
      R"(printf "vectors 0x%x 0x%x pc 0x%x\n", *(unsigned *)0x08000000, *(unsigned *)0x08000004, $pc)";
  const Outcome gdb = run({GDB_MULTIARCH,
                           "-batch",
                           "-nx",
                           "-ex",
                           "target remote :" + m[1].str(),
                           "-ex",
                           show,
                           "-ex",
                           "stepi",
                           "-ex",
                           "monitor time",
                           "-ex",
                           "break *" + fill,
                           "-ex",
                           "continue",
                           "-ex",
                           "printf \"at fill %d\\n\", $pc == " + fill,
                           "-ex",
                           "monitor time",
                           "-ex",
                           "kill"});
  const Outcome end = board.wait();
  EXPECT_EQ(gdb.status, 0) << gdb.err;
  EXPECT_NE(gdb.out.find(expected), std::string::npos) << expected << "\n" << gdb.out;
  // One instruction of the reset handler (monitor output is gdb's standard error).
  EXPECT_NE((gdb.out + gdb.err).find("virtual time 0.0000001"), std::string::npos)
      << gdb.out << gdb.err;
  // The panel's set-up comes first: a tenth of a second and more.
  EXPECT_NE(gdb.out.find("at fill 1\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_TRUE(std::regex_search(gdb.out + gdb.err, std::regex(R"(virtual time 0\.[1-9]\d* s)")))
      << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("passes not tracked (the image has no symbols"), std::string::npos)
      << end.out;
}

// The tables as a debugger sees them: their declared C types, indexable as
// they stand, and the picture passed to the drawing call without a cast.
TEST(Gdb, ShowsTheTablesWithTheirDeclaredTypes) {
  const Outcome types =
      run({GDB_MULTIARCH, "-batch", "-nx", kElf, "-ex", "ptype F6x8", "-ex", "ptype F8X16", "-ex",
           "ptype F16x16", "-ex", "ptype BMP1", "-ex", "print/x F6x8[16]"});
  EXPECT_EQ(types.status, 0) << types.err;
  EXPECT_EQ(types.out,
            "type = const unsigned char [92][6]\n"
            "type = const unsigned char [1520]\n"
            "type = unsigned char [160]\n"
            "type = unsigned char [1024]\n"
            "$1 = {0x0, 0x3e, 0x51, 0x49, 0x45, 0x3e}\n")  // the digit zero
      << types.err;

  Background board({kBoard, "--gdb", "0", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"break *DelayS", "continue", "delete",
                       "call OLED_DrawBMP(0, 0, 128, 8, BMP1)", "printf \"drawn\\n\"", "detach"});
  board.wait();
  EXPECT_EQ(gdb.status, 0) << gdb.err;
  EXPECT_NE(gdb.out.find("drawn\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(gdb.err.find("rror"), std::string::npos) << gdb.err;
}

// A DelayS that the debugger calls is no wait of the main loop: the pass it
// interrupted still ends with its four phases and its reading.
TEST(Gdb, ADelayCalledFromTheDebuggerIsNoPhaseOfThePass) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"break *OLED_ShowNum", "continue", "delete", "call DelayS(1)",
                       "call DelayS(1)", "printf \"called\\n\"", "continue"});
  const Outcome end = board.wait();
  EXPECT_NE(gdb.out.find("called\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("reading 12.649999 V"), std::string::npos) << end.out << end.err;
}

// The debugger's user decides how long a pass lasts: returning from the 200 s
// hold at once is no runaway image.
TEST(Gdb, APassCutShortFromTheDebuggerStillEnds) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"break *DelayS if $r0 == 200", "continue", "delete", "return", "continue"});
  const Outcome end = board.wait();
  EXPECT_EQ(end.status, 0) << end.err << gdb.out << gdb.err;
  EXPECT_NE(end.out.find("reading 12.649999 V"), std::string::npos) << end.out << end.err;
  EXPECT_TRUE(std::regex_search(end.out, std::regex(R"(1 pass, [0-6]\.\d+ s virtual)"))) << end.out;
}

// monitor commands: the board's virtual time, the session's last reading,
// the list of both, and a refusal of anything else.
TEST(Gdb, MonitorCommandsAnswerFromTheBoardAndTheSession) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "2", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  // The first DelayS after start-up: nothing shown yet. Then the second
  // pass's first: pass 1's reading is on record.
  const Outcome gdb =
      gdb_batch(port, {"break *DelayS", "continue", "monitor time", "monitor reading",
                       "monitor help", "monitor bogus", "delete", "break *Get_Adc_Average",
                       "continue", "monitor reading", "delete", "continue"});
  const Outcome end = board.wait();
  // gdb writes what the target says to a monitor command on its error stream.
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_TRUE(std::regex_search(gdb.err, std::regex(R"(virtual time \d+\.\d{9} s\n)"))) << gdb.err;
  EXPECT_NE(gdb.err.find("no reading shown yet\n"), std::string::npos) << gdb.err;
  EXPECT_NE(gdb.err.find("monitor time "), std::string::npos) << gdb.err;
  EXPECT_NE(gdb.err.find("monitor reading "), std::string::npos) << gdb.err;
  EXPECT_NE(gdb.err.find("reading 12.649999 V\n"), std::string::npos) << gdb.err;
  // A command no probe knows either points to the list.
  EXPECT_NE(gdb.err.find("unknown monitor command \"bogus\": monitor help lists them\n"),
            std::string::npos)
      << gdb.out << gdb.err;
}

// monitor reg on the running firmware: its ADC set-up by field, and an LED
// turned off by a field written from the debugger.
TEST(Gdb, MonitorRegShowsAndWritesRegistersByName) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port, {"break *DelayS", "continue", "monitor reg ADC1", "monitor reg GPIOC.BSRR.BR1=1",
             "monitor reg gpioc.odr", "delete", "continue"});
  const Outcome end = board.wait();
  EXPECT_EQ(end.status, 0) << end.err;
  // CR2: ADON, CONT, DMA (bits 0, 1, 8), EXTSEL 7 (SWSTART, bits 19:17),
  // EXTTRIG (bit 20); channel 10 first in the sequence.
  EXPECT_NE(gdb.err.find("  CR2     0x001E0103  ADON=1 CONT=1 DMA=1 EXTSEL=7 EXTTRIG=1\n"),
            std::string::npos)
      << gdb.err;
  EXPECT_NE(gdb.err.find("  SQR3    0x0000000A  SQ1=10\n"), std::string::npos) << gdb.err;
  // BR1 is bit 17 of BSRR; PC1 goes low, PC2 and PC3 stay lit.
  EXPECT_NE(gdb.err.find("GPIOC.BSRR.BR1 <- 1: wrote 0x00020000 to 0x40011010\n"),
            std::string::npos)
      << gdb.err;
  EXPECT_NE(gdb.err.find("GPIOC.ODR at 0x4001100C = 0x0000000C\n"), std::string::npos) << gdb.err;
}

// Without a length the debugging session lasts, as with a board on a desk:
// a continue does not end it, a debugger that detaches leaves the board
// running (its virtual time goes on) and another one attaches; kill ends it.
TEST(Gdb, WithoutALengthTheBoardRunsOnAfterDetachUntilKilled) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const std::regex time_said(R"(virtual time (\d+\.\d{9}) s\n)");
  // Two continues: past the end of the first pass, where a run of one
  // pass would have ended.
  const Outcome first = gdb_batch(
      port, {"break *Get_Adc_Average", "continue", "continue", "delete", "monitor time", "detach"});
  std::smatch t1;
  ASSERT_TRUE(std::regex_search(first.err, t1, time_said)) << first.out << first.err;
  EXPECT_EQ(first.out.find("exited"), std::string::npos) << first.out;
  const Outcome second = gdb_batch(port, {"monitor time", "kill"});
  std::smatch t2;
  ASSERT_TRUE(std::regex_search(second.err, t2, time_said)) << second.out << second.err;
  EXPECT_GT(std::stod(t2[1]), std::stod(t1[1])) << "the board stood still after detach";
  // Not killed, the board would run on for ever.
  if (second.out.find("killed]") == std::string::npos) board.signal(SIGTERM);
  const Outcome end = board.wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("ended by gdb"), std::string::npos) << end.out << end.err;
  EXPECT_NE(end.out.find("pass 2*"), std::string::npos) << end.out;
}

// What a probe server shows gdb: the M-profile system registers by name,
// readable and writable, and a memory map (flash in its 2 KiB pages, SRAM,
// the peripherals, the core's registers) that info mem lists.
TEST(Gdb, SystemRegistersAndTheMemoryMapAsFromAProbe) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"printf \"msp %x control %x\\n\", $msp, $control", "set $basepri = 0x20",
                       "printf \"basepri %x\\n\", $basepri", "set $basepri = 0",
                       "info registers psp primask faultmask", "info mem", "kill"});
  const Outcome end = board.wait();
  // Reset: MSP from the vector table (the top of the 48 KiB of SRAM), thread
  // mode on it.
  EXPECT_NE(gdb.out.find("msp 2000c000 control 0\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("basepri 20\n"), std::string::npos) << gdb.out << gdb.err;
  for (const char* reg : {"psp", "primask", "faultmask"}) {
    EXPECT_TRUE(std::regex_search(gdb.out, std::regex(std::string("\n") + reg + R"( +0x0 )")))
        << reg << "\n"
        << gdb.out;
  }
  for (const char* region :
       {"0x08000000 0x08040000 flash blocksize 0x800", "0x20000000 0x2000c000 rw",
        "0x40000000 0x40024000 rw", "0xe0000000 0xe0100000 rw"}) {
    EXPECT_NE(gdb.out.find(region), std::string::npos) << region << "\n" << gdb.out;
  }
  EXPECT_EQ(end.status, 0) << end.err;
}

// The commands an IDE's debug front end sends over the machine interface
// when it starts a session with a probe server: connect, reset and halt,
// the register names, run, interrupt, end. Each waits for the answer to the
// one before, as a front end does.
TEST(Gdb, AnIdeSessionOverTheMachineInterface) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  PtyProcess gdb({GDB_MULTIARCH, "--interpreter=mi2", "-nx", kElf}, 400, 50);
  ASSERT_TRUE(gdb.started());
  const auto answered = [&gdb](const std::string& command, const std::string& answer) {
    gdb.type(command + "\n");
    return gdb.wait_for(
        [&](const VtScreen&) { return gdb.output().find(answer) != std::string::npos; });
  };
  EXPECT_TRUE(answered("-gdb-set mi-async on", "^done"));
  EXPECT_TRUE(answered("-target-select remote :" + port, "^connected"));
  EXPECT_TRUE(answered("-interpreter-exec console \"monitor reset halt\"",
                       "@\"reset: the firmware starts over at Reset_Handler"));
  EXPECT_TRUE(answered("-data-list-register-names", "register-names="));
  EXPECT_TRUE(std::regex_search(
      gdb.output(), std::regex(R"(\^done,register-names=\["r0",.*"pc",.*"xpsr",.*"msp","psp",)"
                               R"("primask","basepri","faultmask","control"\])")))
      << gdb.output();
  EXPECT_TRUE(answered("-exec-continue", "*running"));
  EXPECT_TRUE(
      answered("-exec-interrupt", "*stopped,reason=\"signal-received\",signal-name=\"SIGINT\""));
  const bool killed = answered("-interpreter-exec console \"kill\"", "killed]");
  EXPECT_TRUE(killed);
  gdb.type("-gdb-exit\n");
  gdb.wait();
  if (!killed) board.signal(SIGTERM);  // the board would otherwise run on for ever
  const Outcome end = board.wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("ended by gdb"), std::string::npos) << end.out;
}

// A register written from gdb: a jump to where nothing is mapped ends in the
// firmware's HardFault handler, which gdb and the board both report.
TEST(Gdb, WrittenPcLeadsToTheHardFaultHandler) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port, {"break *DelayS", "continue", "delete", "set $pc = 0x30000001", "continue",
             "printf \"at handler %d\\n\", $pc == (int)&HardFault_Handler", "stepi", "stepi",
             "printf \"stepped in handler %d\\n\", $pc == (int)&HardFault_Handler", "detach"});
  const Outcome end = board.wait();
  EXPECT_NE(gdb.out.find("SIGSEGV"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("at handler 1\n"), std::string::npos) << gdb.out << gdb.err;
  // Told once; then the handler's loop steps as any other code would.
  EXPECT_EQ(gdb.out.find("SIGSEGV"), gdb.out.rfind("SIGSEGV")) << gdb.out;
  EXPECT_NE(gdb.out.find("stepped in handler 1\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 4);
  // The stop line once: as it happened, not again at the end.
  EXPECT_EQ(count_of(end.err, "the firmware took exception"), 1u) << end.err;
  EXPECT_TRUE(std::regex_search(
      end.err,
      std::regex(R"(larkspur-board: the firmware took exception 3 \(HardFault\) from )"
                 R"(0x30000000 into its handler at HardFault_Handler \(0x[0-9A-F]{8}\)\n)")))
      << end.err;
}

// A debugger that makes the core return from exception 511 (outside the
// vector table) while the GDB server's watcher thread runs: the return is a
// UsageFault (INVPC) escalated to HardFault, reported by gdb and the board;
// the process is not aborted.
TEST(Gdb, ReturnFromAnExceptionOutsideTheTableIsAUsageFault) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port, {"set $xpsr = 0x010001ff", "set $lr = 0xfffffff9", "set $sp = 0x20008000",
             "set $pc = DelayS", "continue", "printf \"cfsr %x\\n\", *(unsigned *)0xE000ED28",
             "printf \"at handler %d\\n\", $pc == (int)&HardFault_Handler", "detach"});
  const Outcome end = board.wait();
  EXPECT_NE(gdb.out.find("SIGSEGV"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("cfsr 40000\n"), std::string::npos) << gdb.out << gdb.err;  // INVPC
  EXPECT_NE(gdb.out.find("at handler 1\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.status, 4);
  EXPECT_TRUE(std::regex_search(
      end.err,
      std::regex(R"(larkspur-board: the firmware took exception 3 \(HardFault\) from )"
                 R"(0xFFFFFFF8 into its handler at HardFault_Handler \(0x[0-9A-F]{8}\)\n)")))
      << end.err;
}

// stepi from an IT instruction: one instruction per step, in the order of
// the disassembly, those whose condition fails included; gdb's x/i shows
// what objdump lists at each address.
TEST(Gdb, StepiGoesThroughAnItBlockAsTheDisassemblyLists) {
  const std::vector<Instruction> run = it_block_run();
  ASSERT_GE(run.size(), 4u) << "no IT block in GPIO_Init";
  Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  // The first call configures an input (the IT's condition fails), a later
  // one an output (it passes): both are stepped through.
  std::vector<std::string> commands = {"break *0x" + hex_text(run[0].address) +
                                       " if ($r4 & 0x10) == 0"};
  for (int call = 0; call < 2; ++call) {
    if (call == 1) commands.push_back("condition 1 ($r4 & 0x10) != 0");
    commands.push_back("continue");
    commands.push_back("printf \"call %d r4 %x\\n\", " + std::to_string(call) + ", $r4");
    for (std::size_t i = 1; i < run.size(); ++i) {
      commands.push_back("stepi");
      commands.push_back("printf \"pc %x\\n\", $pc");
      commands.push_back("x/i $pc");
    }
  }
  commands.push_back("kill");
  const Outcome gdb = gdb_batch(port, commands);
  board.wait();
  std::string expected;
  for (std::size_t i = 1; i < run.size(); ++i) {
    expected += "pc " + hex_text(run[i].address) + "\n";
  }
  std::string seen;
  std::istringstream in(gdb.out);
  std::vector<std::string> texts;
  std::vector<int> r4s;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("pc ", 0) == 0) seen += line + "\n";
    if (std::regex_search(line, m, std::regex(R"(^=> 0x[0-9a-f]+ <[^>]*>:\t(.*)$)"))) {
      std::string text = m[1];
      if (const auto at = text.find("\t@"); at != std::string::npos) text.resize(at);
      texts.push_back(text);
    }
    if (std::regex_search(line, m, std::regex(R"(^call \d r4 ([0-9a-f]+)$)"))) {
      r4s.push_back(std::stoi(m[1], nullptr, 16));
    }
  }
  EXPECT_EQ(seen, expected + expected) << gdb.out << gdb.err;
  ASSERT_EQ(texts.size(), 2 * (run.size() - 1)) << gdb.out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], run[1 + i % (run.size() - 1)].text);
  }
  // GPIO_Init tests bit 4 of the mode (in r4) for its IT blocks: one call
  // of each kind.
  ASSERT_EQ(r4s.size(), 2u) << gdb.out;
  EXPECT_NE((r4s[0] ^ r4s[1]) & 0x10, 0) << gdb.out;
  EXPECT_EQ(gdb.out.find("exited"), std::string::npos) << gdb.out;
}

// A conditional breakpoint on a conditional instruction of an IT block, then
// continue and stepi: the step executes one instruction instead of running
// the firmware to its end. gdb itself moves a breakpoint in an IT block to
// the block's IT; the condition is gdb's.
TEST(Gdb, StepiAfterAConditionalBreakpointInAnItBlockStepsOneInstruction) {
  const std::vector<Instruction> run = it_block_run();
  ASSERT_GE(run.size(), 3u) << "no IT block in GPIO_Init";
  Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port, {"break *0x" + hex_text(run[1].address) + " if ($r4 & 0x10)", "continue",
             "printf \"stopped %x r4 %x\\n\", $pc, $r4", "stepi", "printf \"then %x\\n\", $pc",
             "stepi", "printf \"then %x\\n\", $pc", "kill"});
  board.wait();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(gdb.out, m, std::regex(R"(stopped ([0-9a-f]+) r4 ([0-9a-f]+)\n)")))
      << gdb.out << gdb.err;
  const std::uint32_t stopped = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
  EXPECT_NE(std::stoul(m[2], nullptr, 16) & 0x10, 0u);
  std::size_t at = run.size();
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i].address == stopped) at = i;
  }
  ASSERT_LT(at + 2, run.size()) << "stopped outside the block: " << gdb.out;
  std::string thens;
  const std::regex then_re(R"(then [0-9a-f]+\n)");
  for (std::sregex_iterator it(gdb.out.begin(), gdb.out.end(), then_re), end; it != end; ++it) {
    thens += it->str();
  }
  EXPECT_EQ(thens, "then " + hex_text(run[at + 1].address) + "\nthen " +
                       hex_text(run[at + 2].address) + "\n")
      << gdb.out << gdb.err;
  EXPECT_EQ(gdb.out.find("exited"), std::string::npos) << gdb.out;
}

// Hardware watchpoints: the write in main stops there with the old and the
// new value (12.649999 V for code 2048); a read watchpoint on the DMA's
// buffer stops where the core reads it (the DMA's own writes are not seen,
// as on the chip).
TEST(Gdb, WatchpointsStopWhereTheCoreAccessesTheVariable) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "2", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"watch ADC_ConvertedValueLocal", "continue", "delete",
                       "rwatch ADC_ConvertedValue", "continue", "print/x $pc", "kill"});
  board.wait();
  EXPECT_NE(gdb.out.find("Hardware watchpoint 1: ADC_ConvertedValueLocal\n\nOld value = 0\n"
                         "New value = 12.6499996\n"),
            std::string::npos)
      << gdb.out << gdb.err;
  const std::size_t after = gdb.out.find("New value = 12.6499996\n");
  ASSERT_NE(after, std::string::npos);
  EXPECT_NE(gdb.out.find(" in main () at ", after), std::string::npos) << gdb.out;
  EXPECT_NE(gdb.out.find("Hardware read watchpoint 2: ADC_ConvertedValue\n\nValue = "),
            std::string::npos)
      << gdb.out << gdb.err;
  EXPECT_EQ(gdb.out.find("exited"), std::string::npos) << gdb.out;
}

// Monitor commands change the input, inject faults, drive pins and read the core's
// fault record; bad arguments get a clear answer and change nothing. The
// input set by "monitor raw" is what the pass reads (12.649999 V for 2048).
TEST(Gdb, MonitorCommandsSetTheInputAndRefuseBadArguments) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "100", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  struct Case {
    const char* command;
    const char* answer;
  };
  const Case cases[] = {
      {"monitor volts 30", "monitor volts: give a voltage from 0 to 25.3"},
      {"monitor volts ten", "monitor volts: give a voltage from 0 to 25.3"},
      {"monitor raw 4096", "monitor raw: give a converter code, a whole number from 0 to 4095"},
      {"monitor raw 1.5", "monitor raw: give a converter code, a whole number from 0 to 4095"},
      {"monitor raw", "monitor raw: give a converter code"},
      {"monitor fault nope on", "monitor fault: give a kind (panel-absent, "},
      {"monitor fault sda-low maybe", "monitor fault: give a kind ("},
      {"monitor reading now", "monitor reading: takes nothing"},
      {"monitor reset now", "monitor reset: takes nothing"},
      {"monitor restore", "monitor restore: no snapshot taken yet"},
      {"monitor pin PF0 1", "monitor pin: give a pin, PA0 to PE15, and 0, 1 or z (let go)\n"},
      // PA0 is a floating input: driven high it reads 1, let go 0.
      {"monitor pin PA0 1", "PA0 driven high: it reads 1\n"},
      {"monitor pin PA0 z", "PA0 let go: it reads 0\n"},
      {"monitor fault sda-low on", "sda-low on\n"},
      {"monitor fault sda-low off", "sda-low off\n"},
      {"monitor volts 3.3", "input 3.3 V (code "},
      {"monitor faults",
       "larkspur_faults\n  i2c_busy_timeouts    0\n  i2c_start_timeouts   0\n"
       "  i2c_addr_timeouts    0\n  i2c_byte_timeouts    0\n  i2c_bus_resets       0\n"
       "  i2c_bus_clears       0\n  panel_reinits        0\n  adc_cal_timeouts     0\n"
       "  adc_eoc_timeouts     0\n  hse_failures         0\n"
       "no fault status\nthread mode\n"},
      {"monitor raw 2048", "input code 2048\n"},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.command);
  commands.push_back("continue");
  const Outcome gdb = gdb_batch(port, commands);
  const Outcome end = board.wait();
  std::size_t at = 0;
  for (const Case& c : cases) {
    // gdb writes what the target says to a monitor command on its error stream.
    const std::size_t found = gdb.err.find(c.answer, at);
    EXPECT_NE(found, std::string::npos) << c.command << "\n" << gdb.err;
    if (found != std::string::npos) at = found;
  }
  EXPECT_NE(gdb.out.find("exited normally"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("reading 12.649999 V"), std::string::npos) << end.out;
}

// After a fault the core's record names it: a jump to where nothing is
// mapped is an instruction bus error, escalated to HardFault (exception 3).
TEST(Gdb, MonitorFaultsNamesTheFaultTheCoreTook) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"break *DelayS", "continue", "delete", "set $pc = 0x30000001", "continue",
                       "monitor faults", "detach"});
  board.wait();
  EXPECT_NE(gdb.err.find("CFSR 0x00000100 (IBUSERR), HFSR 0x40000000 (FORCED)\nin exception 3\n"),
            std::string::npos)
      << gdb.err;
}

// The firmware's fault record by name, as the firmware counted: a panel that
// never answers is counted under i2c_addr_timeouts, the same number gdb
// reads from the record itself.
TEST(Gdb, MonitorFaultsShowsTheFirmwaresRecordByName) {
  Background board({kBoard, "--gdb", "0", "--fault", "panel-absent", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"break *DelayS", "continue", "monitor faults",
                       "printf \"counted %u\\n\", larkspur_faults.i2c_addr_timeouts", "kill"});
  board.wait();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(gdb.err, m, std::regex(R"(\n  i2c_addr_timeouts +(\d+)\n)")))
      << gdb.err;
  EXPECT_NE(std::stoul(m[1]), 0u);
  EXPECT_NE(gdb.out.find("counted " + m[1].str() + "\n"), std::string::npos) << gdb.out;
  EXPECT_NE(gdb.err.find("\n  i2c_busy_timeouts    0\n"), std::string::npos) << gdb.err;
}

// snapshot and restore go back in time with the firmware; reset starts it
// over; either way the pass after it ends with its reading.
TEST(Gdb, SnapshotRestoreAndResetFromTheDebugger) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port,
      {"break *DelayS", "continue", "monitor snapshot", "continue", "monitor restore",
       "maint flush register-cache", "printf \"restored at DelayS %d\\n\", $pc == DelayS",
       "monitor reset", "maint flush register-cache",
       "printf \"reset at Reset_Handler %d\\n\", $pc == Reset_Handler", "delete", "continue"});
  const Outcome end = board.wait();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(gdb.err, m, std::regex(R"(snapshot taken at (\d+\.\d+ s)\n)")))
      << gdb.err;
  EXPECT_NE(gdb.err.find("restored the snapshot of " + m[1].str() + "\n"), std::string::npos)
      << gdb.err;
  EXPECT_NE(gdb.out.find("restored at DelayS 1\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.err.find("reset: the firmware starts over at Reset_Handler"), std::string::npos)
      << gdb.err;
  EXPECT_NE(gdb.out.find("reset at Reset_Handler 1\n"), std::string::npos) << gdb.out;
  EXPECT_NE(gdb.out.find("exited normally"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("reading 12.649999 V"), std::string::npos) << end.out;
}

// After a reset the snapshot says the time monitor time says, since the
// reset (it once said the board's time since the start, 206 s more here).
TEST(Gdb, SnapshotSaysTheTimeMonitorTimeSays) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port, {"break *DelayS", "continue", "continue", "monitor reset", "continue", "monitor time",
             "monitor snapshot", "monitor restore", "delete", "continue"});
  board.wait();
  std::smatch time, taken, restored;
  ASSERT_TRUE(std::regex_search(gdb.err, time, std::regex(R"(virtual time (\d+\.\d+) s\n)")))
      << gdb.err;
  ASSERT_TRUE(std::regex_search(gdb.err, taken, std::regex(R"(snapshot taken at (\d+\.\d+) s\n)")))
      << gdb.err;
  ASSERT_TRUE(std::regex_search(gdb.err, restored,
                                std::regex(R"(restored the snapshot of (\d+\.\d+) s\n)")))
      << gdb.err;
  EXPECT_EQ(taken[1], time[1]);
  EXPECT_EQ(restored[1], time[1]);
  // The first DelayS of a pass after reset comes within its first seconds.
  EXPECT_LT(std::stod(time[1]), 10.0) << gdb.err;
}

// A reset as a probe takes it ("reset halt") starts the record over: the
// virtual time since reset is zero, and the one pass asked for is counted
// from there, the pass cut short by the reset not among them.
TEST(Gdb, ResetHaltZeroesTheTimeAndCountsPassesFromThere) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"break *Get_Adc_Average", "continue", "monitor reset halt", "monitor time",
                       "monitor halt", "monitor bogus", "delete", "continue"});
  const Outcome end = board.wait();
  EXPECT_NE(gdb.err.find("reset: the firmware starts over at Reset_Handler"), std::string::npos)
      << gdb.err;
  EXPECT_NE(gdb.err.find("virtual time 0.000000000 s\n"), std::string::npos) << gdb.err;
  EXPECT_NE(gdb.err.find("the core is halted\n"), std::string::npos) << gdb.err;
  EXPECT_NE(gdb.err.find("unknown monitor command \"bogus\": monitor help lists them\n"),
            std::string::npos)
      << gdb.err;
  EXPECT_NE(gdb.out.find("exited normally"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("Summary: 1 pass,"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("pass 1*"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("pass 2"), std::string::npos) << end.out;
}

// load writes the image into flash through the GDB server and monitor reset
// runs it: main's first instruction overwritten with an undefined one would
// fault, the image loaded over it runs its pass. (The memory map says
// flash, which gdb writes only by load: a region of the user's own lets the
// test spoil it first, as a probe's user would.)
TEST(Gdb, LoadWritesFlashAndResetRunsIt) {
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port,
      {"delete mem 1", "mem 0x08000000 0x08040000 rw", "set {unsigned short}main = 0xde00",
       "mem auto", "printf \"spoilt %x\\n\", *(unsigned short *)main", "load",
       "printf \"loaded %d\\n\", *(unsigned short *)main != 0xde00", "monitor reset", "continue"});
  const Outcome end = board.wait();
  EXPECT_NE(gdb.out.find("spoilt de00\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("loaded 1\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("exited normally"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("reading 12.649999 V"), std::string::npos) << end.out;
}

// Another image loaded over the voltmeter's: the board follows what the
// flash holds. The counter runs by time (it has no passes to follow), with
// no fault, no fault record and no handler of the first image.
TEST(Gdb, LoadOfAnotherImageRunsItByTime) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port, {"file " + kImages + "larkspur-counter.elf", "load", "monitor reset halt", "continue"});
  const Outcome end = board.wait();
  EXPECT_EQ(gdb.out.find("Error"), std::string::npos) << gdb.out << gdb.err;
  // The monitor's answer, on gdb's standard error.
  EXPECT_NE(gdb.err.find("the flash no longer holds"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("exited normally"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.err.find("exception"), std::string::npos) << end.err;
  // Ten seconds of counting in steps of half a second: "COUNT:" and a number.
  EXPECT_TRUE(std::regex_search(end.out, std::regex(R"(text "COUNT: +\d+")"))) << end.out;
  EXPECT_NE(end.out.find("passes not tracked (the flash no longer holds"), std::string::npos)
      << end.out;
  EXPECT_EQ(end.out.find("fault counters"), std::string::npos) << end.out;
}

// A fault in the image loaded is taken where its own vector table points,
// and named by its number.
TEST(Gdb, AFaultOfTheLoadedImageIsTakenByItsVectorTable) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"file " + kImages + "larkspur-counter.elf", "load", "monitor reset halt",
                       "break *DelayMs", "continue", "delete", "set $pc = 0x30000001", "continue",
                       "printf \"at handler %d\\n\", $pc == (int)&HardFault_Handler",
                       "printf \"vector %x\\n\", (int)&HardFault_Handler", "detach"});
  const Outcome end = board.wait();
  EXPECT_NE(gdb.out.find("SIGSEGV"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("at handler 1\n"), std::string::npos) << gdb.out << gdb.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(gdb.out, m, std::regex(R"(vector ([0-9a-f]+)\n)"))) << gdb.out;
  std::string handler = m[1];
  for (char& c : handler) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(end.status, 4);
  EXPECT_NE(end.err.find("the firmware took exception 3 (HardFault) from 0x30000000 into its "
                         "handler at 0x0" +
                         handler + "\n"),
            std::string::npos)
      << handler << "\n"
      << end.err;
}

// An image over 40 KiB loads whole (gdb erases it in one range), and the
// last page of the flash the memory map shows is erased as any other.
TEST(Gdb, LoadOfALargeImageAndTheLastFlashPage) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port,
      {"file " + kImages + "larkspur-counter-large.elf", "load", "compare-sections", "delete mem 1",
       "mem 0x08000000 0x08040000 rw", "set {int}0x0803fffc = 0x12345678",
       "printf \"written %x\\n\", *(int *)0x0803fffc", "mem auto",
       "maint packet vFlashErase:0803f800,800", "printf \"erased %x\\n\", *(int *)0x0803fffc",
       "maint packet vFlashErase:08040000,800", "maint packet vFlashErase:0803f000,400", "kill"});
  const Outcome end = board.wait();
  EXPECT_EQ(gdb.out.find("Error"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(gdb.err.find("Error"), std::string::npos) << gdb.err;
  // Loaded as linked: gdb compares every section with the file, the 48 KiB
  // table in .rodata too.
  EXPECT_EQ(gdb.out.find("MIS-MATCHED"), std::string::npos) << gdb.out;
  EXPECT_EQ(count_of(gdb.out, ": matched."), 4u) << gdb.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      gdb.out, m, std::regex(R"(Section \.rodata, range 0x([0-9a-f]+) -- 0x([0-9a-f]+): matched)")))
      << gdb.out;
  EXPECT_GE(std::stoul(m[2], nullptr, 16) - std::stoul(m[1], nullptr, 16), 48u * 1024) << gdb.out;
  EXPECT_NE(gdb.out.find("written 12345678\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("erased ffffffff\n"), std::string::npos) << gdb.out << gdb.err;
  // The page past the end, and half a page, are refused; the last one was not.
  EXPECT_EQ(count_of(gdb.out, "received: \"OK\""), 1u) << gdb.out;
  EXPECT_EQ(count_of(gdb.out, "received: \"E01\""), 2u) << gdb.out;
}

// monitor symbols: an ELF whose image the flash holds is followed as at
// start-up (the hold20 image's passes, by its symbols), one it does not
// hold is refused.
TEST(Gdb, MonitorSymbolsFollowsTheImageTheFlashHolds) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const std::string hold20 = kImages + "larkspur-hold20.elf";
  const Outcome gdb =
      gdb_batch(port, {"file " + hold20, "load", "monitor symbols " + kElf,
                       "monitor symbols " + hold20, "monitor reset halt", "continue"});
  const Outcome end = board.wait();
  EXPECT_NE(gdb.err.find("monitor symbols: " + kElf +
                         ": its loadable bytes are not what the flash holds (load it first)\n"),
            std::string::npos)
      << gdb.out << gdb.err;
  EXPECT_NE(gdb.err.find("following " + hold20 + ": passes and phases by its symbols\n"),
            std::string::npos)
      << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("exited normally"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  // One pass of the voltmeter's loop with its 20 s hold, its reading read.
  EXPECT_NE(end.out.find("Summary: 1 pass"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("reading 12.649999 V"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("not tracked"), std::string::npos) << end.out;
}

// An interrupt whose vector is the HardFault handler's loop is exception 22
// (EXTI0): no fault, told once, gdb stopped as at a breakpoint.
TEST(Gdb, AnInterruptIntoTheHardFaultHandlersLoopIsNamedByItsNumber) {
  const std::string image = std::string(CRAFTED_IMAGE_DIR) + "/exti0_shared.elf";
  Background board({kBoard, "--gdb", "0", "--screen", "none", image});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const std::string where = R"(printf "ipsr %d at handler %d\n", $xpsr & 0x1ff, $pc == )"
                            R"((int)&HardFault_Handler)";
  const Outcome gdb =
      gdb_batch(port,
                {"continue", where, "stepi",
                 "printf \"still %d\\n\", $pc == (int)&HardFault_Handler", "detach"},
                image);
  const Outcome end = board.wait();
  EXPECT_NE(gdb.out.find("SIGTRAP"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(gdb.out.find("SIGSEGV"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("ipsr 22 at handler 1\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("still 1\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 4);
  EXPECT_EQ(end.err.find("HardFault)"), std::string::npos) << end.err;
  EXPECT_EQ(count_of(end.err, "larkspur-board: the firmware took exception 22 (EXTI0) from "), 1u)
      << end.err;
  EXPECT_NE(end.err.find("into a handler that loops, at HardFault_Handler (0x"), std::string::npos)
      << end.err;
}

// The button of the image driven by interrupts, pressed from gdb: PA0 low
// at tick 100, let go at tick 150 (each stop is a tick's, by its count),
// wakes EXTI0's handler, which switches the line to the raw code. Seen by
// the image's mode by its symbol and by the record's line (the monitor's
// reading knows only the voltmeter's passes).
TEST(Gdb, MonitorPinPressesTheButtonOfTheImageDrivenByInterrupts) {
  const std::string image = kImages + "larkspur-interrupts.elf";
  const std::string record = temp_path("gdb-press.csv");
  Background board({kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--until", "0.5",
                    "--record", record, image});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const auto at_tick = [](int n) {
    return std::vector<std::string>{
        "delete", "break SysTick_Handler if irq_ticks == " + std::to_string(n), "continue"};
  };
  std::vector<std::string> commands;
  for (const auto& step :
       {at_tick(100),
        {"printf \"before %d\\n\", irq_show_raw", "monitor pin PA0 0"},
        at_tick(150),
        {"monitor pin PA0 z"},
        at_tick(300),
        {"printf \"after %d presses %d\\n\", irq_show_raw, irq_presses", "delete", "continue"}}) {
    commands.insert(commands.end(), step.begin(), step.end());
  }
  const Outcome gdb = gdb_batch(port, commands, image);
  const Outcome end = board.wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(gdb.out.find("before 0\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.err.find("PA0 driven low: it reads 0\n"), std::string::npos) << gdb.err;
  EXPECT_NE(gdb.out.find("after 1 presses 1\n"), std::string::npos) << gdb.out << gdb.err;
  // The panel's line, one record row a change: the volts, then the code
  // after the press at about 0.100 s.
  const std::string rows = slurp(record);
  std::remove(record.c_str());
  const std::regex changes(
      R"(\n0\.0\d+,[^\n]*,IN: 12\.650 V,[^\n]*\n0\.10\d+,[^\n]*,RAW: 2048,[^\n]*\n$)");
  EXPECT_TRUE(std::regex_search(rows, changes)) << rows;
}

// The same without a debugger: the run ends at the exception, by number.
TEST(Exceptions, AnInterruptIntoALoopEndsTheRunByItsNumber) {
  for (const char* form : {".elf", ".bin"}) {
    const Outcome o =
        run({kBoard, "--screen", "none", std::string(CRAFTED_IMAGE_DIR) + "/exti0_shared" + form});
    EXPECT_EQ(o.status, 4) << form;
    EXPECT_NE(o.err.find("larkspur-board: the firmware took exception 22 (EXTI0) from "),
              std::string::npos)
        << form << "\n"
        << o.err;
    EXPECT_NE(o.out.find("exception 22 (EXTI0) into "), std::string::npos) << form << o.out;
    EXPECT_EQ(o.err.find("(HardFault)"), std::string::npos) << form << o.err;
  }
}

// With CONTROL.nPRIV set, gdb's writes of the special registers still land,
// as a probe's do, with the bits the part implements.
TEST(Gdb, SpecialRegistersAreWrittenInUnprivilegedThreadMode) {
  const auto show = [](const std::string& label) {
    return "printf \"" + label +
           R"( control %x basepri %x primask %x faultmask %x\n", $control, $basepri, $primask, )"
           R"($faultmask)";
  };
  Background board({kBoard, "--gdb", "0", "--screen", "none", "--passes", "1", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb = gdb_batch(
      port, {"break *DelayS", "continue", "delete", "set $control = 1", "set $basepri = 0x25",
             "set $primask = 3", "set $faultmask = 0xff", show("unprivileged"), "set $basepri = 0",
             "set $primask = 0", "set $faultmask = 0", "set $control = 4", show("back"),
             "maint flush register-cache",
             "printf \"read again control %x basepri %x\\n\", $control, $basepri", "kill"});
  const Outcome end = board.wait();
  // BASEPRI keeps its four priority bits, PRIMASK and FAULTMASK one.
  EXPECT_NE(gdb.out.find("unprivileged control 1 basepri 20 primask 1 faultmask 1\n"),
            std::string::npos)
      << gdb.out << gdb.err;
  // CONTROL written unprivileged: nPRIV cleared (bit 2 is not implemented).
  EXPECT_NE(gdb.out.find("back control 0 basepri 0 primask 0 faultmask 0\n"), std::string::npos)
      << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("read again control 0 basepri 0\n"), std::string::npos)
      << gdb.out << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
}

// The debug image, built beside the release image: gdb shows main's loop
// variables where the reading goes to the panel (code 2048: 12, then the
// fraction 0.6499996 times a million as a float).
TEST(Gdb, TheDebugImageShowsTheLoopsVariables) {
  const std::string debug_elf = LARKSPUR_ELF_DEBUG;
  Background board(
      {kBoard, "--gdb", "0", "--raw", "2048", "--screen", "none", "--passes", "1", debug_elf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  const Outcome gdb =
      gdb_batch(port, {"break OLED_ShowNum", "continue", "up", "info locals", "kill"}, debug_elf);
  board.wait();
  EXPECT_NE(gdb.out.find("in main () at "), std::string::npos) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("adcx = 12\ntemp = 649999.625\n"), std::string::npos)
      << gdb.out << gdb.err;
}

// The first SIGINT or SIGTERM while the board waits for gdb ends the run as
// it ends any other: interrupted, status 130.
TEST(Gdb, AStopSignalWhileWaitingForGdbEndsTheRun) {
  for (int sig : {SIGINT, SIGTERM}) {
    Background board({kBoard, "--gdb", "0", "--screen", "none", kElf});
    ASSERT_TRUE(board.started());
    ASSERT_FALSE(gdb_port(board).empty());
    board.signal(sig);
    const Outcome end = board.wait();
    EXPECT_EQ(end.signal, 0) << sig;
    EXPECT_EQ(end.status, 130) << sig << end.err;
    EXPECT_NE(end.out.find("interrupted"), std::string::npos) << sig << end.out;
  }
}

// A SIGTERM that arrives with gdb's interrupt is not taken for it: the run
// ends instead of halting for the debugger.
TEST(Gdb, ASignalThatComesWithTheDebuggersInterruptEndsTheRun) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", "--passes", "20", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  RawClient gdb(port);
  ASSERT_TRUE(gdb.connected());
  gdb.send("$c#63");
  ASSERT_EQ(gdb.byte(), '+');
  gdb.send("\x03");
  board.signal(SIGTERM);
  const Outcome end = board.wait();
  EXPECT_EQ(end.status, 130) << end.err << end.out;
  EXPECT_NE(end.out.find("interrupted"), std::string::npos) << end.out;
}

// A debugger that vanishes while the firmware runs leaves it running, and
// the port open: another gdb connects, finds the core where it stands, and
// ends the run.
TEST(Gdb, ADebuggerThatVanishedCanBeFollowedByAnother) {
  Background board({kBoard, "--gdb", "0", "--screen", "none", "--realtime", kElf});
  ASSERT_TRUE(board.started());
  const std::string port = gdb_port(board);
  ASSERT_FALSE(port.empty());
  {
    RawClient vanishing(port);
    ASSERT_TRUE(vanishing.connected());
    vanishing.send("$c#63");
    ASSERT_EQ(vanishing.byte(), '+');
  }
  const Outcome gdb = gdb_batch(
      port, {"printf \"pc in flash %d\\n\", ((unsigned)$pc >> 24) == 8", "monitor time", "kill"});
  const Outcome end = board.wait();
  EXPECT_NE(gdb.out.find("pc in flash 1\n"), std::string::npos) << gdb.out << gdb.err;
  EXPECT_TRUE(std::regex_search(gdb.err, std::regex(R"(virtual time \d+\.\d{9} s\n)"))) << gdb.err;
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("ended by gdb"), std::string::npos) << end.out << end.err;
}

}  // namespace
}  // namespace systest
