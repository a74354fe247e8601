#include "board/core/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "board/core/format.h"
#include "board/core/image_file.h"
#include "board/core/memory_map.h"
#include "board/core/thumb.h"

namespace board {

struct Board::Attachment {
  Peripheral* model = nullptr;
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  Gate gate = Gate::kAlwaysOn;
  bool warned_gate = false;
  bool contains(std::uint32_t addr) const { return addr - base < size; }
};

struct Board::Page {
  Board* board = nullptr;
  std::uint32_t base = 0;
  bool mapped = false;  // in a Span of the engine
  std::vector<Attachment*> attachments;
  Attachment* whole = nullptr;  // the only model on the page, when it spans all of it

  Attachment* find(std::uint32_t addr) const {
    if (whole != nullptr) return whole;
    Attachment* best = nullptr;
    for (Attachment* a : attachments) {
      if (a->contains(addr) && (best == nullptr || a->size < best->size)) best = a;
    }
    return best;
  }
};

// Pages that follow one another, mapped in the engine as one region.
struct Board::Span {
  std::vector<Page*> pages;
};

namespace {

constexpr std::uint32_t kPage = Cpu::kPageSize;

// qemu's exception numbers as Unicorn's interrupt hook reports them.
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4,
                        kExcpBkpt = 7, kExcpExceptionExit = 8, kExcpNocp = 17, kExcpInvstate = 18,
                        kExcpUnaligned = 22;

// Widest naturally aligned register access that fits what is left.
unsigned access_size(std::uint32_t addr, std::uint32_t left) {
  if (addr % 4 == 0 && left >= 4) return 4;
  if (addr % 2 == 0 && left >= 2) return 2;
  return 1;
}

// --- Unicorn callbacks: straight to the board ---
void block_hook(uc_engine*, std::uint64_t addr, std::uint32_t size, void* user) {
  static_cast<Board*>(user)->on_block(static_cast<std::uint32_t>(addr), size);
}
void interrupt_hook(uc_engine*, std::uint32_t intno, void* user) {
  static_cast<Board*>(user)->on_interrupt(intno);
}
bool invalid_hook(uc_engine*, uc_mem_type type, std::uint64_t addr, int, std::int64_t, void* user) {
  static_cast<Board*>(user)->on_invalid_access(type, static_cast<std::uint32_t>(addr));
  return false;  // Unicorn stops with the matching error
}
void breakpoint_hook(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  static_cast<Board*>(user)->on_breakpoint_hook(static_cast<std::uint32_t>(addr));
}
void watch_hook(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t,
                void* user) {
  static_cast<Board*>(user)->on_watch_hook(type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr),
                                           size);
}
void watch_code_hook(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  static_cast<Board*>(user)->on_watch_code(static_cast<std::uint32_t>(addr));
}
// The engine splits accesses at its 1 KB pages, so one never spans two.
std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  Board::Page* page = static_cast<Board::Span*>(user)->pages[offset / kPage];
  return page->board->cpu_read(*page, static_cast<std::uint32_t>(offset % kPage), size);
}
void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  Board::Page* page = static_cast<Board::Span*>(user)->pages[offset / kPage];
  page->board->cpu_write(*page, static_cast<std::uint32_t>(offset % kPage), size,
                         static_cast<std::uint32_t>(value));
}

}  // namespace

std::string_view to_string(StopReason r) {
  switch (r) {
    case StopReason::kBudget:
      return "budget";
    case StopReason::kInstructionLimit:
      return "instruction limit";
    case StopReason::kBreakpoint:
      return "breakpoint";
    case StopReason::kHang:
      return "hang";
    case StopReason::kLockup:
      return "lockup";
    case StopReason::kReturned:
      return "returned";
    case StopReason::kStopRequested:
      return "stop requested";
    case StopReason::kStep:
      return "step";
    case StopReason::kWatchpoint:
      return "watchpoint";
    case StopReason::kError:
      return "error";
  }
  return "?";
}

Board::Board()
    : flash_(new std::uint8_t[kFlashSize]),
      ram_(new std::uint8_t[kRamSize]),
      rcc_(scheduler_, diagnostics_),
      flash_iface_(rcc_, diagnostics_),
      systick_(scheduler_, diagnostics_, [this] { scb_.set_pending(Scb::kSysTick); }),
      scb_(
          diagnostics_, [this] { attention_.store(true, std::memory_order_relaxed); },
          [this] {
            system_reset_requested_ = true;
            attention_.store(true, std::memory_order_relaxed);
          }),
      block_cache_(kFlashSize / 2, 0) {
  std::memset(flash_.get(), 0xFF, kFlashSize);
  std::memset(ram_.get(), 0, kRamSize);
  cpu_.map_host(kFlashAliasBase, kFlashSize, flash_.get(), false);
  cpu_.map_host(kFlashBase, kFlashSize, flash_.get(), false);
  cpu_.map_host(kRamBase, kRamSize, ram_.get(), true);

  cpu_.add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&block_hook), this, 1, 0);
  cpu_.add_hook(UC_HOOK_INTR, reinterpret_cast<void*>(&interrupt_hook), this, 1, 0);
  cpu_.add_hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&invalid_hook), this, 1, 0);

  scb_.on_pend([this](int n) { pended(n); });
  rcc_.on_clock_change([this] {
    flash_iface_.clocks_changed();
    if (run_active_) set_limit_cycle();
  });
  // A ready flag with its interrupt enabled holds the RCC's
  // interrupt line high until software clears the flag or the enable.
  rcc_.connect_irq(IrqLine(scb_, kRccIrq));

  // The core's own peripherals. SysTick sits inside the System Control Space
  // and, being the smaller range, answers for its 16 bytes.
  attach(scb_, kScsBase, 0x1000, Gate::kAlwaysOn);
  attach(systick_, kSysTickBase, 0x10, Gate::kAlwaysOn);
  attach(rcc_, kRccBase, 0x400, Gate::kAlwaysOn);
  attach(flash_iface_, kFlashIfaceBase, 0x400, Gate::kAlwaysOn);
  // The NVIC's arrays, within the System Control Space too: a model of their own.
  attach(scb_.nvic(), kScsBase + Nvic::kOffset, Nvic::kSize, Gate::kAlwaysOn);
  // The chip's other peripherals are attached by the board they sit on
  // (board/voltmeter.h for this product).
  reset();
}

Board::~Board() = default;

// ---------------------------------------------------------------------------
// Models and the address space

void Board::attach(Peripheral& model, std::uint32_t base, std::uint32_t size, Gate gate) {
  auto a = std::make_unique<Attachment>();
  a->model = &model;
  a->base = base;
  a->size = size;
  a->gate = gate;
  Attachment* raw = a.get();
  attachments_.push_back(std::move(a));
  const std::uint32_t first = base / kPage;
  const std::uint32_t last = (base + (size - 1)) / kPage;
  for (std::uint32_t p = first; p <= last; ++p) {
    auto& page = pages_[p];
    if (!page) {
      page = std::make_unique<Page>();
      page->board = this;
      page->base = p * kPage;
      unmapped_pages_ = true;  // mapped in the engine before it next runs
    }
    page->attachments.push_back(raw);
    const bool spans = raw->contains(page->base) && raw->contains(page->base + (kPage - 1));
    page->whole = page->attachments.size() == 1 && spans ? raw : nullptr;
  }
  if (gate != Gate::kAlwaysOn) rcc_.on_reset(gate, [&model] { model.reset(); });
}

// Each run of pages side by side not yet mapped becomes one region of the
// engine (a page attached after the first run starts a region of its own).
void Board::map_pages() {
  unmapped_pages_ = false;
  Span* span = nullptr;
  const auto close = [&] {
    if (span == nullptr) return;
    cpu_.map_mmio(span->pages.front()->base, static_cast<std::uint32_t>(span->pages.size()) * kPage,
                  &mmio_read, &mmio_write, span);
    span = nullptr;
  };
  std::uint32_t next = 0;
  for (auto& [number, page] : pages_) {
    if (page->mapped || number != next) close();
    if (page->mapped) continue;
    if (span == nullptr) {
      spans_.push_back(std::make_unique<Span>());
      span = spans_.back().get();
    }
    span->pages.push_back(page.get());
    page->mapped = true;
    next = number + 1;
  }
  close();
}

Peripheral* Board::model(std::string_view name) const {
  for (const auto& a : attachments_) {
    if (a->model->name() == name) return a->model;
  }
  return nullptr;
}

