// Snapshots of the board running the image: restored, the board runs the same
// stretch again with the same bus traffic at the same times, the same panel,
// core and RAM; one snapshot serves any number of runs with other inputs.
#include <memory>
#include <stdexcept>

#include "fixture.h"

namespace fwtest {
namespace {

// What a stretch of running leaves behind, to compare two runs of it.
struct Outcome {
  std::vector<board::I2cTransaction> txs;
  std::uint64_t end_ps = 0;
  std::array<std::uint8_t, 1024> gddram{};
  std::vector<std::uint32_t> regs;  // r0-r15, xPSR, MSP, PSP, PRIMASK...
  std::vector<std::uint8_t> ram;
};

::testing::AssertionResult Same(const Outcome& a, const Outcome& b) {
  if (a.txs.size() != b.txs.size()) {
    return ::testing::AssertionFailure() << a.txs.size() << " transactions, then " << b.txs.size();
  }
  for (std::size_t i = 0; i < a.txs.size(); ++i) {
    const board::I2cTransaction& x = a.txs[i];
    const board::I2cTransaction& y = b.txs[i];
    bool same =
        x.start_ps == y.start_ps && x.stop_ps == y.stop_ps && x.frames.size() == y.frames.size();
    for (std::size_t f = 0; same && f < x.frames.size(); ++f) {
      same = x.frames[f].start_ps == y.frames[f].start_ps && x.frames[f].byte == y.frames[f].byte &&
             x.frames[f].ack == y.frames[f].ack;
    }
    if (!same) {
      return ::testing::AssertionFailure() << "transaction " << i << " differs (started at "
                                           << x.start_ps << " ps, then " << y.start_ps << " ps)";
    }
  }
  if (a.end_ps != b.end_ps) {
    return ::testing::AssertionFailure() << "ended at " << a.end_ps << " ps, then " << b.end_ps;
  }
  if (a.gddram != b.gddram) return ::testing::AssertionFailure() << "the panel differs";
  if (a.regs != b.regs) return ::testing::AssertionFailure() << "the core registers differ";
  if (a.ram != b.ram) return ::testing::AssertionFailure() << "RAM differs";
  return ::testing::AssertionSuccess();
}

// The registers of every model on the board, as the firmware would read them
// (some reads clear flags: a dump is part of the run).
std::vector<std::uint32_t> register_dump(board::Board& b) {
  std::vector<std::uint32_t> addresses = {
      kSysTickCtrl, kSysTickLoad, kSysTickVal, 0xE000'E01C,  // CALIB
      kScbIcsr,     kScbVtor,     0xE000'ED0C, 0xE000'ED10, 0xE000'ED14, 0xE000'ED18, 0xE000'ED1C,
      0xE000'ED20,  kScbShcsr,    kScbCfsr,    kScbHfsr,    kScbBfar,    0xE000'E100, 0xE000'E104,
      kFlashAcr,    kDma1,        kDmaCcr1,    kDmaCndtr1,  kDmaCpar1,   kDmaCmar1};
  for (std::uint32_t off = 0; off <= 0x24; off += 4) addresses.push_back(kRcc + off);
  for (std::uint32_t off = 0; off <= 0x4C; off += 4) addresses.push_back(kAdc1 + off);
  for (std::uint32_t port = 0; port < 5; ++port) {
    for (std::uint32_t off : {kGpioCrl, kGpioCrh, kGpioIdr, kGpioOdr, 0x18u}) {
      addresses.push_back(0x4001'0800 + 0x400 * port + off);
    }
  }
  for (std::uint32_t i2c : {0x4000'5400u, 0x4000'5800u}) {
    for (std::uint32_t off = 0; off <= 0x20; off += 4) addresses.push_back(i2c + off);
  }
  std::vector<std::uint32_t> values;
  for (std::uint32_t a : addresses) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.read_memory(a, &v, 4, board::Board::Access::kWithSideEffects)) << a;
    values.push_back(v);
  }
  return values;
}

class Snapshots : public Firmware {
 protected:
  TxLog log{vm};

  // To the next entry of DelayS(200): the hold at the end of a pass.
  void run_to_hold() {
    for (int i = 0; i < 8; ++i) {
      if (run_to("DelayS", 400.0).args[0] == 200) return;
    }
    FAIL() << "no hold";
  }

  Outcome outcome(std::size_t first_tx) const {
    Outcome o;
    o.txs = log.since(first_tx);
    o.end_ps = b.scheduler().picoseconds(b.scheduler().now());
    o.gddram = vm.panel().gddram();
    for (int r = 0; r < static_cast<int>(board::Reg::kCount); ++r) {
      o.regs.push_back(b.reg(static_cast<board::Reg>(r)));
    }
    o.ram.assign(b.ram().begin(), b.ram().end());
    return o;
  }

