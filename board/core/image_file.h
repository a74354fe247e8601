// An image in any of the forms a programmer takes: ELF (with or without
// its symbols), Intel HEX, or raw binary at a load address. The HEX and
// binary forms carry no symbols: the image has only its segments.
//
// Strict, as the ELF reader is: every HEX record's length, type and checksum
// are checked, and every byte must land in the regions given, and only once
// (two records for one byte are refused, with both lines); a problem is
// refused with the file, the line and what is wrong. Lines may end in LF,
// CRLF or a lone CR.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "board/core/elf.h"
#include "board/core/result.h"

namespace board {

Result<ElfImage> parse_ihex(std::string_view text, const std::string& path,
                            std::span<const MemoryRegion> regions);

Result<ElfImage> raw_binary(std::span<const std::uint8_t> bytes, const std::string& path,
                            std::uint32_t load_address, std::span<const MemoryRegion> regions);

// Reads path as an ELF file (by its magic number), Intel HEX (.hex, .ihex,
// or text that starts with ':') or raw binary (.bin, or any other file when
// a load address is given; without one, at the start of `regions[0]`). A
// load address given for an ELF or HEX file is refused: they carry their own.
Result<ElfImage> read_image(const std::string& path, std::optional<std::uint32_t> load_address,
                            std::span<const MemoryRegion> regions);

}  // namespace board
