/*
 * Feeds arbitrary bytes to the ELF parser with a fixed memory map, then checks either the
 * refusal's text or the returned image. The checks stand outside the try block, so a failed one
 * leaves as std::logic_error.
 */
#include <span>
#include <stdexcept>
#include <string>

#include "board/core/elf.h"
#include "fuzz/entries.h"

namespace fuzz {

namespace {

// The board's map (board/core/board.h): 256 KB flash, 48 KB SRAM.
constexpr board::MemoryRegion kRegions[] = {{"flash", 0x0800'0000, 256 * 1024},
                                            {"RAM", 0x2000'0000, 48 * 1024}};

// One region must hold the whole range; parts lying in two regions do not add up.
bool fits(std::uint32_t addr, std::uint32_t len) {
  for (const board::MemoryRegion& r : kRegions) {
    if (r.contains(addr, len)) return true;
  }
  return false;
}

void promise(bool kept, const char* what) {
  if (!kept) throw std::logic_error(std::string("parse_elf broke its promise: ") + what);
}

}  // namespace

void elf_entry(const std::uint8_t* data, std::size_t size) {
  board::ElfImage image;
  try {
    image = board::parse_elf(std::span<const std::uint8_t>(data, size), "input.elf", kRegions);
  } catch (const board::LoadError& e) {
    promise(std::string(e.what()).rfind("input.elf: ", 0) == 0, "an error names the file");
    return;
  }
  promise(!image.segments.empty(), "a loaded image has a segment");
  for (const board::ElfSegment& s : image.segments) {
    promise(s.bytes.size() <= s.memory_size, "file bytes fit the segment");
    // A segment with no file bytes, such as zeroed data, loads nothing, so its load address is not
    // checked.
    promise(s.bytes.empty() || fits(s.load_address, static_cast<std::uint32_t>(s.bytes.size())),
            "file bytes load into a region");
    promise(fits(s.virtual_address, s.memory_size), "a segment runs within a region");
  }
  for (const board::ElfSymbol& s : image.symbols) {
    // ARM mapping symbols such as $t and $d only mark code and data.
    promise(!s.name.empty() && s.name[0] != '$', "symbols have names");
    // With duplicate names, find may return another symbol; only a null result fails.
    promise(image.find(s.name) != nullptr, "every symbol can be found by its name");
  }
}

}  // namespace fuzz
