// The panel link on I2C2, the SSD1306 commands in use, and drawing.
#include "OLED_I2C.h"

#include <array>

#include "codetab.h"
#include "delay/delay.h"
#include "larkspur.h"

namespace {

constexpr u8 kCommandControl = 0x00;  // Co = 0, D/C# = 0
constexpr u8 kDataControl = 0x40;     // Co = 0, D/C# = 1

constexpr u16 kScl = GPIO_Pin_10;
constexpr u16 kSda = GPIO_Pin_11;

constexpr u8 kLastColumn = 127;
constexpr u8 kLastPage = 7;
constexpr u8 kPages = 8;
constexpr u8 kColumns = 128;

constexpr std::size_t kSmallGlyphs = sizeof F6x8 / sizeof F6x8[0];  // codes 0x20..0x7B
constexpr std::size_t kLargeGlyphs = sizeof F8X16 / 16;             // codes 0x20..0x7E
constexpr std::size_t kTitleGlyphs = sizeof F16x16 / 32;            // numbers 0..4
static_assert(kSmallGlyphs == 92 && kLargeGlyphs == 95 && kTitleGlyphs == 5);
constexpr unsigned kMaxStringLength = 255;

constexpr std::array<u8, 28> kInitSequence = {
    0xAE,        // display off
    0x20, 0x10,  // memory addressing mode: horizontal
    0xB0,        // page start 0
    0xC8,        // COM scan remapped
    0x00, 0x10,  // column start 0 (low, high nibble)
    0x40,        // start line 0
    0x81, 0xFF,  // contrast 255
    0xA1,        // segment remap
    0xA6,        // normal display
    0xA8, 0x3F,  // multiplex ratio 64
    0xA4,        // output follows display memory
    0xD3, 0x00,  // display offset 0
    0xD5, 0xF0,  // clock divide 1, oscillator fastest
    0xD9, 0x22,  // pre-charge 2 + 2 clocks
    0xDA, 0x12,  // COM pins: alternative, no left/right remap
    0xDB, 0x20,  // VCOMH about 0.77 x VCC
    0x8D, 0x14,  // charge pump on
    0xAF,        // display on
};

// A poll of SR1/SR2 (library call, two APB1 reads, compare, count) takes at
// least 12 core cycles, so 20000 polls last at least 240000 cycles: 3.3 ms at
// 72 MHz, more at any lower clock. The longest normal wait is one 9-clock
// byte at 400 kHz (22.5 us) or a START/STOP (a few us): the bound is over a
// hundred times that.
constexpr u32 kI2cPolls = 20000;

// A panel that lost power comes back in its reset state, display off, and
// acknowledges every byte: nothing read over this bus tells the firmware, so
// it cannot notice. Built with LARKSPUR_PANEL_SETUP_EVERY_PASS, every pass
// starts by sending the set-up again (28 command transactions, about 2 ms of
// bus time and a moment of display off), so such a panel shows again at the
// next pass.
#ifndef LARKSPUR_PANEL_SETUP_EVERY_PASS
#define LARKSPUR_PANEL_SETUP_EVERY_PASS 0
#endif
constexpr bool kSetupEveryPass = LARKSPUR_PANEL_SETUP_EVERY_PASS != 0;

// Half period of SCL when the bus is clocked by hand: 100 kHz, slow enough
// for any device on the bus.
constexpr unsigned long kBitBangHalfPeriodUs = 5;

}  // namespace

// Set when a transaction gave up; until the next pass's OLED_Fill, every byte is dropped.
// Plain name in the symbol table, for the debugger.
static bool link_down __asm__("link_down") = false;