std::vector<Board::Mapped> Board::mapped_models() const {
  std::vector<Mapped> all;
  for (const auto& a : attachments_) all.push_back({a->model, a->base, a->size});
  return all;
}

Board::Attachment* Board::find_attachment(std::uint32_t addr) const {
  auto it = pages_.find(addr / kPage);
  return it == pages_.end() ? nullptr : it->second->find(addr);
}

void Board::tell_unmodelled(std::uint32_t addr, std::string_view access, std::string_view effect) {
  if (host(addr, 1) != nullptr || find_attachment(addr) != nullptr) return;
  const MapRegion* r = memory_region(addr);
  if (r == nullptr) return;
  std::string text = std::string(r->name) + " (" + hex(r->base) + "-" + hex(r->end) + "), " +
                     std::string(access) + " " + hex(addr) + ": " + std::string(effect);
  // A reserved range is nothing on the chip either: the firmware's error.
  const std::string key = hex(r->base);
  if (r->reserved()) {
    diagnostics_.guest_error_once("bus", key, std::move(text));
  } else {
    diagnostics_.unmodelled_once("bus", key, std::move(text));
  }
}

std::uint32_t Board::model_read(Attachment& a, std::uint32_t addr, unsigned size) {
  if (!rcc_.gate_on(a.gate)) {
    if (!a.warned_gate) {
      a.warned_gate = true;
      diagnostics_.guest_error(a.model->name(),
                               "read of " + hex(addr) + " while its clock is off: reads 0");
    }
    return 0;
  }
  return a.model->read(addr - a.base, size);
}

void Board::model_write(Attachment& a, std::uint32_t addr, unsigned size, std::uint32_t value,
                        RegisterTrace::Origin origin) {
  if (trace_ == nullptr || !trace_->traces(a.model)) {
    write_to_model(a, addr, size, value);
    return;
  }
  const std::uint32_t reg = (addr - a.base) & ~3u;
  const std::uint32_t before = a.model->peek(reg);
  write_to_model(a, addr, size, value);
  trace_->write({scheduler_.picoseconds(scheduler_.now()), origin, trace_pc_, a.model,
                 addr - a.base, size, value},
                before, a.model->peek(reg));
}

namespace {
// The engine tells a register access the pc of its block only: while a
// trace is on, every instruction leaves its own address.
void trace_pc_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  *static_cast<std::uint32_t*>(user) = static_cast<std::uint32_t>(address);
}
}  // namespace

void Board::set_register_trace(RegisterTrace* trace) {
  trace_ = trace;
  if (trace != nullptr && trace_hook_ == 0) {
    trace_pc_ = cpu_.reg(Reg::kPc);
    trace_hook_ = cpu_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&trace_pc_hook), &trace_pc_,
                                kFlashAliasBase, kRamBase + kRamSize - 1);
  } else if (trace == nullptr && trace_hook_ != 0) {
    cpu_.remove_hook(trace_hook_);
    trace_hook_ = 0;
  }
}

void Board::trace_read(Attachment& a, std::uint32_t addr, unsigned size, std::uint32_t value,
                       RegisterTrace::Origin origin, bool poll_repeat) {
  if (!trace_->traces(a.model)) return;
  trace_->read({scheduler_.picoseconds(scheduler_.now()), origin, trace_pc_, a.model, addr - a.base,
                size, value},
               poll_repeat);
}

std::uint32_t Board::traced_cpu_read(Attachment& a, std::uint32_t addr, unsigned size,
                                     std::uint32_t value) {
  poll_repeat_ = false;
  const std::uint32_t v = observe_poll<true>(a, addr, size, value);
  trace_read(a, addr, size, v, RegisterTrace::Origin::kCpu, poll_repeat_);
  return v;
}

void Board::write_to_model(Attachment& a, std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (!rcc_.gate_on(a.gate)) {
    if (!a.warned_gate) {
      a.warned_gate = true;
      diagnostics_.guest_error(a.model->name(),
                               "write to " + hex(addr) + " while its clock is off: dropped");
    }
    return;
  }
  a.model->write(addr - a.base, value, size);
}

std::uint32_t Board::cpu_read(Page& page, std::uint32_t offset, unsigned size) {
  ++counters_.mmio_accesses;
  if (scheduler_.next_due() <= scheduler_.now()) {
    // Something changed since the last read: what the loop saw so far is
    // no proof that it is idle.
    scheduler_.run_due();
    reset_poll();
  }
  const std::uint32_t addr = page.base + offset;
  Attachment* best = page.find(addr);
  if (best == nullptr) {
    diagnostics_.guest_error("bus", "read of " + hex(addr) + ": nothing answers there");
    return 0;
  }
  const std::uint32_t v = model_read(*best, addr, size);
  if (trace_ != nullptr) [[unlikely]]
    return traced_cpu_read(*best, addr, size, v);
  return observe_poll<false>(*best, addr, size, v);
}

void Board::cpu_write(Page& page, std::uint32_t offset, unsigned size, std::uint32_t value) {
  ++counters_.mmio_accesses;
  if (scheduler_.next_due() <= scheduler_.now()) scheduler_.run_due();
  reset_poll();
  const std::uint32_t addr = page.base + offset;
  Attachment* best = page.find(addr);
  if (best == nullptr) {
    diagnostics_.guest_error("bus", "write to " + hex(addr) + ": nothing answers there");
    return;
  }
  if (trace_ != nullptr) [[unlikely]] {
    model_write(*best, addr, size, value, RegisterTrace::Origin::kCpu);
    return;
  }
  write_to_model(*best, addr, size, value);
}

std::uint8_t* Board::host(std::uint32_t addr, std::uint32_t len) {
  if (addr >= kFlashBase && len <= kFlashSize && addr - kFlashBase <= kFlashSize - len) {
    return flash_.get() + (addr - kFlashBase);
  }
  if (len <= kFlashSize && addr <= kFlashSize - len) return flash_.get() + addr;  // alias at 0
  if (addr >= kRamBase && len <= kRamSize && addr - kRamBase <= kRamSize - len) {
    return ram_.get() + (addr - kRamBase);
  }
  return nullptr;
}

bool Board::bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
  if (std::uint8_t* p = host(addr, size)) {
    value = 0;
    std::memcpy(&value, p, size);
    return true;
  }
  if (Attachment* a = find_attachment(addr)) {
    value = model_read(*a, addr, size);
    if (trace_ != nullptr) trace_read(*a, addr, size, value, RegisterTrace::Origin::kDma, false);
    return true;
  }
  tell_unmodelled(addr, "read of", "transfer error");
  return false;
}

bool Board::bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (addr >= kRamBase && size <= kRamSize && addr - kRamBase <= kRamSize - size) {
    std::memcpy(ram_.get() + (addr - kRamBase), &value, size);
    return true;
  }
  if (host(addr, size) != nullptr) return false;  // flash is not written by a bus master
  if (Attachment* a = find_attachment(addr)) {
    model_write(*a, addr, size, value, RegisterTrace::Origin::kDma);
    return true;
  }
  tell_unmodelled(addr, "write to", "transfer error");
  return false;
}

bool Board::read_memory(std::uint32_t addr, void* out, std::size_t len, Access access) {
  auto* dst = static_cast<std::uint8_t*>(out);
  while (len > 0) {
    const std::uint32_t chunk =
        static_cast<std::uint32_t>(std::min<std::size_t>(len, kPage - (addr % kPage)));
    if (std::uint8_t* p = host(addr, chunk)) {
      std::memcpy(dst, p, chunk);
    } else {
      if (access != Access::kWithSideEffects) return false;
      for (std::uint32_t i = 0; i < chunk;) {
        Attachment* a = find_attachment(addr + i);
        if (a == nullptr) return false;
        const unsigned size = access_size(addr + i, chunk - i);
        const std::uint32_t v = model_read(*a, addr + i, size);
        if (trace_ != nullptr) {
          trace_read(*a, addr + i, size, v, RegisterTrace::Origin::kDebugger, false);
        }
        std::memcpy(dst + i, &v, size);
        i += size;
      }
    }
    addr += chunk;
    dst += chunk;
    len -= chunk;
  }
  return true;
}

