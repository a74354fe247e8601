// libFuzzer target: the Intel HEX reader.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ihex_entry(data, size);
  return 0;
}
