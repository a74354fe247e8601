// The path every register of a DeclaredModel goes through, on a small model
// of its own: the default store by the fields' access kinds, narrow writes
// merged into the word, sizes and offsets the map does not take, the read and
// write hooks, a write refused, the hook after every write, reads without
// effects, the block's offset and the snapshot of registers and State.
#include "board/core/declared_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/registers.h"
#include "board/core/state.h"

namespace board {
namespace {

// CR: EN and MODE read-write, VER read-only, CMD write-only.
constexpr Field kCrFields[] = {
    {.name = "EN", .bit = 0},
    {.name = "MODE", .bit = 4, .width = 4, .reset = 5},
    {.name = "VER", .bit = 8, .width = 8, .access = Access::kReadOnly, .reset = 0x2A},
    {.name = "CMD", .bit = 16, .width = 8, .access = Access::kWriteOnly}};
// SR (words only): flags cleared by writing 0 (bits 3..0) and by writing 1
// (bits 11..8), all set after reset so that a write can clear them.
constexpr Field kSrFields[] = {
    {.name = "Z", .bit = 0, .width = 4, .access = Access::kClearOnZero, .reset = 0xF},
    {.name = "O", .bit = 8, .width = 4, .access = Access::kClearOnOne, .reset = 0xF}};
// DR: a FIFO the model keeps in its State.
constexpr Field kDrFields[] = {{.name = "DATA", .bit = 0, .width = 16}};
// HOLD: while set, writes to the other registers are refused.
constexpr Field kHoldFields[] = {{.name = "HOLD", .bit = 0}};
// KEY (words only): write-only, its write kept by a hook.
constexpr Field kKeyFields[] = {
    {.name = "KEY", .bit = 0, .width = 32, .access = Access::kWriteOnly}};

constexpr RegisterMap<5> kMap = std::array<Register, 5>{{
    {.name = "CR", .offset = 0x00, .fields = kCrFields},
    {.name = "SR", .offset = 0x04, .sizes = kWords, .fields = kSrFields},
    {.name = "DR", .offset = 0x08, .fields = kDrFields},
    {.name = "HOLD", .offset = 0x0C, .fields = kHoldFields},
    {.name = "KEY", .offset = 0x10, .sizes = kWords, .fields = kKeyFields},
}};

// The model is mapped 0x10 before its map's offset 0.
constexpr std::uint32_t kBlock = 0x10;
constexpr std::uint32_t kCr = kBlock + 0x00, kSr = kBlock + 0x04, kDr = kBlock + 0x08,
                        kHold = kBlock + 0x0C, kKey = kBlock + 0x10, kNowhere = kBlock + 0x40;

struct FakeState {
  std::uint32_t fifo = 0;  // DR reads its low 16 bits; a read shifts a byte out
  std::uint32_t key = 0;
  int pops = 0;
  int after_writes = 0;
};

template <bool Quiet>
struct Quietness {};
template <>
struct Quietness<true> {
  static constexpr bool kReadsWithoutEffects = true;
};

template <bool Quiet>
class Fake final : public DeclaredModel<Fake<Quiet>, kMap, FakeState, kBlock>,
                   public Quietness<Quiet> {
  using Base = DeclaredModel<Fake<Quiet>, kMap, FakeState, kBlock>;

 public:
  explicit Fake(Diagnostics& d) : Base(d) { reset(); }
  std::string_view name() const override { return "FAKE"; }
  void reset() override { this->reset_state(); }

  const FakeState& state() const { return this->state_; }

  // Hooks and the optional members DeclaredModel looks for.
  static const RegisterHooks<Fake, 5> kHooks;
  std::uint32_t fifo_value(const Register& /*dr*/) { return this->state_.fifo; }
  void pop(const Register& /*dr*/) {
    this->state_.fifo >>= 8;
    ++this->state_.pops;
  }
  void push(const Register& /*dr*/, std::uint32_t v) { this->state_.fifo = v; }
  void write_key(const Register& r, std::uint32_t v) {
    this->regs_.of(r) = v;  // kept in its word: a read must still give 0
    this->state_.key = v;
  }
  bool accepts_write(const Register& r) const {
    return (this->regs_.stored(0x0C) & 1) == 0 || r.offset == 0x0C;
  }
  void after_write() { ++this->state_.after_writes; }
};

template <bool Quiet>
const RegisterHooks<Fake<Quiet>, 5> Fake<Quiet>::kHooks = hooks<Fake<Quiet>>(
    kMap, {
              {kMap.registers()[2],
               {.value = &Fake::fifo_value, .on_read = &Fake::pop, .on_write = &Fake::push}},
              {kMap.registers()[4], {.on_write = &Fake::write_key}},
          });

struct Op {
  enum Kind { kRead, kWrite, kPeek } kind;
  std::uint32_t at;
  unsigned size;
  std::uint32_t value = 0;
};
Op read(std::uint32_t at, unsigned size = 4) {
  return {Op::kRead, at, size};
}
Op write(std::uint32_t at, std::uint32_t value, unsigned size = 4) {
  return {Op::kWrite, at, size, value};
}
Op peek(std::uint32_t at) {
  return {Op::kPeek, at, 4};
}

struct Case {
  const char* what;
  std::vector<Op> ops;                 // from reset
  std::vector<std::uint32_t> results;  // of each read and peek, in order
  std::size_t errors;                  // guest errors reported
  int after_writes;
  std::uint32_t fifo = 0;
};

TEST(DeclaredModel, EveryAccessGoesThroughTheOnePath) {
  const Case cases[] = {
      {"reset values, write-only bits read 0",
       {peek(kCr), peek(kSr), peek(kDr), peek(kHold), read(kKey)},
       {0x2A50, 0x0F0F, 0, 0, 0},
       0,
       0},
      {"read-write bits taken, read-only kept, write-only not kept",
       {write(kCr, 0x00AB'2AF1), read(kCr)},
       {0x2AF1},
       0,
       1},
      {"a read-only field written to another value: reported, kept",
       {write(kCr, 0x0000'1131), read(kCr)},
       {0x2A31},
       1,
       1},
      {"rc_w0 flags cleared by a 0, rc_w1 flags by a 1",
       {write(kSr, 0x0000'0A05), read(kSr)},
       {0x0505},
       0,
       1},
      {"a write-only register reads 0 though its word holds the write",
       {write(kKey, 0xCAFE'F00D), read(kKey), peek(kKey)},
       {0, 0},
       0,
       1},
      {"a byte write is merged into the word",
       {write(kCr, 0x2A51), write(kCr, 0x30, 1), read(kCr)},
       {0x2A30},
       0,
       2},
      {"half-word writes are merged into the word, lanes read shifted down",
       {write(kCr, 0x2AB1, 2), read(kCr), write(kCr + 2, 0x00CD, 2), read(kCr), read(kCr + 1, 1),
        read(kCr + 2, 2)},
       {0x2AB1, 0x2AB1, 0x2A, 0},
       0,
       2},
      {"a byte write to a register with a write hook reaches it whole",
       {write(kDr, 0x3456), write(kDr + 1, 0x12, 1), peek(kDr)},
       {0x1256},
       0,
       2,
       0x1256},
      {"a size the register does not take: a read gives its lanes, a write is dropped",
       {read(kSr + 1, 1), write(kSr, 0, 1), peek(kSr)},
       {0x0F, 0x0F0F},
       2,
       0},
      {"an unknown offset reads 0 and takes no write, both reported; peek is silent",
       {read(kNowhere), write(kNowhere, 0xFFFF'FFFF), peek(kNowhere)},
       {0, 0},
       2,
       0},
      {"below the block is no register either", {read(0x00), read(0x08, 1)}, {0, 0}, 2, 0},
      {"peek sees the value hook without the read's effect; a read has it",
       {write(kDr, 0x3456), peek(kDr), peek(kDr), read(kDr), peek(kDr), read(kDr, 2), peek(kDr)},
       {0x3456, 0x3456, 0x3456, 0x34, 0x34, 0},
       0,
       1,
       0},
      {"a refused write changes nothing and is not followed by after_write",
       {write(kHold, 1), write(kCr, 0x2AF1), write(kDr, 0x77), peek(kCr), write(kHold, 0),
        write(kCr, 0x2AF1), peek(kCr)},
       {0x2A50, 0x2AF1},
       0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Diagnostics d;
    Fake<false> m(d);
    std::vector<std::uint32_t> got;
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case Op::kRead:
          got.push_back(m.read(op.at, op.size));
          break;
        case Op::kWrite:
          m.write(op.at, op.value, op.size);
          break;
        case Op::kPeek:
          got.push_back(m.peek(op.at));
          break;
      }
    }
    EXPECT_EQ(got, c.results);
    EXPECT_EQ(d.count(Severity::kGuestError), c.errors);
    EXPECT_EQ(m.state().after_writes, c.after_writes);
    EXPECT_EQ(m.state().fifo, c.fifo);
  }
}

TEST(DeclaredModel, TheRegisterBlockStartsWhereTheMapDoes) {
  Diagnostics d;
  Fake<false> m(d);
  EXPECT_EQ(m.register_block().offset, kBlock);
  ASSERT_EQ(m.register_block().registers.size(), 5u);
  EXPECT_EQ(m.register_block().registers[4].name, "KEY");
}

TEST(DeclaredModel, ReadsWithoutEffectsOnlyWhenTheModelSaysSo) {
  Diagnostics d;
  Fake<true> quiet(d);
  quiet.write(kDr, 0x3456, 4);
  quiet.write(kKey, 0xCAFE'F00D, 4);
  EXPECT_EQ(quiet.read_without_effects(kDr, 4), std::optional<std::uint32_t>(0x3456));
  EXPECT_EQ(quiet.read_without_effects(kDr + 1, 1), std::optional<std::uint32_t>(0x34));
  EXPECT_EQ(quiet.read_without_effects(kKey, 4), std::optional<std::uint32_t>(0));
  EXPECT_EQ(quiet.read_without_effects(kNowhere, 4), std::nullopt);
  EXPECT_EQ(quiet.state().pops, 0);
  EXPECT_EQ(quiet.read(kDr, 4), 0x3456u);  // nothing was shifted out before
  EXPECT_EQ(d.count(Severity::kGuestError), 0u);

  Fake<false> other(d);
  other.write(kDr, 0x3456, 4);
  EXPECT_EQ(other.read_without_effects(kDr, 4), std::nullopt);
}

TEST(DeclaredModel, ASnapshotBringsBackRegistersAndState) {
  Diagnostics d;
  Fake<false> m(d);
  m.write(kCr, 0x2AF1, 4);
  m.write(kSr, 0x0A05, 4);
  m.write(kDr, 0x3456, 4);
  EXPECT_EQ(m.read(kDr, 4), 0x3456u);
  m.write(kKey, 0xCAFE, 4);
  m.write(kHold, 1, 4);
  StateWriter w;
  m.save_state(w);

  m.reset();
  EXPECT_EQ(m.peek(kCr), 0x2A50u);
  EXPECT_EQ(m.peek(kHold), 0u);
  EXPECT_EQ(m.state().after_writes, 0);

  StateReader r(w.bytes());
  m.load_state(r);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(m.peek(kCr), 0x2AF1u);
  EXPECT_EQ(m.peek(kSr), 0x0505u);
  EXPECT_EQ(m.state().key, 0xCAFEu);
  EXPECT_EQ(m.state().pops, 1);
  EXPECT_EQ(m.state().after_writes, 5);
  // What it does next: HOLD is set again, so CR refuses the write; the
  // FIFO goes on from where it was.
  m.write(kCr, 0x2A51, 4);
  EXPECT_EQ(m.peek(kCr), 0x2AF1u);
  EXPECT_EQ(m.read(kDr, 4), 0x34u);
  EXPECT_EQ(m.peek(kDr), 0u);
  m.write(kHold, 0, 4);
  EXPECT_EQ(m.state().after_writes, 6);
}

}  // namespace
}  // namespace board