bool Board::write_memory(std::uint32_t addr, const void* in, std::size_t len, Access access) {
  const auto* src = static_cast<const std::uint8_t*>(in);
  while (len > 0) {
    const std::uint32_t chunk =
        static_cast<std::uint32_t>(std::min<std::size_t>(len, kPage - (addr % kPage)));
    if (std::uint8_t* p = host(addr, chunk)) {
      std::memcpy(p, src, chunk);
      if (addr < kRamBase) {
        invalidate_flash_code(static_cast<std::uint32_t>(p - flash_.get()), chunk);
      } else {
        cpu_.invalidate_code(addr, addr + chunk);
        poll_.forget_loops();
        stride_.forget_loops();
      }
    } else {
      if (access != Access::kWithSideEffects) return false;
      for (std::uint32_t i = 0; i < chunk;) {
        Attachment* a = find_attachment(addr + i);
        if (a == nullptr) return false;
        const unsigned size = access_size(addr + i, chunk - i);
        std::uint32_t v = 0;
        std::memcpy(&v, src + i, size);
        model_write(*a, addr + i, size, v, RegisterTrace::Origin::kDebugger);
        i += size;
      }
    }
    addr += chunk;
    src += chunk;
    len -= chunk;
  }
  return true;
}

void Board::invalidate_flash_code(std::uint32_t offset, std::uint32_t len) {
  ++image_generation_;
  cpu_.invalidate_code(kFlashBase + offset, kFlashBase + offset + len);
  cpu_.invalidate_code(kFlashAliasBase + offset, kFlashAliasBase + offset + len);
  // A cached block may start before the range and reach into it.
  std::fill(block_cache_.begin(), block_cache_.end(), 0);
  poll_.forget_loops();  // paths name code that may have changed
  stride_.forget_loops();
  // So may the IT blocks that hold breakpoints.
  std::vector<std::uint32_t> guarded;
  for (const auto& g : guards_) guarded.push_back(g.first);
  for (std::uint32_t a : guarded) {
    unguard_breakpoint(a);
    guard_breakpoint(a);
  }
}

// ---------------------------------------------------------------------------
// Snapshots

class Board::Snapshot {
 public:
  explicit Snapshot(const Board* b) : board(b) {}
  ~Snapshot() { Cpu::free_context(cpu); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const Board* board;
  std::uint64_t image_generation = 0;
  Cpu::Context* cpu = nullptr;
  std::vector<std::uint8_t> ram;
  Scheduler::State time;
  int current_exception = 0;
  bool locked_up = false;
  std::string lockup_message;
  std::uint32_t lockup_pc = 0;
  bool system_reset_requested = false;
  std::uint8_t sleep = 0;
  bool event_register = false;
  std::vector<std::vector<std::uint8_t>> states;  // attached models, then kept objects
};

std::shared_ptr<const Board::Snapshot> Board::snapshot() const {
  if (run_active_) throw std::logic_error("snapshot: not while the board runs");
  auto s = std::make_shared<Snapshot>(this);
  s->image_generation = image_generation_;
  s->cpu = cpu_.save_context();
  s->ram.assign(ram_.get(), ram_.get() + kRamSize);
  s->time = scheduler_.save();
  s->current_exception = current_exception_;
  s->locked_up = locked_up_;
  s->lockup_message = lockup_message_;
  s->lockup_pc = lockup_pc_;
  s->system_reset_requested = system_reset_requested_;
  s->sleep = static_cast<std::uint8_t>(sleep_);
  s->event_register = event_register_;
  auto keep = [&s](const Stateful& st) {
    StateWriter w;
    st.save_state(w);
    s->states.push_back(w.bytes());
  };
  for (const auto& a : attachments_) keep(*a->model);
  for (const Stateful* k : kept_) keep(*k);
  for (const auto& fn : snapshot_hooks_) fn();
  return s;
}

void Board::restore(const Snapshot& s) {
  if (run_active_) throw std::logic_error("snapshot: not while the board runs");
  if (s.board != this) throw std::logic_error("snapshot: taken of another board");
  if (s.image_generation != image_generation_) {
    throw std::logic_error("snapshot: taken of an image that has been replaced since");
  }
  cpu_.restore_context(s.cpu);
  std::memcpy(ram_.get(), s.ram.data(), kRamSize);
  cpu_.invalidate_code(kRamBase, kRamBase + kRamSize);  // code run from RAM may differ
  scheduler_.restore(s.time);
  std::size_t i = 0;
  auto load = [&s, &i](Stateful& st) {
    StateReader r(s.states.at(i++));
    st.load_state(r);
    if (!r.at_end()) throw std::logic_error("snapshot: state left over");
  };
  for (const auto& a : attachments_) load(*a->model);
  for (Stateful* k : kept_) load(*k);
  current_exception_ = s.current_exception;
  locked_up_ = s.locked_up;
  lockup_message_ = s.lockup_message;
  lockup_pc_ = s.lockup_pc;
  system_reset_requested_ = s.system_reset_requested;
  sleep_ = static_cast<Sleep>(s.sleep);
  event_register_ = s.event_register;
  block_hints_ = 0;
  wfe_ran_ = false;
  pending_count_ = 0;
  block_start_ = block_end_ = 0;
  skip_breakpoint_.reset();
  hang_.reset();
  reset_poll();
  stride_.forget();
  moved_pending_ = false;
  attention_.store(true, std::memory_order_relaxed);  // look at pending exceptions again
}

// ---------------------------------------------------------------------------
// Image, reset, registers

namespace {
constexpr MemoryRegion kLoadRegions[] = {{"flash", kFlashBase, kFlashSize},
                                         {"RAM", kRamBase, kRamSize}};
}  // namespace

Status Board::load_elf(const std::string& path) {
  ElfImage img;
  try {
    img = read_elf(path, kLoadRegions);
  } catch (const LoadError& e) {
    return Failure{e.what()};  // the board as it was
  }
  load(std::move(img));
  return ok();
}

Status Board::load_image(const std::string& path, std::optional<std::uint32_t> load_address) {
  Result<ElfImage> img = read_image(path, load_address, kLoadRegions);
  if (!img) return Failure{img.error()};  // the board as it was
  load(std::move(*img));
  return ok();
}

void Board::load(ElfImage img) {
  std::memset(flash_.get(), 0xFF, kFlashSize);
  for (const ElfSegment& s : img.segments) {
    if (s.bytes.empty()) continue;
    std::memcpy(host(s.load_address, static_cast<std::uint32_t>(s.bytes.size())), s.bytes.data(),
                s.bytes.size());
  }
  invalidate_flash_code(0, kFlashSize);
  cpu_.invalidate_code(kRamBase, kRamBase + kRamSize);
  image_ = std::move(img);
  reset();
}

std::string Board::describe_address(std::uint32_t addr) const {
  const std::uint32_t a = addr & ~1u;
  if (const ElfSymbol* s = image_.containing(a); s != nullptr && s->type == ElfSymbol::kFunction) {
    const std::uint32_t off = a - s->address();
    if (off == 0) return s->name + " (" + hex(a) + ")";
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%X", off);
    return s->name + buf + " (" + hex(a) + ")";
  }
  return hex(addr);
}

void Board::reset_core() {
  for (int r = static_cast<int>(Reg::kR0); r <= static_cast<int>(Reg::kR12); ++r) {
    cpu_.set_reg(static_cast<Reg>(r), 0);
  }
  // Thread mode first, then the main stack: the core banks SP on CONTROL writes.
  cpu_.set_reg(Reg::kXpsr, kXpsrT);
  cpu_.set_reg(Reg::kControl, 0);
  cpu_.set_reg(Reg::kPrimask, 0);
  cpu_.set_reg(Reg::kBasepri, 0);
  cpu_.set_reg(Reg::kFaultmask, 0);
  cpu_.set_reg(Reg::kPsp, 0);
  // The vector table sits at 0 after reset (VTOR = 0): the flash alias.
  std::uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, flash_.get(), 4);
  std::memcpy(&pc, flash_.get() + 4, 4);
  cpu_.set_reg(Reg::kMsp, sp & ~3u);
  cpu_.set_reg(Reg::kLr, 0xFFFF'FFFF);
  // A reset vector without bit 0 would leave Thumb state: the first fetch faults.
  if ((pc & 1) == 0) cpu_.set_reg(Reg::kXpsr, 0);
  cpu_.set_reg(Reg::kPc, pc);
  current_exception_ = 0;
  locked_up_ = false;
  lockup_message_.clear();
  sleep_ = Sleep::kAwake;
  event_register_ = false;
  block_hints_ = 0;
  wfe_ran_ = false;
  pending_count_ = 0;
  block_start_ = block_end_ = 0;
  skip_breakpoint_.reset();
  reset_poll();
  stride_.forget();
  moved_pending_ = false;
}

void Board::reset() {
  rcc_.reset();
  for (const auto& a : attachments_) {
    if (a->model != &rcc_) a->model->reset();
  }
  for (auto& fn : power_on_hooks_) fn();
  system_reset_requested_ = false;
  reset_core();
}

void Board::system_reset() {
  // SYSRESETREQ: the whole chip but the backup domain and the reset flags.
  rcc_.system_reset();
  for (const auto& a : attachments_) {
    if (a->model != &rcc_) a->model->reset();
  }
  system_reset_requested_ = false;
  reset_core();
}

std::uint32_t Board::reg(Reg r) const {
  if (r >= Reg::kMsp && r <= Reg::kFaultmask) return special(r);
  const std::uint32_t v = cpu_.reg(r);
  return r == Reg::kPc ? v & ~1u : v;
}

void Board::set_reg(Reg r, std::uint32_t v) {
  if (r == Reg::kPc) {
    // Unicorn takes bit 0 of a PC write as the Thumb state; keep the state.
    cpu_.set_reg(Reg::kPc, (v & ~1u) | ((cpu_.reg(Reg::kXpsr) & kXpsrT) ? 1u : 0u));
    skip_breakpoint_.reset();
    sleep_ = Sleep::kAwake;  // moved on: the core runs from there
    return;
  }
  if (r == Reg::kXpsr) {
    const std::uint32_t pc = cpu_.reg(Reg::kPc) & ~1u;
    cpu_.set_reg(Reg::kXpsr, v);
    cpu_.set_reg(Reg::kPc, pc | ((v & kXpsrT) ? 1u : 0u));
    current_exception_ = static_cast<int>(v & kXpsrIpsr);
    scb_.set_current(current_exception_);
    return;
  }
  if (r >= Reg::kMsp && r <= Reg::kControl) {
    write_special(r, v);
    return;
  }
  cpu_.set_reg(r, v);
}

// ---------------------------------------------------------------------------
// Breakpoints

std::uint64_t Board::breakpoint_hook_on(std::uint32_t begin, std::uint32_t end) {
  return cpu_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&breakpoint_hook), this, begin, end);
}