namespace {

// Every byte sent waits five times. With these three inlined, the byte path
// saves its registers once, not on every wait and every poll: about 24 fewer
// stack stores a byte, the instructions the virtual board's emulator makes
// costliest; 40 bytes of flash.
[[gnu::always_inline]] inline bool wait_event(u32 event) {
  for (u32 polls = kI2cPolls; polls != 0; --polls) {
    if (I2C_CheckEvent(I2C2, event) == SUCCESS) return true;
  }
  return false;
}

[[gnu::always_inline]] inline bool bus_free() {
  return I2C_GetFlagStatus(I2C2, I2C_FLAG_BUSY) == RESET;
}

[[gnu::always_inline]] inline bool wait_bus_free() {
  for (u32 polls = kI2cPolls; polls != 0; --polls) {
    if (bus_free()) return true;
  }
  return false;
}

// Both lines from one read of the input register: the same instant.
bool lines_high() {
  return (GPIOB->IDR & (kScl | kSda)) == (kScl | kSda);
}

void pins_as(GPIOMode_TypeDef mode) {
  GPIO_InitTypeDef GPIO_InitStructure;
  GPIO_InitStructure.GPIO_Pin = kScl | kSda;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Mode = mode;
  GPIO_Init(GPIOB, &GPIO_InitStructure);
}

void half_period() {
  DelayUs(kBitBangHalfPeriodUs);
}

// A device that lost track mid-byte holds SDA low until it has clocked out the
// rest of its byte: clock SCL by hand (at most 9 pulses) until SDA is
// released, then make a STOP (SDA rising while SCL is high).
void clock_bus_free() {
  GPIO_SetBits(GPIOB, kScl | kSda);  // released before they become outputs
  pins_as(GPIO_Mode_Out_OD);
  for (int pulse = 0; pulse < 9 && GPIO_ReadInputDataBit(GPIOB, kSda) == 0; ++pulse) {
    GPIO_ResetBits(GPIOB, kScl);
    half_period();
    GPIO_SetBits(GPIOB, kScl);
    half_period();
  }
  GPIO_ResetBits(GPIOB, kScl);
  half_period();
  GPIO_ResetBits(GPIOB, kSda);
  half_period();
  GPIO_SetBits(GPIOB, kScl);
  half_period();
  GPIO_SetBits(GPIOB, kSda);
  half_period();
}

// BUSY stays set: either the analog filter locked it (STM32F10x errata,
// I2C analog filter may provide wrong value, locking BUSY) or a device
// holds a line. Software reset first; clock the bus free if a line is
// still low; then the full set-up again (pins back to AF open-drain, the
// same register values as at start-up).
void recover_bus() {
  ++larkspur_faults.i2c_bus_resets;
  I2C_SoftwareResetCmd(I2C2, ENABLE);
  I2C_SoftwareResetCmd(I2C2, DISABLE);
  if (!lines_high()) {
    ++larkspur_faults.i2c_bus_clears;
    clock_bus_free();
  }
  I2C_Configuration();
}

// A wait ran out: release the bus, recover it if it stays busy, and take the
// link down so the rest of the drawing costs nothing.
void give_up(std::uint32_t& counter) {
  ++counter;
  link_down = true;
  I2C_GenerateSTOP(I2C2, ENABLE);
  I2C_ClearFlag(I2C2, I2C_FLAG_AF | I2C_FLAG_ARLO | I2C_FLAG_BERR);
  if (!wait_bus_free()) recover_bus();
}

void send_setup() {
  for (const u8 command : kInitSequence) WriteCmd(command);
}

void send_glyph_page(const unsigned char* bytes, unsigned count) {
  for (unsigned i = 0; i < count; ++i) WriteDat(bytes[i]);
}

// At the start of a pass. If the link went down since it was last up: up
// again, count it, free a bus that the fault still holds, and set the panel up
// again (with its power-up wait). Otherwise, if so built, send the set-up.
void prepare_panel_for_pass() {
  if (!link_down) {
    if (kSetupEveryPass) send_setup();
    return;
  }
  link_down = false;
  ++larkspur_faults.panel_reinits;
  // The fault may have outlived the last recovery: a device stuck in a byte
  // holds SDA until it is clocked out, and a line that was held low leaves
  // BUSY set until a STOP.
  if (!bus_free()) recover_bus();
  OLED_Init();
}

}  // namespace

