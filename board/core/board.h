// The virtual board: an STM32F103 (high-density line) running an ARM image.
//
// The Board owns the core (Unicorn), the memory (256 KB flash at 0x08000000,
// aliased at 0; 48 KB SRAM at 0x20000000), virtual time and its event queue,
// the diagnostics, and the core's own models (RCC, FLASH interface, SysTick,
// SCB/NVIC); the other peripheral models are attached to it, and it knows
// where each one sits in the address space and behind which clock gate. It takes the processor's
// exceptions itself (Unicorn 2.0 takes none on this core): stacking, vector,
// EXC_RETURN, fault escalation, lockup.
//
// Time: executed code advances the clock by one core cycle per instruction
// (counted per translated block); exception entry adds 12 cycles and return
// 10; a return that tail-chains into a pending exception (taken at once,
// the frame left on the stack as it is) 6.
//
// Sleep: WFI, a WFE with the event register clear and SCR.SLEEPONEXIT (on a
// return to thread mode with nothing left active) put the core to sleep;
// asleep it executes nothing and virtual time jumps from event to event,
// each jump counted in counters().sleep_cycles. It sleeps across the ends
// of runs until an exception that would preempt it but for PRIMASK is
// pending (then the exception is taken, or with PRIMASK set the code after
// the sleep runs) or, in WFE, the event register is set (which WFE clears).
// The event register (ARMv7-M B1.5.18) is set by SEV, send_event(), every
// exception return, an exception entering the pending state with
// SCR.SEVONPEND set (disabled or masked ones too) and one entering it at a
// priority that preempts the core's; reset clears it.
// Poll fast-forward: when the firmware reads the same registers from the same
// instructions, one loop iteration after another, with the same values and no
// register write in between, virtual time jumps to the next scheduled event;
// the read that triggered the jump returns the value after that event. That
// it is a loop is proven by the path: the blocks run from one read to the
// next repeat (once seen repeating, a path is known for later visits), so
// two calls of one routine that reads a register are not taken for a poll.
// The loop's other reads (I2C_CheckEvent reads SR1, then SR2) must have read
// the same as the read of their register before, or their model must say a
// read now returns that again. A poll that nothing scheduled can end is
// reported as a hang after hang_threshold() such iterations.
//
// One Board is used by one thread at a time; request_stop() may be called from
// any thread or a signal handler. Boards are independent of each other.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "board/core/clock_tree.h"
#include "board/core/cpu.h"
#include "board/core/diagnostics.h"
#include "board/core/elf.h"
#include "board/core/flash_iface.h"
#include "board/core/peripheral.h"
#include "board/core/poll_detector.h"
#include "board/core/rcc.h"
#include "board/core/register_trace.h"
#include "board/core/result.h"
#include "board/core/scb.h"
#include "board/core/scheduler.h"
#include "board/core/state.h"
#include "board/core/system_bus.h"
#include "board/core/systick.h"

namespace board {

// The part's memory map as far as the board models it.
inline constexpr std::uint32_t kFlashBase = 0x0800'0000;
inline constexpr std::uint32_t kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kFlashAliasBase = 0x0000'0000;  // BOOT0 low: flash at 0
inline constexpr std::uint32_t kRamBase = 0x2000'0000;
inline constexpr std::uint32_t kRamSize = 48 * 1024;
inline constexpr std::uint32_t kScsBase = 0xE000'E000;
inline constexpr std::uint32_t kSysTickBase = 0xE000'E010;
inline constexpr std::uint32_t kRccBase = 0x4002'1000;
inline constexpr std::uint32_t kFlashIfaceBase = 0x4002'2000;
// The RCC's interrupt line (RCC global interrupt, the vector table's IRQ 5).
inline constexpr int kRccIrq = 5;
// A harness call returns here: nothing is mapped at this address, and it lies
// in a region the core may execute from (so the fetch, not the execute-never
// check, stops it).
inline constexpr std::uint32_t kCallReturnAddress = 0x6CA1'1000;

enum class StopReason {
  kBudget,            // the run's virtual time is used up
  kInstructionLimit,  // the host-side cap on executed instructions
  kBreakpoint,        // a breakpoint or a BKPT instruction
  kHang,              // a poll that nothing can end, or WFI with nothing to wake the core
  kLockup,            // a fault the core cannot take (in HardFault or NMI)
  kReturned,          // a call made with call_function() returned
  kStopRequested,     // request_stop()
  kStep,              // step() executed its instruction
  kWatchpoint,        // the core accessed data a watchpoint watches (last_watch())
  kError,             // the emulator failed; message says why
};
std::string_view to_string(StopReason r);

struct RunLimits {
  std::uint64_t max_ns = 1'000'000'000;          // virtual time from the start of the run
  std::uint64_t max_instructions = 100'000'000;  // guards the host against a runaway guest

