/*
 * Turns the bytes of I2C writes into controller settings and display memory, and renders both as a
 * picture. The bus calls start(), address(), write() and stop(); expect tells write() whether a
 * control byte or a payload byte is due, and data_mode whether a payload goes to data() or
 * command(). command() gathers parameters until execute() can change the settings. picture()
 * applies the settings while it reads the memory, so a new setting also shows on bytes stored
 * earlier.
 */
#include "board/models/ssd1306.h"

#include <cstdio>
#include <string>

#include "board/models/ssd1306_commands.h"

namespace board {

namespace {

constexpr std::string_view kName = "SSD1306";

std::string hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

}  // namespace

Ssd1306::Ssd1306(Diagnostics& diagnostics) : diagnostics_(diagnostics) {
  reset();
}

// Replaces the controller as a whole, a half-received command included; powered, absent and
// nack_data are kept in state_ and survive.
void Ssd1306::reset() {
  chip() = ssd1306::Controller{};
}

void Ssd1306::set_powered(bool on) {
  if (on == state_.powered) return;
  state_.powered = on;
  reset();  // whatever it held is gone; back with its reset state
}

// ---------------------------------------------------------------------------
// The bus side: address, control byte, then commands or data

void Ssd1306::start() {
  // Only the framing starts afresh: a command still waiting for parameters stays pending.
  chip().expect = Expect::kNothing;
}

void Ssd1306::stop() {
  chip().expect = Expect::kNothing;
}

bool Ssd1306::address(std::uint8_t byte) {
  ssd1306::Controller& ctl = chip();
  // Set first, so that each refusal below also makes write() refuse bytes until an address is
  // accepted.
  ctl.expect = Expect::kNothing;
  if (!state_.powered || state_.absent || (byte & 0xFE) != address_byte()) return false;
  if (byte & 1) {
    diagnostics_.unmodelled(kName, "read transfers (the address is not acknowledged)");
    return false;
  }
  ctl.expect = Expect::kControl;
  return true;
}

bool Ssd1306::write(std::uint8_t byte) {
  ssd1306::Controller& ctl = chip();
  if (!state_.powered || state_.nack_data || ctl.expect == Expect::kNothing) return false;
  if (ctl.expect == Expect::kControl) {
    // Co (bit 7): one more byte, then a control byte again; D/C# (bit 6).
    if (byte & 0x3F)
      diagnostics_.guest_error(kName, "control byte " + hex(byte) + " with bits 5..0 set");
    ctl.data_mode = byte & 0x40;
    // 0x00 opens a stream of commands and 0x40 a stream of data, lasting until the next START or
    // STOP; 0x80 and 0xC0 announce a single command or data byte, after which a control byte is
    // due again.
    ctl.expect = (byte & 0x80) ? Expect::kOne : Expect::kStream;
    return true;
  }
  if (ctl.data_mode) {
    data(byte);
  } else {
    command(byte);
  }
  if (ctl.expect == Expect::kOne) ctl.expect = Expect::kControl;
  return true;
}

// ---------------------------------------------------------------------------
// Commands

void Ssd1306::command(std::uint8_t byte) {
  ssd1306::Controller& ctl = chip();
  if (ctl.pending) {
    // Every command byte after a command that wants parameters is one,
    // even in a later transfer.
    ctl.params[static_cast<std::size_t>(ctl.got++)] = byte;
    if (ctl.got == ctl.needed) {
      ctl.pending = false;
      execute();
    }
    return;
  }
  ctl.command = byte;
  ctl.needed = ssd1306::parameter_count(byte);
  ctl.got = 0;
  if (ctl.needed > 0) {
    ctl.pending = true;
    return;
  }
  execute();
}

void Ssd1306::execute() {
  ssd1306::Controller& ctl = chip();
  Settings& s = ctl.settings;
  const std::uint8_t c = ctl.command;
  const std::uint8_t p0 = ctl.params[0];
  const std::uint8_t p1 = ctl.params[1];
  if (c <= 0x1F) {
    // Column start nibbles: they move the pointer in every mode.
    if (c < 0x10) {
      ctl.column_low = c & 0x0F;
    } else {
      if (c & 0x08) diagnostics_.guest_error(kName, "higher column nibble " + hex(c) + " above 7");
      ctl.column_high = c & 0x07;
    }
    // 0x05 and then 0x13 give 3 << 4 | 5, column 53. The result is also kept as the column page
    // mode returns to after the last one.
    ctl.column = ctl.column_high << 4 | ctl.column_low;
    s.page_column = ctl.column;
    return;
  }
  if (c >= 0x40 && c <= 0x7F) {
    s.start_line = c & 0x3F;
    return;
  }
  if (c >= 0xB0 && c <= 0xB7) {
    ctl.page = c & 0x07;
    return;
  }
  switch (c) {
    case 0x20:
      if ((p0 & 3) == 3) {
        diagnostics_.guest_error(kName, "invalid addressing mode " + hex(p0));
      } else {
        s.addressing = static_cast<Addressing>(p0 & 3);
      }
      break;
    case 0x21:
      if ((p0 | p1) & 0x80) diagnostics_.guest_error(kName, "column window above 127");
      s.column_start = p0 & 0x7F;
      s.column_end = p1 & 0x7F;
      // Setting the window moves the pointer to its start as well; the page stays. Values above
      // 127 are reported and cut to seven bits.
      ctl.column = s.column_start;
      break;
    case 0x22:
      if ((p0 | p1) & 0xF8) diagnostics_.guest_error(kName, "page window above 7");
      s.page_start = p0 & 0x07;
      s.page_end = p1 & 0x07;
      ctl.page = s.page_start;
      break;
    case 0x26:
    case 0x27:
    case 0x29:
    case 0x2A:
    case 0xA3:
      break;  // scroll set-up: taken, used only when scrolling runs
    case 0x2E:
      s.scrolling = false;
      break;
    case 0x2F:
      s.scrolling = true;
      diagnostics_.unmodelled(kName, "scrolling (the picture does not move)");
      break;
    case 0x81:
      s.contrast = p0;
      break;
    case 0x8D:
      // 0x14 switches the pump on and 0x10 off; other values are reported, but bit 2 still
      // decides.
      if ((p0 & ~0x04) != 0x10) diagnostics_.guest_error(kName, "charge pump setting " + hex(p0));
      s.charge_pump = p0 & 0x04;
      break;
    case 0xA0:
    case 0xA1:
      s.segment_remap = c & 1;
      break;
    case 0xA4:
    case 0xA5:
      s.entire_on = c & 1;
      break;
    case 0xA6:
    case 0xA7:
      s.inverse = c & 1;
      break;
    case 0xA8:
      if ((p0 & 0x3F) < 15) {
        diagnostics_.guest_error(kName, "multiplex ratio " + hex(p0) + " below 15 (ignored)");
      } else {
        // 0x3F gives 64 rows and 0x1F gives 32; after the check above, this stores 16 to 64.
        s.multiplex = (p0 & 0x3F) + 1;
      }
      break;
    case 0xAE:
    case 0xAF:
      s.display_on = c & 1;
      break;
    case 0xC0:
    case 0xC8:
      s.com_remap = c & 0x08;
      break;
    case 0xD3:
      s.offset = p0 & 0x3F;
      break;
    case 0xD5:
      s.clock = p0;
      break;
    case 0xD9:
      s.precharge = p0;
      break;
    case 0xDA:
      s.com_pins = p0;
      break;
    case 0xDB:
      s.vcomh = p0;
      break;
    case 0xE3:
      break;  // NOP
    default:
      diagnostics_.guest_error(kName, "unknown command " + hex(c) + " (ignored)");
      break;
  }
}

// ---------------------------------------------------------------------------
// Display memory

void Ssd1306::data(std::uint8_t byte) {
  ssd1306::Controller& ctl = chip();
  Settings& s = ctl.settings;
  ctl.ram[static_cast<std::size_t>(ctl.page * kColumns + ctl.column)] = byte;
  switch (s.addressing) {
    case Addressing::kHorizontal:
      // The window ends are inclusive. With columns 0..127 and pages 0..7, the byte after column
      // 127 goes to column 0 of the next page, and after page 7 the pointer returns to page 0.
      if (++ctl.column > s.column_end) {
        ctl.column = s.column_start;
        if (++ctl.page > s.page_end) ctl.page = s.page_start;
      }
      break;
    case Addressing::kVertical:
      if (++ctl.page > s.page_end) {
        ctl.page = s.page_start;
        if (++ctl.column > s.column_end) ctl.column = s.column_start;
      }
      break;
    case Addressing::kPage:
      if (++ctl.column >= kColumns) ctl.column = s.page_column;
      break;
  }
  // A pointer moved outside the memory by a window edge case stays inside.
  ctl.column &= kColumns - 1;
  ctl.page &= kPages - 1;
}

// ---------------------------------------------------------------------------
// What a person sees

Picture Ssd1306::picture() const {
  Picture p{};
  const Settings& s = chip().settings;
  if (!state_.powered || !s.display_on || !s.charge_pump) return p;
  // Contrast 0 gives 1, 127 gives 127 and 255 gives 255, so even the dimmest lit pixel differs
  // from a dark one.
  const auto lit = static_cast<std::uint8_t>(1 + s.contrast * 254 / 255);
  constexpr int kRows = Picture::kHeight;

  // The RAM row on each row of the glass, -1 where no COM is scanned.
  std::array<int, kRows> ram_row;
  ram_row.fill(-1);
  const bool alternative = s.com_pins & 0x10;
  const bool left_right = s.com_pins & 0x20;
  for (int n = 0; n < s.multiplex; ++n) {
    // The mask wraps negative results: n 0 with offset 1 is -1 and becomes COM 63.
    const int com = s.com_remap ? (s.multiplex - 1 - n + s.offset) & 63 : (n - s.offset) & 63;
    // Without the alternative layout, COM 0..31 fill the even rows and 32..63 the odd ones: COM 1
    // lands on row 2, COM 33 on row 3.
    int glass = alternative ? com : (com < 32 ? 2 * com : 2 * (com - 32) + 1);
    if (left_right) glass ^= 1;
    ram_row[static_cast<std::size_t>(glass)] = (s.start_line + n) & 63;
  }

  for (int glass = 0; glass < kRows; ++glass) {
    const int row = ram_row[static_cast<std::size_t>(glass)];
    // Rows that are not scanned stay dark, even with inverse or entire_on set.
    if (row < 0) continue;
    const int y = kRows - 1 - glass;  // mounted turned by half a turn
    for (int seg = 0; seg < kColumns; ++seg) {
      const int column = s.segment_remap ? kColumns - 1 - seg : seg;
      // A page holds eight rows, one per bit: RAM row 19 is bit 3 of page 2.
      bool on = (gddram(row / 8, column) >> (row % 8)) & 1;
      if (s.inverse) on = !on;
      // Comes after the inversion, so that the scanned pixels light up in inverse mode as well.
      if (s.entire_on) on = true;
      if (on) p.px[static_cast<std::size_t>(y * Picture::kWidth + (kColumns - 1 - seg))] = lit;
    }
  }
  return p;
}

}  // namespace board
