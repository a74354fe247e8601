// Shared pieces of the tests that run the real ARM image on the virtual board:
// a fixture that owns a board with the image loaded, runs that stop at named
// functions and record where they stopped, calls that may stop on the way,
// a log of every panel transaction, the panel as a test expects to see it,
// and the reading of the meter worked out on the host.
//
// Expected values never come from the image's code: the tables are read from
// the ELF file's own bytes, and the conversion and the panel's write pointer
// are computed here from the rules the firmware has to follow.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/board.h"
#include "board/core/flash_iface.h"
#include "board/core/rcc.h"
#include "board/core/records.h"
#include "board/core/scb.h"
#include "board/core/systick.h"
#include "board/harness.h"
#include "board/models/adc.h"
#include "board/models/dma.h"
#include "board/models/gpio.h"
#include "board/models/i2c.h"
#include "board/voltmeter.h"
#include "tests/support/image_tables.h"
#include "tests/support/reading.h"
#include "tests/support/screen.h"

namespace fwtest {

inline constexpr const char* kElf = LARKSPUR_ELF;

// Register addresses: where the board maps each model, and the registers as
// the models declare them (the SVD test holds the declarations to the
// reference manual; the firmware's own headers reach the same addresses).
inline constexpr std::uint32_t kRcc = board::kRccBase;
inline constexpr std::uint32_t kRccCr = kRcc + board::rcc::Cr::kRegister.offset,
                               kRccCfgr = kRcc + board::rcc::Cfgr::kRegister.offset,
                               kRccAhbenr = kRcc + board::rcc::kAhbenr.offset,
                               kRccApb2enr = kRcc + board::rcc::kApb2enr.offset,
                               kRccApb1enr = kRcc + board::rcc::kApb1enr.offset;
inline constexpr std::uint32_t kFlashAcr =
    board::kFlashIfaceBase + board::flash::Acr::kRegister.offset;
inline constexpr std::uint32_t kSysTickCtrl =
                                   board::kSysTickBase + board::systick::Ctrl::kRegister.offset,
                               kSysTickLoad =
                                   board::kSysTickBase + board::systick::Load::kRegister.offset,
                               kSysTickVal =
                                   board::kSysTickBase + board::systick::Val::kRegister.offset;
inline constexpr std::uint32_t kScbIcsr = board::kScsBase + board::Scb::kIcsr,
                               kScbVtor = board::kScsBase + board::Scb::kVtor,
                               kScbShcsr = board::kScsBase + board::Scb::kShcsr,
                               kScbCfsr = board::kScsBase + board::Scb::kCfsr,
                               kScbHfsr = board::kScsBase + board::Scb::kHfsr,
                               kScbBfar = board::kScsBase + board::Scb::kBfar;
inline const std::uint32_t kAdc1 = board::wiring_row("ADC1")->base;
inline constexpr std::uint32_t kAdcSr = board::adc::Sr::kRegister.offset,
                               kAdcDr = board::adc::Dr::kRegister.offset,
                               kAdcCr1 = board::adc::Cr1::kRegister.offset,
                               kAdcCr2 = board::adc::Cr2::kRegister.offset,
                               kAdcSmpr1 = board::adc::Smpr1::kRegister.offset,
                               kAdcSmpr2 = board::adc::Smpr2::kRegister.offset,
                               kAdcSqr1 = board::adc::Sqr1::kRegister.offset,
                               kAdcSqr3 = board::adc::Sqr3::kRegister.offset;
inline const std::uint32_t kDma1 = board::wiring_row("DMA1")->base;
inline const std::uint32_t kDmaIsr = kDma1 + board::dma::Isr::kRegister.offset;
inline const std::uint32_t kDmaCcr1 =
                               kDma1 + board::dma::kChannelRegisters[0][board::dma::kCcr].offset,
                           kDmaCndtr1 =
                               kDma1 + board::dma::kChannelRegisters[0][board::dma::kCndtr].offset,
                           kDmaCpar1 =
                               kDma1 + board::dma::kChannelRegisters[0][board::dma::kCpar].offset,
                           kDmaCmar1 =
                               kDma1 + board::dma::kChannelRegisters[0][board::dma::kCmar].offset;
inline const std::uint32_t kGpioB = board::wiring_row("GPIOB")->base,
                           kGpioC = board::wiring_row("GPIOC")->base;
inline constexpr std::uint32_t kGpioCrl = board::gpio::Crl::kRegister.offset,
                               kGpioCrh = board::gpio::Crh::kRegister.offset,
                               kGpioIdr = board::gpio::Idr::kRegister.offset,
                               kGpioOdr = board::gpio::Odr::kRegister.offset;
inline const std::uint32_t kI2c2 = board::wiring_row("I2C2")->base;
inline constexpr std::uint32_t kI2cCr1 = board::i2c::Cr1::kRegister.offset,
                               kI2cSr1 = board::i2c::Sr1::kRegister.offset,
                               kI2cSr2 = board::i2c::Sr2::kRegister.offset,
                               kI2cCr2 = board::i2c::Cr2::kRegister.offset,
                               kI2cOar1 = board::i2c::Oar1::kRegister.offset,
                               kI2cCcr = board::i2c::Ccr::kRegister.offset,
                               kI2cTrise = board::i2c::Trise::kRegister.offset;

// Core clock: 72 MHz. SysTick counts HCLK/8.
inline constexpr std::uint64_t kCoreHz = 72'000'000;
inline constexpr std::uint64_t kCyclesPerTick = 8;

// ---------------------------------------------------------------------------
// Where a run stopped.
struct Hit {
  std::string function;
  std::uint64_t ns = 0;  // virtual time at the function's first instruction
  std::array<std::uint32_t, 4> args{};
  // In an exception handler's first instruction: the return address in the
  // frame the core stacked (the word at SP + 24).
  std::uint32_t stacked_pc = 0;
};

// ---------------------------------------------------------------------------
// Every panel transaction from the moment the log is attached.
class TxLog {
 public:
  explicit TxLog(board::Voltmeter& vm) : vm_(vm) {
    vm_.display_bus().set_transaction_sink(
        [this](const board::I2cTransaction& t) { all_.push_back(t); });
  }
  ~TxLog() { vm_.display_bus().set_transaction_sink({}); }
  TxLog(const TxLog&) = delete;
  TxLog& operator=(const TxLog&) = delete;

