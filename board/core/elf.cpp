/*
 * Turns the bytes of a firmware file into an ElfImage, or throws a LoadError at the first check
 * that fails. read_elf fetches the file and hands it to parse_elf, which checks the identification
 * and file header, walks the program headers copying each loadable segment, and last calls
 * read_symbols to fill the symbol list. Headers, segments and tables are reached through Bytes,
 * which checks bounds before each access. The finished image owns copies, so the file buffer may
 * go once parsing ends; find and containing then search the symbols in table order.
 */
#include "board/core/elf.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/core/format.h"
#include "board/core/read_file.h"

namespace board {

namespace {

// Bounds-checked view of the file.
class Bytes {
 public:
  Bytes(std::span<const std::uint8_t> data, const std::string& path) : data_(data), path_(path) {}

  // The length is compared with what is left after offset, not added to it, so large 64-bit values
  // cannot wrap round. In a 100-byte file, offset 90 with length 20 fails because 20 exceeds the
  // 10 bytes left.
  bool has(std::uint64_t offset, std::uint64_t len) const {
    return offset <= data_.size() && len <= data_.size() - offset;
  }
  template <class T>
  T get(std::uint64_t offset, const char* what) const {
    if (!has(offset, sizeof(T))) fail(std::string("truncated ELF: ") + what + " lies past the end");
    T v;
    // Copied rather than cast, since an offset taken from the file need not be aligned for T.
    std::memcpy(&v, data_.data() + offset, sizeof(T));
    return v;
  }
  std::span<const std::uint8_t> slice(std::uint64_t offset, std::uint64_t len,
                                      const char* what) const {
    if (!has(offset, len)) fail(std::string("truncated ELF: ") + what + " lies past the end");
    return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
  }
  [[noreturn]] void fail(const std::string& why) const { throw LoadError(path_ + ": " + why); }

 private:
  // Both members refer to the caller's data and path, which must outlive this view.
  std::span<const std::uint8_t> data_;
  const std::string& path_;
};

// A null result means the machine has no name here; the caller then prints the number alone.
const char* machine_name(unsigned m) {
  switch (m) {
    case EM_386:
      return "x86";
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "AArch64";
    case EM_RISCV:
      return "RISC-V";
    case EM_MIPS:
      return "MIPS";
    case EM_PPC:
      return "PowerPC";
    case EM_SPARC:
      return "SPARC";
    default:
      return nullptr;
  }
}

// What the loader keeps is bounded by the file: a crafted table cannot make
// a small file ask for gigabytes (many symbols naming one long string, many
// headers pointing at one table, many segments loading the same bytes).
constexpr std::size_t kMaxSymbolName = 4096;
// An image for this part with a symbol for every byte of its flash would
// still have fewer.
constexpr std::size_t kMaxSymbols = 1u << 18;

void read_symbols(const Bytes& f, const Elf32_Ehdr& eh, std::uint64_t file_size, ElfImage& img) {
  if (eh.e_shoff == 0 || eh.e_shnum == 0) return;  // stripped: no symbols, still loadable
  // The loop below steps by sizeof(Elf32_Shdr), so with another entry size it would misread the
  // headers after the first.
  if (eh.e_shentsize != sizeof(Elf32_Shdr)) {
    f.fail("section header entries are " + std::to_string(eh.e_shentsize) + " bytes, expected " +
           std::to_string(sizeof(Elf32_Shdr)));
  }
  if (!f.has(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf32_Shdr))) {
    f.fail("truncated ELF: section headers lie past the end (" + std::to_string(file_size) +
           " bytes)");
  }
  bool have_table = false;
  std::uint64_t name_bytes = 0;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const auto sh =
        f.get<Elf32_Shdr>(eh.e_shoff + std::uint64_t{i} * sizeof(Elf32_Shdr), "a section header");
    if (sh.sh_type != SHT_SYMTAB) continue;
    // A linked image has one symbol table (the ELF format allows no more).
    if (have_table) f.fail("more than one symbol table");
    have_table = true;
    if (sh.sh_entsize != sizeof(Elf32_Sym)) f.fail("symbol table entries have a wrong size");
    // sh_link is an index into the section headers and must be in range before an offset is
    // computed from it.
    if (sh.sh_link >= eh.e_shnum) f.fail("symbol table names a missing string table");
    const auto strh = f.get<Elf32_Shdr>(eh.e_shoff + std::uint64_t{sh.sh_link} * sizeof(Elf32_Shdr),
                                        "a section header");
    const auto strings = f.slice(strh.sh_offset, strh.sh_size, "the symbol string table");
    const auto table = f.slice(sh.sh_offset, sh.sh_size, "the symbol table");
    const std::size_t n = table.size() / sizeof(Elf32_Sym);
    // Tested before the reserve below, so a refused table costs no memory.
    if (n > kMaxSymbols) {
      f.fail("the symbol table has " + std::to_string(n) + " entries, more than " +
             std::to_string(kMaxSymbols));
    }
    img.symbols.reserve(n);
    for (std::size_t k = 1; k < n; ++k) {  // entry 0 is the null symbol
      Elf32_Sym s;
      std::memcpy(&s, table.data() + k * sizeof(Elf32_Sym), sizeof s);
      const unsigned type = ELF32_ST_TYPE(s.st_info);
      // Section and file symbols are dropped. Untyped ones stay, because labels in assembly code
      // often carry no type.
      if (type != STT_OBJECT && type != STT_FUNC && type != STT_NOTYPE) continue;
      if (s.st_shndx == SHN_UNDEF || s.st_name == 0) continue;
      if (s.st_name >= strings.size()) f.fail("a symbol name lies outside the string table");
      const auto* start = reinterpret_cast<const char*>(strings.data()) + s.st_name;
      const std::size_t room = strings.size() - s.st_name;
      const std::size_t len = strnlen(start, room);
      // strnlen returns room when it finds no NUL before the table ends, so the name would run on
      // past it.
      if (len == room) f.fail("a symbol name is not terminated");
      if (len > kMaxSymbolName) {
        f.fail("a symbol name is " + std::to_string(len) + " bytes long, more than " +
               std::to_string(kMaxSymbolName));
      }
      name_bytes += len;
      // Many entries may point at one string, and each gets its own copy. For example, 1000
      // symbols sharing a 4000-byte name need 4,000,000 bytes of names, so a smaller file is
      // refused before the total is reached.
      if (name_bytes > file_size) {
        f.fail("the symbol names add up to more bytes than the file holds (" +
               std::to_string(file_size) + "): names are shared beyond reason");
      }
      std::string name(start, len);
      // Mapping symbols of the ARM ELF ABI ($t, $d, $a) mark code and data, not names.
      if (name.empty() || name[0] == '$') continue;
      img.symbols.push_back(ElfSymbol{std::move(name), s.st_value, s.st_size,
                                      static_cast<std::uint8_t>(type),
                                      static_cast<std::uint8_t>(ELF32_ST_BIND(s.st_info))});
    }
  }
}

}  // namespace

