// Loading images: what is refused and why, where segments land, symbols,
// and the flash alias at address 0.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "board/core/board.h"
#include "board/harness.h"
#include "tests/support/param_name.h"

namespace {

using board::Board;
using board::LoadError;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string write_temp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::string path = ::testing::TempDir() + "core_elf_" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// Why the board refuses to load `path`.
std::string refusal(const std::string& path) {
  Board b;
  const board::Status loaded = b.load_elf(path);
  return loaded ? "(accepted)" : loaded.error();
}

struct Refusal {
  const char* name;
  // Makes the file from the good image's bytes; returns its path.
  std::string (*make)(const std::vector<std::uint8_t>& good);
  const char* expect;  // part of the message
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << "refused with \"" << r.expect << '"';
}

// ELF32 header fields used below: e_machine at 18, e_phoff at 28; program
// header: p_offset +4, p_vaddr +8, p_paddr +12, p_filesz +16.
const Refusal kRefusals[] = {
    {"missing file",
     [](const auto&) { return ::testing::TempDir() + "core_elf_does_not_exist.elf"; },
     "cannot open: No such file or directory"},
    {"text file",
     [](const auto&) {
       const std::string s = "this is not an image\n";
       return write_temp("text.elf", std::vector<std::uint8_t>(s.begin(), s.end()));
     },
     "not an ELF file"},
    {"empty file", [](const auto&) { return write_temp("empty.elf", {}); }, "empty file"},
    {"header only",
     [](const auto& good) {
       return write_temp("header.elf", std::vector<std::uint8_t>(good.begin(), good.begin() + 40));
     },
     "truncated ELF"},
    {"cut in a segment",
     [](const auto& good) {
       const std::uint32_t seg0 = le32(good, le32(good, 28) + 4);  // first segment's offset
       return write_temp("cut.elf",
                         std::vector<std::uint8_t>(good.begin(), good.begin() + seg0 + 16));
     },
     "truncated ELF: segment 0"},
    {"x86-64 machine",
     [](const auto& good) {
       auto b = good;
       b[18] = 62;
       b[19] = 0;
       return write_temp("x86.elf", b);
     },
     "ELF for another machine (x86-64, e_machine 62), expected ARM (40)"},
    {"64-bit class",
     [](const auto& good) {
       auto b = good;
       b[4] = 2;
       return write_temp("class64.elf", b);
     },
     "not a 32-bit ELF"},
    {"big-endian",
     [](const auto& good) {
       auto b = good;
       b[5] = 2;
       return write_temp("be.elf", b);
     },
     "not a little-endian ELF"},
    {"relocatable object",
     [](const auto& good) {
       auto b = good;
       b[16] = 1;  // ET_REL
       return write_temp("rel.elf", b);
     },
     "not an executable"},
    {"segment outside memory",
     [](const auto& good) {
       auto b = good;
       const std::uint32_t ph = le32(b, 28);
       put32(b, ph + 8, 0x30000000);
       put32(b, ph + 12, 0x30000000);
       return write_temp("outside.elf", b);
     },
     "bytes at 0x30000000, outside flash (0x08000000-0x0803FFFF) and RAM "
     "(0x20000000-0x2000BFFF)"},
    {"segment past the end of flash",
     [](const auto& good) {
       auto b = good;
       const std::uint32_t ph = le32(b, 28);
       put32(b, ph + 8, 0x0803FF00);
       put32(b, ph + 12, 0x0803FF00);
       return write_temp("pastflash.elf", b);
     },
     "at 0x0803FF00, outside flash"},
};

class ElfRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ElfRefusal, IsRefusedWithAMessageNamingFileAndProblem) {
  const auto good = read_file(CORE_TEST_IMAGE);
  ASSERT_GT(good.size(), 1000u);
  const std::string path = GetParam().make(good);
  const std::string msg = refusal(path);
  EXPECT_EQ(msg.rfind(path + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find(GetParam().expect), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(Cases, ElfRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return testnames::param_name(info.param.name); });

TEST(ElfRefusal, DirectoryIsNamed) {
  const std::string dir = ::testing::TempDir();
  EXPECT_NE(refusal(dir).find("is a directory"), std::string::npos);
}

TEST(ElfRefusal, EveryCutOfAGoodImageIsRefused) {
  // The section headers close the file, so every proper prefix lacks
  // something: each must be refused cleanly, never read past its end.
  const auto good = read_file(CORE_TEST_IMAGE);
  static constexpr board::MemoryRegion kRegions[] = {
      {"flash", board::kFlashBase, board::kFlashSize}, {"RAM", board::kRamBase, board::kRamSize}};
  int tried = 0, refused = 0;
  for (std::size_t n = 0; n < good.size(); n += 7) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    ++tried;
    try {
      board::parse_elf(cut, "cut", kRegions);
    } catch (const LoadError& e) {
      ++refused;
      EXPECT_EQ(std::string(e.what()).rfind("cut: ", 0), 0u);
    }
  }
  EXPECT_EQ(refused, tried);
  EXPECT_NO_THROW(board::parse_elf(good, "whole", kRegions));
}

// A linked ARM image built byte by byte, shaped as a crafted file would be:
// one 4-byte segment in flash loaded `segments` times from the same file
// bytes (of `segment_bytes` each), a string table holding one name of
// `name_len` bytes, `symbols` symbols all naming it, and `tables` section
// headers of the symbol table's type all pointing at that one table.
struct Crafted {
  const char* name;
  std::size_t name_len = 4;
  std::size_t symbols = 1;
  std::size_t tables = 1;
  std::size_t segments = 1;
  std::uint32_t segment_bytes = 4;
  const char* expect = nullptr;  // part of the refusal; nullptr: accepted
};

void PrintTo(const Crafted& c, std::ostream* os) {
  *os << c.symbols << " symbols naming " << c.name_len << " bytes, " << c.tables
      << " symbol tables, " << c.segments << " segments of " << c.segment_bytes << " bytes";
}

std::vector<std::uint8_t> craft(const Crafted& c) {
  std::vector<std::uint8_t> f;
  auto put = [&f](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    f.insert(f.end(), b, b + n);
  };
  const std::size_t phoff = sizeof(Elf32_Ehdr);
  const std::size_t data = phoff + c.segments * sizeof(Elf32_Phdr);
  const std::size_t strtab = data + c.segment_bytes;
  const std::size_t strsize = c.name_len + 2;
  const std::size_t symtab = strtab + strsize;
  const std::size_t symsize = (c.symbols + 1) * sizeof(Elf32_Sym);
  const std::size_t shoff = symtab + symsize;
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_ARM;
  eh.e_version = EV_CURRENT;
  eh.e_entry = 0x08000001;
  eh.e_phoff = static_cast<Elf32_Off>(phoff);
  eh.e_shoff = static_cast<Elf32_Off>(shoff);
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = static_cast<Elf32_Half>(c.segments);
  eh.e_shentsize = sizeof(Elf32_Shdr);
  eh.e_shnum = static_cast<Elf32_Half>(c.tables + 2);
  put(&eh, sizeof eh);
  for (std::size_t i = 0; i < c.segments; ++i) {
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = static_cast<Elf32_Off>(data);
    ph.p_vaddr = ph.p_paddr = 0x08000000;
    ph.p_filesz = ph.p_memsz = c.segment_bytes;
    put(&ph, sizeof ph);
  }
  f.resize(strtab, 0);
  f.push_back(0);
  f.resize(f.size() + c.name_len, 'n');
  f.push_back(0);
  f.resize(symtab + sizeof(Elf32_Sym), 0);  // the null symbol
  for (std::size_t i = 0; i < c.symbols; ++i) {
    Elf32_Sym sym{};
    sym.st_name = 1;
    sym.st_value = 0x08000001;
    sym.st_size = 4;
    sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
    sym.st_shndx = 1;
    put(&sym, sizeof sym);
  }
  const Elf32_Shdr null{};
  put(&null, sizeof null);
  for (std::size_t i = 0; i < c.tables; ++i) {
    Elf32_Shdr sh{};
    sh.sh_type = SHT_SYMTAB;
    sh.sh_offset = static_cast<Elf32_Off>(symtab);
    sh.sh_size = static_cast<Elf32_Word>(symsize);
    sh.sh_link = static_cast<Elf32_Word>(c.tables + 1);
    sh.sh_entsize = sizeof(Elf32_Sym);
    put(&sh, sizeof sh);
  }
  Elf32_Shdr str{};
  str.sh_type = SHT_STRTAB;
  str.sh_offset = static_cast<Elf32_Off>(strtab);
  str.sh_size = static_cast<Elf32_Word>(strsize);
  put(&str, sizeof str);
  return f;
}

class CraftedElf : public ::testing::TestWithParam<Crafted> {};

// Each shape is refused for what it is, before the loader asks for more than
// a small multiple of the file's size; the two reproducers come
// first, at their own sizes.
TEST_P(CraftedElf, IsBoundedByTheFile) {
  const Crafted& c = GetParam();
  const std::vector<std::uint8_t> file = craft(c);
  static constexpr board::MemoryRegion kRegions[] = {
      {"flash", board::kFlashBase, board::kFlashSize}, {"RAM", board::kRamBase, board::kRamSize}};
  std::string refused = "(accepted)";
  try {
    const board::ElfImage img = board::parse_elf(file, "crafted.elf", kRegions);
    ASSERT_EQ(img.symbols.size(), c.symbols);
    EXPECT_EQ(img.symbols[0].name, std::string(c.name_len, 'n'));
  } catch (const LoadError& e) {
    refused = e.what();
  }
  if (c.expect == nullptr) {
    EXPECT_EQ(refused, "(accepted)");
  } else {
    EXPECT_EQ(refused, std::string("crafted.elf: ") + c.expect) << file.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CraftedElf,
    ::testing::Values(
        // 1.4 MB: 20,000 symbols naming one 1 MB string (20 GB as strings).
        Crafted{"long_name_for_20000_symbols", 1 << 20, 20'000, 1, 1, 4,
                "a symbol name is 1048576 bytes long, more than 4096"},
        // 1.7 MB: 2000 symbol-table headers over one table of 100,000 symbols.
        Crafted{"2000_headers_on_one_table", 8, 100'000, 2000, 1, 4, "more than one symbol table"},
        // Names within the cap, shared far beyond what a linker does: 4 MB of
        // names from a file of 52 + 32 + 4 + 4002 + 1001 * 16 + 3 * 40 bytes.
        Crafted{"names_shared_beyond_the_file", 4000, 1000, 1, 1, 4,
                "the symbol names add up to more bytes than the file holds (20226): names "
                "are shared beyond reason"},
        // 2000 segments loading the same 256 KB: 512 MB of copies from 320 KB.
        Crafted{"one_block_loaded_2000_times", 4, 1, 1, 2000, 256 * 1024,
                "the segments load more than the 311296 bytes of flash "
                "(0x08000000-0x0803FFFF) and RAM (0x20000000-0x2000BFFF)"},
        // 4.2 MB of symbol table, names of one byte.
        Crafted{"more_symbols_than_flash_bytes", 1, 262'144, 1, 1, 4,
                "the symbol table has 262145 entries, more than 262144"},
        Crafted{"longest_name_allowed", 4096, 1, 1, 1, 4, nullptr},
        Crafted{"two_segments_of_flash", 4, 1, 1, 2, 128 * 1024, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Not a regular file, or too large: refused before a byte is read.
TEST(ElfRefusal, DevicesAndHugeFilesAreNotRead) {
  EXPECT_EQ(refusal("/dev/zero"), "/dev/zero: is a character device, not a regular file");
  const std::string big = ::testing::TempDir() + "core_elf_sparse.elf";
  std::filesystem::resize_file(write_temp("sparse.elf", {0x7F}), board::kMaxElfFileBytes + 1);
  EXPECT_EQ(refusal(big), big + ": larger than 64 MiB, refused");
  std::filesystem::remove(big);
}

class ElfImage : public ::testing::Test {
 protected:
  board::Harness h{CORE_TEST_IMAGE};
  Board& b = h.board();
};

TEST_F(ElfImage, SegmentsLandAtTheirLoadAddress) {
  // .data is flashed after .text (its load address) and copied by start-up
  // code to RAM; loading does not put it in RAM.
  const std::uint32_t lma = h.address("_sidata");
  EXPECT_GE(lma, board::kFlashBase);
  EXPECT_EQ(h.read_u32(lma), 0x5EED5EEDu);
  EXPECT_EQ(h.address("data_word"), 0x20000000u);
  EXPECT_EQ(h.u32("data_word"), 0u);
  // Erased flash beyond the image.
  EXPECT_EQ(h.read_u32(board::kFlashBase + 0x10000), 0xFFFFFFFFu);
}

TEST_F(ElfImage, SymbolsCarryTypeAndThumbBit) {
  const board::ElfSymbol& f = h.symbol("add3");
  EXPECT_EQ(f.type, board::ElfSymbol::kFunction);
  EXPECT_EQ(f.value & 1u, 1u);
  EXPECT_EQ(f.address(), f.value - 1);
  EXPECT_EQ(h.address("vectors"), board::kFlashBase);
  EXPECT_EQ(b.image().entry, h.symbol("Reset_Handler").value);
  EXPECT_FALSE(h.has_symbol("no_such_symbol"));
  EXPECT_THROW(h.symbol("no_such_symbol"), board::HarnessError);
}

TEST_F(ElfImage, ResetTakesStackAndEntryFromTheTableAtZero) {
  EXPECT_EQ(h.reg(board::Reg::kMsp), board::kRamBase + board::kRamSize);
  EXPECT_EQ(h.reg(board::Reg::kPc), h.address("Reset_Handler"));
  EXPECT_EQ(h.reg(board::Reg::kXpsr), 0x01000000u);  // Thumb, thread mode
}

TEST_F(ElfImage, FlashIsAliasedAtZero) {
  std::uint8_t low[64], high[64];
  ASSERT_TRUE(b.read_memory(0x0, low, sizeof low));
  ASSERT_TRUE(b.read_memory(board::kFlashBase, high, sizeof high));
  EXPECT_EQ(0, std::memcmp(low, high, sizeof low));
  // Code runs from the alias too.
  const std::uint32_t alias = h.address("add3") - board::kFlashBase;
  const std::uint32_t args[] = {100, 20, 3};
  const board::RunResult r = b.call_function(alias, args);
  ASSERT_EQ(r.reason, board::StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 123u);
  // A write through one address is seen at the other.
  const std::uint32_t word = 0x12345678;
  ASSERT_TRUE(b.write_memory(board::kFlashBase + 0x20000, &word, 4));
  EXPECT_EQ(h.read_u32(0x20000), 0x12345678u);
}

}  // namespace
