/*
 * Answers a register query by resolving a dotted name one level at a time, peripheral, then
 * register, then field, into a Found. register_command does the splitting and the lookups and
 * stops at the level the name reaches: a list, one peripheral, one register or a field write. Each
 * show or write helper relies on the pointers for its level being set already. A name that does
 * not resolve is answered with the names that exist at that level.
 */
#include "frontend/gdb/register_view.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "board/core/format.h"
#include "board/core/register_trace.h"

namespace gdb {

namespace {

using board::Field;
using board::Register;

// The four-iterator form of std::equal compares lengths too, so "CR" does not match "CR2".
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values, which a plain char may hold, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Filled from the top down: reg is set only once model is, and field only once reg is. The
// pointers own nothing. base already includes the block's offset, so a bus address is base +
// reg->offset, while peek takes block offset + reg->offset, without the mapping address.
struct Found {
  board::Peripheral* model = nullptr;
  std::uint32_t base = 0;  // where the register block is mapped
  const Register* reg = nullptr;
  const Field* field = nullptr;
};

// Models that declare no registers are dropped here, so they are neither listed nor found by name.
std::vector<board::Board::Mapped> with_registers(const board::Board& b) {
  std::vector<board::Board::Mapped> all = b.mapped_models();
  std::erase_if(all, [](const board::Board::Mapped& m) {
    return m.model->register_block().registers.empty();
  });
  return all;
}

std::string names_of(const board::Board& b) {
  std::string names;
  for (const auto& m : with_registers(b)) {
    names += (names.empty() ? "" : ", ") + std::string(m.model->name());
  }
  return names;
}

// Text longer than width is not cut, and text that fills it gets no space after it.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// A field at bit 4 of width 3 gives "[6:4]", one of width 1 gives "[4]".
std::string bits_text(const Field& f) {
  return f.width == 1
             ? "[" + std::to_string(f.bit) + "]"
             : "[" + std::to_string(f.bit + f.width - 1) + ":" + std::to_string(f.bit) + "]";
}

// Takes the whole register word, not the field's value. Fields under 8 bits wide print in decimal,
// wider ones in hex.
std::string field_value(const Field& f, std::uint32_t reg) {
  const std::uint32_t v = f.get(reg);
  return f.width < 8 ? std::to_string(v) : board::hex_short(v);
}

std::string list_peripherals(const board::Board& b) {
  std::string out;
  for (const auto& m : with_registers(b)) {
    const auto block = m.model->register_block();
    out += pad(m.model->name(), 9) + board::hex(m.base + block.offset) + "  " +
           std::to_string(block.registers.size()) + " registers\n";
  }
  return out + "monitor reg PERIPH[.REGISTER] shows them\n";
}

std::string show_peripheral(const Found& at) {
  std::string out = std::string(at.model->name()) + " at " + board::hex(at.base) + "\n";
  for (const Register& r : at.model->register_block().registers) {
    const std::uint32_t v = at.model->peek(at.model->register_block().offset + r.offset);
    out += "  " + pad(r.name, 8) + board::hex(v);
    // A register with one field or none gets no decoding; its hex value stands alone.
    const std::string fields = r.fields.size() > 1 ? board::fields_text(r, v, v) : std::string();
    out += (fields.empty() ? "" : "  " + fields) + "\n";
  }
  return out;
}

std::string show_register(const Found& at) {
  const std::uint32_t offset = at.model->register_block().offset + at.reg->offset;
  const std::uint32_t v = at.model->peek(offset);
  std::string out = std::string(at.model->name()) + "." + std::string(at.reg->name) + " at " +
                    board::hex(at.base + at.reg->offset) + " = " + board::hex(v) + "\n";
  // A first pass finds the longest field name, so that the columns line up in the second.
  std::size_t name_width = 0;
  for (const Field& f : at.reg->fields) name_width = std::max(name_width, f.name.size());
  for (const Field& f : at.reg->fields) {
    out += "  " + pad(f.name, name_width + 1) + pad(bits_text(f), 8) +
           pad(board::access_abbreviation(f.access), 6) + pad(field_value(f, v), 11) +
           std::string(f.description) + "\n";
  }
  return out;
}

// "7", "0x1F" or "0b101": a whole number, nothing after it.
bool parse_value(const std::string& text, std::uint64_t& v) {
  // strtoull would accept a sign and wrap "-1" round to a huge value.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  int base = 10;
  std::string digits = text;
  // With nothing after it, "0x" is not taken as a prefix; it is read as decimal and fails at the
  // "x". The base is never guessed, so "010" is ten, not octal.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    digits = text.substr(2);
  }
  // Looks again after the prefix is gone: strtoull would skip a blank or take a sign, as in
  // "0x-1".
  if (digits.empty() || !std::isalnum(static_cast<unsigned char>(digits[0]))) return false;
  // strtoull reports overflow through errno and does not clear it on success, so an old ERANGE
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  v = std::strtoull(digits.c_str(), &end, base);
  return errno == 0 && end == digits.c_str() + digits.size();
}

std::string write_field(board::Board& b, const Found& at, const std::string& value_text) {
  const Field& f = *at.field;
  const std::string name =
      std::string(at.model->name()) + "." + std::string(at.reg->name) + "." + std::string(f.name);
  if (f.access == board::Access::kReadOnly) return name + " is read-only\n";
  std::uint64_t value = 0;
  // Width 3 gives 7. The 64-bit one keeps the shift defined for a field of 32 bits, and value
  // stays 64 bits wide so that it is compared before it is narrowed.
  const std::uint64_t max = (std::uint64_t{1} << f.width) - 1;
  if (!parse_value(value_text, value) || value > max) {
    return "monitor reg: " + name + " takes 0 to " + std::to_string(max) + " (" +
           std::to_string(f.width) + (f.width == 1 ? " bit" : " bits") + "), not '" + value_text +
           "'\n";
  }
  // The rest of the register as a write that changes nothing: flags cleared
  // by 0 written 1, start bits and read-only bits 0.
  const Register& r = *at.reg;
  const std::uint32_t offset = at.model->register_block().offset + r.offset;
  // For a register that reads_as_zero reports, the word starts from 0 and peek is not asked.
  const std::uint32_t current = board::reads_as_zero(r) ? 0 : at.model->peek(offset);
  // With current 0x5, a clear-on-zero bit 0x8 and an acts-on-one bit 0x4, rest is (0x5 | 0x8) &
  // ~0x4 = 0x9. The mask comes last, so a bit in both groups ends as 0.
  const std::uint32_t rest =
      (current | board::clear_on_zero_bits(r)) &
      ~(board::acts_on_one_bits(r) | board::read_only_bits(r) | board::reserved_bits(r));
  // The chosen field goes in after the masking; the other way round, a 1 meant for a start bit
  // would be masked out again.
  const std::uint32_t word = f.with(rest, static_cast<std::uint32_t>(value));
  const std::uint32_t address = at.base + r.offset;
  if (!b.write_memory(address, &word, 4, board::Board::Access::kWithSideEffects)) {
    return "monitor reg: " + name + ": the write to " + board::hex(address) + " failed\n";
  }
  // The first line tells what was sent; show_register then peeks afresh, so the two may differ
  // where the register does not keep what is written.
  return name + " <- " + field_value(f, word) + ": wrote " + board::hex(word) + " to " +
         board::hex(address) + "\n" + show_register(at);
}

}  // namespace

