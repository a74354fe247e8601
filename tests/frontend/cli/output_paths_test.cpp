// The outputs of a run are refused when they are the image, the input file
// or another output, however the path is spelled.
#include "frontend/cli/output_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "tests/support/param_name.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// A directory holding the image a.elf, the input in.csv, a symbolic and a
// hard link to the image, and a subdirectory.
class Files : public ::testing::Environment {
 public:
  // Must work without the directory being there: gtest evaluates the parameter tables below, which
  // call at(), before SetUp has made anything. The process id keeps test processes running at the
  // same time out of each other's files.
  static fs::path dir() {
    return fs::temp_directory_path() / ("larkspur_outputs_" + std::to_string(::getpid()));
  }
  void SetUp() override {
    fs::remove_all(dir());  // left by an earlier process of this number that was killed
    // Creates the directory itself along with sub; it has to come before the streams below, since
    // an ofstream does not make missing directories.
    fs::create_directories(dir() / "sub");
    std::ofstream(dir() / "a.elf") << "image";
    std::ofstream(dir() / "in.csv") << "0,1\n";
    fs::create_symlink(dir() / "a.elf", dir() / "link.elf");
    // A second name for the same inode: resolving the path still gives hard.elf, so only comparing
    // file identity can tell that it is the image. The target must already exist.
    fs::create_hard_link(dir() / "a.elf", dir() / "hard.elf");
  }
  void TearDown() override { fs::remove_all(dir()); }
};
// Registered during static initialisation, so SetUp runs once before the first test. gtest owns
// the object and deletes it; the pointer must not be deleted here.
const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new Files);

// Joins without normalising, so at("sub/../a.elf") keeps its dots and the expected messages can
// quote the path as spelled. An absolute name would replace the directory altogether.
std::string at(const std::string& name) {
  return (Files::dir() / name).string();
}

struct Case {
  const char* what;
  std::string vcd, log, png;
  std::string expect;  // empty: no clash
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class OutputClash : public ::testing::TestWithParam<Case> {};

// Image and input are set for each row, so an output can clash with either. Comparing the whole
// message also pins which option is blamed: when log and vcd name one file, it is --log.
TEST_P(OutputClash, IsFoundBeforeAnythingIsWritten) {
  Options o;
  o.elf = at("a.elf");
  o.input = InputKind::kFile;
  o.input_file = at("in.csv");
  o.vcd_file = GetParam().vcd;
  o.log_file = GetParam().log;
  o.png_dir = GetParam().png;
  EXPECT_EQ(output_clash(o), GetParam().expect);
}

// In the "new file" row neither path exists, so there is no inode to compare: sub/../out has to
// reduce to out. The texts become test names, which gtest requires to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputClash,
    ::testing::Values(
        Case{"vcd is the image", at("a.elf"), "", "", "--vcd: '" + at("a.elf") + "' is the image"},
        Case{"another spelling", at("sub/../a.elf"), "", "",
             "--vcd: '" + at("sub/../a.elf") + "' is the image"},
        Case{"symbolic link", "", at("link.elf"), "",
             "--log: '" + at("link.elf") + "' is the image"},
        Case{"hard link", "", at("hard.elf"), "", "--log: '" + at("hard.elf") + "' is the image"},
        Case{"log is the input", "", at("sub/../in.csv"), "",
             "--log: '" + at("sub/../in.csv") + "' is the --input file"},
        Case{"two outputs in one new file", at("out"), at("sub/../out"), "",
             "--log: '" + at("sub/../out") + "' is also the --vcd file"},
        Case{"png over the log", "", at("out.log"), at("./out.log"),
             "--png: '" + at("./out.log") + "' is also the --log file"},
        Case{"apart", at("out.vcd"), at("out.log"), at("png"), ""}, Case{"none", "", "", "", ""}),
    [](const auto& info) { return testnames::param_name(info.param.what); });

// An output the run could not write is refused before it, not found at its
// end with the work lost (--junit and --plot are written only then).
using OptionField = std::string Options::*;
struct Unusable {
  const char* what;
  // A pointer to member, so that one test body can set whichever Options field the row picks.
  OptionField option;
  std::string path;
  std::string expect;  // empty: usable
};

void PrintTo(const Unusable& c, std::ostream* os) {
  *os << c.what;
}

class OutputUnusable : public ::testing::TestWithParam<Unusable> {};

TEST_P(OutputUnusable, IsRefusedBeforeTheRun) {
  Options o;
  o.elf = at("a.elf");
  // Member access binds tighter than .*, so this reads as o.*(GetParam().option).
  o.*GetParam().option = GetParam().path;
  EXPECT_EQ(output_unusable(o), GetParam().expect);
}

// The png rows turn the rule round: an existing file is refused, and new/png is accepted although
// new is missing too, while --plot with a missing parent is refused. The endings after "cannot be
// written" are the system's texts for ENOENT and ENOTDIR.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputUnusable,
    ::testing::Values(
        Unusable{"log is a directory", &Options::log_file, at("sub"),
                 "--log: '" + at("sub") + "' is a directory, not a file"},
        Unusable{"junit is a directory", &Options::junit_file, at("sub/."),
                 "--junit: '" + at("sub/.") + "' is a directory, not a file"},
        Unusable{"plot in a missing directory", &Options::plot_file, at("none/p.png"),
                 "--plot: '" + at("none/p.png") + "' cannot be written: No such file or directory"},
        Unusable{"record under a file", &Options::record_file, at("in.csv/r.csv"),
                 "--record: '" + at("in.csv/r.csv") + "' cannot be written: Not a directory"},
        Unusable{"trace file is a directory", &Options::trace_file, at("sub/"),
                 "--trace-file: '" + at("sub/") + "' is a directory, not a file"},
        Unusable{"png is a file", &Options::png_dir, at("in.csv"),
                 "--png: '" + at("in.csv") + "' is not a directory"},
        Unusable{"png is a new directory", &Options::png_dir, at("new/png"), ""},
        Unusable{"vcd is a new file", &Options::vcd_file, at("sub/new.vcd"), ""},
        Unusable{"log is a file", &Options::log_file, at("in.csv"), ""}),
    [](const auto& info) { return testnames::param_name(info.param.what); });

TEST(SameFile, ExistingFilesByInodeOthersByPath) {
  EXPECT_TRUE(same_file(at("a.elf"), at("hard.elf")));
  EXPECT_FALSE(same_file(at("a.elf"), at("in.csv")));
  // With one file present and the other missing, the answer is no.
  EXPECT_FALSE(same_file(at("a.elf"), at("missing.elf")));
  EXPECT_TRUE(same_file(at("missing"), at("sub/../missing")));
  // The same last name in two directories is still two files.
  EXPECT_FALSE(same_file(at("missing"), at("sub/missing")));
}

}  // namespace
}  // namespace cli
