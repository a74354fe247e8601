// The SSD1306 panel on I2C2 (PB10 SCL, PB11 SDA): the byte link, the panel
// commands in use, and drawing of text, numbers, title glyphs and pictures.
// x is a pixel column 0..127, y a page (band of 8 pixel rows) 0..7.
//
// When the panel stops answering, the link gives up on the transaction after
// a bounded wait, frees the bus (recovering it if a line stays held) and goes
// down: every later byte is dropped at once. OLED_Fill, which the loop calls
// first in every pass, brings the link up again and re-runs the panel's
// set-up, so a panel that was unplugged comes back; a bus still held from the
// fault (BUSY set) is recovered first.
//
// Drawing never clips: bytes that run past column 127 are sent, and the
// panel's horizontal addressing carries them to the start of the next page.
// Arguments outside their range never read outside a table and never send a
// byte that the panel could take as another command:
// - OLED_SetPos takes x modulo 128 and y modulo 8.
// - Drawing skips every glyph page and picture page numbered above 7 (such as
//   a wrap below the last line) instead of drawing it over the top of the
//   screen.
// - A character outside the font is drawn as a blank cell (the space); a
//   title glyph number above 4 as a blank 16x16 cell.
// - OLED_ShowStr draws at most 255 characters of a string.
// - OLED_ShowNum draws the low `len` digits of num; digits above the tenth
//   (len > 10) are zeros.
#ifndef LARKSPUR_USER_OLED_OLED_I2C_H_
#define LARKSPUR_USER_OLED_OLED_I2C_H_

#include "stm32f10x.h"

// The panel's write address: 7-bit address 0x3C (SA0 low), R/W bit 0.
#define OLED_ADDRESS 0x78

#ifdef __cplusplus
extern "C" {
#endif

// I2C2 as a 400 kHz fast-mode master on PB10/PB11.
void I2C_Configuration(void);
// One write transaction: START, OLED_ADDRESS, addr, data, STOP.
void I2C_WriteByte(u8 addr, u8 data);
void WriteCmd(unsigned char I2C_Command);  // control byte 0x00
void WriteDat(unsigned char I2C_Data);     // control byte 0x40

// Waits 100 ms, then sends the 28-byte initialisation sequence.
void OLED_Init(void);
// Page y, column x | 1 (the low column nibble is sent with bit 0 set).
void OLED_SetPos(unsigned char x, unsigned char y);
void OLED_Fill(unsigned char fill_Data);
void OLED_CLS(void);
void OLED_ON(void);
void OLED_OFF(void);

// TextSize 1: 6x8 font, 2: 8x16 font; anything else draws nothing.
void OLED_ShowStr(unsigned char x, unsigned char y, const unsigned char ch[],
                  unsigned char TextSize);
// m to the power n, modulo 2^32.
u32 mypow(u8 m, u8 n);
// Exactly len decimal digits, leading zeros included; TextSize is the glyph
// width, 6 or 8.
void OLED_ShowNum(unsigned char x, unsigned char y, unsigned int num, unsigned char len,
                  unsigned char TextSize);
// Title glyph N (0..4) over pages y and y + 1.
void OLED_ShowCN(unsigned char x, unsigned char y, unsigned char N);
// Columns x0..x1-1 of pages y0..y1-1 from BMP, page by page, no stride.
void OLED_DrawBMP(unsigned char x0, unsigned char y0, unsigned char x1, unsigned char y1,
                  const unsigned char BMP[]);

#ifdef __cplusplus
}
#endif

#endif  // LARKSPUR_USER_OLED_OLED_I2C_H_