std::string describe_regions(std::span<const MemoryRegion> regions) {
  std::string s;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    // The last region is joined with "and", the ones before it with commas: "a, b and c".
    if (i != 0) s += i + 1 == regions.size() ? " and " : ", ";
    const MemoryRegion& r = regions[i];
    s += std::string(r.name) + " (" + hex(r.base) + "-" + hex(r.base + (r.size - 1)) + ")";
  }
  return s;
}

// One region must hold the whole range; a range that starts in one and ends in its neighbour is
// refused.
bool fits(std::span<const MemoryRegion> regions, std::uint32_t addr, std::uint32_t len) {
  for (const MemoryRegion& r : regions) {
    if (r.contains(addr, len)) return true;
  }
  return false;
}

// The first non-local match ends the search, while a local match is only remembered in case no
// other turns up. The pointer refers into symbols, so changing that vector can invalidate it.
const ElfSymbol* ElfImage::find(std::string_view name) const {
  const ElfSymbol* local = nullptr;
  for (const ElfSymbol& s : symbols) {
    if (s.name != name) continue;
    if (s.binding != ElfSymbol::kLocal) return &s;
    if (local == nullptr) local = &s;
  }
  return local;
}

const ElfSymbol* ElfImage::containing(std::uint32_t addr) const {
  for (const ElfSymbol& s : symbols) {
    if (s.type != ElfSymbol::kFunction && s.type != ElfSymbol::kObject) continue;
    const std::uint32_t a = s.address();
    // A symbol of size 0 still covers its own first byte. Subtracting after the addr >= a test
    // avoids a sum that could wrap at the top of the address space. With a = 0x100 and size 8,
    // 0x107 matches and 0x108 does not.
    if (addr >= a && addr - a < std::max<std::uint32_t>(s.size, 1)) return &s;
  }
  return nullptr;
}

