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

namespace board {

// What takes the lines: the Scb, or a test's fake.
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  // irq: the external interrupt's number (0 = WWDG); one out of range is ignored.
  virtual void set_line(int irq, bool level) = 0;
  virtual void pulse_line(int irq) = 0;
};

class IrqLine {
 public:
  IrqLine() = default;  // wired to nothing: setting it does nothing
  IrqLine(IrqSink& sink, int irq) : sink_(&sink), irq_(irq) {}

  // The sink keeps the level (so that a snapshot holds it) and does nothing
  // when it is unchanged: the models call this after every change of a flag
  // or an enable.
  void set(bool level) {
    if (sink_ != nullptr) sink_->set_line(irq_, level);
  }
  void pulse() {
    if (sink_ != nullptr) sink_->pulse_line(irq_);
  }
  bool connected() const { return sink_ != nullptr; }
  int irq() const { return irq_; }

 private:
  IrqSink* sink_ = nullptr;
  int irq_ = 0;
};

}  // namespace board