  static RunLimits seconds(double s, std::uint64_t max_instructions = 100'000'000) {
    return {static_cast<std::uint64_t>(std::llround(s * 1e9)), max_instructions};
  }
};

struct RunResult {
  StopReason reason = StopReason::kError;
  std::uint32_t pc = 0;     // where the core stands (the next instruction)
  std::uint32_t value = 0;  // r0 when a call_function() returned
  std::string message;
  // kBreakpoint at a vector catch: the exception whose entry stopped the run.
  int exception = 0;
};

// The core's data watchpoints (the DWT's four comparators): an access by
// the core to any byte of [address, address + length) in the given
// direction. Accesses by other bus masters (DMA) are not seen, as on the chip.
enum class WatchKind { kWrite, kRead, kAccess };
inline constexpr int kWatchpointCount = 4;

struct WatchHit {
  WatchKind kind = WatchKind::kWrite;  // of the watchpoint
  std::uint32_t address = 0;           // the watchpoint's first byte
};

// What a hang report names.
struct HangReport {
  std::uint32_t pc = 0;       // instruction that polls (may lag by a few instructions)
  std::uint32_t address = 0;  // register it reads
  std::uint64_t time_ps = 0;  // virtual time of the report
};

struct BoardCounters {
  std::uint64_t instructions = 0;
  std::uint64_t mmio_accesses = 0;
  std::uint64_t fast_forward_jumps = 0;
  std::uint64_t exceptions = 0;
  std::uint64_t emulator_starts = 0;  // times the run loop entered Unicorn
  std::uint64_t sleep_cycles = 0;     // core cycles asleep (WFI, WFE, sleep on exit)
  std::uint64_t tail_chains = 0;      // returns that went straight into another exception
};

class Board : public SystemBus {
 public:
  Board();
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- image ---
  // Loads the image into flash and RAM (flash first erased to 0xFF), reads its
  // symbols, then resets the board as at power-on. A file that is no image
  // for this board fails, saying why, and leaves the board as it was.
  Status load_elf(const std::string& path);
  // Any image for this board: ELF, Intel HEX, or raw binary at load_address
  // (by default at the start of flash). HEX and binary carry no symbols.
  Status load_image(const std::string& path, std::optional<std::uint32_t> load_address = {});
  const ElfImage& image() const { return image_; }
  // Loads an image that has been read (and checked against flash and RAM).
  void load(ElfImage img);
  const ElfSymbol* symbol(std::string_view name) const { return image_.find(name); }
  // An ELF file read and checked as load_elf() reads it, loaded nowhere.
  static Result<ElfImage> read_elf_file(const std::string& path);
  // Flash holds the image's bytes at their load addresses (at least one
  // segment of it loads into flash).
  bool flash_holds(const ElfImage& img) const;
  // The image whose symbols name what is in flash now, nothing loaded nor
  // reset: a debugger loaded it (or, empty, something without symbols).
  void adopt_image(ElfImage img) { image_ = std::move(img); }
  // Changes whenever flash is written, by a load, a debugger or the firmware.
  std::uint64_t flash_generation() const { return image_generation_; }
  // "name+0x12" for an address, or the address in hex.
  std::string describe_address(std::uint32_t addr) const;

