// The register trace: one line per access to the registers of the models
// chosen, named and decoded from the register declarations, e.g.
//
//   0.012004104 s pc=0x08000A3C ADC1.CR2 <- 0x001E0103 ADON=1 CONT=1 DMA=1 EXTSEL=7 EXTTRIG=1
//   0.012010338 s pc=0x08000A52 ADC1.SR -> 0x00000002 EOC=1
//   0.012011215 s dma ADC1.DR -> 0x00000BB8
//
// A write shows the value written and the fields it changed (or set to act);
// a read the value and the fields that differ from what the register last
// showed in the trace. A polling loop's repeats (the reads the board proved
// idle) are held back and told as one line when the loop ends, with the
// iterations the fast-forward skipped.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/peripheral.h"
#include "board/core/registers.h"

namespace board {

// "EXTSEL=7", "CMAR=0x20000800": a field's value in a register value
// (decimal up to 7 bits wide, hex above).
std::string field_text(const Field& f, std::uint32_t reg);
// The fields of r that hold any of the `which` bits, low bits first, as
// field_text separated by spaces.
std::string fields_text(const Register& r, std::uint32_t reg, std::uint32_t which);

// A field's access as the reference manual abbreviates it: rw, r, w,
// rc_w0, rc_w1; "w1" for a bit that acts when written 1, "wa" for a field
// any write acts on.
std::string_view access_abbreviation(Access a);

class RegisterTrace {
 public:
  enum class Origin : std::uint8_t { kCpu, kDma, kDebugger };
  struct Access {
    std::uint64_t ps = 0;  // virtual time
    Origin origin = Origin::kCpu;
    std::uint32_t pc = 0;  // the core's, for kCpu
    Peripheral* model = nullptr;
    std::uint32_t offset = 0;  // from where the model is mapped
    unsigned size = 4;
    std::uint32_t value = 0;  // the lanes accessed, shifted down
  };

  explicit RegisterTrace(std::ostream& out) : out_(out) {}

  // The model's declared registers are traced from now on.
  void add(Peripheral& model);
  bool traces(const Peripheral* model) const { return find(model) != nullptr; }

  // A read; poll_repeat: the board proved it one of an idle loop's repeats.
  void read(const Access& a, bool poll_repeat);
  // A write, with the register's word before and after it.
  void write(const Access& a, std::uint32_t before, std::uint32_t after);
  // The fast-forward jumps a loop polling `model` at `offset` over
  // `iterations`, from from_ps to to_ps.
  void skipped(const Peripheral* model, std::uint32_t offset, std::uint64_t from_ps,
               std::uint64_t to_ps, std::uint32_t pc, std::uint64_t iterations);
  // Writes out a loop's summary still held (the run ends).
  void flush();

 private:
  struct Traced {
    Peripheral* model = nullptr;
    std::uint32_t block = 0;  // where the register block begins
    std::span<const Register> registers;
    std::vector<std::uint32_t> last;  // each register as the trace last showed it
  };
  struct Poll {
    bool held = false;
    std::uint64_t first_ps = 0, last_ps = 0;
    std::uint32_t pc = 0;
    std::vector<std::string> registers;
    std::uint64_t reads = 0;
    std::uint64_t iterations = 0;
  };

  const Traced* find(const Peripheral* model) const;
  Traced* find(const Peripheral* model);
  // The register an access reaches (its index), or -1.
  static int register_at(const Traced& t, std::uint32_t offset);
  // A loop's repeat of register `index` is held back for its summary.
  void hold(const Traced& t, int index, std::uint64_t ps, std::uint32_t pc);
  void begin_line(const Access& a, const Traced& t, int index);

  std::ostream& out_;
  std::vector<Traced> traced_;
  Poll poll_;
};

}  // namespace board