  const std::vector<board::I2cTransaction>& all() const { return all_; }
  std::size_t size() const { return all_.size(); }
  // Transactions from index `from` on.
  std::vector<board::I2cTransaction> since(std::size_t from) const {
    return {all_.begin() + static_cast<std::ptrdiff_t>(from), all_.end()};
  }
  void clear() { all_.clear(); }

 private:
  board::Voltmeter& vm_;
  std::vector<board::I2cTransaction> all_;
};

// A transaction as a test writes it down: control byte and payload.
struct Write {
  std::uint8_t control = 0;
  std::uint8_t payload = 0;
  bool operator==(const Write&) const = default;
};
inline Write cmd(std::uint8_t b) {
  return {0x00, b};
}
inline Write dat(std::uint8_t b) {
  return {0x40, b};
}

// The writes of a list of transactions; a transaction that is not a complete
// acknowledged write of one control byte and one payload byte to 0x78 becomes
// a write with control byte 0xEE, so it can never match an expected one.
std::vector<Write> writes_of(const std::vector<board::I2cTransaction>& txs);
// Readable form for failure messages.
std::string describe(const std::vector<Write>& ws);

// The position commands of OLED_SetPos(x, y) for x 0..127 and y 0..7: page,
// high column nibble, low nibble with bit 0 forced to 1.
std::vector<Write> set_pos_writes(unsigned x, unsigned y);
// Data writes of a run of bytes.
std::vector<Write> data_writes(const std::vector<std::uint8_t>& bytes);
// a followed by b.
std::vector<Write> operator+(std::vector<Write> a, const std::vector<Write>& b);
// OLED_Fill(v): per page, position at column 0 exactly, then 128 bytes.
std::vector<Write> fill_writes(std::uint8_t v);

// Compares transactions with the expected writes; on a mismatch the message
// names the first difference and shows the writes around it.
::testing::AssertionResult WritesAre(const std::vector<board::I2cTransaction>& actual,
                                     const std::vector<Write>& expected);

// ---------------------------------------------------------------------------
// The panel as the test expects it, the image's tables and the reading
// worked out on the host: the shared test kit.
using support::draw_line;
using support::draw_title;
using support::Reading;
using support::reading_line;
using support::reference_reading;
using support::reference_sample_volts;
using support::Screen;
using support::Tables;

// The tables of the image the harness runs.
inline Tables read_tables(const board::Harness& h) {
  return support::read_tables(h.board().image());
}

// Compares the picture a person sees with the expected screen; on a mismatch
// the message is the whole screen as ASCII art: '#' lit as expected, '.' dark
// as expected, 'X' expected lit but dark, 'o' lit but expected dark.
::testing::AssertionResult ScreenIs(const board::Picture& actual, const Screen& expected);

// Bytes of a symbol as the ELF file stores them (its load image), not as the
// board's memory holds them now: its first n.
std::vector<std::uint8_t> elf_bytes(const board::Harness& h, std::string_view symbol,
                                    std::size_t n);

// The transactions of drawing a line of 6x8 text and the title.
std::vector<Write> line_writes(const Tables& t, unsigned x, unsigned page, std::string_view text);
std::vector<Write> title_writes(const Tables& t);

// ---------------------------------------------------------------------------
// The board with the image loaded and reset.
class Firmware : public ::testing::Test {
 protected:
  board::Harness h{kElf};
  board::Board& b = h.board();
  board::Voltmeter& vm = h.voltmeter();

