// Every kept input of the fuzzers (fuzz/corpus/<target>/: seeds and the
// inputs that once crashed a parser), run through the fuzzers' own entry
// points in the normal build: each must end in a result or in the parser's
// own error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/entries.h"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  void (*entry)(const std::uint8_t*, std::size_t);
};

void PrintTo(const Target& t, std::ostream* os) {
  *os << t.name;
}

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInputEndsInAResultOrTheParsersOwnError) {
  const fs::path dir = fs::path(FUZZ_CORPUS_DIR) / GetParam().name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::size_t files = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    EXPECT_NO_THROW(GetParam().entry(bytes.data(), bytes.size())) << e.path().filename();
    ++files;
  }
  EXPECT_GT(files, 0u) << "no inputs kept in " << dir;
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay,
                         ::testing::Values(Target{"elf", fuzz::elf_entry},
                                           Target{"ihex", fuzz::ihex_entry},
                                           Target{"input_csv", fuzz::input_csv_entry}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