  // --- run control ---
  void reset();  // power-on: every model reset, SP and PC from the vector table at 0
  // A run ends at its limits, and at the clock's end (kClockEndPs) in any
  // case: there, it stops at once (kBudget).
  RunResult run(const RunLimits& limits = {});
  // One instruction (an instruction of an IT block whose condition fails
  // too), or the entry into a pending exception. A WFI or WFE that sleeps
  // ends when the core wakes: at the handler of the exception that woke
  // it, or after the instruction (an event, or a wake with PRIMASK set).
  RunResult step();
  // Stops the run in progress (or the next one) at the next block boundary.
  void request_stop() {
    stop_requested_.store(true, std::memory_order_relaxed);
    attention_.store(true, std::memory_order_relaxed);
  }
  bool locked_up() const { return locked_up_; }
  // The external event input (RXEV): sets the event register, and so wakes
  // a core sleeping in WFE. Models call it from their events (EXTI's event
  // lines), the outside between runs.
  void send_event() { event_register_ = true; }
  bool event_register() const { return event_register_; }
  // Asleep in WFI, WFE or on exit from a handler; a write of the PC (a
  // debugger, call_function) and reset wake the core.
  bool asleep() const { return sleep_ != Sleep::kAwake; }
  // Halting debug (a debugger attached): a BKPT halts the core for it
  // instead of escalating to HardFault.
  void set_halting_debug(bool on) { halting_debug_ = on; }
  bool halting_debug() const { return halting_debug_; }

  // Calls the function at addr with up to four arguments in r0-r3 and runs
  // until it returns (reason kReturned; the result is in r0). On return every
  // core register is restored to its value before the call; memory and models
  // keep what the function did. A call that does not return leaves the core
  // where it stopped.
  RunResult call_function(std::uint32_t addr, std::span<const std::uint32_t> args,
                          const RunLimits& limits = {});