  Firmware() { h.default_limits = board::RunLimits::seconds(2.0, 400'000'000); }

  std::uint64_t now_ns() const { return b.scheduler().nanoseconds(); }
  board::Cycles now_cycles() const { return b.scheduler().now(); }

  // Runs with breakpoints at `functions` until `until` has been reached
  // `count` times (it must be one of them, or a function of its own), and
  // returns every stop in order; the core is left at the last one. The
  // budget counts virtual time from the start.
  std::vector<Hit> run_collecting(std::initializer_list<std::string_view> functions,
                                  std::string_view until, int count, double budget_s);
  // Runs to `function` (the next time it is entered) within the budget.
  Hit run_to(std::string_view function, double budget_s = 2.0);

  // Calls `function` and records every stop at `functions` on the way. The
  // call returns to a breakpoint in free RAM, so it may stop any number of
  // times. Core registers are restored afterwards; r0 of the return is
  // stored in *result if given.
  std::vector<Hit> call_collecting(std::string_view function,
                                   std::initializer_list<std::uint32_t> args,
                                   std::initializer_list<std::string_view> functions,
                                   double budget_s, std::uint32_t* result = nullptr) {
    return call_collecting(h.address(function), args, functions, budget_s, result);
  }
  std::vector<Hit> call_collecting(std::uint32_t address, std::initializer_list<std::uint32_t> args,
                                   std::initializer_list<std::string_view> functions,
                                   double budget_s, std::uint32_t* result = nullptr);

  // Free RAM between the end of the static data and the stack: for strings
  // and code stubs written by a test (n bytes from `offset`).
  std::uint32_t scratch(std::uint32_t offset = 0) const;
  // Writes a zero-terminated string into free RAM and returns its address.
  std::uint32_t put_string(std::string_view s, std::uint32_t offset = 0x100);
  // Writes Thumb code (half-words) into free RAM and returns its address.
  std::uint32_t put_code(std::initializer_list<std::uint16_t> halfwords,
                         std::uint32_t offset = 0x200);

  // Boots to the first entry of `function` (DelayInit, OLED_Init, ...).
  void boot_to(std::string_view function, double budget_s = 2.0) { run_to(function, budget_s); }
  // Lets a STOP still on the wire finish, with the image's own DelayUs.
  void settle() { h.call("DelayUs", {200}); }

  std::uint32_t peek(std::uint32_t addr) { return h.read_u32(addr); }

  // The image's record of waits that ran out and recoveries, as "name n"
  // for every counter that is not zero; empty on a clean run.
  std::string faults_seen();

 private:
  std::uint32_t stacked_pc();
};

}  // namespace fwtest
