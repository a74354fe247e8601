// The same image in every form a programmer takes (the ELF, the ELF
// stripped of its symbols, Intel HEX and raw binary, made here by objcopy)
// puts the same bytes in flash and runs the same, to the cycle; only the
// ELF with its symbols names its functions. objcopy ends HEX lines in CRLF;
// the same file with LF or lone CR line ends is the same image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/core/board.h"
#include "board/voltmeter.h"

namespace {

struct Form {
  const char* name;
  std::vector<std::string> objcopy;  // how it is made from the ELF; empty: the ELF itself
  const char* line_end = nullptr;    // what each CRLF objcopy wrote becomes
};

std::string made(const Form& f, const std::string& dir) {
  if (f.objcopy.empty()) return LARKSPUR_ELF;
  std::string path = dir + "/larkspur-" + f.name;
  std::string command = LARKSPUR_OBJCOPY;
  for (const std::string& a : f.objcopy) command += " " + a;
  command += std::string(" ") + LARKSPUR_ELF + " " + path;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  if (f.line_end != nullptr) {
    std::string text;
    {
      std::ifstream in(path, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t crlf = text.find("\r\n", at);
      if (crlf == std::string::npos) {
        out += text.substr(at);
        break;
      }
      out += text.substr(at, crlf - at) + f.line_end;
      at = crlf + 2;
    }
    EXPECT_NE(out, text) << f.name << ": no CRLF to change";
    std::ofstream(path, std::ios::binary) << out;
  }
  return path;
}

TEST(ImageForms, EveryFormLoadsTheSameBytesAndRunsTheSame) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("larkspur-forms-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  const Form forms[] = {{"elf", {}},
                        {"stripped.elf", {"--strip-all"}},
                        {"image.hex", {"-O", "ihex"}},
                        {"image-lf.hex", {"-O", "ihex"}, "\n"},
                        {"image-cr.hex", {"-O", "ihex"}, "\r"},
                        {"image.bin", {"-O", "binary"}}};
  std::vector<std::uint8_t> flash;
  std::uint32_t pc = 0, sp = 0;
  std::uint64_t cycles = 0;
  for (const Form& f : forms) {
    board::Voltmeter vm;
    board::Board& b = vm.board();
    const board::Status loaded = b.load_image(made(f, dir));
    ASSERT_TRUE(loaded.ok()) << f.name << ": " << loaded.error();
    EXPECT_EQ(b.symbol("DelayS") != nullptr, std::string(f.name) == "elf") << f.name;
    // A second of the firmware's start-up and first pass.
    b.run(board::RunLimits::seconds(1.0));
    const std::vector<std::uint8_t> here(b.flash().begin(), b.flash().end());
    if (flash.empty()) {
      flash = here;
      pc = b.reg(board::Reg::kPc);
      sp = b.reg(board::Reg::kSp);
      cycles = b.scheduler().now();
      continue;
    }
    EXPECT_TRUE(here == flash) << f.name << ": flash differs";
    EXPECT_EQ(b.reg(board::Reg::kPc), pc) << f.name;
    EXPECT_EQ(b.reg(board::Reg::kSp), sp) << f.name;
    EXPECT_EQ(b.scheduler().now(), cycles) << f.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
