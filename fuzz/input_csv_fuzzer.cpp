// libFuzzer target: the --input CSV parser.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input_csv_entry(data, size);
  return 0;
}