void Board::hook_code(std::uint32_t addr) {
  CodeHook& h = code_hooks_[addr];
  if (h.uses++ != 0) return;
  if (h.handle != 0) {
    // Resting: translated code calls it already.
    dormant_hooks_.erase(std::find(dormant_hooks_.begin(), dormant_hooks_.end(), addr));
    return;
  }
  if (all_code_hook_ != 0) return;  // its callback looks the address up
  if (code_hooks_.size() > kAddressHooks) {
    hook_all_code(true);
    return;
  }
  h.handle = breakpoint_hook_on(addr, addr);
  cpu_.invalidate_code(addr, addr + 4);  // translated code calls the hooks it was made with
}

// A hook no longer used stays, resting (its calls are checked against what
// is set now), for the next breakpoint at its address: Unicorn does not reuse
// the space of translated code it forgets, so a breakpoint set and cleared at
// each pass's same few addresses would grow its code buffer to its 1 GiB.
// The oldest resting hooks go for good.
void Board::unhook_code(std::uint32_t addr) {
  auto it = code_hooks_.find(addr);
  if (it == code_hooks_.end() || --it->second.uses != 0) return;
  if (all_code_hook_ != 0) {
    code_hooks_.erase(it);
    // Back to a hook of their own only well below the limit: a debugger
    // that takes its breakpoints out and puts them back at every stop pays
    // for the change once, not at every one.
    if (code_hooks_.size() <= kAddressHooks / 4) hook_all_code(false);
    return;
  }
  dormant_hooks_.push_back(addr);
  if (dormant_hooks_.size() <= kDormantHooks) return;
  const std::uint32_t oldest = dormant_hooks_.front();
  dormant_hooks_.pop_front();
  const auto gone = code_hooks_.find(oldest);
  cpu_.remove_hook(gone->second.handle);
  code_hooks_.erase(gone);
  cpu_.invalidate_code(oldest, oldest + 4);
}

void Board::hook_all_code(bool on) {
  if (on) {
    for (auto it = code_hooks_.begin(); it != code_hooks_.end();) {
      if (it->second.handle != 0) cpu_.remove_hook(it->second.handle);
      it->second.handle = 0;
      it = it->second.uses == 0 ? code_hooks_.erase(it) : std::next(it);  // resting ones go
    }
    dormant_hooks_.clear();
    all_code_hook_ = breakpoint_hook_on(1, 0);  // begin > end: everywhere
  } else {
    cpu_.remove_hook(all_code_hook_);
    all_code_hook_ = 0;
    for (auto& [addr, h] : code_hooks_) {
      h.handle = breakpoint_hook_on(addr, addr);
    }
  }
  // Translated code calls the hooks it was made with.
  cpu_.invalidate_code(kFlashAliasBase, kFlashAliasBase + kFlashSize);
  cpu_.invalidate_code(kFlashBase, kFlashBase + kFlashSize);
  cpu_.invalidate_code(kRamBase, kRamBase + kRamSize);
}

std::uint32_t Board::faulting_access(std::uint32_t pc, bool write) {
  // The engine stops a data access that nothing answers with the pc of the
  // block it is in, the instructions before it done: the one that faulted is
  // the first of the block that makes this access with the registers as
  // they are now.
  if (pc < block_start_ || pc >= block_end_) return pc;
  std::uint32_t r[16] = {};
  for (unsigned i = 0; i < 15; ++i) r[i] = cpu_.reg(static_cast<Reg>(i));
  for (std::uint32_t a = pc; a < block_end_; a = next_instruction(a)) {
    std::uint16_t hw1 = 0, hw2 = 0;
    if (!read_halfword(a, hw1) || (thumb::is_32bit(hw1) && !read_halfword(a + 2, hw2))) break;
    const thumb::DataAccess d = thumb::data_access(hw1, hw2, a, r);
    if (d.valid && d.write == write && invalid_addr_ - d.addr < d.size) return a;
  }
  return pc;
}

bool Board::read_halfword(std::uint32_t addr, std::uint16_t& out) {
  const std::uint8_t* p = host(addr & ~1u, 2);
  if (p == nullptr) return false;
  std::memcpy(&out, p, 2);
  return true;
}

std::uint32_t Board::next_instruction(std::uint32_t addr) {
  std::uint16_t first = 0;
  if (!read_halfword(addr, first)) return addr + 2;
  return addr + (thumb::is_32bit(first) ? 4 : 2);
}

std::vector<std::uint32_t> Board::it_blocks_holding(std::uint32_t addr) {
  // An IT block is at most four instructions, 16 bytes, after its IT. A
  // halfword that only looks like an IT (the second half of a 32-bit
  // instruction, a literal) costs nothing: its hook never runs.
  std::vector<std::uint32_t> found;
  for (std::uint32_t back = 2; back <= 16 && back <= addr; back += 2) {
    const std::uint32_t it_addr = addr - back;
    std::uint16_t first = 0;
    if (!read_halfword(it_addr, first) || !thumb::is_it(first)) continue;
    std::uint32_t a = it_addr + 2;
    for (unsigned n = thumb::it_remaining(thumb::it_start(first)); n > 0 && a <= addr; --n) {
      if (a == addr) {
        found.push_back(it_addr);
        break;
      }
      a = next_instruction(a);
    }
  }
  return found;
}

void Board::guard_breakpoint(std::uint32_t addr) {
  std::vector<std::uint32_t>& its = guards_[addr];
  its = it_blocks_holding(addr);
  for (std::uint32_t a : its) {
    ++it_guards_[a];
    hook_code(a);
  }
}

void Board::unguard_breakpoint(std::uint32_t addr) {
  auto g = guards_.find(addr);
  if (g == guards_.end()) return;
  for (std::uint32_t a : g->second) {
    if (--it_guards_[a] == 0) it_guards_.erase(a);
    unhook_code(a);
  }
  guards_.erase(g);
}

void Board::add_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  if (!breakpoints_.insert(addr).second) return;
  hook_code(addr);
  guard_breakpoint(addr);
}

void Board::remove_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  if (breakpoints_.erase(addr) == 0) return;
  unguard_breakpoint(addr);
  unhook_code(addr);
}