  // Up to kWatchpointCount, each 1 to 4 bytes; false when refused. A run
  // stops after the instruction that made the access (kWatchpoint).
  bool add_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind);
  bool remove_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind);
  void clear_watchpoints();
  // The watchpoint that ended the last run, if one did.
  const std::optional<WatchHit>& last_watch() const { return watch_hit_; }

  // Vector catch, as a probe sets it: the entry into a fault exception
  // (HardFault, MemManage, BusFault, UsageFault) and, with looping_handlers,
  // into any exception whose handler is an endless loop stops the run at the
  // handler's first instruction (kBreakpoint, RunResult::exception its
  // number). Off by default.
  void set_vector_catch(bool faults, bool looping_handlers) {
    catch_faults_ = faults;
    catch_loops_ = looping_handlers;
  }
  // The code at addr runs straight into a branch back into itself: nothing
  // but an exception or a reset leaves it.
  bool loops_for_ever(std::uint32_t addr);

  void add_breakpoint(std::uint32_t addr);
  void remove_breakpoint(std::uint32_t addr);
  void clear_breakpoints();
  bool has_breakpoint(std::uint32_t addr) const;

  // --- core registers ---
  std::uint32_t reg(Reg r) const;
  // PC: bit 0 ignored, the core stays in Thumb state. PRIMASK, FAULTMASK,
  // BASEPRI and CONTROL are written in any mode, as a probe writes them,
  // with the bits the part implements.
  void set_reg(Reg r, std::uint32_t v);
  int current_exception() const { return current_exception_; }

  // --- memory ---
  // Flash (either alias) and RAM always; model registers only with side
  // effects allowed, since a read may clear a flag. False if any byte is
  // unreadable (nothing there, or a register without permission).
  enum class Access { kNoSideEffects, kWithSideEffects };
  bool read_memory(std::uint32_t addr, void* out, std::size_t len,
                   Access access = Access::kNoSideEffects);
  // Writes flash as a programmer would (no flash interface involved).
  bool write_memory(std::uint32_t addr, const void* in, std::size_t len,
                    Access access = Access::kNoSideEffects);
  std::span<std::uint8_t> flash() { return {flash_.get(), kFlashSize}; }
  std::span<std::uint8_t> ram() { return {ram_.get(), kRamSize}; }

  // --- time, diagnostics, models ---
  Scheduler& scheduler() { return scheduler_; }
  const Scheduler& scheduler() const { return scheduler_; }
  Diagnostics& diagnostics() { return diagnostics_; }
  Rcc& rcc() { return rcc_; }
  FlashIface& flash_iface() { return flash_iface_; }
  SysTick& systick() { return systick_; }
  Scb& scb() { return scb_; }
  const ClockTree& clocks() const { return rcc_; }

  // Maps a model at [base, base + size) behind a clock gate (Gate::kAlwaysOn for
  // none); attach before running, not from a model's callback. A model whose clock is off does not
  // answer: reads 0, writes are dropped, one diagnostic. The model is reset at power-on, by system
  // reset and by its RCC reset bit. Overlaps are allowed: the smallest range wins.
  void attach(Peripheral& model, std::uint32_t base, std::uint32_t size, Gate gate);
  // Constructs a model the board owns and attaches it.
  template <class T, class... Args>
  T& add_model(std::uint32_t base, std::uint32_t size, Gate gate, Args&&... args) {
    T& m = own<T>(std::forward<Args>(args)...);
    attach(m, base, size, gate);
    return m;
  }
  // Constructs an object the board owns (a device on a bus, an input source).
  template <class T, class... Args>
  T& own(Args&&... args) {
    auto p = std::make_unique<Holder<T>>(std::forward<Args>(args)...);
    T& ref = p->value;
    owned_.push_back(std::move(p));
    return ref;
  }
  // Every attached model, by name (nullptr if none).
  Peripheral* model(std::string_view name) const;
  // Every attached model and where it is mapped, in the order attached.
  struct Mapped {
    const Peripheral* model;
    std::uint32_t base, size;
  };
  std::vector<Mapped> mapped_models() const;
  // Called at power-on reset after the attached models (for owned objects
  // that are not mapped, such as a device on a bus).
  void on_power_on(std::function<void()> fn) { power_on_hooks_.push_back(std::move(fn)); }

  // --- snapshots ---
  // Everything that decides what the board does next, taken between runs:
  // core registers, RAM, virtual time and the pending events, every attached
  // model and every object given to keep_state(). restore() puts it back on
  // this same board, as often as wanted. Not in it: flash (a snapshot of
  // another image is refused), breakpoints, the wiring, the outside world (the
  // analog input, faults scheduled later) and host-side records (logs, traces,
  // counters), which keep growing. Throws std::logic_error for a model that
  // keeps no state.
  class Snapshot;
  std::shared_ptr<const Snapshot> snapshot() const;
  void restore(const Snapshot& s);
  // An object with state that is not mapped (a bus, a device on it).
  void keep_state(Stateful& s) { kept_.push_back(&s); }
  // Called when a snapshot is taken (for an owner of events that a restore
  // of it may schedule again).
  void on_snapshot(std::function<void()> fn) { snapshot_hooks_.push_back(std::move(fn)); }

  // --- fast-forward, hang detection, counters ---
  void set_fast_forward(bool on) { fast_forward_ = on; }
  bool fast_forward() const { return fast_forward_; }
  void set_hang_threshold(std::uint64_t polls) { hang_threshold_ = polls; }
  std::uint64_t hang_threshold() const { return hang_threshold_; }
  const BoardCounters& counters() const { return counters_; }

  // --- the register trace ---
  // Every access to the registers of the models `trace` traces goes to it,
  // the core's, the DMA's and the debugger's (nullptr: none, the default).
  // The trace outlives its use here.
  void set_register_trace(RegisterTrace* trace);
  const std::optional<HangReport>& last_hang() const { return last_hang_; }

  // SystemBus: the other bus masters (DMA). RAM and flash directly, registers
  // through their models with side effects.
  bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override;
  bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) override;

  // --- used by the engine's callbacks (board.cpp); not for callers ---
  struct Attachment;
  struct Page;
  struct Span;
  void on_block(std::uint32_t addr, std::uint32_t size);
  void on_interrupt(std::uint32_t intno);
  void on_invalid_access(int type, std::uint32_t addr);
  void on_breakpoint_hook(std::uint32_t addr);
  void on_watch_hook(bool write, std::uint32_t addr, int size);
  void on_watch_code(std::uint32_t addr);
  std::uint32_t cpu_read(Page& page, std::uint32_t offset, unsigned size);
  void cpu_write(Page& page, std::uint32_t offset, unsigned size, std::uint32_t value);

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder : HolderBase {
    template <class... Args>
    explicit Holder(Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
  };

  // How the core sleeps: WFI and sleep on exit wake for an exception; WFE
  // for the event register too.
  enum class Sleep : std::uint8_t { kAwake, kWfi, kWfe };
  // Why Unicorn returned, as the hooks recorded it.
  enum class HookStop { kNone, kBlock, kInterrupt, kBreakpoint, kStep, kItBlock, kWatch, kWfe };
  RunResult run_loop(const RunLimits& limits, bool single_step);
  std::optional<RunResult> service();
  [[gnu::noinline]] bool stop_before_block(std::uint32_t addr);
  bool must_stop_in_block();
  void settle_block(std::uint32_t pc);
  void trim_basepri();  // BASEPRI to the priority bits the part implements
  std::uint32_t count_instructions(std::uint32_t addr, std::uint32_t size);
  std::uint8_t* host(std::uint32_t addr, std::uint32_t len);
  Attachment* find_attachment(std::uint32_t addr) const;
  // An access by the firmware where the board has neither memory nor a
  // model: told once per region of the part's memory map, by its name and
  // range (access: "read of", "write to", "fetch from"; effect: what follows).
  void tell_unmodelled(std::uint32_t addr, std::string_view access, std::string_view effect);
  std::uint32_t model_read(Attachment& a, std::uint32_t addr, unsigned size);
  void model_write(Attachment& a, std::uint32_t addr, unsigned size, std::uint32_t value,
                   RegisterTrace::Origin origin);
  void write_to_model(Attachment& a, std::uint32_t addr, unsigned size, std::uint32_t value);
  void trace_read(Attachment& a, std::uint32_t addr, unsigned size, std::uint32_t value,
                  RegisterTrace::Origin origin, bool poll_repeat);
  std::uint32_t traced_cpu_read(Attachment& a, std::uint32_t addr, unsigned size,
                                std::uint32_t value);
  // kTraced: the register trace is on (it hears of the loop's repeats and
  // jumps); without it the poll path does nothing more than before.
  template <bool kTraced>
  std::uint32_t observe_poll(Attachment& a, std::uint32_t addr, unsigned size, std::uint32_t v);
  void reset_poll() { poll_.reset(); }
  static bool read_repeats(void* board, const PollDetector::Read& r);
  void set_limit_cycle();
  void system_reset();
  void reset_core();
  void invalidate_flash_code(std::uint32_t offset, std::uint32_t len);

  // Code hooks, one per address whatever uses it, or past kAddressHooks
  // addresses one on all code.
  void hook_code(std::uint32_t addr);
  void unhook_code(std::uint32_t addr);
  void hook_all_code(bool on);
  std::uint64_t breakpoint_hook_on(std::uint32_t begin, std::uint32_t end);
  bool read_halfword(std::uint32_t addr, std::uint16_t& out);
  // The instruction of the current block, from pc on, that made the data
  // access at invalid_addr_ which nothing answered.
  std::uint32_t faulting_access(std::uint32_t pc, bool write);
  std::uint32_t next_instruction(std::uint32_t addr);
  // IT instructions whose block may hold the instruction at addr.
  std::vector<std::uint32_t> it_blocks_holding(std::uint32_t addr);
  void guard_breakpoint(std::uint32_t addr);
  void unguard_breakpoint(std::uint32_t addr);
  bool breakpoint_in_block(std::uint32_t pc, std::uint8_t it);
  // Exact single step.
  bool skip_failed_condition(std::uint32_t pc, std::uint32_t xpsr);
  void arm_step(std::uint32_t pc, std::uint32_t xpsr);
  void disarm_step();
  void watch_code(bool on);

  // Exceptions.
  int execution_priority() const;
  bool deliverable_exception() const;
  // chained: the EXC_RETURN of a return that tail-chains into n (no frame
  // is stacked; the handler gets it in LR).
  std::optional<RunResult> enter_exception(int n, std::uint32_t return_pc,
                                           std::optional<std::uint32_t> chained = {});
  // Pushes the frame of an exception entry from the core as it is; LR
  // becomes the EXC_RETURN of it.
  std::optional<RunResult> stack_frame(std::uint32_t xpsr, int n, std::uint32_t return_pc);
  std::optional<RunResult> fault(int kind, std::uint32_t cfsr_bits, std::uint32_t return_pc);
  std::optional<RunResult> supervisor_call(std::uint32_t return_pc);
  std::optional<RunResult> debug_event_fault(std::uint32_t return_pc);
  std::optional<RunResult> exception_return(std::uint32_t exc_return);
  std::optional<RunResult> vector_catch(int n);
  template <typename F>
  void privileged(F&& access) const;
  std::uint32_t special(Reg r) const;  // MSP, PSP and the masks, in any mode
  void write_special(Reg r, std::uint32_t v);
  // Sleeps until the core wakes, the run's end or a stop request; a sleep
  // nothing can end in a run without an end is a hang.
  std::optional<RunResult> sleep(std::uint32_t pc);
  bool wakes() const;
  void pended(int n);  // the Scb: exception n entered the pending state
  // The SEVs of the block that ran (or of its part before pc).
  void take_hints();
  void hook_wfes();                       // hooks the WFEs found since the last run
  void wait_for_event(std::uint32_t pc);  // the WFE at pc
  RunResult lockup(std::uint32_t pc, const std::string& why);
  RunResult result(StopReason reason, std::string message) const;

  Cpu cpu_;
  std::unique_ptr<std::uint8_t[]> flash_;
  std::unique_ptr<std::uint8_t[]> ram_;
  Scheduler scheduler_;
  Diagnostics diagnostics_;
  Rcc rcc_;
  FlashIface flash_iface_;
  SysTick systick_;
  Scb scb_;
  ElfImage image_;

  std::vector<std::unique_ptr<Attachment>> attachments_;
  std::map<std::uint32_t, std::unique_ptr<Page>> pages_;  // by page number
  // Pages side by side are one region of the engine: it looks a region up
  // at every store to RAM, in time that grows with their number.
  std::vector<std::unique_ptr<Span>> spans_;
  bool unmapped_pages_ = false;
  void map_pages();
  std::vector<std::unique_ptr<HolderBase>> owned_;
  std::vector<std::function<void()>> power_on_hooks_;
  std::vector<Stateful*> kept_;
  std::uint64_t image_generation_ = 0;  // flash contents, for snapshots

  // Run state.
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> attention_{false};
  bool system_reset_requested_ = false;
  bool locked_up_ = false;
  bool halting_debug_ = false;
  std::string lockup_message_;
  std::uint32_t lockup_pc_ = 0;
  int current_exception_ = 0;
  Cycles limit_cycle_ = kNever;
  std::uint64_t limit_ps_ = 0;
  bool run_active_ = false;
  std::uint64_t instruction_limit_ = 0;
  HookStop hook_stop_ = HookStop::kNone;
  std::uint32_t hook_intno_ = 0;
  std::uint32_t hook_pc_ = 0;
  int invalid_type_ = 0;
  std::uint32_t invalid_addr_ = 0;
  bool call_active_ = false;
  bool entered_exception_ = false;
  bool catch_faults_ = false;
  bool catch_loops_ = false;
  // A block that writes BASEPRI ran: trim it to the bits the part has.
  bool basepri_written_ = false;
  // The core's sleep and its event register.
  Sleep sleep_ = Sleep::kAwake;
  bool event_register_ = false;
  // The engine runs SEV and WFE as NOPs. A block that holds an SEV is not
  // cached, so its count notes it each time; the next block start or the
  // end of the run sets the event register. A WFE gets a code hook (shared
  // with the breakpoints') the first time its block is counted, the block
  // run only once it is in; the hook stops the core there and the board
  // executes the WFE.
  static constexpr std::uint8_t kHintSev = 1;
  std::uint8_t block_hints_ = 0;
  std::unordered_set<std::uint32_t> wfe_hooks_;
  std::vector<std::uint32_t> new_wfes_;  // found in a block, not hooked yet
  bool wfe_ran_ = false;                 // the run loop decides whether the core sleeps

  // Instruction counting: a block's instructions are added when the next
  // block starts (or when the run stops inside it), so a stop in mid-block
  // counts only what executed.
  std::uint32_t pending_count_ = 0;
  std::uint32_t block_start_ = 0;
  std::uint32_t block_end_ = 0;
  std::vector<std::uint32_t> block_cache_;  // flash blocks: size | count << 16, per halfword

  // Breakpoints.
  std::unordered_set<std::uint32_t> breakpoints_;
  std::optional<std::uint32_t> skip_breakpoint_;
  // Poll fast-forward.
  bool fast_forward_ = true;
  std::uint64_t hang_threshold_ = 5'000'000;
  PollDetector poll_;
  LoopStride stride_;
  // What a jump added to the core's registers, written at the next block
  // start: the engine does not take register writes inside a data access.
  LoopStride::Regs moved_{};
  std::uint32_t moved_mask_ = 0;
  bool moved_pending_ = false;
  void apply_moved();
  std::optional<HangReport> hang_;
  std::optional<HangReport> last_hang_;

  BoardCounters counters_;
  RegisterTrace* trace_ = nullptr;
  std::uint64_t trace_hook_ = 0;
  std::uint32_t trace_pc_ = 0;  // the instruction running, while a trace is on
  bool poll_repeat_ = false;    // the last read observe_poll() saw was an idle loop's repeat

  // Debugging (after the run loop's own state, which they rarely touch).
  struct CodeHook {
    std::uint64_t handle = 0;
    int uses = 0;
  };
  std::unordered_map<std::uint32_t, CodeHook> code_hooks_;
  static constexpr std::size_t kDormantHooks = 16;
  std::deque<std::uint32_t> dormant_hooks_;  // hooks with no use, the oldest first
  // Unicorn goes through all its code hooks for every hooked instruction it
  // runs or translates, and takes one out in time linear in their number
  // (clearing n of them: n squared). Past kAddressHooks addresses one hook
  // on all code serves them, its callback looking each address up.
  static constexpr std::size_t kAddressHooks = 256;
  std::uint64_t all_code_hook_ = 0;
  // Unicorn calls no hook on an instruction whose IT condition fails: a
  // breakpoint inside an IT block is also watched from the block's IT
  // instruction, and the run goes through that block one instruction at a time.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> guards_;  // breakpoint -> ITs
  std::unordered_map<std::uint32_t, int> it_guards_;  // IT instruction -> breakpoints behind it

  // A single step: the run stops at the next block or, with Unicorn's stop
  // address, before the next instruction (a code hook there would not do:
  // inside an IT block Unicorn calls it, then runs the instruction anyway).
  bool stepping_ = false;
  std::uint32_t step_next_ = 0;
  std::uint8_t step_itstate_ = 0;
  std::uint64_t step_saved_limit_ = 0;

  struct Watch {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    WatchKind kind = WatchKind::kWrite;
    std::uint64_t hook = 0;
  };
  std::vector<Watch> watches_;
  std::optional<WatchHit> watch_hit_;
  // While any watchpoint is set, a hook on every instruction stops the run
  // right after the one that made the access: a memory hook cannot stop it
  // (Unicorn would leave the PC at the start of the block, the access done).
  std::uint64_t watch_code_hook_ = 0;

  // Told of each snapshot (after the run loop's state: a snapshot is rare).
  std::vector<std::function<void()>> snapshot_hooks_;
};

}  // namespace board
