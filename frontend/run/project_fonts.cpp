#include "frontend/run/project_fonts.h"

// The art and its packing, not the firmware's tables themselves.
#define LARKSPUR_CODETAB_ART_ONLY
#include "User/oled/codetab.h"

namespace run {

std::span<const std::uint8_t> project_font6x8() {
  return codetab_art::kF6x8Bytes;
}
std::span<const std::uint8_t> project_font8x16() {
  return codetab_art::kF8x16Bytes;
}

}  // namespace run