void Board::clear_breakpoints() {
  while (!breakpoints_.empty()) remove_breakpoint(*breakpoints_.begin());
}

bool Board::has_breakpoint(std::uint32_t addr) const {
  return breakpoints_.count(addr & ~1u) != 0;
}

bool Board::breakpoint_in_block(std::uint32_t pc, std::uint8_t it) {
  std::uint32_t a = pc;
  for (unsigned n = thumb::it_remaining(it); n > 0; --n) {
    if (has_breakpoint(a)) return true;
    a = next_instruction(a);
  }
  return false;
}

void Board::on_breakpoint_hook(std::uint32_t addr) {
  if (stepping_) return;  // a step executes its one instruction whatever it meets
  if (breakpoints_.count(addr) != 0) {
    if (skip_breakpoint_ && *skip_breakpoint_ == addr) {
      skip_breakpoint_.reset();  // resuming from this breakpoint: execute it once
    } else {
      skip_breakpoint_.reset();
      hook_stop_ = HookStop::kBreakpoint;
      hook_pc_ = addr;
      cpu_.stop();
      return;
    }
  }
  // Unicorn may still call a hook removed during an earlier run: each use is
  // checked against what is set now.
  if (it_guards_.count(addr) != 0) {
    hook_stop_ = HookStop::kItBlock;
    hook_pc_ = addr;
    cpu_.stop();
    return;
  }
  // A WFE, which the engine would run as a NOP (if the code there still is one).
  if (wfe_hooks_.count(addr) != 0) {
    std::uint16_t first = 0, second = 0;
    (void)read_halfword(addr + 2, second);  // none there: a 16-bit one, or nothing
    if (read_halfword(addr, first) && thumb::is_wfe(first, second)) {
      hook_stop_ = HookStop::kWfe;
      hook_pc_ = addr;
      cpu_.stop();
    }
  }
}

// ---------------------------------------------------------------------------
// Watchpoints

bool Board::add_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind) {
  if (length < 1 || length > 4 || addr > 0xFFFF'FFFFu - (length - 1)) return false;
  for (const Watch& w : watches_) {
    if (w.address == addr && w.length == length && w.kind == kind) return true;
  }
  if (watches_.size() >= static_cast<std::size_t>(kWatchpointCount)) return false;
  if (watches_.empty()) watch_code(true);
  const int type = kind == WatchKind::kWrite  ? UC_HOOK_MEM_WRITE
                   : kind == WatchKind::kRead ? UC_HOOK_MEM_READ
                                              : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  // Unicorn matches an access by its first byte: a wider access that starts
  // up to three bytes before still touches the range (checked in the hook).
  const std::uint32_t from = addr >= 3 ? addr - 3 : 0;
  Watch w{addr, length, kind, 0};
  w.hook =
      cpu_.add_hook(type, reinterpret_cast<void*>(&watch_hook), this, from, addr + (length - 1));
  watches_.push_back(w);
  return true;
}

bool Board::remove_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->address == addr && it->length == length && it->kind == kind) {
      cpu_.remove_hook(it->hook);
      watches_.erase(it);
      if (watches_.empty()) watch_code(false);
      return true;
    }
  }
  return false;
}

void Board::clear_watchpoints() {
  for (const Watch& w : watches_) cpu_.remove_hook(w.hook);
  if (!watches_.empty()) watch_code(false);
  watches_.clear();
}

void Board::watch_code(bool on) {
  if (on) {
    watch_code_hook_ =
        cpu_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&watch_code_hook), this, 1, 0);
  } else {
    cpu_.remove_hook(watch_code_hook_);
  }
  // Translated code calls the hooks it was made with.
  cpu_.invalidate_code(kFlashAliasBase, kFlashAliasBase + kFlashSize);
  cpu_.invalidate_code(kFlashBase, kFlashBase + kFlashSize);
  cpu_.invalidate_code(kRamBase, kRamBase + kRamSize);
}

void Board::on_watch_code(std::uint32_t addr) {
  if (!watch_hit_ || stepping_) return;
  // Inside an IT block Unicorn runs the instruction even after a stop from
  // its hook: the stop waits for the first instruction outside one.
  if (!it_blocks_holding(addr).empty()) return;
  hook_stop_ = HookStop::kWatch;
  hook_pc_ = addr;
  cpu_.stop();
}

void Board::on_watch_hook(bool write, std::uint32_t addr, int size) {
  for (const Watch& w : watches_) {
    const bool direction = w.kind == WatchKind::kAccess || (w.kind == WatchKind::kWrite) == write;
    const bool overlaps =
        addr < w.address + w.length && w.address < addr + static_cast<std::uint32_t>(size);
    if (!direction || !overlaps) continue;
    // The run stops before the next instruction (on_watch_code) or the next
    // block, whichever comes first.
    if (!watch_hit_) watch_hit_ = WatchHit{w.kind, w.address};
    attention_.store(true, std::memory_order_relaxed);
    return;
  }
}

// ---------------------------------------------------------------------------
// Single step

bool Board::skip_failed_condition(std::uint32_t pc, std::uint32_t xpsr) {
  // Executed as a NOP (ARMv7-M A7.3.2): the board does what the core does,
  // since Unicorn would run on to the next instruction unseen.
  const std::uint8_t it = thumb::itstate(xpsr);
  if (!thumb::in_it_block(it) || thumb::condition_passes(thumb::it_condition(it), xpsr)) {
    return false;
  }
  std::uint16_t first = 0;
  if (!read_halfword(pc, first) || thumb::is_bkpt(first)) return false;
  cpu_.set_reg(Reg::kXpsr, thumb::with_itstate(xpsr, thumb::it_advance(it)));
  cpu_.set_reg(Reg::kPc, next_instruction(pc) | ((xpsr & kXpsrT) ? 1u : 0u));
  scheduler_.add(1);
  ++counters_.instructions;
  return true;
}

void Board::arm_step(std::uint32_t pc, std::uint32_t xpsr) {
  std::uint16_t first = 0;
  const bool readable = read_halfword(pc, first);
  const std::uint8_t it = thumb::itstate(xpsr);
  step_itstate_ = readable && thumb::is_it(first) ? thumb::it_start(first) : thumb::it_advance(it);
  step_next_ = next_instruction(pc);
  cpu_.invalidate_code(step_next_, step_next_ + 2);
  stepping_ = true;
  // A branch ends the step at the next block: the instruction limit stops
  // the run there, once the block that holds this instruction is counted.
  step_saved_limit_ = instruction_limit_;
  instruction_limit_ = counters_.instructions + 1;
}

void Board::disarm_step() {
  stepping_ = false;
  instruction_limit_ = step_saved_limit_;
  cpu_.invalidate_code(step_next_, step_next_ + 2);  // code that stops there is no use later
}

// ---------------------------------------------------------------------------
// Execution: the block hook, counting, poll fast-forward

std::uint32_t Board::count_instructions(std::uint32_t addr, std::uint32_t size) {
  const std::uint8_t* code = nullptr;
  std::uint32_t* cached = nullptr;
  if (addr < kFlashSize || (addr >= kFlashBase && addr - kFlashBase < kFlashSize)) {
    const std::uint32_t off = addr & (kFlashSize - 1);
    cached = &block_cache_[off / 2];
    if ((*cached & 0xFFFF) == size && size != 0) return *cached >> 16;
    if (size > kFlashSize - off) return size / 2;
    code = flash_.get() + off;
  } else if (addr >= kRamBase && addr - kRamBase < kRamSize &&
             size <= kRamSize - (addr - kRamBase)) {
    code = ram_.get() + (addr - kRamBase);
  } else {
    return size / 2;
  }
  std::uint32_t n = 0;
  bool basepri = false;
  std::uint8_t hints = 0;
  for (std::uint32_t i = 0; i + 1 < size;) {
    std::uint16_t hw;
    std::memcpy(&hw, code + i, 2);
    std::uint16_t second = 0;
    if (thumb::is_32bit(hw) && i + 3 < size) {
      std::memcpy(&second, code + i + 2, 2);
      basepri = basepri || thumb::is_basepri_write(hw, second);
    }
    if ((hw & 0xFF0F) == 0xBF00 || hw == 0xF3AF) [[unlikely]] {  // a hint
      if (thumb::is_sev(hw, second)) hints |= kHintSev;
      if (thumb::is_wfe(hw, second) && wfe_hooks_.count(addr + i) == 0) {
        new_wfes_.push_back(addr + i);
        cached = nullptr;  // counted again once its hook is in
      }
    }
    i += thumb::is_32bit(hw) ? 4 : 2;
    ++n;
  }
  if (hints != 0) [[unlikely]] {
    // Taken at the next block start (or the end of the run); left uncached,
    // the block comes here each time it runs.
    block_hints_ = hints;
    attention_.store(true, std::memory_order_relaxed);
    cached = nullptr;
  }
  if (basepri) [[unlikely]] {
    // The engine ends a block at an MSR to a mask register: the next block
    // start, or the end of the run, trims BASEPRI to the bits the part has.
    // Left uncached, the block comes here each time it runs.
    basepri_written_ = true;
    attention_.store(true, std::memory_order_relaxed);
  } else if (cached != nullptr && size < 0x10000) {
    *cached = size | (n << 16);
  }
  return n;
}

