// EXTI of the STM32F103 (high-density): the external interrupt and event
// controller, 19 lines.
//
// Modelled: IMR, EMR, RTSR, FTSR, SWIER and PR (rc_w1) for lines 0-18. Lines
// 0-15 take the input level (what IDR reads) of pin n of the port AFIO's
// EXTICR selects for them; lines 16 (PVD), 17 (RTC alarm) and 18 (USB wakeup)
// take what their sources give through set_input(). A selected edge (RTSR
// rising, FTSR falling, or both) sets the pending bit when IMR allows it and
// gives an event when EMR does; writing 1 to a SWIER bit that reads 0 does
// the same, and the bit reads 1 until its pending bit is cleared. Each
// group's interrupt line (EXTI0..EXTI4, EXTI9_5, EXTI15_10, PVD, RTCAlarm,
// USBWakeup) is high while a pending bit of the group is set with its IMR
// bit. Line 19 (Ethernet wakeup) is the connectivity line's: reserved here.
// A pin is looked at only while its line has an edge selected and IMR or EMR
// set; a pin of a port the board lacks (F, G) never changes.
// Not modelled: the edges a bus works out lazily within a byte (I2C on
// PB6/PB7, PB10/PB11) are seen where the bus tells the pins, at the steps of
// its transfer, not at each bit; a change of EXTICR is no edge of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/irq_line.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"
#include "board/models/gpio.h"

namespace board {

// The registers, at offsets from EXTI's base 0x40010400; they take words
// only. Each holds a bit per line, 0 to 18.
namespace exti {

inline constexpr int kLines = 19;

inline constexpr std::string_view kMrNames[] = {
    "MR0",  "MR1",  "MR2",  "MR3",  "MR4",  "MR5",  "MR6",  "MR7",  "MR8", "MR9",
    "MR10", "MR11", "MR12", "MR13", "MR14", "MR15", "MR16", "MR17", "MR18"};
inline constexpr std::string_view kTrNames[] = {
    "TR0",  "TR1",  "TR2",  "TR3",  "TR4",  "TR5",  "TR6",  "TR7",  "TR8", "TR9",
    "TR10", "TR11", "TR12", "TR13", "TR14", "TR15", "TR16", "TR17", "TR18"};
inline constexpr std::string_view kSwierNames[] = {
    "SWIER0",  "SWIER1",  "SWIER2",  "SWIER3",  "SWIER4",  "SWIER5",  "SWIER6",
    "SWIER7",  "SWIER8",  "SWIER9",  "SWIER10", "SWIER11", "SWIER12", "SWIER13",
    "SWIER14", "SWIER15", "SWIER16", "SWIER17", "SWIER18"};
inline constexpr std::string_view kPrNames[] = {
    "PR0",  "PR1",  "PR2",  "PR3",  "PR4",  "PR5",  "PR6",  "PR7",  "PR8", "PR9",
    "PR10", "PR11", "PR12", "PR13", "PR14", "PR15", "PR16", "PR17", "PR18"};

struct Imr {
  static constexpr std::array<Field, kLines> kFields =
      field_run(kMrNames, 0, 1, {.description = "1: the line's interrupt request is not masked"});
  static constexpr Field kLineBits = run_span(kFields);
  static constexpr Register kRegister{.name = "IMR",
                                      .offset = 0x00,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "interrupt mask"};
};
struct Emr {
  static constexpr std::array<Field, kLines> kFields =
      field_run(kMrNames, 0, 1, {.description = "1: the line's event is not masked"});
  static constexpr Register kRegister{.name = "EMR",
                                      .offset = 0x04,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "event mask"};
};
struct Rtsr {
  static constexpr std::array<Field, kLines> kFields =
      field_run(kTrNames, 0, 1, {.description = "1: a rising edge triggers the line"});
  static constexpr Register kRegister{.name = "RTSR",
                                      .offset = 0x08,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "rising trigger selection"};
};
struct Ftsr {
  static constexpr std::array<Field, kLines> kFields =
      field_run(kTrNames, 0, 1, {.description = "1: a falling edge triggers the line"});
  static constexpr Register kRegister{.name = "FTSR",
                                      .offset = 0x0C,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "falling trigger selection"};
};
struct Swier {
  static constexpr std::array<Field, kLines> kFields = field_run(
      kSwierNames, 0, 1,
      {.access = Access::kActOnOne,
       .description = "written 1 while 0: the line triggers; reads 1 until PR is cleared"});
  static constexpr Register kRegister{.name = "SWIER",
                                      .offset = 0x10,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "software interrupt event"};
};
struct Pr {
  static constexpr std::array<Field, kLines> kFields = field_run(
      kPrNames, 0, 1,
      {.access = Access::kClearOnOne,
       .description = "1: the line triggered with IMR set; written 1: cleared (and SWIER)"});
  static constexpr Register kRegister{
      .name = "PR", .offset = 0x14, .sizes = kWords, .fields = kFields, .description = "pending"};
};

inline constexpr RegisterMap<6> kRegisters = std::array<Register, 6>{{
    Imr::kRegister,
    Emr::kRegister,
    Rtsr::kRegister,
    Ftsr::kRegister,
    Swier::kRegister,
    Pr::kRegister,
}};

// The lines' interrupts: one per line 0-4, one for 5-9, one for 10-15, one
// each for 16-18.
inline constexpr int kGroups = 10;
constexpr int group_of(int line) {
  if (line < 5) return line;
  if (line < 10) return 5;
  if (line < 16) return 6;
  return line - 16 + 7;
}
// The IRQ of each group, by the part's vector table: EXTI0-EXTI4 6-10,
// EXTI9_5 23, EXTI15_10 40, PVD 1, RTCAlarm 41, USBWakeup 42.
inline constexpr std::array<int, kGroups> kGroupIrq = {6, 7, 8, 9, 10, 23, 40, 1, 41, 42};

}  // namespace exti

// What EXTI decides with beside its registers.
struct ExtiState {
  std::uint32_t seen = 0;               // bit n: line n's input as last seen
  std::array<std::uint8_t, 16> port{};  // EXTICR's selection per line
};

class Exti final : public DeclaredModel<Exti, exti::kRegisters, ExtiState> {
 public:
  static constexpr int kLines = exti::kLines;
  static constexpr int kPinLines = 16;
  static constexpr int kPvdLine = 16;
  static constexpr int kRtcAlarmLine = 17;
  static constexpr int kUsbWakeupLine = 18;

