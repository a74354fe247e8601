// The display: I2C2 set-up and its transactions on the wire, the panel
// commands, the drawing of text, numbers, title glyphs and pictures, and the
// tables they draw from. Every expected stream and screen is built here from
// the bytes of the ELF file and the positioning rule (column x | 1).
#include <algorithm>
#include <functional>

#include "fixture.h"

namespace fwtest {
namespace {

// Runs the firmware image on a simulated board, stops it at the entry of a chosen function, calls
// its display routines directly and compares what reaches the I2C bus and the panel with
// expectations built here. A fixture first brings the firmware to the stopping point; the panel
// tests then record the transactions of one action and check them against a list of command and
// data writes. Most drawing tests feed the same bytes to a Screen model as well, so the order on
// the wire and the resulting image are checked separately. The table tests at the end need no
// running firmware and pin down the fonts and pictures that the other expectations rely on.
constexpr std::uint64_t kPsPerMs = 1'000'000'000;

// ---------------------------------------------------------------------------
// I2C2 after I2C_Configuration, PCLK1 = 36 MHz.

class DisplayLink : public Firmware {
 protected:
  // Stopping at the entry of OLED_Init leaves the bus configured but the panel not yet written to,
  // so the registers show the set-up alone.
  void SetUp() override { run_to("OLED_Init"); }
};

TEST_F(DisplayLink, RegistersAfterI2cConfiguration) {
  struct Reg {
    const char* name;
    std::uint32_t value;
    std::uint32_t expected;
  };
  // CCR 0x801E is the fast-mode bit 15 plus 30. With duty 2 one clock lasts 3 * 30 = 90 periods of
  // 36 MHz, which is 2.5 us or 400 kHz. TRISE uses integer division: 10800 / 1000 = 10, plus 1 is
  // 11. In CRH each pin takes four bits from PB8 up, so the two F digits are PB10 and PB11.
  const Reg regs[] = {
      {"CR1: PE, ACK", vm.i2c2().peek(kI2cCr1), 0x0401},
      {"CR2: FREQ 36, no interrupts or DMA", vm.i2c2().peek(kI2cCr2), 36},
      {"CCR: fast mode, duty 2, 30", vm.i2c2().peek(kI2cCcr), 0x801E},
      {"TRISE: 36 * 300 / 1000 + 1", vm.i2c2().peek(kI2cTrise), 11},
      {"OAR1: 7-bit, 0x30", vm.i2c2().peek(kI2cOar1), 0x4030},
      // PB10, PB11 alternate-function open-drain at 50 MHz; the rest as reset left them.
      {"GPIOB CRH", peek(kGpioB + kGpioCrh), 0x4444'FF44},
      {"RCC APB1ENR I2C2EN", peek(kRccApb1enr) & (1u << 22), 1u << 22},
      {"RCC APB2ENR IOPBEN", peek(kRccApb2enr) & (1u << 3), 1u << 3},
  };
  for (const Reg& r : regs) {
    EXPECT_EQ(r.value, r.expected) << r.name << ": 0x" << std::hex << r.value;
  }
}

TEST(DisplayInit, SendsTheTwentyEightCommandsAfterAHundredMilliseconds) {
  board::Harness h(kElf);
  // The log has to exist before the firmware runs, otherwise the check for a silent bus before
  // OLED_Init would prove nothing.
  TxLog log(h.voltmeter());
  h.run_to("OLED_Init");
  // Taken while the core stands at the entry of OLED_Init; the power-up delay is measured from
  // here to the first START.
  const std::uint64_t entered_ps = h.board().scheduler().picoseconds(h.board().scheduler().now());
  EXPECT_EQ(log.size(), 0u) << "nothing on the bus before OLED_Init";
  h.run_to("LED_GPIO_Config");
  // Gives the last command time to leave the bus. Three bytes of nine clocks at 2.5 us take 67.5
  // us, so 100 us cover one whole transaction.
  h.call("DelayUs", {100});
  // Arguments travel as commands of their own: 0x81 and its contrast value 0xFF are two
  // transactions, not one with two bytes. That is why the count is 28.
  const std::vector<Write> expected = {
      cmd(0xAE), cmd(0x20), cmd(0x10), cmd(0xB0), cmd(0xC8), cmd(0x00), cmd(0x10),
      cmd(0x40), cmd(0x81), cmd(0xFF), cmd(0xA1), cmd(0xA6), cmd(0xA8), cmd(0x3F),
      cmd(0xA4), cmd(0xD3), cmd(0x00), cmd(0xD5), cmd(0xF0), cmd(0xD9), cmd(0x22),
      cmd(0xDA), cmd(0x12), cmd(0xDB), cmd(0x20), cmd(0x8D), cmd(0x14), cmd(0xAF)};
  EXPECT_TRUE(WritesAre(log.all(), expected));
  // Guards front() below, which must not be called on an empty list.
  ASSERT_FALSE(log.all().empty());
  const std::uint64_t first = log.all().front().start_ps;
  EXPECT_GE(first - entered_ps, 100 * kPsPerMs);
  // The upper bound leaves 1 ms for the code around the delay, so a delay that is too long fails
  // as well as one that is too short.
  EXPECT_LE(first - entered_ps, 101 * kPsPerMs);
  const board::Ssd1306::Settings& s = h.voltmeter().panel().settings();
  EXPECT_TRUE(s.display_on && s.charge_pump && s.segment_remap && s.com_remap);
  // The mode byte sent after 0x20 is 0x10, and the panel looks at its low two bits: 00 is
  // horizontal addressing. In this mode data that runs past column 127 continues at column 0 of
  // the next page, which several expected screens below depend on.
  EXPECT_EQ(s.addressing, board::Ssd1306::Addressing::kHorizontal);
  EXPECT_EQ(s.contrast, 0xFF);
}

// ---------------------------------------------------------------------------
// With the panel initialised (stopped at LED_GPIO_Config).

class Display : public Firmware {
 protected:
  // Both members are built before SetUp runs the firmware, so the log also holds the
  // initialisation commands. Tests must therefore take a range of it through sent() instead of
  // reading it from the start.
  TxLog log{vm};
  const Tables tables = read_tables(h);

  void SetUp() override {
    run_to("LED_GPIO_Config");
    // Without this wait the last initialisation command could still be on the bus and be counted
    // as part of the first action.
    settle();
  }
  // Transactions of whatever `action` sends, once every STOP is on the wire.
  std::vector<board::I2cTransaction> sent(const std::function<void()>& action) {
    // Marks the end of the log before the action, so that what is returned excludes earlier
    // traffic. The settling after the action matters just as much: a routine may return while its
    // last byte is still being clocked out.
    const std::size_t from = log.size();
    action();
    settle();
    EXPECT_EQ(faults_seen(), "") << "a wait of the panel link ran out";
    return log.since(from);
  }
  std::vector<board::I2cTransaction> sent(std::string_view fn,
                                          std::initializer_list<std::uint32_t> args) {
    // One second of virtual time is ample: the longest drawing here, 1048 writes of at least 67.5
    // us, needs about 71 ms of bus time.
    return sent([&] { h.call(fn, args, board::RunLimits::seconds(1.0, 400'000'000)); });
  }
  // The panel's display memory as the expected screen, to draw on top of it.
  Screen screen_now() const {
    // Cases in one test draw over each other without clearing, so an expected screen has to begin
    // with what the panel already holds, including columns that a new glyph leaves untouched.
    Screen s;
    for (int page = 0; page < 8; ++page) {
      for (int c = 0; c < 128; ++c) s.set(page, c, vm.panel().gddram(page, c));
    }
    return s;
  }
  // Calls with a fifth argument on the stack (OLED_ShowNum, OLED_DrawBMP).
  std::vector<board::I2cTransaction> sent5(std::string_view fn, std::array<std::uint32_t, 5> a) {
    // A stub in free RAM that passes the fifth argument on the stack:
    //   push {r4, lr}; sub sp, #8; ldr r4, fifth; str r4, [sp]; ldr r4, fn;
    //   blx r4; add sp, #8; pop {r4, pc}; fifth: .word; fn: .word
    const std::uint32_t code = put_code(
        {0xB510, 0xB082, 0x4C02, 0x9400, 0x4C02, 0x47A0, 0xB002, 0xBD10, 0, 0, 0, 0}, 0x300);
    // The eight instructions fill bytes 0 to 15, so the literals sit at 16 and 20. The first ldr
    // is at offset 4, where PC reads as 8, and its immediate of 2 words gives 8 + 8 = 16; the
    // second is at offset 8 and gives 12 + 8 = 20. Adding an instruction to the stub shifts both.
    h.write_u32(code + 16, a[4]);
    // Bit 0 must be set for blx to stay in Thumb state; a Cortex-M core faults on an even target.
    h.write_u32(code + 20, h.address(fn) | 1u);
    return sent([&] {
      // The first four arguments go in r0 to r3 as the calling convention asks, and the stub
      // leaves them alone by working in r4. The stub pushes two registers and reserves 8 bytes,
      // which keeps the stack aligned to 8 at the call.
      board::RunResult r = b.call_function(code, std::vector<std::uint32_t>{a[0], a[1], a[2], a[3]},
                                           board::RunLimits::seconds(1.0, 400'000'000));
      ASSERT_EQ(r.reason, board::StopReason::kReturned) << r.message;
    });
  }
};

// Checks the lowest layer, on which all drawing rests: address, control byte, payload. The control
// byte alone tells a command (0x00) from display data (0x40), so the same payload can mean either.
TEST_F(Display, CommandAndDataBytesEachMakeOneWriteTransaction) {
  struct Case {
    const char* fn;
    std::uint8_t byte;
    std::uint8_t control;
  };
  for (const Case& c :
       {Case{"WriteCmd", 0xAE, 0x00}, Case{"WriteDat", 0x00, 0x40}, Case{"WriteDat", 0xFF, 0x40}}) {
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.byte));
    const auto txs = sent(c.fn, {c.byte});
    // Stops the test here on a wrong count, because the next lines index the transaction and its
    // three frames.
    ASSERT_EQ(txs.size(), 1u);
    const board::I2cTransaction& t = txs[0];
    ASSERT_EQ(t.frames.size(), 3u);
    // The 7-bit address is shifted left and the write bit is 0: 0x3C * 2 = 0x78.
    EXPECT_EQ(t.frames[0].byte, 0x78) << "address 0x3C, write";
    EXPECT_EQ(t.frames[1].byte, c.control);
    EXPECT_EQ(t.frames[2].byte, c.byte);
    for (const auto& f : t.frames) EXPECT_TRUE(f.ack);
    EXPECT_GT(t.stop_ps, t.frames[2].start_ps) << "STOP after the last byte";
    // 400 kHz with duty 2: low 60 and high 30 periods of PCLK1; 27 clocks at least.
    EXPECT_NEAR(static_cast<double>(t.scl_low_ps), 1'666'667.0, 1000.0);
    // 30 periods of 36 MHz are 833,333 ps, and the low phase is twice that. The tolerance of 1000
    // ps absorbs rounding but not a divider that is off by one, which would move the high phase by
    // about 27,778 ps.
    EXPECT_NEAR(static_cast<double>(t.scl_high_ps), 833'333.0, 1000.0);
    EXPECT_GE(t.stop_ps - t.start_ps, 27 * 2'500'000ull);
  }
}

// There is deliberately no settling between the two calls, so the second has to wait for the bus
// by itself.
TEST_F(Display, SecondWriteStartsOnlyAfterTheFirstStop) {
  const auto txs = sent([&] {
    h.call("WriteDat", {0x12});
    h.call("WriteDat", {0x34});
  });
  ASSERT_TRUE(WritesAre(txs, {dat(0x12), dat(0x34)}));
  EXPECT_GE(txs[1].start_ps, txs[0].stop_ps);
}

// The page goes into 0xB0 + y and the column into two halves, high first. For x = 30 (0x1E) these
// are 0x10 + 1 = 0x11 and 0x0E | 1 = 0x0F, so the pointer lands on 31. An even x thus starts one
// column to the right, and x = 30 and 31 are the same place.
TEST_F(Display, SetPosSendsPageAndColumnWithBitZeroForced) {
  struct Case {
    std::uint32_t x, y;
    std::vector<Write> writes;
    int column;  // where the panel's pointer lands
  };
  const Case cases[] = {
      {30, 3, {cmd(0xB3), cmd(0x11), cmd(0x0F)}, 31},
      {31, 3, {cmd(0xB3), cmd(0x11), cmd(0x0F)}, 31},
      {127, 7, {cmd(0xB7), cmd(0x17), cmd(0x0F)}, 127},
      {0, 0, {cmd(0xB0), cmd(0x10), cmd(0x01)}, 1},
      {64, 5, {cmd(0xB5), cmd(0x14), cmd(0x01)}, 65},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(WritesAre(sent("OLED_SetPos", {c.x, c.y}), c.writes)) << c.x << ", " << c.y;
    // Reading the pointer back from the panel confirms that the three commands are understood as a
    // position, not merely sent.
    EXPECT_EQ(vm.panel().page(), static_cast<int>(c.y));
    EXPECT_EQ(vm.panel().column(), c.column);
  }
}

TEST_F(Display, FillLightsEveryPixelAndClsDarkensThemAll) {
  EXPECT_TRUE(WritesAre(sent("OLED_Fill", {0xFF}), fill_writes(0xFF)));
  Screen lit;
  lit.fill(0xFF);
  EXPECT_TRUE(ScreenIs(vm.picture(), lit));

  // Clearing comes right after lighting everything, so a dark picture cannot be a leftover from
  // the start.
  EXPECT_TRUE(WritesAre(sent("OLED_CLS", {}), fill_writes(0x00)));
  EXPECT_TRUE(ScreenIs(vm.picture(), Screen()));

  // Any byte: the pattern of 0x81 shows rows 0 and 7 of every page.
  EXPECT_TRUE(WritesAre(sent("OLED_Fill", {0x81}), fill_writes(0x81)));
  Screen stripes;
  stripes.fill(0x81);
  EXPECT_TRUE(ScreenIs(vm.picture(), stripes));
}

TEST_F(Display, OffThenOnKeepsThePicture) {
  const std::uint32_t bmp = h.address("BMP1");
  // Puts something recognisable in display memory; comparing two blank pictures later would pass
  // whatever the commands did.
  sent5("OLED_DrawBMP", {0, 0, 128, 8, bmp});
  const board::Picture before = vm.picture();
  ASSERT_NE(before, board::Picture()) << "the picture is not blank";

  EXPECT_TRUE(WritesAre(sent("OLED_OFF", {}), {cmd(0x8D), cmd(0x10), cmd(0xAE)}));
  EXPECT_EQ(vm.picture(), board::Picture()) << "a switched-off panel is dark";
  // No picture data is sent between off and on. The image can come back only because display
  // memory survives while the charge pump and the display are off.
  EXPECT_TRUE(WritesAre(sent("OLED_ON", {}), {cmd(0x8D), cmd(0x14), cmd(0xAF)}));
  EXPECT_EQ(vm.picture(), before);
}

// ---------------------------------------------------------------------------
// Text.

struct Glyph {
  // The position as computed by the text routine, in columns and pages, before OLED_SetPos forces
  // bit 0 of the column.
  unsigned x, y;
  char c;
};

// A character advances x by 6, and an x above 126 moves to column 0 of the next page before
// drawing. The glyph at x = 126 starts at column 127, so one byte fits there and the other five
// run on to columns 0 to 4 of the next page, where the following character is drawn over most of
// them.
TEST_F(Display, SmallTextIsPositionedPerCharacterAndWraps) {
  struct Case {
    const char* name;
    std::uint32_t x, y;
    std::string text;
    std::vector<Glyph> drawn;  // where each character goes
  };
  const Case cases[] = {
      {"the label",
       0,
       3,
       "VOL: ",
       {{0, 3, 'V'}, {6, 3, 'O'}, {12, 3, 'L'}, {18, 3, ':'}, {24, 3, ' '}}},
      {"x = 126 stays on its page, the next wraps",
       120,
       2,
       "ABC",
       {{120, 2, 'A'}, {126, 2, 'B'}, {0, 3, 'C'}}},
      {"x = 127 wraps before the first glyph", 127, 2, "A", {{0, 3, 'A'}}},
      {"x far right wraps as well", 200, 5, "z{", {{0, 6, 'z'}, {6, 6, '{'}}},
      {"the whole range of the font",
       0,
       0,
       " 09AZaz{",
       {{0, 0, ' '},
        {6, 0, '0'},
        {12, 0, '9'},
        {18, 0, 'A'},
        {24, 0, 'Z'},
        {30, 0, 'a'},
        {36, 0, 'z'},
        {42, 0, '{'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Write> expected;
    Screen screen = screen_now();
    for (const Glyph& g : c.drawn) {
      const auto bytes = tables.small(static_cast<unsigned char>(g.c));
      // Three position commands and six data bytes for a character: the label of five characters
      // makes 45 writes. The position is sent again even when the pointer is already in the right
      // row.
      expected = expected + set_pos_writes(g.x, g.y) + data_writes(bytes);
      screen.set_pos(g.x, g.y);
      screen.data(bytes);
    }
    const std::uint32_t s = put_string(c.text);
    // The last argument is a size code, not a width: 1 selects the 6x8 font and 2 the 8x16 font.
    EXPECT_TRUE(WritesAre(sent("OLED_ShowStr", {c.x, c.y, s, 1}), expected));
    EXPECT_TRUE(ScreenIs(vm.picture(), screen));
  }
}

// The advance is 8 and the limit is x = 120. A glyph placed at 120 starts at column 121, so its
// eighth byte in each half passes the right edge and lands in column 0 of the page below.
TEST_F(Display, LargeTextTakesTwoPagesAndWrapsTwoPagesDown) {
  struct Case {
    const char* name;
    std::uint32_t x, y;
    std::string text;
    std::vector<Glyph> drawn;
  };
  std::vector<Glyph> seventeen;
  // Sixteen glyphs take x = 0 to 120; the next would be at 128, which is above 120, so it goes to
  // column 0 two pages down.
  for (unsigned k = 0; k < 16; ++k) seventeen.push_back({8 * k, 0, static_cast<char>('A' + k)});
  seventeen.push_back({0, 2, 'Q'});
  const Case cases[] = {
      {"the seventeenth glyph starts the next line", 0, 0, "ABCDEFGHIJKLMNOPQ", seventeen},
      {"x = 120 is drawn in place", 120, 4, "~", {{120, 4, '~'}}},
      {"x = 121 wraps", 121, 4, "{}", {{0, 6, '{'}, {8, 6, '}'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Write> expected;
    Screen screen = screen_now();
    for (const Glyph& g : c.drawn) {
      const auto upper = tables.large_upper(static_cast<unsigned char>(g.c));
      const auto lower = tables.large_lower(static_cast<unsigned char>(g.c));
      // The upper half is sent completely before the lower half, each with its own position: 2 *
      // (3 + 8) = 22 writes for a glyph.
      expected = expected + set_pos_writes(g.x, g.y) + data_writes(upper) +
                 set_pos_writes(g.x, g.y + 1) + data_writes(lower);
      screen.set_pos(g.x, g.y);
      screen.data(upper);
      screen.set_pos(g.x, g.y + 1);
      screen.data(lower);
    }
    const std::uint32_t s = put_string(c.text);
    EXPECT_TRUE(WritesAre(sent("OLED_ShowStr", {c.x, c.y, s, 2}), expected));
    EXPECT_TRUE(ScreenIs(vm.picture(), screen));
  }
}

TEST_F(Display, TextOfAnotherSizeCodeOrEmptyDrawsNothing) {
  const std::uint32_t s = put_string("VOL");
  // The offset keeps the empty string from overwriting "VOL", which is still in use below.
  const std::uint32_t empty = put_string("", 0x180);
  // Not even a position command may appear. Code 6 is tried because OLED_ShowNum takes it for the
  // small font, while OLED_ShowStr does not know it.
  EXPECT_TRUE(WritesAre(sent("OLED_ShowStr", {0, 0, s, 0}), {}));
  EXPECT_TRUE(WritesAre(sent("OLED_ShowStr", {0, 0, s, 3}), {}));
  EXPECT_TRUE(WritesAre(sent("OLED_ShowStr", {0, 0, s, 6}), {}));
  EXPECT_TRUE(WritesAre(sent("OLED_ShowStr", {0, 0, empty, 1}), {}));
}

// ---------------------------------------------------------------------------
// Numbers.

TEST_F(Display, MypowIsThePowerModulo2To32) {
  struct Case {
    std::uint32_t m, n, result;
  };
  // A power of zero gives 1 whatever the base, even for 0. 255^4 = 4,228,250,625 still fits in 32
  // bits but not in a signed integer, and 2^32 wraps to exactly 0.
  const Case cases[] = {
      {10, 0, 1},
      {0, 0, 1},
      {10, 1, 10},
      {10, 9, 1'000'000'000},
      {10, 10, 1'410'065'408},  // 10^10 mod 2^32
      {2, 31, 0x8000'0000},
      {2, 32, 0},
      {3, 4, 81},
      {255, 4, 0xFC05'FC01},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.call("mypow", {c.m, c.n}), c.result) << c.m << "^" << c.n;
  }
}

// The position of a digit comes from the starting x, not from the digit before. From x = 120 the
// four digits fall at 120, 126, 132 and 138; the last two are both past 126, so both go to column
// 0 of the next page and the '4' replaces the '3'.
TEST_F(Display, NumbersAreDrawnDigitByDigitWithLeadingZeros) {
  struct Case {
    const char* name;
    std::array<std::uint32_t, 5> args;  // x, y, num, len, TextSize
    std::vector<Glyph> drawn;
  };
  const Case cases[] = {
      {"two digits", {30, 3, 7, 2, 6}, {{30, 3, '0'}, {36, 3, '7'}}},
      {"wrapping digits do not carry the wrap",
       {120, 0, 1234, 4, 6},
       {{120, 0, '1'}, {126, 0, '2'}, {0, 1, '3'}, {0, 1, '4'}}},
      {"ten digits take any 32-bit number",
       {0, 5, 4'294'967'295u, 10, 6},
       {{0, 5, '4'},
        {6, 5, '2'},
        {12, 5, '9'},
        {18, 5, '4'},
        {24, 5, '9'},
        {30, 5, '6'},
        {36, 5, '7'},
        {42, 5, '2'},
        {48, 5, '9'},
        {54, 5, '5'}}},
      {"the fraction of a reading",
       {48, 3, 6176, 6, 6},
       {{48, 3, '0'}, {54, 3, '0'}, {60, 3, '6'}, {66, 3, '1'}, {72, 3, '7'}, {78, 3, '6'}}},
      {"eight columns in the large font",
       {0, 6, 90, 3, 8},
       {{0, 6, '0'}, {8, 6, '9'}, {16, 6, '0'}}},
      {"len 0", {10, 2, 5, 0, 6}, {}},
      {"size code 4", {10, 2, 5, 3, 4}, {}},
      {"size code 1 is not a width", {10, 2, 5, 3, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TextSize is the advance in columns and also picks the font. Cases with a size other than 6
    // or 8 list no glyphs, so the small-font branch below is not reached for them.
    const bool large = c.args[4] == 8;
    std::vector<Write> expected;
    Screen screen = screen_now();
    for (const Glyph& g : c.drawn) {
      const auto ch = static_cast<unsigned char>(g.c);
      if (large) {
        expected = expected + set_pos_writes(g.x, g.y) + data_writes(tables.large_upper(ch)) +
                   set_pos_writes(g.x, g.y + 1) + data_writes(tables.large_lower(ch));
        screen.set_pos(g.x, g.y);
        screen.data(tables.large_upper(ch));
        screen.set_pos(g.x, g.y + 1);
        screen.data(tables.large_lower(ch));
      } else {
        expected = expected + set_pos_writes(g.x, g.y) + data_writes(tables.small(ch));
        screen.set_pos(g.x, g.y);
        screen.data(tables.small(ch));
      }
    }
    EXPECT_TRUE(WritesAre(sent5("OLED_ShowNum", c.args), expected));
    EXPECT_TRUE(ScreenIs(vm.picture(), screen));
  }
}

// ---------------------------------------------------------------------------
// Title glyphs and pictures.

TEST_F(Display, TitleGlyphIsTwoPositionsWithSixteenBytesEach) {
  struct Case {
    std::uint32_t x, y, n;
  };
  // A glyph holds 32 bytes, so the 160 bytes of F16x16 are glyphs 0 to 4 and the second case reads
  // the last one. The third starts at an odd column, which the position rule leaves unchanged.
  for (const Case& c : {Case{22, 0, 0}, Case{86, 0, 4}, Case{101, 5, 2}}) {
    SCOPED_TRACE(c.n);
    Screen screen = screen_now();
    screen.set_pos(c.x, c.y);
    screen.data(tables.title_upper(c.n));
    screen.set_pos(c.x, c.y + 1);
    screen.data(tables.title_lower(c.n));
    const auto expected = set_pos_writes(c.x, c.y) + data_writes(tables.title_upper(c.n)) +
                          set_pos_writes(c.x, c.y + 1) + data_writes(tables.title_lower(c.n));
    EXPECT_TRUE(WritesAre(sent("OLED_ShowCN", {c.x, c.y, c.n}), expected));
    EXPECT_TRUE(ScreenIs(vm.picture(), screen));
  }
}

TEST_F(Display, FullScreenPictureIsSentInTableOrder) {
  const auto txs = sent5("OLED_DrawBMP", {0, 0, 128, 8, h.address("BMP1")});
  std::vector<Write> expected;
  Screen screen;
  for (unsigned page = 0; page < 8; ++page) {
    const std::vector<std::uint8_t> row(tables.bmp1.begin() + 128 * page,
                                        tables.bmp1.begin() + 128 * (page + 1));
    // Each row starts at column 1, so 127 bytes fit and the 128th runs on to column 0 of the next
    // page; from page 7 it goes round to page 0. The next position starts at column 1 again and
    // leaves that byte in place.
    expected = expected + set_pos_writes(0, page) + data_writes(row);
    screen.set_pos(0, page);
    screen.data(row);
  }
  // Eight pages of 3 position commands and 128 data bytes: 8 * 131 = 1048.
  EXPECT_EQ(txs.size(), 1048u);
  EXPECT_TRUE(WritesAre(txs, expected));
  EXPECT_TRUE(ScreenIs(vm.picture(), screen));
}

// The end coordinates are exclusive, and the buffer is read straight through: with x from 16 to 24
// the second page begins at byte 8 of the buffer, not at byte 128.
TEST_F(Display, PictureRectanglesUseTheBufferWithoutStride) {
  // A 8 x 2-page rectangle from a 16-byte buffer in RAM.
  std::vector<std::uint8_t> buf;
  // Gives 16 different values, 0x00, 0x12 up to 0x7E and then 0x08, 0x1A up to 0x86, so a
  // repeated, skipped or swapped byte shows in the comparison.
  for (unsigned i = 0; i < 16; ++i) buf.push_back(static_cast<std::uint8_t>(0x11 * (i % 8) + i));
  const std::uint32_t addr = scratch(0x100);
  h.write_bytes(addr, buf);
  struct Case {
    const char* name;
    std::array<std::uint32_t, 5> args;
    std::vector<Write> expected;
  };
  const std::vector<std::uint8_t> first(buf.begin(), buf.begin() + 8);
  const std::vector<std::uint8_t> second(buf.begin() + 8, buf.end());
  // The page range decides whether anything is sent at all, the column range only whether data
  // follows. An empty width over pages 2 to 4 still yields three positions, nine commands in
  // total.
  const Case cases[] = {
      {"two pages of eight columns",
       {16, 2, 24, 4, addr},
       set_pos_writes(16, 2) + data_writes(first) + set_pos_writes(16, 3) + data_writes(second)},
      {"no pages: y1 = y0", {0, 5, 128, 5, addr}, {}},
      {"no pages: y1 < y0", {0, 6, 128, 2, addr}, {}},
      {"no columns: a position per page",
       {10, 2, 10, 5, addr},
       set_pos_writes(10, 2) + set_pos_writes(10, 3) + set_pos_writes(10, 4)},
      {"no columns: x1 < x0", {50, 0, 20, 2, addr}, set_pos_writes(50, 0) + set_pos_writes(50, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(WritesAre(sent5("OLED_DrawBMP", c.args), c.expected)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The tables in the ELF file.

class DisplayTables : public ::testing::Test {
 protected:
  // The firmware is never started in these tests; the harness just gives access to the symbols and
  // their bytes.
  board::Harness h{kElf};
  const Tables t = read_tables(h);
};

TEST_F(DisplayTables, FixedRowsHoldTheirBytes) {
  using Bytes = std::vector<std::uint8_t>;
  struct Row {
    const char* name;
    Bytes got;
    Bytes expected;
  };
  // Glyphs are stored from the space (0x20) on. In the 8x16 font '0' is at (0x30 - 0x20) * 16 =
  // 256, with its lower half 8 bytes later at 264, which the row reading the raw table confirms
  // independently of large_lower().
  const Row rows[] = {
      {"6x8 space", t.small(' '), Bytes(6, 0x00)},
      {"6x8 '0'", t.small('0'), {0x00, 0x3E, 0x51, 0x49, 0x45, 0x3E}},
      {"6x8 'A'", t.small('A'), {0x00, 0x7C, 0x12, 0x11, 0x12, 0x7C}},
      {"6x8 0x7B: two lines", t.small(0x7B), Bytes(6, 0x14)},
      {"8x16 space upper", t.large_upper(' '), Bytes(8, 0x00)},
      {"8x16 space lower", t.large_lower(' '), Bytes(8, 0x00)},
      {"8x16 '0' upper", t.large_upper('0'), {0x00, 0xE0, 0x10, 0x08, 0x08, 0x10, 0xE0, 0x00}},
      {"8x16 '0' lower", t.large_lower('0'), {0x00, 0x0F, 0x10, 0x20, 0x20, 0x10, 0x0F, 0x00}},
      {"8x16 '0' lower page at byte 264",
       Bytes(t.f8x16.begin() + 264, t.f8x16.begin() + 272),
       {0x00, 0x0F, 0x10, 0x20, 0x20, 0x10, 0x0F, 0x00}},
      {"8x16 'A' upper", t.large_upper('A'), {0x00, 0x00, 0xC0, 0x38, 0xE0, 0x00, 0x00, 0x00}},
      {"8x16 'A' lower", t.large_lower('A'), {0x20, 0x3C, 0x23, 0x02, 0x02, 0x27, 0x38, 0x20}},
      {"8x16 '~' upper", t.large_upper('~'), {0x00, 0x06, 0x01, 0x01, 0x02, 0x02, 0x04, 0x04}},
      {"8x16 '~' lower", t.large_lower('~'), Bytes(8, 0x00)},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expected) << r.name;
}

TEST_F(DisplayTables, SizesAndPlacesAreAsDeclared) {
  struct Table {
    const char* name;
    std::uint32_t size;
    bool in_ram;
  };
  // The sizes follow from the layouts: 92 characters of 6 bytes, 95 of 16 bytes, 5 title glyphs of
  // 32 bytes, and 8 pages of 128 columns.
  for (const Table& tb : {Table{"F6x8", 552, false}, Table{"F8X16", 1520, false},
                          Table{"F16x16", 160, true}, Table{"BMP1", 1024, true}}) {
    EXPECT_EQ(h.symbol(tb.name).size, tb.size) << tb.name;
    const std::uint32_t a = h.address(tb.name);
    if (tb.in_ram) {
      EXPECT_TRUE(a >= board::kRamBase && a < board::kRamBase + board::kRamSize) << tb.name;
    } else {
      EXPECT_TRUE(a >= board::kFlashBase && a < board::kFlashBase + board::kFlashSize) << tb.name;
    }
  }
}

TEST_F(DisplayTables, SmallFontHasItsGapAtTheLeftAndDescendersBelow) {
  for (unsigned c = 0x20; c <= 0x7B; ++c) {
    const auto g = t.small(static_cast<unsigned char>(c));
    // Code 0x7B is exempt because its two bars fill all six columns, including the one that
    // separates other characters.
    if (c < 0x7B) {
      EXPECT_EQ(g[0], 0x00) << "column 0 of 0x" << std::hex << c;
    }
    // Bit 7 of a column byte is the bottom row of the page, so one set bit there means that the
    // glyph reaches below the baseline. The comma counts among the descenders.
    const bool row7 = std::any_of(g.begin(), g.end(), [](std::uint8_t v) { return v & 0x80; });
    const bool descends =
        std::string_view(",gjpqy").find(static_cast<char>(c)) != std::string_view::npos;
    EXPECT_EQ(row7, descends) << "row 7 of '" << static_cast<char>(c) << "'";
    if (c != 0x20) {
      EXPECT_TRUE(std::any_of(g.begin(), g.end(), [](std::uint8_t v) { return v != 0; }))
          << "blank glyph 0x" << std::hex << c;
    }
  }
}

// Code 0x7B is a left brace in the 8x16 font, not the 6x8 font's two bars.
TEST_F(DisplayTables, LargeBraceIsABrace) {
  const char* const art[16] = {
      "........", "........", ".....##.", "....#...", "....#...", "....#...",
      "....#...", "....#...", "...#....", "..#.....", "...#....", "....#...",
      "....#...", "....#...", "....#...", ".....##.",
  };
  // Page format: a byte per column of a page, bit 0 the top row.
  std::vector<std::uint8_t> pages[2] = {std::vector<std::uint8_t>(8), std::vector<std::uint8_t>(8)};
  for (int row = 0; row < 16; ++row) {
    for (int column = 0; column < 8; ++column) {
      // Row 9 has its mark in column 2: 9 / 8 selects the lower page and 9 % 8 gives bit 1, so
      // that byte becomes 0x02. Rows 3 to 7 of column 4 together make 0xF8 in the upper page.
      if (art[row][column] == '#') pages[row / 8][column] |= 1u << (row % 8);
    }
  }
  EXPECT_EQ(t.large_upper(0x7B), pages[0]);
  EXPECT_EQ(t.large_lower(0x7B), pages[1]);
}

TEST_F(DisplayTables, EveryLargeGlyphButTheSpaceDrawsSomething) {
  const auto blank = [](const std::vector<std::uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](std::uint8_t x) { return x == 0; });
  };
  // Ends at 0x7E, the last of the 95 glyphs; a higher code would read past the table.
  for (unsigned c = 0x21; c <= 0x7E; ++c) {
    const auto u = t.large_upper(static_cast<unsigned char>(c));
    const auto l = t.large_lower(static_cast<unsigned char>(c));
    // Both halves must be empty to count as blank, since a glyph may use just one of them: the
    // lower half of '~' is all zero.
    EXPECT_FALSE(blank(u) && blank(l)) << "blank glyph 0x" << std::hex << c;
  }
}

}  // namespace
}  // namespace fwtest