void Board::trim_basepri() {
  basepri_written_ = false;
  const std::uint32_t v = cpu_.reg(Reg::kBasepri);
  if ((v & ~Scb::kPriorityBits) != 0) cpu_.set_reg(Reg::kBasepri, v & Scb::kPriorityBits);
}

void Board::on_block(std::uint32_t addr, std::uint32_t size) {
  if (moved_pending_) [[unlikely]]
    apply_moved();
  scheduler_.add(pending_count_);
  counters_.instructions += pending_count_;
  const Cycles now = scheduler_.now();
  if (now >= scheduler_.next_due() || now >= limit_cycle_ ||
      counters_.instructions >= instruction_limit_ || attention_.load(std::memory_order_relaxed))
      [[unlikely]] {
    if (stop_before_block(addr)) return;
  }
  poll_.on_block(addr);
  block_start_ = addr;
  block_end_ = addr + size;
  // Code runs from flash at its own address: the cached count, without a call.
  const std::uint32_t off = addr - kFlashBase;
  const std::uint32_t cached = off < kFlashSize ? block_cache_[off / 2] : 0;
  if ((cached & 0xFFFF) == size && size != 0) [[likely]] {
    pending_count_ = cached >> 16;
    return;
  }
  pending_count_ = count_instructions(addr, size);
  if (!new_wfes_.empty() && !stepping_) [[unlikely]] {
    // A WFE the board has no hook on yet: the block runs once it has (a
    // step sees to its WFE itself).
    pending_count_ = 0;
    block_start_ = block_end_ = 0;
    block_hints_ = 0;
    hook_stop_ = HookStop::kBlock;
    hook_pc_ = addr;
    cpu_.stop();
  }
}

void Board::hook_wfes() {
  for (const std::uint32_t a : new_wfes_) {
    if (wfe_hooks_.insert(a).second) hook_code(a);
  }
  new_wfes_.clear();
  reset_poll();  // the block seen last did not run
}

void Board::wait_for_event(std::uint32_t pc) {
  // The hook stopped the core at the WFE: the board executes it.
  scheduler_.add(1);
  ++counters_.instructions;
  cpu_.set_reg(Reg::kPc, next_instruction(pc) | ((cpu_.reg(Reg::kXpsr) & kXpsrT) ? 1u : 0u));
  wfe_ran_ = true;
}

bool Board::stop_before_block(std::uint32_t addr) {
  if (scheduler_.now() >= scheduler_.next_due()) {
    scheduler_.run_due();
    reset_poll();  // as in cpu_read: an event fired inside the loop
  }
  const Cycles now = scheduler_.now();
  if (now >= limit_cycle_ || counters_.instructions >= instruction_limit_ ||
      attention_.load(std::memory_order_relaxed)) {
    if (must_stop_in_block()) {
      // Stopped here, the block does not run: it starts the next run.
      pending_count_ = 0;
      block_start_ = block_end_ = 0;
      hook_stop_ = HookStop::kBlock;
      hook_pc_ = addr;
      cpu_.stop();
      return true;
    }
  }
  return false;
}

bool Board::must_stop_in_block() {
  if (basepri_written_) [[unlikely]]
    trim_basepri();
  if (block_hints_ != 0) [[unlikely]]
    take_hints();
  if (scheduler_.now() >= limit_cycle_ || counters_.instructions >= instruction_limit_) return true;
  if (stop_requested_.load(std::memory_order_relaxed) || system_reset_requested_ || hang_ ||
      watch_hit_) {
    return true;
  }
  if (deliverable_exception()) return true;
  // Pending but masked exceptions keep the check alive (CPSIE may unmask them).
  if (!scb_.any_pending()) attention_.store(false, std::memory_order_relaxed);
  return false;
}

void Board::settle_block(std::uint32_t pc) {
  // The run stopped inside the current block: count what executed before pc.
  if (pending_count_ != 0) {
    std::uint32_t n = pending_count_;
    if (pc >= block_start_ && pc < block_end_) {
      block_hints_ = 0;  // those of the part that ran
      n = count_instructions(block_start_, pc - block_start_);
    }
    scheduler_.add(n);
    counters_.instructions += n;
  }
  if (block_hints_ != 0) [[unlikely]]
    take_hints();
  pending_count_ = 0;
  block_start_ = block_end_ = 0;
  if (basepri_written_) [[unlikely]]
    trim_basepri();
}

bool Board::read_repeats(void* board, const PollDetector::Read& r) {
  const Board& self = *static_cast<const Board*>(board);
  const auto& a = *static_cast<const Attachment*>(r.source);
  if (!self.rcc_.gate_on(a.gate)) return true;  // reads 0 while the clock is off
  const std::optional<std::uint32_t> now = a.model->read_without_effects(r.addr - a.base, r.size);
  return now && *now == r.value;
}

template <bool kTraced>
std::uint32_t Board::observe_poll(Attachment& a, std::uint32_t addr, unsigned size,
                                  std::uint32_t v) {
  const PollDetector::Read read{block_start_, addr, v, size, &a, counters_.instructions, 0};
  if (!poll_.observe(read, &Board::read_repeats, this)) return v;
  if constexpr (kTraced) poll_repeat_ = true;
  // Passive events (a fault that only changes how a device answers later)
  // cannot end the poll themselves; they still fire on the way to a jump.
  const Cycles due = scheduler_.next_active_due();
  if (due == kNever) {
    poll_.keep();
    // A passive event may still end the loop when its time comes: run on.
    // With nothing scheduled at all, nothing can change what it reads.
    if (scheduler_.next_due() != kNever) return v;
    if (poll_.count_idle() >= hang_threshold_ && !hang_) {
      hang_ = HangReport{cpu_.reg(Reg::kPc), addr, scheduler_.picoseconds(scheduler_.now())};
      attention_.store(true, std::memory_order_relaxed);
    }
    return v;
  }
  poll_.clear_idle();
  const Cycles target = std::min(due, limit_cycle_);
  const Cycles now = scheduler_.now();
  if (!fast_forward_ || target <= now) {
    poll_.keep();
    return v;
  }
  // Whole iterations only: the loop reads next where it would have without
  // the jump, its registers moved as the iterations would have moved them.
  const std::uint64_t path = poll_.held_path();
  LoopStride::Regs regs{};
  bool known = false;
  if (const std::uint32_t* moving = stride_.moving(path)) {
    // A loop run before: only the registers it moves (a count of polls).
    for (std::uint32_t m = *moving; m != 0; m &= m - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(m));
      regs[i] = cpu_.loop_reg(i);
    }
    known = stride_.observe_known(path, now, regs);
  } else {
    cpu_.read_loop_regs(regs);
    known = stride_.observe(path, now, regs);
  }
  const std::uint64_t n = known ? stride_.iterations_to(target) : 0;
  if (n == 0) {
    poll_.keep();
    return v;
  }
  if constexpr (kTraced) {
    trace_->skipped(a.model, addr - a.base, scheduler_.picoseconds(now),
                    scheduler_.picoseconds(now + n * stride_.period()), trace_pc_, n);
  }
  scheduler_.advance_to(now + n * stride_.period());
  moved_ = stride_.moved(n);
  moved_mask_ = stride_.moving();
  moved_pending_ = moved_mask_ != 0;
  stride_.jumped(n);
  ++counters_.fast_forward_jumps;
  const std::uint32_t fresh = model_read(a, addr, size);
  poll_.jumped(fresh);
  if constexpr (kTraced) poll_repeat_ = fresh == v;
  return fresh;
}