ElfImage parse_elf(std::span<const std::uint8_t> file, const std::string& path,
                   std::span<const MemoryRegion> regions) {
  Bytes f(file, path);
  if (file.size() < SELFMAG || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    f.fail("not an ELF file");
  }
  if (file.size() < EI_NIDENT) f.fail("truncated ELF: the identification is incomplete");
  // Class and byte order are single bytes of the identification, so they are checked before the
  // header is read as a 32-bit little-endian structure. A 64-bit file is thus named as such
  // instead of failing on misread fields.
  if (file[EI_CLASS] != ELFCLASS32) f.fail("not a 32-bit ELF file (an ARM Cortex-M image is)");
  if (file[EI_DATA] != ELFDATA2LSB) f.fail("not a little-endian ELF file");
  if (file.size() < sizeof(Elf32_Ehdr)) f.fail("truncated ELF: the file header is incomplete");
  const auto eh = f.get<Elf32_Ehdr>(0, "the file header");
  if (eh.e_machine != EM_ARM) {
    const char* m = machine_name(eh.e_machine);
    f.fail("ELF for another machine (" + (m != nullptr ? std::string(m) + ", " : std::string()) +
           "e_machine " + std::to_string(eh.e_machine) + "), expected ARM (" +
           std::to_string(EM_ARM) + ")");
  }
  if (eh.e_type != ET_EXEC) {
    f.fail("not an executable (ELF type " + std::to_string(eh.e_type) +
           (eh.e_type == ET_REL ? ", a relocatable object" : "") + "), expected a linked image");
  }
  if (eh.e_phnum == 0) f.fail("no program headers: nothing to load");
  if (eh.e_phentsize != sizeof(Elf32_Phdr)) {
    f.fail("program header entries are " + std::to_string(eh.e_phentsize) + " bytes, expected " +
           std::to_string(sizeof(Elf32_Phdr)));
  }
  // The product is formed in 64 bits, and the whole table is checked before its first entry is
  // used.
  if (!f.has(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr))) {
    f.fail("truncated ELF: program headers lie past the end (" + std::to_string(file.size()) +
           " bytes)");
  }

  ElfImage img;
  img.path = path;
  img.entry = eh.e_entry;
  std::uint64_t room = 0;  // what the regions hold: more loaded than that overlaps itself
  for (const MemoryRegion& r : regions) room += r.size;
  std::uint64_t loaded = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const auto ph =
        f.get<Elf32_Phdr>(eh.e_phoff + std::uint64_t{i} * sizeof(Elf32_Phdr), "a program header");
    // Other header types and wholly empty segments carry nothing to load. A segment with memory
    // but no file bytes, such as one holding only .bss, is kept.
    if (ph.p_type != PT_LOAD || (ph.p_filesz == 0 && ph.p_memsz == 0)) continue;
    const std::string seg = "segment " + std::to_string(i);
    // This keeps memory_size at or above bytes.size(), so the zero fill, which is their
    // difference, is never negative.
    if (ph.p_filesz > ph.p_memsz) f.fail(seg + " has more file bytes than memory");
    if (!f.has(ph.p_offset, ph.p_filesz)) {
      f.fail("truncated ELF: " + seg + " (" + std::to_string(ph.p_filesz) + " bytes at offset " +
             std::to_string(ph.p_offset) + ") lies past the end of the file (" +
             std::to_string(file.size()) + " bytes)");
    }
    // The load address matters only when there are bytes to put there, so a zero-fill segment
    // skips this test but not the next one.
    if (ph.p_filesz != 0 && !fits(regions, ph.p_paddr, ph.p_filesz)) {
      f.fail(seg + " loads " + std::to_string(ph.p_filesz) + " bytes at " + hex(ph.p_paddr) +
             ", outside " + describe_regions(regions));
    }
    if (!fits(regions, ph.p_vaddr, ph.p_memsz)) {
      f.fail(seg + " occupies " + std::to_string(ph.p_memsz) + " bytes at " + hex(ph.p_vaddr) +
             " when running, outside " + describe_regions(regions));
    }
    loaded += ph.p_filesz;
    // Segments can each fit and still cover the same addresses. With regions totalling 300 KB,
    // four segments of 100 KB can pass the tests above, but the fourth brings the sum to 400 KB
    // and is refused before its bytes are copied.
    if (loaded > room) {
      f.fail("the segments load more than the " + std::to_string(room) + " bytes of " +
             describe_regions(regions));
    }
    const auto bytes = f.slice(ph.p_offset, ph.p_filesz, "a segment");
    img.segments.push_back(ElfSegment{ph.p_paddr, ph.p_vaddr, ph.p_memsz,
                                      std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
  if (img.segments.empty()) f.fail("no loadable segment");
  // Symbols come last, once the segments are accepted. A malformed symbol table still refuses the
  // whole image, while an absent one leaves the list empty.
  read_symbols(f, eh, file.size(), img);
  return img;
}

ElfImage read_elf(const std::string& path, std::span<const MemoryRegion> regions) {
  const Result<std::vector<char>> read = read_regular_file(path, kMaxElfFileBytes);
  // A failed read becomes a LoadError too, so callers have one exception type to handle for
  // unreadable and malformed files.
  if (!read) throw LoadError(read.error());
  const std::vector<char>& data = *read;
  if (data.empty()) throw LoadError(path + ": empty file, not an ELF file");
  return parse_elf(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                 data.size()),
                   path, regions);
}

}  // namespace board
