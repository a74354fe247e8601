// Interrupt request lines from the models to the NVIC.
//
// A model holds an IrqLine per interrupt it can raise and sets it to the OR of
// its enabled flags whenever a flag or an enable changes. The lines are level
// sensitive, as the NVIC's external interrupts are on this part: a rising line
// pends its interrupt; a pending state stays latched when the line drops
// (until taken or cleared through ICPR); while the line stays high, clearing
// the pend through ICPR or returning from the handler pends it again. pulse()
// is for a cause that is an event rather than a state: it pends once and
// leaves the line low.
#pragma once

#include <cstdint>

namespace board {

// What takes the lines: the Scb, or a test's fake. It keeps their levels (so
// that a snapshot of it holds them); an unchanged level costs a compare, as
// the models set their lines after every change of a flag or an enable.
class IrqSink {
 public:
  static constexpr int kLines = 64;
  virtual ~IrqSink() = default;
  // irq: the external interrupt's number (0 = WWDG); one out of range is ignored.
  void set_line(int irq, bool level) {
    if (irq < 0 || irq >= kLines) return;
    const std::uint64_t bit = std::uint64_t{1} << irq;
    if (((lines_ & bit) != 0) == level) return;
    lines_ ^= bit;
    if (level) line_rose(irq);
  }
  virtual void pulse_line(int irq) = 0;
  bool line(int irq) const { return irq >= 0 && irq < kLines && ((lines_ >> irq) & 1) != 0; }

 protected:
  virtual void line_rose(int irq) = 0;
  std::uint64_t lines_ = 0;  // bit n: IRQ n's line is high
};

class IrqLine {
 public:
  IrqLine() = default;  // wired to nothing: setting it does nothing
  IrqLine(IrqSink& sink, int irq) : sink_(&sink), irq_(irq) {}

  void set(bool level) {
    if (sink_ != nullptr) sink_->set_line(irq_, level);
  }
  void pulse() {
    if (sink_ != nullptr) sink_->pulse_line(irq_);
  }
  bool connected() const { return sink_ != nullptr; }
  bool high() const { return sink_ != nullptr && sink_->line(irq_); }
  int irq() const { return irq_; }

 private:
  IrqSink* sink_ = nullptr;
  int irq_ = 0;
};

}  // namespace board
