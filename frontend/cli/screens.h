// What the terminal shows of a run outside the live view: the panel at each
// phase, framed in braille or half blocks, with --screen text the last
// panel as text, and a progress bar on standard error for a long run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "board/voltmeter.h"
#include "frontend/cli/cli_options.h"

namespace cli {

class Screens {
 public:
  explicit Screens(const Options& options) : options_(options) {}

  // The bar is drawn only when asked for (a long run, standard error a
  // terminal).
  void use_progress(bool on) { progress_ = on; }
  void progress(double fraction, const std::string& label);
  void clear_progress();

  // The panel at phase `index` of pass `pass`, unless it looks as it did
  // when last shown (--verbose shows every one). False when standard output
  // could not be written.
  bool phase(int pass, int index, const std::string& name, const board::Picture& picture,
             std::uint64_t ps);
  // At the end: with --screen text the last panel goes to standard output,
  // and the summary to standard error. Where the summary goes.
  std::FILE* final_panel(const board::Picture& picture);

 private:
  const Options& options_;
  std::vector<std::optional<board::Picture>> shown_;  // per phase, as last put on the terminal
  bool progress_ = false;
  bool progress_shown_ = false;
};

}  // namespace cli
