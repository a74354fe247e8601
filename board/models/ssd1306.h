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

class Ssd1306 final : public I2cDevice, public Stateful {
 public:
  static constexpr int kColumns = 128;
  static constexpr int kPages = 8;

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

  explicit Ssd1306(Diagnostics& diagnostics);

  // Power-on reset: settings, pointer and display memory (cleared).
  void reset();

  // SA0 pin: address byte 0x78 when low, 0x7A when high.
  void set_sa0(bool high) { sa0_ = high; }
  std::uint8_t address_byte() const { return sa0_ ? 0x7A : 0x78; }

  // Fault switches.
  void set_absent(bool on) { absent_ = on; }        // nothing answers the address
  void set_nack_data(bool on) { nack_data_ = on; }  // the address is answered, no byte after it
  // Without power nothing answers; when power comes back the controller
  // starts from its reset state (display off, memory cleared).
  void set_powered(bool on);
  bool powered() const { return powered_; }

  // I2cDevice
  void start() override;
  bool address(std::uint8_t byte) override;
  bool write(std::uint8_t byte) override;
  void stop() override;

  // State
  const Settings& settings() const { return settings_; }
  int page() const { return page_; }
  int column() const { return column_; }
  // Display memory as is: page-major, 128 bytes per page, bit 0 the top row.
  const std::array<std::uint8_t, kColumns * kPages>& gddram() const { return ram_; }
  std::uint8_t gddram(int page, int column) const {
    return ram_[static_cast<std::size_t>(page * kColumns + column)];
  }
  // A command still waiting for parameters (0 when none).
  std::uint8_t pending_command() const { return pending_ ? command_ : 0; }
  // What a person sees.
  Picture picture() const;

  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

 private:
  enum class Expect : std::uint8_t { kNothing, kControl, kStream, kOne };
  void command(std::uint8_t byte);
  void execute();
  void data(std::uint8_t byte);
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.sa0_, s.absent_, s.nack_data_, s.powered_, s.settings_, s.ram_, s.page_, s.column_,
      s.column_low_, s.column_high_, s.expect_, s.data_mode_, s.pending_, s.command_, s.needed_,
      s.got_, s.params_);
  }

  Diagnostics& diagnostics_;
  bool sa0_ = false;
  bool absent_ = false;
  bool nack_data_ = false;
  bool powered_ = true;

  Settings settings_;
  std::array<std::uint8_t, kColumns * kPages> ram_{};
  int page_ = 0;
  int column_ = 0;
  int column_low_ = 0;  // the two column nibbles as last set
  int column_high_ = 0;

  // Transfer state: after the address a control byte, then data or commands.
  Expect expect_ = Expect::kNothing;
  bool data_mode_ = false;  // D/C# of the control byte

  // A command collecting its parameters.
  bool pending_ = false;
  std::uint8_t command_ = 0;
  int needed_ = 0;
  int got_ = 0;
  std::array<std::uint8_t, 6> params_{};
};

}  // namespace board
