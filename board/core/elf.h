// Reading the firmware image: a 32-bit little-endian ARM executable.
//
// Only what the board needs: the bytes of each loadable segment at its load
// address and the symbol table. Every offset and size in the file is checked
// before use, so a damaged or foreign file is refused with a LoadError that
// names the file and the problem, never read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace board {

class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A range of the target's address space that may receive loaded bytes.
struct MemoryRegion {
  std::string_view name;
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  bool contains(std::uint32_t addr, std::uint32_t len) const {
    return addr >= base && len <= size && addr - base <= size - len;
  }
};

// "flash (0x08000000-0x0803FFFF) and RAM (...)", for messages.
std::string describe_regions(std::span<const MemoryRegion> regions);
// [addr, addr + len) lies wholly in one of the regions.
bool fits(std::span<const MemoryRegion> regions, std::uint32_t addr, std::uint32_t len);

struct ElfSegment {
  std::uint32_t load_address = 0;     // physical address: where the bytes are flashed
  std::uint32_t virtual_address = 0;  // where the program expects them at run time
  std::uint32_t memory_size = 0;      // file bytes plus zero fill (.bss)
  std::vector<std::uint8_t> bytes;    // the file bytes
};

struct ElfSymbol {
  // ELF symbol types and bindings that matter here (values of <elf.h>).
  static constexpr std::uint8_t kObject = 1;
  static constexpr std::uint8_t kFunction = 2;
  static constexpr std::uint8_t kLocal = 0;
  static constexpr std::uint8_t kGlobal = 1;
  static constexpr std::uint8_t kWeak = 2;

  std::string name;
  std::uint32_t value = 0;  // as in the file: a Thumb function has bit 0 set
  std::uint32_t size = 0;
  std::uint8_t type = 0;
  std::uint8_t binding = 0;

  // The address of the object or of the function's first instruction.
  std::uint32_t address() const { return type == kFunction ? value & ~1u : value; }
};

struct ElfImage {
  std::string path;
  std::uint32_t entry = 0;
  std::vector<ElfSegment> segments;
  std::vector<ElfSymbol> symbols;

  // A global (or weak) definition wins over a file-local one of the same name;
  // among locals the first in the table. nullptr when there is none.
  const ElfSymbol* find(std::string_view name) const;
  // The function or object whose extent covers addr (for reports).
  const ElfSymbol* containing(std::uint32_t addr) const;
};

// An image with full debug information is a few megabytes; a file larger
// than this is refused before it is read.
inline constexpr std::size_t kMaxElfFileBytes = 64u << 20;

// Reads and checks the file (a regular file only). Every loadable segment's file bytes must fit one
// of the regions at their load address, and its run-time extent must fit one
// at its virtual address.
ElfImage read_elf(const std::string& path, std::span<const MemoryRegion> regions);
// The same from bytes already in memory; `path` only names them in messages.
ElfImage parse_elf(std::span<const std::uint8_t> file, const std::string& path,
                   std::span<const MemoryRegion> regions);

}  // namespace board