  // Runs to the next hold and tells what happened on the way.
  Outcome pass() {
    const std::size_t first = log.size();
    run_to_hold();
    return outcome(first);
  }
};

// Where in a pass a snapshot is taken: some time after entering a function.
struct Point {
  const char* function;
  double after_s;
  const char* what;
};

void PrintTo(const Point& p, std::ostream* os) {
  *os << p.what;
}

class SnapshotPoints : public Snapshots, public ::testing::WithParamInterface<Point> {
 protected:
  // From a pass's hold into the next pass, to the point.
  void to_point() {
    run_to_hold();
    const Point& p = GetParam();
    if (std::string_view(p.function) != "DelayS") run_to(p.function, 400.0);
    if (p.after_s > 0) b.run(board::RunLimits::seconds(p.after_s));
  }
};

TEST_P(SnapshotPoints, RestoredOnABoardThatRanOnTheRunIsTheSame) {
  // The board runs on from the snapshot to the end of the pass, then into the
  // next pass to a point where every model stands elsewhere (drawing the
  // title, the panel cut off by a fault); restored there, it runs to the end
  // of the pass exactly as the first time.
  vm.input().set_code(1234);
  to_point();
  const auto snap = b.snapshot();
  const std::vector<std::uint32_t> registers = register_dump(b);
  const Outcome first = pass();

  const unsigned raw = 1234;  // the input stays the outside world's: set back below
  vm.input().set_code(3000);
  run_to("OLED_ShowCN", 400.0);
  b.run(board::RunLimits::seconds(0.0013));
  vm.set_fault(board::Fault::kPanelAbsent, true);
  b.run(board::RunLimits::seconds(0.0005));

  for (int i = 0; i < 2; ++i) {  // a snapshot is not used up
    b.restore(*snap);
    vm.input().set_code(raw);
    EXPECT_EQ(register_dump(b), registers);
    EXPECT_TRUE(Same(first, pass()));
  }
}

TEST_P(SnapshotPoints, PeekingEveryRegisterChangesNothing) {
  // What the trace and the debugger read: every declared register of every
  // model, twice, with no message and no effect on the rest of the pass.
  vm.input().set_code(1234);
  to_point();
  const auto snap = b.snapshot();
  const Outcome first = pass();

  b.restore(*snap);
  const std::size_t messages = b.diagnostics().all().size();
  int peeked = 0;
  for (const board::Board::Mapped& m : b.mapped_models()) {
    board::Peripheral* model = b.model(m.model->name());
    const board::Peripheral::RegisterBlock block = model->register_block();
    for (const board::Register& r : block.registers) {
      const std::uint32_t once = model->peek(block.offset + r.offset);
      EXPECT_EQ(model->peek(block.offset + r.offset), once) << model->name() << "." << r.name;
      ++peeked;
    }
  }
  EXPECT_GT(peeked, 100);
  EXPECT_EQ(b.diagnostics().all().size(), messages);
  EXPECT_TRUE(Same(first, pass()));
}

INSTANTIATE_TEST_SUITE_P(Points, SnapshotPoints,
                         ::testing::Values(Point{"DelayS", 0, "at_the_hold"},
                                           Point{"Get_Adc_Average", 0.0025, "between_two_readings"},
                                           Point{"OLED_Fill", 0.003, "a_byte_on_the_wire"},
                                           Point{"OLED_ShowStr", 0.0002, "drawing_the_label"},
                                           Point{"DelayS", 0.5, "half_a_second_into_a_wait"}),
                         [](const ::testing::TestParamInfo<Point>& info) {
                           return std::string(info.param.what);
                         });

TEST_F(Snapshots, WholePassAfterTheHoldIsAllTheDisplayTraffic) {
  run_to_hold();
  const auto snap = b.snapshot();
  const Outcome first = pass();
  EXPECT_EQ(first.txs.size(), 1382u);
  b.restore(*snap);
  EXPECT_TRUE(Same(first, pass()));
}

TEST_F(Snapshots, BringRegistersBackAfterAPowerOnReset) {
  // Every model at its reset values in between: whatever a snapshot left out
  // would read differently.
  run_to_hold();
  run_to("Get_Adc_Average", 400.0);
  b.run(board::RunLimits::seconds(0.0025));
  const auto snap = b.snapshot();
  const std::vector<std::uint32_t> registers = register_dump(b);
  b.reset();
  b.restore(*snap);
  EXPECT_EQ(register_dump(b), registers);
}

TEST_F(Snapshots, OneSnapshotServesRunsWithOtherInputs) {
  run_to_hold();
  const auto snap = b.snapshot();
  for (const unsigned raw : {0u, 1618u, 4095u, 2048u}) {
    b.restore(*snap);
    vm.input().set_code(raw);
    const Hit whole = run_to("OLED_ShowNum", 400.0);
    const Hit fraction = run_to("OLED_ShowNum", 1.0);
    const Reading want = reference_reading(raw);
    EXPECT_EQ(whole.args[2], want.integer) << raw;
    EXPECT_EQ(fraction.args[2], want.fraction) << raw;
  }
}

TEST_F(Snapshots, BelongToTheirBoardAndImage) {
  run_to_hold();
  const auto snap = b.snapshot();
  board::Harness other{kElf};
  EXPECT_THROW(other.board().restore(*snap), std::logic_error);
  ASSERT_TRUE(b.load_elf(kElf).ok());  // the same file, loaded again: flash was rewritten
  EXPECT_THROW(b.restore(*snap), std::logic_error);
}

}  // namespace
}  // namespace fwtest
