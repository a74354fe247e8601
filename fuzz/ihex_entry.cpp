/*
 * Parses the bytes as Intel HEX text against the two regions, then takes one of two paths: a
 * refusal has only its message checked, while an image has each segment checked alone and then
 * against its neighbours for overlap.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/core/image_file.h"
#include "fuzz/entries.h"

namespace fuzz {

namespace {

// The board's map (board/core/board.h): 256 KB flash, 48 KB SRAM.
constexpr board::MemoryRegion kRegions[] = {{"flash", 0x0800'0000, 256 * 1024},
                                            {"RAM", 0x2000'0000, 48 * 1024}};

bool fits(std::uint32_t addr, std::uint32_t len) {
  for (const board::MemoryRegion& r : kRegions) {
    if (r.contains(addr, len)) return true;
  }
  return false;
}

void promise(bool kept, const char* what) {
  if (!kept) throw std::logic_error(std::string("parse_ihex broke its promise: ") + what);
}

}  // namespace

void ihex_entry(const std::uint8_t* data, std::size_t size) {
  // The length is passed explicitly, so zero bytes in the input reach the parser too.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const board::Result<board::ElfImage> image = board::parse_ihex(text, "input.hex", kRegions);
  if (!image.ok()) {
    // Searching back from position 0 can match only at the start, making this a prefix test.
    promise(image.error().rfind("input.hex", 0) == 0, "an error names the file");
    return;
  }
  promise(!image->segments.empty(), "a loaded image has a segment");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const board::ElfSegment& s : image->segments) {
    promise(!s.bytes.empty() && s.bytes.size() == s.memory_size, "a segment is its bytes");
    promise(fits(s.load_address, static_cast<std::uint32_t>(s.bytes.size())),
            "bytes load into a region");
    // Ends are exclusive, and the 64-bit sum cannot wrap.
    ranges.emplace_back(s.load_address, s.load_address + std::uint64_t{s.bytes.size()});
  }
  std::sort(ranges.begin(), ranges.end());
  // Once sorted by start, comparing neighbours is enough: [0,4) and [4,8) pass, [0,4) and [3,8)
  // throw.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    promise(ranges[i - 1].second <= ranges[i].first, "no byte is given twice");
  }
}

}  // namespace fuzz
