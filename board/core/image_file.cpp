/*
 * Turns a firmware file into an ElfImage, whatever its format. read_image reads the file and picks
 * the reader from its first bytes, its name and whether a load address was given: parse_elf,
 * parse_ihex or raw_binary. The Intel HEX path checks each record, claims its range in GivenBytes
 * so that no byte is given twice, and then lets place join it to the image. Errors come back as a
 * Failure whose text names the file; those that parse_elf throws as LoadError are caught and
 * turned into one.
 */
#include "board/core/image_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "board/core/format.h"
#include "board/core/read_file.h"

namespace board {

namespace {

// Compares case too, so ".HEX" does not match ".hex". The size test comes first because the
// subtraction would wrap for a shorter string.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends bytes at addr: to the last segment when they follow it, else as
// a segment of their own.
void place(ElfImage& img, std::uint32_t addr, const std::vector<std::uint8_t>& data) {
  if (!img.segments.empty()) {
    ElfSegment& last = img.segments.back();
    // Only the last segment is looked at: 16 bytes at 0x08000000 are extended by a record at
    // 0x08000010, while a gap or a step backwards starts a new segment.
    if (last.load_address + last.bytes.size() == addr) {
      last.bytes.insert(last.bytes.end(), data.begin(), data.end());
      last.memory_size = static_cast<std::uint32_t>(last.bytes.size());
      return;
    }
  }
  ElfSegment s;
  s.load_address = s.virtual_address = addr;
  s.bytes = data;
  s.memory_size = static_cast<std::uint32_t>(data.size());
  img.segments.push_back(std::move(s));
}

// The bytes the data records gave, each record's range by its first
// address with its line: accepted records never overlap, so the records a
// new range could meet are the one before it and those after it.
class GivenBytes {
 public:
  struct Met {
    std::uint32_t first = 0, last = 0;  // the bytes given twice
    int line = 0;                       // of the record that gave them first
  };

  // The first bytes of [addr, addr + count) already given, if any; else the
  // range is taken as given at line.
  std::optional<Met> give(std::uint32_t addr, std::uint32_t count, int line) {
    // In 64 bits, since a range may end at the top of the address space: 0xFFFFFFF0 + 16 would
    // wrap to 0 in 32.
    const std::uint64_t end = std::uint64_t{addr} + count;
    // The first range that starts after addr; one that starts at addr itself is therefore the one
    // before.
    auto next = ranges_.upper_bound(addr);
    if (next != ranges_.begin()) {
      const auto before = std::prev(next);
      if (before->second.end > addr) return met(*before, addr, end);
    }
    if (next != ranges_.end() && next->first < end) return met(*next, addr, end);
    // No range can start at addr here: it would have ended past addr and been met above. That
    // holds because the caller never gives an empty range.
    ranges_.emplace_hint(next, addr, Range{end, line});
    return std::nullopt;
  }

 private:
  struct Range {
    // One past the last byte.
    std::uint64_t end;
    int line;
  };
  static Met met(const std::pair<const std::uint32_t, Range>& r, std::uint32_t addr,
                 std::uint64_t end) {
    // The overlap of the two ranges, last byte included. With 0x100-0x10F given and 16 new bytes
    // at 0x108, it is 0x108-0x10F. Taking 1 off before the cast keeps an end of 0x100000000 within
    // 32 bits.
    return {std::max(r.first, addr), static_cast<std::uint32_t>(std::min(r.second.end, end) - 1),
            r.second.line};
  }
  std::map<std::uint32_t, Range> ranges_;
};

}  // namespace

// Works record by record and stops at the first bad one, so no partial image is returned. Data
// records take their upper address from base, which holds until the next extended address record.
Result<ElfImage> parse_ihex(std::string_view text, const std::string& path,
                            std::span<const MemoryRegion> regions) {
  ElfImage img;
  img.path = path;
  std::uint32_t base = 0;  // from an extended linear (04) or segment (02) address record
  bool ended = false;
  GivenBytes given;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    // A line ends in LF, CRLF or a lone CR, whichever the file uses.
    const std::size_t eol = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, eol);
    if (eol == std::string_view::npos) {
      text = {};
    } else {
      // CRLF is taken as one ending, or the line numbers in messages would run double.
      const bool crlf = text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n';
      text.remove_prefix(eol + (crlf ? 2 : 1));
    }
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    // Blank lines count in line_no but are allowed anywhere, even after the end-of-file record.
    if (line.empty()) continue;
    const auto fail = [&](const std::string& why) {
      return Failure{path + ":" + std::to_string(line_no) + ": " + why};
    };
    if (ended) return fail("a record after the end-of-file record");
    if (line.front() != ':') return fail("not an Intel HEX record (no ':')");
    line.remove_prefix(1);
    // Ten digits are the five bytes each record has: count, two of offset, type and checksum. The
    // test also makes b[0] to b[3] exist.
    if (line.size() % 2 != 0 || line.size() < 10) return fail("a record of an odd or short length");
    std::vector<std::uint8_t> b(line.size() / 2);
    for (std::size_t i = 0; i < b.size(); ++i) {
      const int hi = hex_digit(line[2 * i]), lo = hex_digit(line[2 * i + 1]);
      if (hi < 0 || lo < 0) return fail("not hexadecimal");
      b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    const std::size_t count = b[0];
    if (b.size() != count + 5) {
      return fail("the record says " + std::to_string(count) + " data bytes and holds " +
                  std::to_string(b.size() >= 5 ? b.size() - 5 : 0));
    }
    std::uint8_t sum = 0;
    for (const std::uint8_t v : b) sum = static_cast<std::uint8_t>(sum + v);
    // The checksum byte brings the sum of the record to 0 modulo 256: in :00000001FF, 0x01 + 0xFF
    // = 0x100.
    if (sum != 0) return fail("checksum mismatch");
    const std::uint32_t offset = (static_cast<std::uint32_t>(b[1]) << 8) | b[2];
    const std::uint8_t type = b[3];
    const std::vector<std::uint8_t> data(b.begin() + 4, b.end() - 1);
    switch (type) {
      case 0x00: {
        // 16 bytes at offset 0xFFF0 just fit; 17 would run over the end of the block.
        if (offset + count > 0x10000) return fail("data past the end of its 64 KiB block");
        const std::uint64_t addr = static_cast<std::uint64_t>(base) + offset;
        if (addr + count > 0x1'0000'0000ull ||
            !fits(regions, static_cast<std::uint32_t>(addr), static_cast<std::uint32_t>(count))) {
          return fail(std::to_string(count) + " bytes at " + hex(static_cast<std::uint32_t>(addr)) +
                      ", outside " + describe_regions(regions));
        }
        // An empty record must still lie within the regions, but makes no segment and claims no
        // range.
        if (count == 0) break;
        // A byte given twice would leave the image to whichever came last.
        if (const auto met = given.give(static_cast<std::uint32_t>(addr),
                                        static_cast<std::uint32_t>(count), line_no)) {
          const std::string bytes =
              met->first == met->last
                  ? "the byte at " + hex(met->first) + " was"
                  : "bytes at " + hex(met->first) + "-" + hex(met->last) + " were";
          return fail(bytes + " already given at line " + std::to_string(met->line));
        }
        place(img, static_cast<std::uint32_t>(addr), data);
        break;
      }
      case 0x01:
        if (count != 0) return fail("an end-of-file record with data");
        ended = true;
        break;
      case 0x02:
      case 0x04:
        if (count != 2) return fail("an extended address record of other than 2 bytes");
        // The data bytes 08 00 give 0x08000000 in a type 04 record and 0x8000 in a type 02 one.
        base = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) << (type == 0x04 ? 16 : 4);
        break;
      case 0x03:
      case 0x05:
        if (count != 4) return fail("a start address record of other than 4 bytes");
        // The first byte is widened before its shift, as 0x80 or more shifted by 24 would not fit
        // an int.
        img.entry =
            static_cast<std::uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
        break;
      default:
        return fail("record type " + std::to_string(type) + " is not one of Intel HEX's (0-5)");
    }
  }
  // Without this check a truncated file whose last record is whole would pass for a complete one.
  if (!ended) return Failure{path + ": no end-of-file record: the file is cut short"};
  if (img.segments.empty()) return Failure{path + ": no data records"};
  return img;
}

