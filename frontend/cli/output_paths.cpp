/*
 * Checks the paths of a run before it starts: one function looks for an output that cannot be
 * written, the other for an output that coincides with an input or with another output. Both
 * answer with one line naming the option, or with an empty string when nothing is wrong. The clash
 * check starts from a list of inputs and adds each output once it has been compared, so later
 * outputs meet the earlier ones through same_file. The --png directory gets a second stage, since
 * it stands for many files known only by the pattern of their names.
 */
#include "frontend/cli/output_paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "frontend/outputs/output_file.h"

namespace cli {

namespace {

struct Named {
  const char* option;  // "--vcd"; nullptr for the image
  const char* what;    // "the image", "the --input file", "also the --vcd file"
  std::string path;
};

// Makes a path comparable as text: absolute, then links resolved, then dots removed. Where a step
// reports an error the form before it is kept, so a path that cannot be resolved is still
// compared.
std::filesystem::path normal(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs : resolved).lexically_normal();
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa = {};
  struct stat sb = {};
  const bool has_a = ::stat(a.c_str(), &sa) == 0;
  const bool has_b = ::stat(b.c_str(), &sb) == 0;
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // When only one of the names can be found they are taken as different; the comparison as text is
  // left for two names that both fail, such as outputs not created yet.
  if (has_a != has_b) return false;
  return normal(a) == normal(b);
}

std::string output_unusable(const Options& o) {
  const std::pair<const char*, const std::string*> files[] = {
      {"--vcd", &o.vcd_file},       {"--log", &o.log_file},   {"--trace-file", &o.trace_file},
      {"--record", &o.record_file}, {"--plot", &o.plot_file}, {"--junit", &o.junit_file}};
  for (const auto& [option, path] : files) {
    if (path->empty()) continue;
    if (const std::string why = outputs::OutputFile::claim(*path); !why.empty()) {
      return std::string(option) + ": '" + *path + "' " + why;
    }
  }
  if (!o.png_dir.empty()) {
    std::error_code ec;
    // A directory that does not exist passes, since RunOutputs::open creates it.
    if (std::filesystem::exists(o.png_dir, ec) && !std::filesystem::is_directory(o.png_dir, ec)) {
      return "--png: '" + o.png_dir + "' is not a directory";
    }
  }
  return {};
}

// For "pass2-3-idle.png", i goes from 4 to 5 over the digit, 6 over the dash, 7, 8, then to 12
// over the letters, and the rest must be ".png" exactly. "pass2--idle.png" fails on its empty
// second number.
bool is_phase_png_name(const std::string& name) {
  // pass<digits>-<digits>-<letters>.png
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    return i > from;
  };
  if (name.compare(0, 4, "pass") != 0) return false;
  i = 4;
  if (!digits() || i >= name.size() || name[i++] != '-') return false;
  if (!digits() || i >= name.size() || name[i++] != '-') return false;
  const std::size_t from = i;
  while (i < name.size() && name[i] >= 'a' && name[i] <= 'z') ++i;
  return i > from && name.compare(i, std::string::npos, ".png") == 0;
}

std::string output_clash(const Options& o, const std::vector<std::string>& scenario_files) {
  // Inputs stand first, so an output that matches both an input and another output is reported as
  // the input.
  std::vector<Named> taken = {{nullptr, "the image", o.elf}};
  if (o.input == InputKind::kFile) taken.push_back({"--input", "the --input file", o.input_file});
  if (!o.scenario_file.empty())
    taken.push_back({"--scenario", "the --scenario file", o.scenario_file});
  for (const std::string& f : scenario_files) {
    taken.push_back({"--scenario", "a file the --scenario reads", f});
  }
  if (!o.expect_screen_file.empty()) {
    taken.push_back({"--expect-screen", "the --expect-screen file", o.expect_screen_file});
  }
  const Named outputs[] = {{"--vcd", "also the --vcd file", o.vcd_file},
                           {"--log", "also the --log file", o.log_file},
                           {"--trace-file", "also the --trace-file", o.trace_file},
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
    // Added only after its own comparison, so an output is not compared with itself: --vcd x --log
    // x gives "--log: 'x' is also the --vcd file".
    taken.push_back(out);
  }
  if (o.png_dir.empty()) return {};

  // The PNGs the run may write: none may be another output, nor stand
  // there already as another name of a file the run reads or writes.
  const std::filesystem::path png_dir = normal(o.png_dir);
  for (const Named& t : taken) {
    if (t.path.empty() || t.path == o.png_dir) continue;
    // As written and with its links resolved: a link is replaced, not followed.
    std::error_code ec;
    const std::filesystem::path as_written =
        std::filesystem::absolute(t.path, ec).lexically_normal();
    const std::filesystem::path p = normal(t.path);
    const auto in_png_dir = [&](const std::filesystem::path& f) {
      return is_phase_png_name(f.filename().string()) &&
             (f.parent_path() == png_dir || same_file(f.parent_path().string(), o.png_dir));
    };
    if (in_png_dir(as_written) || in_png_dir(p)) {
      return std::string(t.option != nullptr ? t.option : "the image") + ": '" + t.path +
             "' is a PNG the --png directory will hold";
    }
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(o.png_dir, ec);
  // A directory that cannot be opened, for one because it does not exist yet, sets ec and the loop
  // is not entered.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_phase_png_name(name)) continue;
    for (const Named& t : taken) {
      if (t.path.empty() || t.path == o.png_dir) continue;
      if (same_file(it->path().string(), t.path)) {
        std::string what = t.what;
        // Here the sentence is about the PNG, so "also the --log file" is shortened to "the --log
        // file".
        if (what.compare(0, 5, "also ") == 0) what.erase(0, 5);
        return "--png: '" + it->path().string() + "', a PNG the run may write, is " + what;
      }
    }
  }
  return {};
}

}  // namespace cli
