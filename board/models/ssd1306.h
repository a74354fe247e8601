// The SSD1306 controller of the 128x64 OLED module, on I2C.
//
// Modelled: the slave address (0x78, or 0x7A with SA0 high; write only), the
// control byte (Co, D/C#: with Co = 0 every further byte of the transfer is
// data or command as D/C# says; with Co = 1 one byte, then a new control
// byte), the whole command set of the datasheet with its parameters (a
// command waits for its parameters across transfers), the 128 x 8-page
// display memory with the pointer rules of the horizontal, vertical and page
// addressing modes and the column/page windows, and the picture a person
// sees on the module.
//
// Pointer commands: the column nibbles (00-1F) and the page start (B0-B7)
// set the write pointer in every addressing mode, as the chip does in
// practice (firmware that selects horizontal mode and then positions with
// them relies on it); in page mode the nibbles also set the column a page
// wraps back to. The windows (21, 22) stay as they are.
//
// The picture: dark unless powered, the display on (AF) and the charge pump
// on (8D 14). A lit pixel's brightness follows the contrast (1 + contrast *
// 254 / 255). Scan row n (of the MUX ratio N) shows RAM row (start line + n)
// mod 64 on COM (n - offset) mod 64, or with the remapped scan (C8) on COM
// (N - 1 - n + offset) mod 64; COMs outside the scan stay dark. The COM pins
// configuration (DA) maps COMs to the rows of the glass: alternative (bit 4)
// COM k on row k, with left/right remap (bit 5) row k ^ 1; sequential COM k
// on row 2k for k < 32 and 2(k - 32) + 1 above, swapped in pairs with the
// remap. Segment s shows column s, or 127 - s with the segment remap (A1).
// The module is mounted turned by half a turn, so a person sees glass row r
// at y = 63 - r and segment s at x = 127 - s: with A1, C8 and DA 12 column 0
// is at the left, page 0 at the top, bit 0 the top row of a page. Entire
// display on (A5) lights every scanned pixel; inverse (A7) swaps lit and dark.
// Not modelled (accepted, reported once): scrolling (the picture does not
// move), the oscillator, pre-charge and VCOMH settings (stored only).
#pragma once

#include <array>
#include <cstdint>

#include "board/core/diagnostics.h"
#include "board/core/records.h"
#include "board/core/state.h"
#include "board/models/i2c_device.h"

namespace board {

namespace ssd1306 {

inline constexpr int kColumns = 128;
inline constexpr int kPages = 8;

enum class Addressing : std::uint8_t { kHorizontal = 0, kVertical = 1, kPage = 2 };

// The controller's settings, at their reset values.
struct Settings {
  bool display_on = false;                    // AE / AF
  bool charge_pump = false;                   // 8D: 10 off, 14 on
  std::uint8_t contrast = 0x7F;               // 81
  bool inverse = false;                       // A6 / A7
  bool entire_on = false;                     // A4 / A5
  bool segment_remap = false;                 // A0 / A1
  bool com_remap = false;                     // C0 / C8
  std::uint8_t com_pins = 0x12;               // DA
  int multiplex = 64;                         // A8: ratio N = parameter + 1
  int offset = 0;                             // D3
  int start_line = 0;                         // 40-7F
  Addressing addressing = Addressing::kPage;  // 20
  int column_start = 0;                       // 21
  int column_end = 127;
  int page_start = 0;  // 22
  int page_end = 7;
  int page_column = 0;            // page mode: where a page wraps to (nibbles)
  std::uint8_t clock = 0x80;      // D5
  std::uint8_t precharge = 0x22;  // D9
  std::uint8_t vcomh = 0x20;      // DB
  bool scrolling = false;         // 2F / 2E
  bool operator==(const Settings&) const = default;
};

// What a transfer expects next: after the address a control byte, then data
// or commands.
enum class Expect : std::uint8_t { kNothing, kControl, kStream, kOne };

// The controller, at its power-on reset.
struct Controller {
  Settings settings;
  std::array<std::uint8_t, kColumns * kPages> ram{};
  int page = 0;
  int column = 0;
  int column_low = 0;  // the two column nibbles as last set
  int column_high = 0;

  Expect expect = Expect::kNothing;
  bool data_mode = false;  // D/C# of the control byte

  // A command collecting its parameters.
  bool pending = false;
  std::uint8_t command = 0;
  int needed = 0;
  int got = 0;
  std::array<std::uint8_t, 6> params{};
};

struct State {
  // Outside the controller, left by its reset: the SA0 pin and the fault
  // switches.
  bool sa0 = false;
  bool absent = false;
  bool nack_data = false;
  bool powered = true;
  Controller controller;
};

}  // namespace ssd1306

class Ssd1306 final : public I2cDevice, public KeepsState<ssd1306::State> {
 public:
  static constexpr int kColumns = ssd1306::kColumns;
  static constexpr int kPages = ssd1306::kPages;

  using Addressing = ssd1306::Addressing;
  using Settings = ssd1306::Settings;

  explicit Ssd1306(Diagnostics& diagnostics);

  // Power-on reset: settings, pointer and display memory (cleared).
  void reset();

  // SA0 pin: address byte 0x78 when low, 0x7A when high.
  void set_sa0(bool high) { state_.sa0 = high; }
  std::uint8_t address_byte() const { return state_.sa0 ? 0x7A : 0x78; }

  // Fault switches.
  void set_absent(bool on) { state_.absent = on; }  // nothing answers the address
  // The address is answered, no byte after it.
  void set_nack_data(bool on) { state_.nack_data = on; }
  // Without power nothing answers; when power comes back the controller
  // starts from its reset state (display off, memory cleared).
  void set_powered(bool on);
  bool powered() const { return state_.powered; }

  // I2cDevice
  void start() override;
  bool address(std::uint8_t byte) override;
  bool write(std::uint8_t byte) override;
  void stop() override;

  // State
  const Settings& settings() const { return chip().settings; }
  int page() const { return chip().page; }
  int column() const { return chip().column; }
  // Display memory as is: page-major, 128 bytes per page, bit 0 the top row.
  const std::array<std::uint8_t, kColumns * kPages>& gddram() const { return chip().ram; }
  std::uint8_t gddram(int page, int column) const {
    return chip().ram[static_cast<std::size_t>(page * kColumns + column)];
  }
  // A command still waiting for parameters (0 when none).
  std::uint8_t pending_command() const { return chip().pending ? chip().command : 0; }
  // What a person sees.
  Picture picture() const;

 private:
  using Expect = ssd1306::Expect;
  ssd1306::Controller& chip() { return state_.controller; }
  const ssd1306::Controller& chip() const { return state_.controller; }
  void command(std::uint8_t byte);
  void execute();
  void data(std::uint8_t byte);

  Diagnostics& diagnostics_;
};

}  // namespace board
