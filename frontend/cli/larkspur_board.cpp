// larkspur-board: runs a firmware image on the virtual board and shows what
// the panel shows. See usage_text() in cli_options.cpp for the options.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "board/voltmeter.h"
#include "frontend/cli/cli_options.h"
#include "frontend/cli/exit_status.h"
#include "frontend/cli/output_paths.h"
#include "frontend/cli/scenario.h"
#include "frontend/cli/session.h"
#include "frontend/cli/sweep_command.h"
#include "frontend/outputs/junit.h"
#include "frontend/outputs/svd.h"

#ifndef LARKSPUR_VERSION
#define LARKSPUR_VERSION "unknown"
#endif

namespace {

std::atomic<board::Board*> g_board{nullptr};
std::atomic<bool> g_stop_signal{false};

// Ctrl-C ends the run at the next instruction block, so the outputs are
// completed and the summary printed; a second Ctrl-C ends the program. So do
// SIGTERM, a closed terminal (SIGHUP), Ctrl-\ (SIGQUIT) and a reader of the
// output that went away (SIGPIPE, as in "| head -3"): their default would cut
// the VCD and the log mid-line. After a SIGPIPE, writes to that output fail
// quietly instead of ending the program before the files are closed.
void on_interrupt(int sig) {
  g_stop_signal = true;
  if (board::Board* b = g_board.load()) b->request_stop();
  std::signal(sig, sig == SIGPIPE ? SIG_IGN : SIG_DFL);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

using cli::Exit;

int fail(const std::string& message, Exit status) {
  std::fprintf(stderr, "larkspur-board: %s\n", message.c_str());
  return cli::code(status);
}

// A run that could not be made, or that the board stopped, still leaves
// its JUnit report when one was asked for, so that CI shows why.
int refuse(const cli::Options& o, const std::string& why, Exit status) {
  const int result = fail(why, status);
  if (!o.junit_file.empty()) {
    outputs::JunitCase c{"the run", o.scenario_file.empty() ? o.elf : o.scenario_file, false, why,
                         ""};
    c.error = true;
    if (const board::Status written = outputs::write_junit(o.junit_file, "larkspur-board", {c}, 0);
        !written) {
      fail(written.error(), status);
    }
  }
  return result;
}

// A descriptor 0-2 closed by whoever started us would be taken by the first
// file opened (a VCD as descriptor 1 would get the summary): each is opened
// on /dev/null first.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) std::_Exit(2);  // nothing left to report with
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  // From here a signal is a request to stop, taken by whatever phase runs
  // (reading a scenario, the run, the sweep), never an end with the outputs
  // open.
  for (int sig : kStopSignals) std::signal(sig, on_interrupt);
  const board::Result<cli::Options> parsed =
      cli::parse_options(std::vector<std::string>(argv, argv + argc));
  if (!parsed) return fail(parsed.error(), Exit::kUsage);
  cli::Options options = *parsed;
  if (options.help) {
    std::fputs(cli::usage_text().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("larkspur-board %s\n", LARKSPUR_VERSION);
    return 0;
  }
  if (!options.svd_file.empty()) {
    const board::Voltmeter voltmeter;
    const board::Status written = outputs::write_svd(voltmeter, options.svd_file);
    if (!written) return fail("--svd: " + written.error(), Exit::kCheckFailed);
    return 0;
  }

  std::optional<cli::Scenario> scenario;
  if (!options.scenario_file.empty()) {
    board::Result<cli::Scenario> read =
        cli::load_scenario(options.scenario_file, [] { return g_stop_signal.load(); });
    if (!read) {
      return g_stop_signal ? fail("interrupted", Exit::kInterrupted)
                           : refuse(options, read.error(), Exit::kUsage);
    }
    scenario = std::move(*read);
    board::Result<cli::Options> applied = cli::apply_scenario(*scenario, options);
    if (!applied) return refuse(options, applied.error(), Exit::kUsage);
    options = std::move(*applied);
  }
  // Every file the run reads and writes is known now, before anything is
  // written.
  if (const std::string clash =
          cli::output_clash(options, scenario ? scenario->files_read : std::vector<std::string>{});
      !clash.empty()) {
    return fail(clash, Exit::kUsage);
  }
  if (const std::string unusable = cli::output_unusable(options); !unusable.empty()) {
    return fail(unusable, Exit::kUsage);
  }
  if (options.sweep) {
    return cli::run_sweep_command(options, stdout, stderr, &g_stop_signal);
  }

  try {
    board::Voltmeter voltmeter;
    // A signal from here on also stops the board (the run takes it when it
    // starts).
    g_board = &voltmeter.board();
    if (g_stop_signal) return fail("interrupted", Exit::kInterrupted);
    struct Unset {
      ~Unset() { g_board = nullptr; }
    } unset;
    if (const board::Status loaded =
            voltmeter.board().load_image(options.elf, options.load_address);
        !loaded) {
      return refuse(options, loaded.error(), Exit::kImage);
    }
    cli::Session session(options, voltmeter);
    if (scenario) session.set_scenario(&*scenario);
    session.watch_stop_signal(&g_stop_signal);
    if (const board::Status prepared = session.prepare(); !prepared) {
      return g_stop_signal ? fail("interrupted", Exit::kInterrupted)
                           : refuse(options, prepared.error(), session.refusal());
    }
    return session.run();
  } catch (const std::exception& e) {
    // Nothing the board throws is expected here: a host failure of ours.
    return refuse(options, e.what(), Exit::kBoardStopped);
  }
}