extern "C" {

// ---- Link -------------------------------------------------------------------

LARKSPUR_KEEP void I2C_Configuration(void) {
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_I2C2, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);

  GPIO_InitTypeDef GPIO_InitStructure;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_10 | GPIO_Pin_11;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_OD;  // pull-ups are on the board
  GPIO_Init(GPIOB, &GPIO_InitStructure);

  I2C_DeInit(I2C2);

  I2C_InitTypeDef I2C_InitStructure;
  I2C_InitStructure.I2C_ClockSpeed = 400000;
  I2C_InitStructure.I2C_Mode = I2C_Mode_I2C;
  I2C_InitStructure.I2C_DutyCycle = I2C_DutyCycle_2;
  I2C_InitStructure.I2C_OwnAddress1 = 0x30;
  I2C_InitStructure.I2C_Ack = I2C_Ack_Enable;
  I2C_InitStructure.I2C_AcknowledgedAddress = I2C_AcknowledgedAddress_7bit;
  // I2C_Init disables the peripheral while it writes CCR and TRISE and
  // enables it again, so enabling first ends the same.
  I2C_Cmd(I2C2, ENABLE);
  I2C_Init(I2C2, &I2C_InitStructure);
}

LARKSPUR_KEEP void I2C_WriteByte(u8 addr, u8 data) {
  if (link_down) return;

  // The previous STOP, or someone else's traffic, must be over.
  if (!wait_bus_free()) return give_up(larkspur_faults.i2c_busy_timeouts);
  I2C_GenerateSTART(I2C2, ENABLE);
  if (!wait_event(I2C_EVENT_MASTER_MODE_SELECT)) {  // EV5
    return give_up(larkspur_faults.i2c_start_timeouts);
  }
  I2C_Send7bitAddress(I2C2, OLED_ADDRESS, I2C_Direction_Transmitter);
  if (!wait_event(I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED)) {  // EV6, ADDR cleared
    return give_up(larkspur_faults.i2c_addr_timeouts);
  }
  I2C_SendData(I2C2, addr);
  if (!wait_event(I2C_EVENT_MASTER_BYTE_TRANSMITTED)) {  // EV8_2
    return give_up(larkspur_faults.i2c_byte_timeouts);
  }
  I2C_SendData(I2C2, data);
  if (!wait_event(I2C_EVENT_MASTER_BYTE_TRANSMITTED)) {
    return give_up(larkspur_faults.i2c_byte_timeouts);
  }
  // Not waited for: the next transaction's bus-free wait covers it.
  I2C_GenerateSTOP(I2C2, ENABLE);
}

LARKSPUR_KEEP void WriteCmd(unsigned char I2C_Command) {
  I2C_WriteByte(kCommandControl, I2C_Command);
}

LARKSPUR_KEEP void WriteDat(unsigned char I2C_Data) {
  I2C_WriteByte(kDataControl, I2C_Data);
}

// ---- Panel control ----------------------------------------------------------

LARKSPUR_KEEP void OLED_Init(void) {
  DelayMs(100);  // panel supply and reset settle
  send_setup();
}

LARKSPUR_KEEP void OLED_SetPos(unsigned char x, unsigned char y) {
  x &= kLastColumn;
  y &= kLastPage;
  WriteCmd(static_cast<unsigned char>(0xB0 + y));
  WriteCmd(static_cast<unsigned char>(0x10 | (x >> 4)));
  WriteCmd(static_cast<unsigned char>((x & 0x0F) | 0x01));
}

// Every pass of the loop starts with a fill: the panel comes back here.
LARKSPUR_KEEP void OLED_Fill(unsigned char fill_Data) {
  prepare_panel_for_pass();
  for (unsigned char m = 0; m < kPages; ++m) {
    WriteCmd(static_cast<unsigned char>(0xB0 + m));
    WriteCmd(0x00);
    WriteCmd(0x10);
    for (unsigned char n = 0; n < kColumns; ++n) WriteDat(fill_Data);
  }
}

