#include "frontend/cli/screens.h"

#include "board/core/time_units.h"
#include "frontend/cli/report.h"
#include "frontend/outputs/render.h"

namespace cli {

void Screens::progress(double fraction, const std::string& label) {
  if (!progress_) return;
  std::string line = "\r";
  line.append(progress_line(fraction, 40, label)).append("\x1b[K");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  progress_shown_ = true;
}

void Screens::clear_progress() {
  if (!progress_shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  progress_shown_ = false;
}

bool Screens::phase(int pass, int index, const std::string& name, const board::Picture& picture,
                    std::uint64_t ps) {
  if (options_.screen != ScreenMode::kTerm && options_.screen != ScreenMode::kBlocks) return true;
  // A phase that looks as it did when last shown is not shown again (a
  // long run at one input would repeat four screens per pass); --verbose
  // shows every one.
  // pass 0: an untracked run, where each call is a change of the panel.
  if (pass > 0) {
    if (static_cast<std::size_t>(index) > shown_.size()) shown_.resize(index);
    std::optional<board::Picture>& shown = shown_[static_cast<std::size_t>(index - 1)];
    if (!options_.verbose && shown && *shown == picture) return true;
    shown = picture;
  }
  clear_progress();
  const std::string dot = " \u00B7 ";
  const std::string caption = (pass > 0 ? "pass " + std::to_string(pass) + dot + name
                                        : "panel change " + std::to_string(index)) +
                              dot + board::seconds_text(ps, 6);
  const std::string frame =
      outputs::render_framed(picture,
                             options_.screen == ScreenMode::kTerm ? outputs::TermGlyphs::kBraille
                                                                  : outputs::TermGlyphs::kHalfBlock,
                             caption);
  std::fwrite(frame.data(), 1, frame.size(), stdout);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

std::FILE* Screens::final_panel(const board::Picture& picture) {
  if (options_.screen != ScreenMode::kText || options_.live) return stdout;
  const std::string text = outputs::render_text(picture);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return stderr;
}

}  // namespace cli
