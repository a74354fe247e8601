/*
 * Drives the board by symbol name for tests and turns an unwanted outcome into an exception. Names
 * are resolved through symbol(), which throws when the image lacks one; the typed accessors by
 * symbol then pass through at(), which checks the range, and end in read() or write(), which throw
 * when the board refuses. The running methods share one pattern: run the board, compare the stop
 * reason with the one wanted, and report any other with its address and message.
 */
#include "board/harness.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/core/format.h"

namespace board {

namespace {}  // namespace

// The pointer is taken from the voltmeter in the initialiser list, so voltmeter_ must stay
// declared before board_. The voltmeter owns the board; board_ only points into it.
Harness::Harness(const std::string& elf_path)
    : voltmeter_(std::make_unique<Voltmeter>()), board_(&voltmeter_->board()) {
  if (const Status loaded = board_->load_elf(elf_path); !loaded) throw LoadError(loaded.error());
}

const ElfSymbol& Harness::symbol(std::string_view name) const {
  const ElfSymbol* s = board_->symbol(name);
  if (s == nullptr) {
    throw HarnessError("no symbol '" + std::string(name) + "' in " + board_->image().path);
  }
  return *s;
}

std::string Harness::function_at_pc() const {
  const ElfSymbol* s = board_->image().containing(board_->reg(Reg::kPc));
  // The symbol around the PC may also be a data object, which counts as no function here.
  return s != nullptr && s->type == ElfSymbol::kFunction ? s->name : std::string();
}

RunResult Harness::run_to(std::string_view function) {
  return run_to(function, default_limits);
}

RunResult Harness::run_to(std::string_view function, const RunLimits& limits) {
  const std::uint32_t addr = address(function);
  // A breakpoint the caller had already set here is reused and left in place; only one added by
  // this call is taken away again.
  const bool had = board_->has_breakpoint(addr);
  if (!had) board_->add_breakpoint(addr);
  RunResult r = board_->run(limits);
  // Removed before the result is judged, so the throw below does not leave it behind for later
  // runs.
  if (!had) board_->remove_breakpoint(addr);
  // A breakpoint of the caller's elsewhere stops the run for the same reason, hence the comparison
  // of the address too.
  if (r.reason != StopReason::kBreakpoint || r.pc != addr) {
    throw HarnessError("running to " + std::string(function) + ": stopped by " +
                       std::string(to_string(r.reason)) + " at " + board_->describe_address(r.pc) +
                       (r.message.empty() ? "" : ": ") + r.message);
  }
  return r;
}

RunResult Harness::run_for(double seconds) {
  RunLimits limits = default_limits;
  // Only the time limit is replaced, 0.5 s becoming 500,000,000 ns; the other limits stay those of
  // default_limits.
  limits.max_ns = static_cast<std::uint64_t>(std::llround(seconds * 1e9));
  RunResult r = board_->run(limits);
  // Running out of budget is the wanted end here, unlike in run_to() and call(), where it throws.
  if (r.reason != StopReason::kBudget && r.reason != StopReason::kLockup) {
    throw HarnessError("running for " + std::to_string(seconds) + " s: stopped by " +
                       std::string(to_string(r.reason)) + " at " + board_->describe_address(r.pc) +
                       (r.message.empty() ? "" : ": ") + r.message);
  }
  return r;
}

std::uint32_t Harness::call(std::string_view function, std::initializer_list<std::uint32_t> args) {
  return call(function, args, default_limits);
}

std::uint32_t Harness::call(std::string_view function, std::initializer_list<std::uint32_t> args,
                            const RunLimits& limits) {
  const ElfSymbol& s = symbol(function);
  // A variable's address would otherwise be run as code.
  if (s.type != ElfSymbol::kFunction) {
    throw HarnessError("'" + std::string(function) + "' is not a function");
  }
  const std::vector<std::uint32_t> a(args);
  RunResult r = board_->call_function(s.address(), a, limits);
  if (r.reason != StopReason::kReturned) {
    throw HarnessError("calling " + std::string(function) + ": stopped by " +
                       std::string(to_string(r.reason)) + " at " + board_->describe_address(r.pc) +
                       (r.message.empty() ? "" : ": ") + r.message);
  }
  return r.value;
}

std::array<std::uint32_t, 4> Harness::args() const {
  return {board_->reg(Reg::kR0), board_->reg(Reg::kR1), board_->reg(Reg::kR2),
          board_->reg(Reg::kR3)};
}

void Harness::read(std::uint32_t addr, void* out, std::size_t n) const {
  // The typed readers pass uninitialised variables and return them unchecked, so a failed read has
  // to throw here.
  if (!board_->read_memory(addr, out, n, Board::Access::kWithSideEffects)) {
    throw HarnessError("cannot read " + std::to_string(n) + " bytes at " + hex(addr));
  }
}

void Harness::write(std::uint32_t addr, const void* in, std::size_t n) {
  if (!board_->write_memory(addr, in, n, Board::Access::kWithSideEffects)) {
    throw HarnessError("cannot write " + std::to_string(n) + " bytes at " + hex(addr));
  }
}

std::uint32_t Harness::at(std::string_view sym, std::uint32_t offset, std::size_t n) const {
  const ElfSymbol& s = symbol(sym);
  // The offset is tested first so that the subtraction cannot wrap. With a size of 8, offset 6 and
  // n 4, only 2 bytes remain and the call throws. A symbol of size 0 carries no length to check
  // against, so any offset is accepted.
  if (s.size != 0 && (offset > s.size || n > s.size - offset)) {
    throw HarnessError(std::to_string(n) + " bytes at offset " + std::to_string(offset) +
                       " lie outside '" + s.name + "' (" + std::to_string(s.size) + " bytes)");
  }
  return s.address() + offset;
}

std::uint8_t Harness::u8(std::string_view sym, std::uint32_t offset) const {
  return read_u8(at(sym, offset, 1));
}
std::uint16_t Harness::u16(std::string_view sym, std::uint32_t offset) const {
  return read_u16(at(sym, offset, 2));
}
std::uint32_t Harness::u32(std::string_view sym, std::uint32_t offset) const {
  return read_u32(at(sym, offset, 4));
}
float Harness::f32(std::string_view sym, std::uint32_t offset) const {
  float v;
  // The four bytes are taken as the host's float, with no conversion of the value.
  read(at(sym, offset, 4), &v, 4);
  return v;
}
double Harness::f64(std::string_view sym, std::uint32_t offset) const {
  double v;
  read(at(sym, offset, 8), &v, 8);
  return v;
}
std::vector<std::uint8_t> Harness::bytes(std::string_view sym, std::size_t n,
                                         std::uint32_t offset) const {
  // The range is checked before the buffer is allocated.
  return read_bytes(at(sym, offset, n), n);
}
void Harness::set_u8(std::string_view sym, std::uint8_t v, std::uint32_t offset) {
  write(at(sym, offset, 1), &v, 1);
}
void Harness::set_u16(std::string_view sym, std::uint16_t v, std::uint32_t offset) {
  write(at(sym, offset, 2), &v, 2);
}
void Harness::set_u32(std::string_view sym, std::uint32_t v, std::uint32_t offset) {
  write(at(sym, offset, 4), &v, 4);
}
void Harness::set_f32(std::string_view sym, float v, std::uint32_t offset) {
  write(at(sym, offset, 4), &v, 4);
}
void Harness::set_bytes(std::string_view sym, const std::vector<std::uint8_t>& v,
                        std::uint32_t offset) {
  // The vector's length is what gets checked, so an oversized vector throws before any byte is
  // written.
  write(at(sym, offset, v.size()), v.data(), v.size());
}

std::uint32_t Harness::read_u32(std::uint32_t addr) const {
  std::uint32_t v;
  read(addr, &v, 4);
  return v;
}
std::uint16_t Harness::read_u16(std::uint32_t addr) const {
  std::uint16_t v;
  read(addr, &v, 2);
  return v;
}
std::uint8_t Harness::read_u8(std::uint32_t addr) const {
  std::uint8_t v;
  read(addr, &v, 1);
  return v;
}
void Harness::write_u32(std::uint32_t addr, std::uint32_t v) {
  write(addr, &v, 4);
}
void Harness::write_bytes(std::uint32_t addr, const std::vector<std::uint8_t>& v) {
  write(addr, v.data(), v.size());
}
std::vector<std::uint8_t> Harness::read_bytes(std::uint32_t addr, std::size_t n) const {
  std::vector<std::uint8_t> v(n);
  read(addr, v.data(), n);
  return v;
}

}  // namespace board