void Board::apply_moved() {
  moved_pending_ = false;
  cpu_.add_to_loop_regs(moved_, moved_mask_);
}

void Board::on_interrupt(std::uint32_t intno) {
  hook_stop_ = HookStop::kInterrupt;
  hook_intno_ = intno;
  hook_pc_ = cpu_.reg(Reg::kPc);
  cpu_.stop();
}

void Board::on_invalid_access(int type, std::uint32_t addr) {
  invalid_type_ = type;
  invalid_addr_ = addr;
}

// ---------------------------------------------------------------------------
// Exceptions

RunResult Board::result(StopReason reason, std::string message) const {
  return RunResult{reason, reg(Reg::kPc), 0, std::move(message)};
}

void Board::set_limit_cycle() {
  if (limit_ps_ == ~std::uint64_t{0}) {
    limit_cycle_ = kNever;
    return;
  }
  const std::uint64_t now_ps = scheduler_.picoseconds(scheduler_.now());
  if (limit_ps_ <= now_ps) {
    limit_cycle_ = scheduler_.now();
    return;
  }
  const std::uint64_t left_ps = limit_ps_ - now_ps;
  limit_cycle_ = scheduler_.now() + scheduler_.cycles_for_ns((left_ps + 999) / 1000);
}

std::optional<RunResult> Board::service() {
  if (scheduler_.next_due() <= scheduler_.now()) scheduler_.run_due();
  if (system_reset_requested_) system_reset();
  if (hang_) {
    last_hang_ = hang_;
    hang_.reset();
    const HangReport& h = *last_hang_;
    const Attachment* a = find_attachment(h.address);
    std::string reg = hex(h.address);
    if (a != nullptr) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "+0x%X", h.address - a->base);
      reg = std::string(a->model->name()) + buf + " (" + reg + ")";
    }
    reset_poll();
    return result(StopReason::kHang,
                  "hang: the poll at " + describe_address(h.pc) + " of " + reg +
                      " cannot end, nothing is scheduled (t = " + seconds_text(h.time_ps) + ")");
  }
  if (stop_requested_.exchange(false, std::memory_order_relaxed)) {
    return result(StopReason::kStopRequested, "stop requested");
  }
  if (scheduler_.now() >= limit_cycle_) {
    return result(StopReason::kBudget, "virtual-time budget used up (t = " +
                                           seconds_text(scheduler_.picoseconds(scheduler_.now())) +
                                           ")");
  }
  if (counters_.instructions >= instruction_limit_) {
    return result(
        StopReason::kInstructionLimit,
        "instruction limit reached (" + std::to_string(counters_.instructions) + " executed)");
  }
  attention_.store(false, std::memory_order_relaxed);
  if (scb_.any_pending()) {
    const int n = scb_.next_to_take(execution_priority());
    if (n != Scb::kNoException) {
      if (auto r = enter_exception(n, reg(Reg::kPc))) return r;
    }
    if (scb_.any_pending()) attention_.store(true, std::memory_order_relaxed);
  }
  return std::nullopt;
}

RunResult Board::run(const RunLimits& limits) {
  return run_loop(limits, false);
}

RunResult Board::step() {
  // No time limit: a WFI sleeps as long as it takes an event to wake it.
  return run_loop(RunLimits{~std::uint64_t{0}, 1'000'000}, true);
}

