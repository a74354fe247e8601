// The firmware's own fonts, built from the same tables as the image. An image
// that does not name its fonts (stripped, Intel HEX, raw binary) is read with
// these: a build of this firmware draws with them whatever form it takes.
#pragma once

#include <cstdint>
#include <span>

namespace run {

std::span<const std::uint8_t> project_font6x8();   // 92 glyphs of 6 bytes from ' '
std::span<const std::uint8_t> project_font8x16();  // 95 glyphs of 16 bytes from ' '

}  // namespace run
