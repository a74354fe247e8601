/*
 * Turns register accesses of peripheral models into text lines giving the time, who made the
 * access, the register, the value and the fields that changed. A model must be added first;
 * accesses to others are dropped. For every register a last known value is kept, which a read is
 * compared with and which reads and writes then update. Repeated polling reads and fast-forwarded
 * loops gather in one shared pending poll instead of printing. The next ordinary read or write
 * flushes that poll first, so its summary comes before the new line.
 */
#include "board/core/register_trace.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "board/core/format.h"
#include "board/core/time_units.h"

namespace board {

std::string field_text(const Field& f, std::uint32_t reg) {
  const std::uint32_t v = f.get(reg);
  return std::string(f.name) + "=" + (f.width < 8 ? std::to_string(v) : hex_short(v));
}

// A field is printed whole as soon as one of its bits is in `which`: with `which` 0x10, a field
// covering bits 4 to 7 shows all four bits of `reg`.
std::string fields_text(const Register& r, std::uint32_t reg, std::uint32_t which) {
  std::string text;
  for (const Field& f : r.fields) {
    if ((f.mask() & which) == 0) continue;
    if (!text.empty()) text += ' ';
    text += field_text(f, reg);
  }
  return text;
}

std::string_view access_abbreviation(Access a) {
  switch (a) {
    case Access::kReadWrite:
      return "rw";
    case Access::kReadOnly:
      return "r";
    case Access::kWriteOnly:
      return "w";
    case Access::kClearOnZero:
      return "rc_w0";
    case Access::kClearOnOne:
      return "rc_w1";
    case Access::kActOnOne:
      return "w1";
    case Access::kActOnWrite:
      return "wa";
  }
  return "?";
}

namespace {

// Two hex digits per byte accessed, so the value 5 prints as 0x05 for size 1 and 0x00000005 for
// size 4.
std::string value_text(std::uint32_t v, unsigned size) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", static_cast<int>(2 * std::min(size, 4u)), v);
  return buf;
}

}  // namespace

// Adding a model twice keeps the first entry and its values. `last` runs parallel to `registers`,
// one index serving both.
void RegisterTrace::add(Peripheral& model) {
  if (find(&model) != nullptr) return;
  const Peripheral::RegisterBlock block = model.register_block();
  Traced t{&model, block.offset, block.registers, {}};
  for (const Register& r : block.registers) t.last.push_back(reset_value(r));
  traced_.push_back(std::move(t));
}

const RegisterTrace::Traced* RegisterTrace::find(const Peripheral* model) const {
  for (const Traced& t : traced_) {
    if (t.model == model) return &t;
  }
  return nullptr;
}

RegisterTrace::Traced* RegisterTrace::find(const Peripheral* model) {
  // as_const selects the const overload; without it this function would call itself without end.
  return const_cast<Traced*>(std::as_const(*this).find(model));
}

// The low two bits are dropped, so a byte access at offset 0x06 finds the register at 0x04.
// Returns -1 when no register starts at that word.
int RegisterTrace::register_at(const Traced& t, std::uint32_t offset) {
  for (std::size_t i = 0; i < t.registers.size(); ++i) {
    if (t.block + t.registers[i].offset == (offset & ~3u)) return static_cast<int>(i);
  }
  return -1;
}

void RegisterTrace::begin_line(const Access& a, const Traced& t, int index) {
  out_ << seconds_text(a.ps) << ' ';
  switch (a.origin) {
    case Origin::kCpu:
      out_ << "pc=" << hex(a.pc);
      break;
    case Origin::kDma:
      out_ << "dma";
      break;
    case Origin::kDebugger:
      out_ << "debugger";
      break;
  }
  out_ << ' ' << a.model->name() << '.';
  if (index < 0) {
    out_ << hex_short(a.offset);  // no register there: the model reports it
  } else {
    out_ << t.registers[static_cast<std::size_t>(index)].name;
    if ((a.offset & 3u) != 0) out_ << '+' << (a.offset & 3u);
  }
}

// Time and pc come from the first access held; later ones only add new register names and extend
// the end.
void RegisterTrace::hold(const Traced& t, int index, std::uint64_t ps, std::uint32_t pc) {
  const std::string name = std::string(t.model->name()) + "." +
                           std::string(t.registers[static_cast<std::size_t>(index)].name);
  if (!poll_.held) poll_ = Poll{true, ps, ps, pc, {}, 0, 0};
  if (std::find(poll_.registers.begin(), poll_.registers.end(), name) == poll_.registers.end()) {
    poll_.registers.push_back(name);
  }
  poll_.last_ps = std::max(poll_.last_ps, ps);
}

