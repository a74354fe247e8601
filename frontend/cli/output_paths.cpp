#include "frontend/cli/output_paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace cli {

namespace {

struct Named {
  const char* option;  // "--vcd"; nullptr for the image
  const char* what;    // "the image", "the --input file", "also the --vcd file"
  std::string path;
};

std::filesystem::path normal(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs : resolved).lexically_normal();
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  const bool has_a = ::stat(a.c_str(), &sa) == 0;
  const bool has_b = ::stat(b.c_str(), &sb) == 0;
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (has_a != has_b) return false;
  return normal(a) == normal(b);
}

std::string output_clash(const Options& o) {
  std::vector<Named> taken = {{nullptr, "the image", o.elf}};
  if (o.input == InputKind::kFile) taken.push_back({"--input", "the --input file", o.input_file});
  if (!o.scenario_file.empty())
    taken.push_back({"--scenario", "the --scenario file", o.scenario_file});
  if (!o.expect_screen_file.empty()) {
    taken.push_back({"--expect-screen", "the --expect-screen file", o.expect_screen_file});
  }
  const Named outputs[] = {{"--vcd", "also the --vcd file", o.vcd_file},
                           {"--log", "also the --log file", o.log_file},
                           {"--png", "also the --png directory", o.png_dir},
                           {"--record", "also the --record file", o.record_file},
                           {"--plot", "also the --plot file", o.plot_file},
                           {"--junit", "also the --junit file", o.junit_file}};
  for (const Named& out : outputs) {
    if (out.path.empty()) continue;
    for (const Named& t : taken) {
      if (same_file(out.path, t.path)) {
        return std::string(out.option) + ": '" + out.path + "' is " + t.what;
      }
    }
    taken.push_back(out);
  }
  return {};
}

}  // namespace cli