RunResult Board::run_loop(const RunLimits& limits, bool single_step) {
  if (locked_up_) return RunResult{StopReason::kLockup, lockup_pc_, 0, lockup_message_};
  const std::uint64_t now_ps = scheduler_.picoseconds(scheduler_.now());
  // The clock's end bounds every run: time is never told past it.
  limit_ps_ = limits.max_ns >= (kClockEndPs - std::min(now_ps, kClockEndPs)) / 1000
                  ? kClockEndPs
                  : now_ps + limits.max_ns * 1000;
  set_limit_cycle();
  instruction_limit_ = counters_.instructions + limits.max_instructions;
  run_active_ = true;
  struct Done {
    Board* b;
    ~Done() {
      b->run_active_ = false;
      b->limit_cycle_ = kNever;
      b->instruction_limit_ = ~std::uint64_t{0};
    }
  } done{this};
  reset_poll();
  // Resuming from a breakpoint executes it once; a step executes its
  // instruction anyway, and must leave no skip behind for a later run.
  const std::uint32_t start_pc = reg(Reg::kPc);
  skip_breakpoint_.reset();
  if (!single_step && has_breakpoint(start_pc)) skip_breakpoint_ = start_pc;
  watch_hit_.reset();

  bool stepped = false;
  // Through an IT block that holds a breakpoint the run goes one instruction
  // at a time, since Unicorn calls no hook on one whose condition fails.
  bool walking = false;
  // A breakpoint here was already dealt with (1: nowhere, a pc is even).
  std::uint32_t passed = 1;
  for (;;) {
    entered_exception_ = false;
    if (auto r = service()) return *r;
    if (watch_hit_) {
      return result(StopReason::kWatchpoint, "watchpoint on " + hex(watch_hit_->address) + " at " +
                                                 describe_address(reg(Reg::kPc)));
    }
    if (sleep_ != Sleep::kAwake) [[unlikely]] {
      // Asleep: time goes on to what wakes the core, the run's end or a stop.
      if (auto r = sleep(reg(Reg::kPc))) return *r;
      continue;
    }
    // A step that takes an exception ends at the handler's first instruction.
    if (stepped || (single_step && entered_exception_)) return result(StopReason::kStep, "");

    const std::uint32_t pc = reg(Reg::kPc);
    const std::uint32_t xpsr = cpu_.reg(Reg::kXpsr);
    const std::uint32_t thumb = (xpsr & kXpsrT) ? 1u : 0u;
    if (!single_step) {
      const std::uint8_t it = thumb::itstate(xpsr);
      if (walking && passed != pc && !thumb::in_it_block(it)) walking = false;
      if (!walking && thumb::in_it_block(it) && breakpoint_in_block(pc, it)) walking = true;
      if (walking && has_breakpoint(pc)) {
        if (passed == pc || skip_breakpoint_ == pc) {
          skip_breakpoint_.reset();
        } else {
          return result(StopReason::kBreakpoint, "breakpoint at " + describe_address(pc));
        }
      }
      passed = 1;
    }
    const bool one = single_step || walking;
    if (one && skip_failed_condition(pc, xpsr)) {
      stepped = single_step;
      continue;
    }
    hook_stop_ = HookStop::kNone;
    invalid_type_ = 0;
    ++counters_.emulator_starts;
    if (one) arm_step(pc, xpsr);
    if (unmapped_pages_) [[unlikely]]
      map_pages();
    const CpuExit exit = cpu_.run(pc | thumb, one ? step_next_ : Cpu::kNoStop);
    if (moved_pending_) apply_moved();  // stopped before the next block began
    if (one) disarm_step();
    if (!new_wfes_.empty()) [[unlikely]]
      hook_wfes();
    if (one && exit == CpuExit::kStopped && hook_stop_ == HookStop::kNone) {
      std::uint16_t first = 0;
      // Stopped before the next instruction, unless the engine halted in WFI.
      if (!read_halfword(pc, first) || !thumb::is_wfi(first)) hook_stop_ = HookStop::kStep;
    }
    if (exit == CpuExit::kStopped && hook_stop_ == HookStop::kBlock) {
      // Unicorn 2.0 leaves the PC of a block stopped before it ran as it was
      // last stored whenever any code hook exists (a breakpoint): that may be
      // the start of an earlier block, which would then run again.
      cpu_.set_reg(Reg::kPc, hook_pc_ | ((cpu_.reg(Reg::kXpsr) & kXpsrT) ? 1u : 0u));
    }
    if (exit == CpuExit::kStopped && hook_stop_ == HookStop::kStep) {
      // ITSTATE as the instruction left it (ITAdvance, or the IT's own).
      cpu_.set_reg(Reg::kXpsr, thumb::with_itstate(cpu_.reg(Reg::kXpsr), step_itstate_));
      cpu_.set_reg(Reg::kPc, step_next_ | thumb);
      // The engine ran a stepped WFE as a NOP: whether the core sleeps is the board's.
      std::uint16_t first = 0, second = 0;
      (void)read_halfword(pc + 2, second);
      if (read_halfword(pc, first) && thumb::is_wfe(first, second)) wfe_ran_ = true;
    }
    if (exit == CpuExit::kStopped && hook_stop_ == HookStop::kWfe) {
      cpu_.set_reg(Reg::kPc, hook_pc_ | thumb);
    }
    if (exit == CpuExit::kStopped && hook_stop_ == HookStop::kItBlock) {
      // At an IT instruction, outside any block: its block is walked from here.
      cpu_.set_reg(Reg::kXpsr, thumb::with_itstate(cpu_.reg(Reg::kXpsr), 0));
      cpu_.set_reg(Reg::kPc, hook_pc_ | thumb);
      walking = true;
      passed = hook_pc_;
    }
    std::uint32_t stop_pc = reg(Reg::kPc);
    if (exit == CpuExit::kReadUnmapped || exit == CpuExit::kWriteUnmapped ||
        exit == CpuExit::kWriteProtected) {
      stop_pc = faulting_access(stop_pc, exit != CpuExit::kReadUnmapped);
    }
    settle_block(stop_pc);
    if (single_step) stepped = true;

    std::optional<RunResult> r;
    switch (exit) {
      case CpuExit::kStopped:
        if (hook_stop_ == HookStop::kBreakpoint) {
          return result(StopReason::kBreakpoint, "breakpoint at " + describe_address(hook_pc_));
        }
        if (hook_stop_ == HookStop::kInterrupt) {
          switch (hook_intno_) {
            case kExcpSwi:
              r = supervisor_call(stop_pc);
              break;
            case kExcpExceptionExit:
              r = exception_return(stop_pc | 1u);
              break;
            case kExcpBkpt:
              scb_.record_debug_event(scb::Dfsr::kBkpt.mask());
              if (halting_debug_) {
                return result(StopReason::kBreakpoint,
                              "BKPT instruction at " + describe_address(stop_pc));
              }
              // No debugger to halt for and no debug monitor: a BKPT
              // escalates to HardFault as a fault that cannot be taken.
              r = debug_event_fault(stop_pc);
              break;
            case kExcpUdef:
              r = fault(Scb::kUsageFault, scb::Cfsr::kUndefinstr.mask(), stop_pc);
              break;
            case kExcpNocp:
              r = fault(Scb::kUsageFault, scb::Cfsr::kNocp.mask(), stop_pc);
              break;
            case kExcpInvstate:
              r = fault(Scb::kUsageFault, scb::Cfsr::kInvstate.mask(), stop_pc);
              break;
            case kExcpUnaligned:
              r = fault(Scb::kUsageFault, scb::Cfsr::kUnaligned.mask(), stop_pc);
              break;
            case kExcpPrefetchAbort:
              // Unicorn's check of the default memory map: a fetch from an
              // execute-never region (peripherals, devices, system).
              r = fault(Scb::kMemManage, scb::Cfsr::kIaccviol.mask(), stop_pc);
              break;
            case kExcpDataAbort:
              r = fault(Scb::kBusFault, scb::Cfsr::kPreciserr.mask(), stop_pc);
              break;
            default:
              return result(StopReason::kError, "the emulator raised exception " +
                                                    std::to_string(hook_intno_) + " at " +
                                                    describe_address(stop_pc));
          }
        } else if (hook_stop_ == HookStop::kWfe) {
          wait_for_event(hook_pc_);
        } else if (hook_stop_ == HookStop::kNone) {
          // No hook stopped it: the engine halted the core in WFI.
          sleep_ = Sleep::kWfi;
        }
        if (wfe_ran_) [[unlikely]] {
          // WFE: an event already registered is used up; otherwise the core sleeps.
          wfe_ran_ = false;
          if (event_register_) {
            event_register_ = false;
          } else {
            sleep_ = Sleep::kWfe;
          }
        }
        break;
      case CpuExit::kReadUnmapped:
      case CpuExit::kWriteUnmapped:
      case CpuExit::kWriteProtected:
        // A data access where nothing answers (or a store to flash): precise bus fault.
        tell_unmodelled(invalid_addr_, exit == CpuExit::kReadUnmapped ? "read of" : "write to",
                        "bus fault");
        scb_.record_bus_address(invalid_addr_);
        r = fault(Scb::kBusFault, scb::Cfsr::kPreciserr.mask(), stop_pc);
        break;
      case CpuExit::kFetchUnmapped:
      case CpuExit::kFetchProtected: {
        const std::uint32_t at = invalid_type_ != 0 ? invalid_addr_ : stop_pc;
        if (call_active_ && (at & ~1u) == kCallReturnAddress) {
          return result(StopReason::kReturned, "returned");
        }
        if (at >= 0xE000'0000) {
          scb_.record_fault(scb::Cfsr::kIaccviol.mask());  // the system region never executes
          r = fault(Scb::kMemManage, 0, at & ~1u);
        } else {
          tell_unmodelled(at & ~1u, "fetch from", "bus fault");
          r = fault(Scb::kBusFault, scb::Cfsr::kIbuserr.mask(), at & ~1u);
        }
        break;
      }
      case CpuExit::kInvalidInsn:
        if ((cpu_.reg(Reg::kXpsr) & kXpsrT) == 0) {
          r = fault(Scb::kUsageFault, scb::Cfsr::kInvstate.mask(), stop_pc);
        } else {
          r = fault(Scb::kUsageFault, scb::Cfsr::kUndefinstr.mask(), stop_pc);
        }
        break;
      case CpuExit::kOther:
        return result(StopReason::kError,
                      "the emulator stopped with an error at " + describe_address(stop_pc));
    }
    if (r) return *r;
  }
}

RunResult Board::call_function(std::uint32_t addr, std::span<const std::uint32_t> args,
                               const RunLimits& limits) {
  if (args.size() > 4) return result(StopReason::kError, "at most four arguments in registers");
  std::array<std::uint32_t, static_cast<std::size_t>(Reg::kCount)> saved{};
  for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = cpu_.reg(static_cast<Reg>(i));
  const int saved_exception = current_exception_;
  for (std::size_t i = 0; i < args.size(); ++i) {
    cpu_.set_reg(static_cast<Reg>(static_cast<int>(Reg::kR0) + static_cast<int>(i)), args[i]);
  }
  cpu_.set_reg(Reg::kSp, cpu_.reg(Reg::kSp) & ~7u);  // AAPCS: 8-byte aligned at a call
  cpu_.set_reg(Reg::kLr, kCallReturnAddress | 1u);
  cpu_.set_reg(Reg::kXpsr, cpu_.reg(Reg::kXpsr) & ~0x0600FC00u);  // no IT block in flight
  set_reg(Reg::kPc, addr);
  call_active_ = true;
  RunResult r = run(limits);
  call_active_ = false;
  if (r.reason != StopReason::kReturned) return r;
  const std::uint32_t r0 = cpu_.reg(Reg::kR0);
  // Restore in an order that keeps the stack banks straight.
  cpu_.set_reg(Reg::kXpsr, saved[static_cast<std::size_t>(Reg::kXpsr)]);
  cpu_.set_reg(Reg::kControl, saved[static_cast<std::size_t>(Reg::kControl)]);
  cpu_.set_reg(Reg::kMsp, saved[static_cast<std::size_t>(Reg::kMsp)]);
  cpu_.set_reg(Reg::kPsp, saved[static_cast<std::size_t>(Reg::kPsp)]);
  for (int i = static_cast<int>(Reg::kR0); i <= static_cast<int>(Reg::kLr); ++i) {
    if (i == static_cast<int>(Reg::kSp)) continue;
    cpu_.set_reg(static_cast<Reg>(i), saved[static_cast<std::size_t>(i)]);
  }
  cpu_.set_reg(Reg::kPrimask, saved[static_cast<std::size_t>(Reg::kPrimask)]);
  cpu_.set_reg(Reg::kBasepri, saved[static_cast<std::size_t>(Reg::kBasepri)]);
  cpu_.set_reg(Reg::kFaultmask, saved[static_cast<std::size_t>(Reg::kFaultmask)]);
  cpu_.set_reg(Reg::kPc, saved[static_cast<std::size_t>(Reg::kPc)] |
                             ((saved[static_cast<std::size_t>(Reg::kXpsr)] & kXpsrT) ? 1u : 0u));
  current_exception_ = saved_exception;
  scb_.set_current(saved_exception);
  r.pc = reg(Reg::kPc);
  r.value = r0;
  r.message = "returned " + std::to_string(r0);
  return r;
}

}  // namespace board
