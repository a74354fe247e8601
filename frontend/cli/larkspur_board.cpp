// larkspur-board: runs a firmware image on the virtual board and shows what
// the panel shows. See usage_text() in cli_options.cpp for the options.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "board/voltmeter.h"
#include "frontend/cli/cli_options.h"
#include "frontend/cli/output_paths.h"
#include "frontend/cli/scenario.h"
#include "frontend/cli/session.h"
#include "frontend/cli/sweep_command.h"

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

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "larkspur-board: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::ParseResult parsed = cli::parse_options(std::vector<std::string>(argv, argv + argc));
  if (!parsed.ok()) return fail(parsed.error, 2);
  cli::Options options = parsed.options;
  if (options.help) {
    std::fputs(cli::usage_text().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("larkspur-board %s\n", LARKSPUR_VERSION);
    return 0;
  }

  if (const std::string clash = cli::output_clash(options); !clash.empty()) return fail(clash, 2);
  std::optional<cli::Scenario> scenario;
  if (!options.scenario_file.empty()) {
    try {
      scenario = cli::load_scenario(options.scenario_file);
      options = cli::apply_scenario(*scenario, options);
    } catch (const cli::ScenarioError& e) {
      return fail(e.what(), 1);
    }
  }
  if (options.sweep) {
    try {
      return cli::run_sweep_command(options, stdout, stderr);
    } catch (const std::exception& e) {
      return fail(e.what(), 1);
    }
  }

  try {
    board::Voltmeter voltmeter;
    // From here a signal is a request to stop (the run takes it when it
    // starts), never an end with the outputs open.
    g_board = &voltmeter.board();
    for (int sig : kStopSignals) std::signal(sig, on_interrupt);
    struct Unset {
      ~Unset() { g_board = nullptr; }
    } unset;
    voltmeter.board().load_elf(options.elf);
    cli::Session session(options, voltmeter);
    if (scenario) session.set_scenario(&*scenario);
    session.watch_stop_signal(&g_stop_signal);
    std::string error;
    if (!session.prepare(error)) return fail(error, 1);
    return session.run();
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }
}