std::string register_command(board::Board& b, const std::string& args) {
  std::string spec = args;
  // For blanks alone find_first_not_of gives npos and the erase empties the string. The next line
  // then computes npos + 1, which is 0, and erases nothing more.
  spec.erase(0, spec.find_first_not_of(" \t"));
  spec.erase(spec.find_last_not_of(" \t") + 1);
  if (spec.empty()) return list_peripherals(b);
  if (spec.find_first_of(" \t") != std::string::npos) {
    return "monitor reg: one name, PERIPH[.REGISTER] or PERIPH.REGISTER.FIELD=VALUE\n";
  }
  std::string value;
  // The value is cut off before the name is split at its dots: "ADC1.CR2.SMP10=7" leaves "7" in
  // value and three parts in spec.
  const std::size_t eq = spec.find('=');
  const bool writing = eq != std::string::npos;
  if (writing) {
    value = spec.substr(eq + 1);
    spec.resize(eq);
  }
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dot = spec.find('.', from);
    // On the last part dot is npos and the count is huge, but substr stops at the end of the
    // string. Empty parts are kept, so "ADC1." has an empty second part and is answered as an
    // unknown register.
    parts.push_back(spec.substr(from, dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  // An '=' goes with exactly three parts and three parts need an '=': a field cannot be shown
  // alone, nor a whole register written.
  if (parts.size() > 3 || writing != (parts.size() == 3)) {
    return "monitor reg: PERIPH[.REGISTER] shows, PERIPH.REGISTER.FIELD=VALUE writes\n";
  }

  Found at;
  for (const auto& m : with_registers(b)) {
    if (same_name(parts[0], m.model->name())) {
      at.model = b.model(m.model->name());
      at.base = m.base + m.model->register_block().offset;
    }
  }
  if (at.model == nullptr) {
    return "monitor reg: no peripheral '" + parts[0] + "' (" + names_of(b) + ")\n";
  }
  if (parts.size() == 1) return show_peripheral(at);

  for (const Register& r : at.model->register_block().registers) {
    // at.reg is used long after this loop, so the declaration it points at has to outlive the
    // register_block() result.
    if (same_name(parts[1], r.name)) at.reg = &r;
  }
  if (at.reg == nullptr) {
    std::string names;
    for (const Register& r : at.model->register_block().registers) {
      names += (names.empty() ? "" : ", ") + std::string(r.name);
    }
    return "monitor reg: " + std::string(at.model->name()) + " has no register '" + parts[1] +
           "' (" + names + ")\n";
  }
  if (parts.size() == 2) return show_register(at);

  for (const Field& f : at.reg->fields) {
    if (same_name(parts[2], f.name)) at.field = &f;
  }
  if (at.field == nullptr) {
    std::string names;
    for (const Field& f : at.reg->fields)
      names += (names.empty() ? "" : ", ") + std::string(f.name);
    return "monitor reg: " + std::string(at.model->name()) + "." + std::string(at.reg->name) +
           " has no field '" + parts[2] + "' (" + names + ")\n";
  }
  return write_field(b, at, value);
}

}  // namespace gdb
