/*
 * Turns I2C transactions into log lines and names the SSD1306 commands in them. format_transaction
 * splits a write to the panel into segments by control byte and passes each acknowledged command
 * byte to the decoder. The decoder keeps the opcode and the number of parameters still due between
 * calls, so a command and its parameters may sit in different transactions. TransactionLog holds
 * one decoder for its whole life, which means transactions must be handed over in bus order.
 */
#include "frontend/outputs/txlog.h"

#include <algorithm>
#include <cstdio>

#include "board/models/ssd1306_commands.h"

namespace outputs {

using board::format_seconds;
namespace ssd1306 = board::ssd1306;

namespace {

std::string hex(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

std::string num(const char* label, int v) {
  return std::string(label) + " = " + std::to_string(v);
}

}  // namespace

std::string Ssd1306CommandDecoder::describe(std::uint8_t byte) {
  // Must come before the range tests, because a parameter may have the value of a command. After
  // 0x81 the byte 0xAE is a contrast of 174, not an opcode.
  if (remaining_ > 0) return describe_parameter(byte);
  if (byte <= 0x0F) return num("column low nibble", byte);
  // The commands tested here carry their value in their own low bits, so 0x12 reads as high nibble
  // 2 and nothing is left pending.
  if (byte <= 0x1F) return num("column high nibble", byte & 0x0F);
  if (byte >= 0x40 && byte <= 0x7F) return num("display start line", byte & 0x3F);
  if (byte >= 0xB0 && byte <= 0xB7) return num("page start", byte & 0x07);
  if (byte >= 0xC0 && byte <= 0xCF) {
    return (byte & 0x08) != 0 ? "COM scan remapped (COM63 to COM0)"
                              : "COM scan normal (COM0 to COM63)";
  }
  const ssd1306::Command* command = ssd1306::find(byte);
  if (command == nullptr) return "unknown command";
  std::string name(command->name);
  const int n = command->parameters;
  if (n == 0) return name;
  // From here until remaining_ is back at 0, incoming bytes are read as parameters of this opcode.
  opcode_ = byte;
  index_ = 0;
  remaining_ = n;
  return name + ", " + std::to_string(n) + (n == 1 ? " parameter follows" : " parameters follow");
}

std::string Ssd1306CommandDecoder::describe_parameter(std::uint8_t p) {
  // k is the number of this parameter from 0, which tells start from end in two-parameter
  // commands. Both counters move before the switch, so every branch consumes exactly one byte.
  const int k = index_++;
  --remaining_;
  switch (opcode_) {
    case 0x20: {
      static const char* const kModes[] = {"horizontal", "vertical", "page", "invalid"};
      return std::string("addressing mode = ") + kModes[p & 0x03];
    }
    case 0x21:
      return num(k == 0 ? "column start" : "column end", p & 0x7F);
    case 0x22:
      return num(k == 0 ? "page start" : "page end", p & 0x07);
    case 0x81:
      return num("contrast", p);
    case 0x8D:
      if ((p & 0x04) != 0) return "charge pump on";
      return "charge pump off";
    case 0xA3:
      return num(k == 0 ? "fixed rows" : "scroll rows", p & 0x7F);
    case 0xA8:
      // The register holds the ratio less one: 0x3F means 64.
      return num("multiplex ratio", (p & 0x3F) + 1);
    case 0xD3:
      return num("display offset", p & 0x3F);
    case 0xD5:
      // Two values share the byte. 0x80 gives clock divide 1 and oscillator 8, as only the divide
      // is stored less one.
      return num("clock divide", (p & 0x0F) + 1) + ", " + num("oscillator", p >> 4);
    case 0xD9:
      return num("pre-charge phase 1", p & 0x0F) + ", " + num("phase 2", p >> 4);
    case 0xDA:
      return std::string((p & 0x10) != 0 ? "alternative" : "sequential") + " COM pins, " +
             ((p & 0x20) != 0 ? "left/right remap" : "no left/right remap");
    case 0xDB:
      return std::string("VCOMH deselect = ") + hex(p);
    default:
      return "scroll parameter " + std::to_string(k + 1) + " = " + hex(p);
  }
}

std::string format_transaction(const I2cTransaction& t, Ssd1306CommandDecoder& decoder) {
  std::string line = format_seconds(t.start_ps) + " s  ";
  // Each return goes through here, so a missing STOP is noted on short lines too. A stop time of 0
  // stands for no STOP.
  auto finish = [&]() -> std::string {
    if (t.stop_ps == 0) line += "  (no STOP)";
    return line;
  };
  if (t.frames.empty()) {
    line += "(START without address)";
    return finish();
  }
  const std::uint8_t a = t.address_byte();
  // The low bit of the address byte is the direction, so 0x78 is a write to 0x3C and 0x79 a read
  // from it.
  const std::uint8_t address = a >> 1;
  line += hex(address) + ((a & 1) != 0 ? " R" : " W");
  if (!t.address_acked()) {
    line += "  NACK";
    return finish();
  }
  const auto& f = t.frames;
  if (f.size() == 1) {
    line += "  (no data)";
    return finish();
  }

  // Only writes carry control bytes; a read from the panel is listed as plain bytes.
  const bool panel = (address == 0x3C || address == 0x3D) && (a & 1) == 0;
  if (!panel) {
    line += " ";
    // Frame 0 is the address, so the payload starts at 1.
    for (std::size_t i = 1; i < f.size(); ++i) {
      line.append(" ").append(hex(f[i].byte));
      if (!f[i].ack) line += " NACK";
    }
    return finish();
  }

  // SSD1306 stream: a control byte (Co, D/C#), then either one byte of that
  // kind and another control byte (Co = 1), or all remaining bytes (Co = 0).
  std::size_t i = 1;
  bool first_segment = true;
  while (i < f.size()) {
    const std::uint8_t control = f[i].byte;
    const bool data = (control & 0x40) != 0;
    const bool single = (control & 0x80) != 0;
    if (!first_segment) line += "  |";
    first_segment = false;
    if (!f[i].ack) {
      line.append("  ctrl ").append(hex(control)).append(" NACK");
      ++i;
      continue;
    }
    if (control != 0x00 && control != 0x40) line.append("  ctrl ").append(hex(control));
    line += data ? "  data " : "  cmd ";
    ++i;
    // After 0x80 the segment is one byte long, after 0x00 or 0x40 it runs to the end. The bytes
    // 0x80 0xAE 0x40 0x3E thus give a command segment and a data segment with '|' between them.
    // The minimum covers a control byte that comes last.
    const std::size_t end = single ? std::min(i + 1, f.size()) : f.size();
    std::string names;
    for (; i < end; ++i) {
      line.append(" ").append(hex(f[i].byte));
      // A refused byte must not reach the decoder, or its count of parameters would run ahead of
      // the panel's.
      if (!f[i].ack) {
        line += " NACK";
        continue;  // the panel did not take it
      }
      if (!data) {
        if (!names.empty()) names += "; ";
        names += decoder.describe(f[i].byte);
      }
    }
    if (!names.empty()) line += "  " + names;
  }
  return finish();
}

TransactionLog::TransactionLog(const std::string& path)
    : file_(path, std::ios::out | std::ios::trunc), out_(&file_) {
  if (!file_) error_ = path + ": cannot open for writing";
}

TransactionLog::TransactionLog(std::ostream& out) : out_(&out) {}

// Passing the member decoder carries state over: 0x81 in one transaction and 0xCF in the next logs
// "contrast = 207".
void TransactionLog::transaction(const I2cTransaction& t) {
  *out_ << format_transaction(t, decoder_) << '\n';
}

}  // namespace outputs
