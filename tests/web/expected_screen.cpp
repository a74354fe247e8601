// The panel the test kit expects once a pass has read `raw`, as the text
// form ('#' lit, '.' dark, 64 lines of 128): the page's canvas is held to it.
//   web_expected_screen IMAGE.elf RAW
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/image_tables.h"
#include "tests/support/reading.h"
#include "tests/support/screen.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: web_expected_screen IMAGE.elf RAW\n", stderr);
    return 2;
  }
  const support::Tables tables = support::read_tables(std::string(argv[1]));
  const unsigned raw = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const std::string text = support::pass_screen(tables, support::reading_line(raw)).text();
  std::fputs(text.c_str(), stdout);
  return 0;
}
