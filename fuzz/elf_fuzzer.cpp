// libFuzzer target: the ELF loader.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::elf_entry(data, size);
  return 0;
}