void RegisterTrace::read(const Access& a, bool poll_repeat) {
  Traced* t = find(a.model);
  if (t == nullptr) return;
  const int index = register_at(*t, a.offset);
  if (poll_repeat && index >= 0) {
    // This must precede the count, since starting a new poll resets the counters.
    hold(*t, index, a.ps, a.pc);
    ++poll_.reads;
    return;
  }
  flush();
  begin_line(a, *t, index);
  out_ << " -> " << value_text(a.value, a.size);
  if (index >= 0) {
    const Register& r = t->registers[static_cast<std::size_t>(index)];
    std::uint32_t& last = t->last[static_cast<std::size_t>(index)];
    const std::uint32_t lanes = lane_mask(a.offset, a.size);
    // Only the bytes read are replaced: with 0xAABBCCDD known, a byte 0x12 read at offset 1 (lanes
    // 0xFF00) gives 0xAABB12DD.
    const std::uint32_t now = (last & ~lanes) | ((a.value << (8 * (a.offset & 3u))) & lanes);
    // A register of one field says it all in its value.
    if (r.fields.size() > 1) {
      const std::string changed = fields_text(r, now, (now ^ last) & lanes);
      if (!changed.empty()) out_ << ' ' << changed;
    }
    last = now;
  }
  out_ << '\n';
}

void RegisterTrace::write(const Access& a, std::uint32_t before, std::uint32_t after) {
  Traced* t = find(a.model);
  if (t == nullptr) return;
  flush();
  const int index = register_at(*t, a.offset);
  begin_line(a, *t, index);
  out_ << " <- " << value_text(a.value, a.size);
  if (index >= 0) {
    const Register& r = t->registers[static_cast<std::size_t>(index)];
    if (r.fields.size() > 1) {
      const std::uint32_t lanes = lane_mask(a.offset, a.size);
      const std::uint32_t written = (a.value << (8 * (a.offset & 3u))) & lanes;
      // Fields that act when written show what was written (a start bit
      // reads back 0, a set/reset register reads 0); the others what they
      // hold now.
      const std::uint32_t acts = bits_of(r, board::Access::kClearOnOne, board::Access::kActOnOne,
                                         board::Access::kActOnWrite, board::Access::kWriteOnly) &
                                 lanes;
      const std::uint32_t shown = (after & ~acts) | (written & acts);
      // Acting fields appear only where a 1 was written, even if nothing changed; the others only
      // where `before` and `after` differ.
      const std::string changed =
          fields_text(r, shown, ((before ^ after) & ~acts) | (written & acts));
      if (!changed.empty()) out_ << ' ' << changed;
    }
    // Stores what the register holds now, not what was written, so the next read reports only
    // later changes.
    t->last[static_cast<std::size_t>(index)] = after;
  }
  out_ << '\n';
}

void RegisterTrace::skipped(const Peripheral* model, std::uint32_t offset, std::uint64_t from_ps,
                            std::uint64_t to_ps, std::uint32_t pc, std::uint64_t iterations) {
  const Traced* t = find(model);
  if (t == nullptr) return;
  const int index = register_at(*t, offset);
  if (index < 0) return;
  hold(*t, index, from_ps, pc);
  poll_.last_ps = std::max(poll_.last_ps, to_ps);
  poll_.iterations += iterations;
}

// Does nothing when no poll is held. A held poll reaches the output only through this call, so one
// still pending at the end of a run needs it too.
void RegisterTrace::flush() {
  if (!poll_.held) return;
  out_ << seconds_text(poll_.first_ps) << " pc=" << hex(poll_.pc) << " polling";
  const char* between = " ";
  for (const std::string& name : poll_.registers) {
    out_ << between << name;
    between = ", ";
  }
  between = ": ";
  if (poll_.reads > 0) {
    out_ << between << poll_.reads << (poll_.reads == 1 ? " read" : " reads") << " as before";
    between = ", ";
  }
  if (poll_.iterations > 0) {
    out_ << between << poll_.iterations << " loop iterations fast-forwarded";
    between = ", ";
  }
  out_ << between << "until " << seconds_text(poll_.last_ps) << '\n';
  poll_ = Poll{};
}

}  // namespace board
