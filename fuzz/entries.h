// Entry points shared by the fuzzers and by the replay of their kept inputs.
// Each hands the bytes to the parser as the board would, accepts the
// parser's own refusal (LoadError, or an error in the result),
// and checks what a successful parse promises. Anything else escapes: a
// crash, a sanitizer report, or a std::logic_error naming the broken promise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The ELF loader, with the board's memory regions.
void elf_entry(const std::uint8_t* data, std::size_t size);
// The Intel HEX reader, with the same regions.
void ihex_entry(const std::uint8_t* data, std::size_t size);
// The --input CSV parser.
void input_csv_entry(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
