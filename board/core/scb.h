// SCB and NVIC: the Cortex-M3 System Control Space (0xE000E000-0xE000EFFF,
// SysTick excepted) and the exception state behind it.
//
// Modelled: CPUID (r1p1), ICSR (NMI, PendSV and SysTick set/clear-pending,
// VECTACTIVE, VECTPENDING, ISRPENDING, RETTOBASE), VTOR, AIRCR (VECTKEY,
// PRIGROUP, SYSRESETREQ resets the board), SCR, CCR (STKALIGN decides frame
// alignment), SHPR1-3 and the NVIC priorities with the four priority bits of
// this part, SHCSR (active, pended and enable bits), CFSR, HFSR, MMFAR, BFAR
// (write 1 to clear where the architecture says so), ICTR, STIR, and the NVIC
// ISER/ICER/ISPR/ICPR/IABR/IPR for the part's 60 interrupts. The board takes
// the exceptions (board.cpp); this model holds pending and active state and
// chooses what is taken.
// Not modelled: debug registers (DFSR is stored), the ID registers (read 0,
// reported once), SLEEPONEXIT, the UNALIGN_TRP and DIV_0_TRP traps (stored,
// reported once), VECTRESET, the MPU (absent on this part: its registers read
// 0).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"

namespace board {

class Scb : public Peripheral {
 public:
  // Exception numbers.
  static constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5,
                       kUsageFault = 6, kSvcall = 11, kDebugMonitor = 12, kPendSv = 14,
                       kSysTick = 15, kIrq0 = 16;
  static constexpr int kIrqCount = 60;  // WWDG .. DMA2_Channel4_5
  static constexpr int kExceptionCount = kIrq0 + kIrqCount;
  static constexpr int kNoException = 0;
  // Execution priority of thread mode with nothing boosting it.
  static constexpr int kThreadPriority = 256;

  // Offsets from 0xE000E000.
  static constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008, kIser = 0x100, kIcer = 0x180,
                                 kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400,
                                 kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C,
                                 kScr = 0xD10, kCcr = 0xD14, kShpr1 = 0xD18, kShpr2 = 0xD1C,
                                 kShpr3 = 0xD20, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C,
                                 kDfsr = 0xD30, kMmfar = 0xD34, kBfar = 0xD38, kAfsr = 0xD3C,
                                 kStir = 0xF00;
  static constexpr std::uint32_t kCpuidValue = 0x411FC231;  // ARM Cortex-M3 r1p1
  // ICSR
  static constexpr std::uint32_t kNmipendset = 1u << 31, kPendsvset = 1u << 28,
                                 kPendsvclr = 1u << 27, kPendstset = 1u << 26,
                                 kPendstclr = 1u << 25, kIsrpending = 1u << 22,
                                 kRettobase = 1u << 11;
  // AIRCR
  static constexpr std::uint32_t kVectkey = 0x05FAu << 16, kVectkeystat = 0xFA05u << 16,
                                 kSysresetreq = 1u << 2, kVectclractive = 1u << 1,
                                 kVectreset = 1u << 0;
  // CCR
  static constexpr std::uint32_t kNonbasethrdena = 1u << 0, kUnalignTrp = 1u << 3,
                                 kDiv0Trp = 1u << 4, kStkalign = 1u << 9;
  // SHCSR enables
  static constexpr std::uint32_t kMemfaultena = 1u << 16, kBusfaultena = 1u << 17,
                                 kUsgfaultena = 1u << 18;
  // CFSR: MMFSR, BFSR, UFSR
  static constexpr std::uint32_t kIaccviol = 1u << 0, kDaccviol = 1u << 1, kMunstkerr = 1u << 3,
                                 kMstkerr = 1u << 4, kMmarvalid = 1u << 7, kIbuserr = 1u << 8,
                                 kPreciserr = 1u << 9, kImpreciserr = 1u << 10,
                                 kUnstkerr = 1u << 11, kStkerr = 1u << 12, kBfarvalid = 1u << 15,
                                 kUndefinstr = 1u << 16, kInvstate = 1u << 17, kInvpc = 1u << 18,
                                 kNocp = 1u << 19, kUnaligned = 1u << 24, kDivbyzero = 1u << 25;
  // HFSR
  static constexpr std::uint32_t kVecttbl = 1u << 1, kForced = 1u << 30, kDebugevt = 1u << 31;

  // attention: something became pending or a priority changed (the board
  // re-checks what to take). system_reset: AIRCR.SYSRESETREQ was written.
  Scb(Diagnostics& diagnostics, std::function<void()> attention,
      std::function<void()> system_reset);

