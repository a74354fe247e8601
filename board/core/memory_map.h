// The part's memory map as the reference manual draws it (STM32F103,
// high-density line), with the Cortex-M3's private peripheral bus: every
// address of the 4 GB space lies in exactly one region, and what the part
// has nothing at is a region named "reserved". The board names by it what
// the firmware touched where no model answers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace board {

struct MapRegion {
  std::string_view name;
  std::uint32_t base;
  std::uint32_t end;  // the last byte, as the manual writes the range
  bool reserved() const { return name == "reserved"; }
};

// The regions in address order.
std::span<const MapRegion> memory_map();
// The region holding addr (nullptr only if the table left a hole).
const MapRegion* memory_region(std::uint32_t addr);

}  // namespace board
