// The SSD1306 commands with a fixed opcode: name and number of parameter
// bytes, written once for the panel model and the transaction log. Commands
// that carry their value in the opcode (column nibbles 00-1F, start line
// 40-7F, page start B0-B7, COM scan direction C0-CF) are not in the table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace board::ssd1306 {

struct Command {
  std::uint8_t opcode;
  std::string_view name;
  int parameters;  // bytes that follow the opcode, possibly in later transfers
};

inline constexpr std::array<Command, 27> kCommands = {{
    {0x20, "set memory addressing mode", 1},
    {0x21, "set column address", 2},
    {0x22, "set page address", 2},
    {0x26, "right horizontal scroll setup", 6},
    {0x27, "left horizontal scroll setup", 6},
    {0x29, "vertical and right horizontal scroll setup", 5},
    {0x2A, "vertical and left horizontal scroll setup", 5},
    {0x2E, "scroll off", 0},
    {0x2F, "scroll on", 0},
    {0x81, "set contrast", 1},
    {0x8D, "charge pump setting", 1},
    {0xA0, "segment remap off (column 0 to SEG0)", 0},
    {0xA1, "segment remap on (column 127 to SEG0)", 0},
    {0xA3, "set vertical scroll area", 2},
    {0xA4, "display follows RAM", 0},
    {0xA5, "entire display on", 0},
    {0xA6, "normal display", 0},
    {0xA7, "inverse display", 0},
    {0xA8, "set multiplex ratio", 1},
    {0xAE, "display off", 0},
    {0xAF, "display on", 0},
    {0xD3, "set display offset", 1},
    {0xD5, "set clock divide and oscillator", 1},
    {0xD9, "set pre-charge period", 1},
    {0xDA, "set COM pins configuration", 1},
    {0xDB, "set VCOMH deselect level", 1},
    {0xE3, "no operation", 0},
}};

// The table entry of a fixed opcode, or nullptr (a value-carrying or unknown
// opcode).
constexpr const Command* find(std::uint8_t opcode) {
  for (const Command& c : kCommands) {
    if (c.opcode == opcode) return &c;
  }
  return nullptr;
}

// Parameter bytes that follow a command byte (0 for value-carrying and
// unknown opcodes).
constexpr int parameter_count(std::uint8_t opcode) {
  const Command* c = find(opcode);
  return c == nullptr ? 0 : c->parameters;
}

}  // namespace board::ssd1306