  std::string_view name() const override { return "SCB"; }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

  // --- exception state, used by the board ---
  // IPSR holds nine bits, whatever an image or a debugger put there: a
  // number beyond the table is neither pending nor active, never an index.
  static bool in_table(int n) { return n >= 0 && n < kExceptionCount; }
  void set_pending(int n);
  void clear_pending(int n) {
    if (in_table(n)) pending_.reset(static_cast<std::size_t>(n));
  }
  bool pending(int n) const { return in_table(n) && pending_[static_cast<std::size_t>(n)]; }
  bool active(int n) const { return in_table(n) && active_[static_cast<std::size_t>(n)]; }
  bool any_active() const { return active_.any(); }
  std::size_t active_count() const { return active_.count(); }
  void activate(int n);  // taken: pending -> active
  void deactivate(int n) {
    if (in_table(n)) active_.reset(static_cast<std::size_t>(n));
  }
  // Exception being handled, as the core's IPSR shows it (ICSR.VECTACTIVE).
  void set_current(int n) { current_ = n; }
  int current() const { return current_; }

  // Group priority of exception n (-3, -2, -1 for the fixed ones).
  int group_priority(int n) const;
  // Execution priority from the active exceptions and the masks of the core.
  int execution_priority(bool primask, bool faultmask, std::uint32_t basepri) const;
  // The pending exception that would be taken at this execution priority, or
  // kNoException.
  int next_to_take(int execution_priority) const;
  bool any_pending() const { return pending_.any(); }

  bool fault_enabled(int n) const;
  void record_fault(std::uint32_t cfsr_bits) { cfsr_ |= cfsr_bits; }
  void record_bus_address(std::uint32_t a) {
    bfar_ = a;
    cfsr_ |= kBfarvalid;
  }
  void record_mm_address(std::uint32_t a) {
    mmfar_ = a;
    cfsr_ |= kMmarvalid;
  }
  void record_hardfault(std::uint32_t hfsr_bits) { hfsr_ |= hfsr_bits; }

  // The fault status registers as a person reads them: "CFSR 0x00000400
  // (IMPRECISERR), HFSR 0x40000000 (FORCED)", with MMFAR and BFAR when
  // they hold an address; "no fault status" when all are clear.
  std::string fault_status_text() const;

  std::uint32_t vtor() const { return vtor_; }
  bool stack_align_8() const { return (ccr_ & kStkalign) != 0; }
  bool nonbase_thread_enable() const { return (ccr_ & kNonbasethrdena) != 0; }
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }
  std::uint32_t bfar() const { return bfar_; }
  std::uint32_t mmfar() const { return mmfar_; }
  std::uint32_t shcsr() const;
  std::uint32_t icsr() const;
  std::uint32_t ccr() const { return ccr_; }
  std::uint32_t aircr() const { return kVectkeystat | (prigroup_ << 8); }
  std::uint8_t raw_priority(int n) const { return prio_[static_cast<std::size_t>(n)]; }
  bool irq_enabled(int irq) const { return enabled_.test(static_cast<std::size_t>(irq)); }

 private:
  std::uint32_t read_word(std::uint32_t offset);
  void write_word(std::uint32_t offset, std::uint32_t value);
  bool priority_byte(std::uint32_t offset, int& n) const;  // SHPR/IPR byte -> exception
  void set_priority(int n, std::uint32_t value);
  std::uint32_t nvic_bits(std::uint32_t word, const std::bitset<kExceptionCount>& set,
                          int base) const;
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.pending_, s.active_, s.enabled_, s.prio_, s.current_, s.vtor_, s.prigroup_, s.scr_, s.ccr_,
      s.shcsr_enables_, s.cfsr_, s.hfsr_, s.dfsr_, s.mmfar_, s.bfar_, s.actlr_);
  }

  Diagnostics& diag_;
  std::function<void()> attention_;
  std::function<void()> system_reset_;

  std::bitset<kExceptionCount> pending_;
  std::bitset<kExceptionCount> active_;
  std::bitset<kIrqCount> enabled_;  // NVIC ISER
  std::array<std::uint8_t, kExceptionCount> prio_{};
  int current_ = 0;

  std::uint32_t vtor_ = 0;
  std::uint32_t prigroup_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = 0;
  std::uint32_t shcsr_enables_ = 0;
  std::uint32_t cfsr_ = 0;
  std::uint32_t hfsr_ = 0;
  std::uint32_t dfsr_ = 0;
  std::uint32_t mmfar_ = 0;
  std::uint32_t bfar_ = 0;
  std::uint32_t actlr_ = 0;
};

}  // namespace board
