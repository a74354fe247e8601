/*
 * Turns a plot's data into one self-contained gnuplot script and runs gnuplot on it to get a PNG.
 * write_plot drives the work: it makes a temporary script file, opens the image's OutputFile,
 * fills the script with plot_script's text aimed at the image's temporary name, and waits for
 * gnuplot to end. The image is committed only after a clean exit that left something in it. From
 * the point where the script file exists, an early return relies on destructors to remove the
 * script and discard the image.
 */
#include "frontend/outputs/plot.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "frontend/outputs/output_file.h"

extern char** environ;

namespace outputs {

namespace {

// A gnuplot string in double quotes: backslashes and quotes escaped, line
// ends dropped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\n' || c == '\r') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Ten significant digits hide binary rounding, so 0.1 + 0.2 prints as 0.3. The longest result,
// such as -1.234567891e+308, is 17 characters and fits the buffer.
std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

std::string plot_script(const PlotSpec& spec, const std::string& path) {
  std::string s;
  s += "set terminal png size 1000,500\n";
  s += "set output " + quoted(path) + "\n";
  s += "set title " + quoted(spec.title) + "\n";
  s += "set xlabel " + quoted(spec.x_label) + "\n";
  s += "set ylabel " + quoted(spec.y_label) + "\n";
  s += "set grid\nset key outside right top\n";
  if (!spec.y_format.empty()) s += "set format y " + quoted(spec.y_format) + "\n";
  // The first point seeds both bounds, so data wholly above or below zero does not pull zero into
  // the range. A constant 3.3 with a span of 0.01 gives [3.295:3.305]; with no points no range is
  // set.
  if (spec.min_y_span > 0) {
    bool any = false;
    double low = 0, high = 0;
    for (const PlotSeries& series : spec.series) {
      for (const auto& [x, y] : series.points) {
        low = any ? std::min(low, y) : y;
        high = any ? std::max(high, y) : y;
        any = true;
      }
    }
    if (any && high - low < spec.min_y_span) {
      const double mid = (low + high) / 2;
      s += "set yrange [" + number(mid - spec.min_y_span / 2) + ":" +
           number(mid + spec.min_y_span / 2) + "]\n";
    }
  }
  // An empty series gets its data block too, so that $s2 is the third series in both loops, though
  // the plot command below skips empty ones.
  for (std::size_t i = 0; i < spec.series.size(); ++i) {
    s += "$s" + std::to_string(i) + " << EOD\n";
    for (const auto& [x, y] : spec.series[i].points) s += number(x) + " " + number(y) + "\n";
    s += "EOD\n";
  }
  // The x bounds are data values while "graph 0" to "graph 1" is the full height of the plot,
  // whatever the y range.
  for (const auto& [from, to] : spec.shaded) {
    s += "set object rectangle from " + number(from) + ", graph 0 to " + number(to) +
         ", graph 1 behind fillcolor rgb \"#ffd0d0\" fillstyle solid 1.0 noborder\n";
  }
  s += "plot ";
  bool first = true;
  for (std::size_t i = 0; i < spec.series.size(); ++i) {
    if (spec.series[i].points.empty()) continue;
    if (!first) s += ", ";
    first = false;
    s += "$s" + std::to_string(i) + " using 1:2 with " +
         (spec.series[i].steps ? "steps" : "lines") + " linewidth 2 title " +
         quoted(spec.series[i].title);
  }
  // Rectangle objects have no entry in the key, so a NaN curve, which draws nothing, carries the
  // title and colour for them.
  if (!spec.shaded.empty() && !spec.shaded_title.empty()) {
    s += std::string(first ? "" : ", ") +
         "NaN with boxes fillcolor rgb \"#ffd0d0\" fillstyle solid 1.0 title " +
         quoted(spec.shaded_title);
    first = false;
  }
  if (first) s += "NaN notitle";
  return s + "\n";
}

board::Status write_plot(const PlotSpec& spec, const std::string& path) {
  char script_path[] = "/tmp/larkspur-plot-XXXXXX";
  const int fd = ::mkstemp(script_path);
  if (fd < 0)
    return board::Failure{std::string("cannot write the plot's script: ") + std::strerror(errno)};
  ::close(fd);
  struct Remove {
    const char* p;
    ~Remove() { std::remove(p); }
  } remove{script_path};
  OutputFile image(path);
  if (!image.ok()) return board::Failure{image.error()};
  {
    std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
    out << plot_script(spec, image.temp_path());
    if (!out) return board::Failure{"cannot write the plot's script"};
  }
  // gnuplot's own messages go to our standard error; nothing reads its output.
  const char* argv[] = {"gnuplot", script_path, nullptr};
  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, "gnuplot", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // posix_spawnp returns its error number and need not set errno, hence rc in the message.
  if (rc != 0) {
    return board::Failure{rc == ENOENT ? "gnuplot not found (apt-get install gnuplot-nox)"
                                       : std::string("cannot run gnuplot: ") + std::strerror(rc)};
  }
  int status = 0;
  // A signal caught during the wait ends waitpid with EINTR while the child still runs, so the
  // wait starts again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return board::Failure{std::string("waiting for gnuplot: ") + std::strerror(errno)};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return board::Failure{path + ": gnuplot failed to draw the plot"};
  // gnuplot may say nothing of a file it could not write: an empty one is
  // no plot. A device or a FIFO, written in place, has no size to tell.
  struct stat st = {};
  if (::stat(image.temp_path().c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0))
    return board::Failure{path + ": gnuplot wrote no plot"};
  if (!image.commit()) return board::Failure{image.error()};
  return board::ok();
}

}  // namespace outputs