  Exti(Diagnostics& diagnostics, Gpio& gpio);

  std::string_view name() const override { return "EXTI"; }
  void reset() override;
  // The registers read as they are kept; a poll may ask them (words only).
  static constexpr bool kReadsWithoutEffects = true;
  std::optional<std::uint32_t> read_without_effects(std::uint32_t offset, unsigned size) override {
    if (size != 4) return std::nullopt;
    return DeclaredModel::read_without_effects(offset, size);
  }

  // The IRQ line of a group (exti::group_of), into the NVIC at
  // exti::kGroupIrq[group].
  void connect_irq(int group, IrqLine line);
  // Told at each event a line gives (an edge or SWIER with its EMR bit): the
  // core's event input, which wakes a WFE.
  void set_event_sink(std::function<void()> sink) { event_sink_ = std::move(sink); }

  // AFIO's EXTICR: the port (0 = A .. 6 = G; others select no pin) whose pin
  // n line n takes.
  void select(int line, int port);
  int selected(int line) const { return state_.port[static_cast<std::size_t>(line)]; }
  // The level of a source of lines 16-18 (PVD output, RTC alarm, USB
  // wakeup): an edge of it triggers the line as RTSR/FTSR select. Throws
  // std::out_of_range for another line.
  void set_input(int line, bool level);

 private:
  friend DeclaredModel;
  static const RegisterHooks<Exti, exti::kRegisters.registers().size()> kHooks;

  void write_config(const Register& r, std::uint32_t value);
  void write_swier(const Register& r, std::uint32_t value);
  void write_pr(const Register& r, std::uint32_t value);
  // Which pins are told to us follows from the registers and the
  // selection; the levels seen come back with them.
  void after_load();
  // Line n's input changed to `level`.
  void input(int line, bool level);
  void trigger(std::uint32_t lines);
  void update_irqs();
  // The pins Gpio tells of: those of lines with an edge selected and IMR or
  // EMR set.
  void arm(int line);
  void arm_all();
  void disarm_all();
  void pin_changed(char port, int pin);
  bool pin_level(int line) const;

  Gpio& gpio_;
  // The pins armed at Gpio, and each one's port: wiring that follows the
  // state, so a snapshot put back can let go of what was armed before.
  std::uint32_t armed_ = 0;
  std::array<std::uint8_t, kPinLines> armed_port_{};
  std::array<IrqLine, exti::kGroups> irqs_{};
  std::function<void()> event_sink_;
};

}  // namespace board