LARKSPUR_KEEP void OLED_CLS(void) {
  OLED_Fill(0x00);
}

LARKSPUR_KEEP void OLED_ON(void) {
  WriteCmd(0x8D);  // charge pump
  WriteCmd(0x14);  // on
  WriteCmd(0xAF);  // display on
}

LARKSPUR_KEEP void OLED_OFF(void) {
  WriteCmd(0x8D);  // charge pump
  WriteCmd(0x10);  // off
  WriteCmd(0xAE);  // display off
}

// ---- Drawing ----------------------------------------------------------------

LARKSPUR_KEEP void OLED_ShowStr(unsigned char x, unsigned char y, const unsigned char ch[],
                                unsigned char TextSize) {
  if (TextSize != 1 && TextSize != 2) return;
  for (unsigned j = 0; j < kMaxStringLength && ch[j] != '\0'; ++j) {
    unsigned char index = static_cast<unsigned char>(ch[j] - 0x20);
    if (TextSize == 1) {
      if (x > 126) {
        x = 0;
        ++y;
      }
      if (index >= kSmallGlyphs) index = 0;
      if (y <= kLastPage) {
        OLED_SetPos(x, y);
        send_glyph_page(F6x8[index], 6);
      }
      x = static_cast<unsigned char>(x + 6);
    } else {
      if (x > 120) {
        x = 0;
        y = static_cast<unsigned char>(y + 2);
      }
      if (index >= kLargeGlyphs) index = 0;
      for (unsigned page = 0; page < 2; ++page) {
        const unsigned char py = static_cast<unsigned char>(y + page);
        if (py > kLastPage) continue;
        OLED_SetPos(x, py);
        send_glyph_page(&F8X16[16u * index + 8u * page], 8);
      }
      x = static_cast<unsigned char>(x + 8);
    }
  }
}

LARKSPUR_KEEP u32 mypow(u8 m, u8 n) {
  u32 result = 1;
  while (n--) result *= m;
  return result;
}

LARKSPUR_KEEP void OLED_ShowNum(unsigned char x, unsigned char y, unsigned int num,
                                unsigned char len, unsigned char TextSize) {
  unsigned char size_code = 0;
  if (TextSize == 6) {
    size_code = 1;
  } else if (TextSize == 8) {
    size_code = 2;
  } else {
    return;
  }
  for (unsigned char t = 0; t < len; ++t) {
    const unsigned char e = static_cast<unsigned char>(len - t - 1);
    // A 32-bit number has ten digits; a larger len draws zeros above them.
    const unsigned digit = e < 10 ? num / mypow(10, e) % 10 : 0;
    const unsigned char digit_str[2] = {static_cast<unsigned char>('0' + digit), '\0'};
    OLED_ShowStr(x, y, digit_str, size_code);
    x = static_cast<unsigned char>(x + TextSize);
  }
}

LARKSPUR_KEEP void OLED_ShowCN(unsigned char x, unsigned char y, unsigned char N) {
  const bool known = N < kTitleGlyphs;
  const u32 index = 32u * N;
  for (unsigned page = 0; page < 2; ++page) {
    const unsigned char py = static_cast<unsigned char>(y + page);
    if (py > kLastPage) continue;
    OLED_SetPos(x, py);
    for (unsigned c = 0; c < 16; ++c) WriteDat(known ? F16x16[index + 16u * page + c] : 0x00);
  }
}

LARKSPUR_KEEP void OLED_DrawBMP(unsigned char x0, unsigned char y0, unsigned char x1,
                                unsigned char y1, const unsigned char BMP[]) {
  u32 j = 0;
  // y and x only grow and stay below y1 and x1 (at most 255), so they never
  // wrap. Bytes past column 127 are sent: the panel carries them over to the
  // next page, as it does for text.
  for (unsigned char y = y0; y < y1 && y <= kLastPage; ++y) {
    OLED_SetPos(x0, y);
    for (unsigned char x = x0; x < x1; ++x, ++j) WriteDat(BMP[j]);
  }
}

}  // extern "C"
