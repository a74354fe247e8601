// larkspur-board: runs a firmware image on the virtual board and shows what
// the panel shows. See usage_text() in cli_options.cpp for the options.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "board/voltmeter.h"
#include "frontend/cli/cli_options.h"
#include "frontend/cli/session.h"

#ifndef LARKSPUR_VERSION
#define LARKSPUR_VERSION "unknown"
#endif

namespace {

board::Board* g_board = nullptr;

// Ctrl-C ends the run at the next instruction block, so the outputs are
// completed and the summary printed; a second Ctrl-C ends the program.
void on_interrupt(int sig) {
  if (g_board != nullptr) g_board->request_stop();
  std::signal(sig, SIG_DFL);
}

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "larkspur-board: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::ParseResult parsed = cli::parse_options(std::vector<std::string>(argv, argv + argc));
  if (!parsed.ok()) return fail(parsed.error, 2);
  const cli::Options& options = parsed.options;
  if (options.help) {
    std::fputs(cli::usage_text().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("larkspur-board %s\n", LARKSPUR_VERSION);
    return 0;
  }

  try {
    board::Voltmeter voltmeter;
    voltmeter.board().load_elf(options.elf);
    cli::Session session(options, voltmeter);
    std::string error;
    if (!session.prepare(error)) return fail(error, 1);
    g_board = &voltmeter.board();
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    const int status = session.run();
    g_board = nullptr;
    return status;
  } catch (const std::exception& e) {
    g_board = nullptr;
    return fail(e.what(), 1);
  }
}