Result<ElfImage> raw_binary(std::span<const std::uint8_t> bytes, const std::string& path,
                            std::uint32_t load_address, std::span<const MemoryRegion> regions) {
  if (bytes.empty()) return Failure{path + ": empty file, no image"};
  // The size is tested before it is cast to 32 bits; a larger one would be cut and could seem to
  // fit.
  if (bytes.size() > 0xFFFF'FFFFu ||
      !fits(regions, load_address, static_cast<std::uint32_t>(bytes.size()))) {
    return Failure{path + ": " + std::to_string(bytes.size()) + " bytes at " + hex(load_address) +
                   ", outside " + describe_regions(regions)};
  }
  ElfImage img;
  img.path = path;
  ElfSegment s;
  s.load_address = s.virtual_address = load_address;
  s.bytes.assign(bytes.begin(), bytes.end());
  s.memory_size = static_cast<std::uint32_t>(bytes.size());
  img.segments.push_back(std::move(s));
  return img;
}

Result<ElfImage> read_image(const std::string& path, std::optional<std::uint32_t> load_address,
                            std::span<const MemoryRegion> regions) {
  const Result<std::vector<char>> read = read_regular_file(path, kMaxElfFileBytes);
  if (!read) return Failure{read.error()};
  const std::vector<char>& data = *read;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            data.size());
  // The literal is in two parts because E is a hex digit and would otherwise join the \x7f escape.
  const bool elf = data.size() >= 4 && std::memcmp(data.data(),
                                                   "\x7f"
                                                   "ELF",
                                                   4) == 0;
  if (elf && load_address) {
    return Failure{"a load address is for a raw binary: " + path + " is an ELF file"};
  }
  // An empty file without a load address ends here whatever its name; with one, it goes on to the
  // checks below.
  if (elf || (!load_address && data.empty())) {
    try {
      if (data.empty()) throw LoadError(path + ": empty file, not an ELF file");
      return parse_elf(bytes, path, regions);
    } catch (const LoadError& e) {
      return Failure{e.what()};
    }
  }
  // A leading ':' is enough, whatever the file is called.
  const bool hex = ends_with(path, ".hex") || ends_with(path, ".ihex") || ends_with(path, ".ihx") ||
                   (!data.empty() && data.front() == ':');
  if (hex && load_address) {
    return Failure{"a load address is for a raw binary: " + path + " is Intel HEX"};
  }
  if (hex) return parse_ihex(std::string_view(data.data(), data.size()), path, regions);
  if (load_address || ends_with(path, ".bin")) {
    // Without a load address, a .bin file goes to the start of the first region, or to 0 when
    // there are none.
    return raw_binary(bytes, path, load_address.value_or(regions.empty() ? 0 : regions[0].base),
                      regions);
  }
  // Neither: the ELF reader names what the file is not.
  try {
    return parse_elf(bytes, path, regions);
  } catch (const LoadError& e) {
    return Failure{std::string(e.what()) + " (nor Intel HEX, nor a raw binary: name it .bin)"};
  }
}

}  // namespace board
