// DMA1: the ADC's channel configuration, transfer sizes, counting, circular
// reload, flags, errors and transfers reported in bulk.
#include "board/models/dma.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/scheduler.h"
#include "tests/board/models/fakes.h"

namespace board {
namespace {

using testing::FakeBus;
using testing::FakeClocks;

constexpr std::uint32_t kIsr = 0x00, kIfcr = 0x04, kCcr1 = 0x08, kCndtr1 = 0x0C, kCpar1 = 0x10,
                        kCmar1 = 0x14;
constexpr std::uint32_t kSource = 0x4001'244C;  // a data register at offset 0x4C of its block
constexpr std::uint32_t kTarget = FakeBus::kRam + 0x10;

// A peripheral whose data registers all read `value`; it keeps the offsets
// read, in order.
class FakeSource final : public Peripheral {
 public:
  std::uint32_t value = 0;
  int reads = 0;
  std::vector<std::uint32_t> offsets;
  struct Write {
    std::uint32_t offset, value;
    unsigned size;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
  std::string_view name() const override { return "source"; }
  void reset() override {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    ++reads;
    offsets.push_back(offset);
    const std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    return value & mask;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    writes.push_back({offset, value, size});
  }
};

class DmaTest : public ::testing::Test {
 protected:
  DmaTest() { bus.map(source, 0x4001'2400, 0x400); }
  // Channel n's registers lie 0x14 apart from CCR1 at 0x08.
  void configure(std::uint32_t ccr, std::uint32_t count, int n = 1) {
    const std::uint32_t at = 0x14 * static_cast<std::uint32_t>(n - 1);
    dma.write(kCcr1 + at, ccr & ~1u, 4);
    dma.write(kCndtr1 + at, count, 4);
    dma.write(kCpar1 + at, kSource, 4);
    dma.write(kCmar1 + at, kTarget, 4);
    dma.write(kCcr1 + at, ccr | 1u, 4);
  }
  void transfer(int n = 1) {
    dma.request(n);
    scheduler.advance_to(scheduler.now() + Dma::kLatency);
  }
  Scheduler scheduler{72'000'000};
  FakeClocks clocks = FakeClocks::board();
  Diagnostics diagnostics;
  FakeBus bus;
  FakeSource source;
  Dma dma{scheduler, clocks, diagnostics, bus};
};

TEST_F(DmaTest, TheAdcConfigurationCopiesAHalfWordALatencyAfterEachRequest) {
  configure(0x2520, 1);  // high priority, 16/16 bits, circular, peripheral to memory
  EXPECT_EQ(dma.read(kCcr1, 4), 0x2521u);
  bus.ram[0x12] = 0xEE;  // the byte after the half-word stays
  source.value = 0x0123;
  scheduler.advance_to(100);
  dma.request(1);
  scheduler.advance_to(100 + Dma::kLatency - 1);
  EXPECT_EQ(bus.half(kTarget), 0u);
  EXPECT_EQ(source.reads, 0);
  scheduler.advance_to(100 + Dma::kLatency);
  EXPECT_EQ(bus.half(kTarget), 0x0123u);
  EXPECT_EQ(bus.ram[0x12], 0xEE);
  EXPECT_EQ(dma.read(kCndtr1, 4), 1u);  // reloaded
  EXPECT_EQ(dma.read(kIsr, 4), 0x7u);   // GIF, TCIF and HTIF of channel 1 (a count of 1)
  dma.write(kIfcr, 0x1, 4);             // CGIF1 clears all four
  EXPECT_EQ(dma.read(kIsr, 4), 0x0u);

  source.value = 0x0ABC;
  dma.request(1);
  scheduler.advance_to(scheduler.now() + Dma::kLatency);
  EXPECT_EQ(bus.half(kTarget), 0x0ABCu);
  EXPECT_EQ(dma.transfers(1), 2u);
}

TEST_F(DmaTest, ANonCircularBlockCountsDownIncrementsAndStops) {
  // Memory increment, 16-bit peripheral, 32-bit memory, three transfers.
  configure(0x0980, 3);
  const std::uint32_t values[] = {0xFFFF1111, 0x2222, 0x3333};
  const std::uint32_t isr_after[] = {0x0, 0x5, 0x7};  // HTIF with one left, then TCIF
  for (int i = 0; i < 3; ++i) {
    source.value = values[i];
    dma.request(1);
    scheduler.advance_to(scheduler.now() + Dma::kLatency);
    EXPECT_EQ(dma.read(kCndtr1, 4), 2u - i);
    EXPECT_EQ(dma.read(kIsr, 4), isr_after[i]) << i;
  }
  EXPECT_EQ(bus.word(kTarget), 0x1111u);  // 16 bits read, zero-extended
  EXPECT_EQ(bus.word(kTarget + 4), 0x2222u);
  EXPECT_EQ(bus.word(kTarget + 8), 0x3333u);
  source.value = 0x4444;
  dma.request(1);  // nothing left
  scheduler.advance_to(scheduler.now() + 100);
  EXPECT_EQ(bus.word(kTarget + 12), 0u);
  EXPECT_EQ(source.reads, 3);
}

// Circular with both increments: at the end of the block both addresses go
// back to their first, so the third request reads CPAR and writes CMAR again.
TEST_F(DmaTest, ACircularBlockReloadsBothAddresses) {
  configure(0x05E0, 2);  // 16/16 bits, memory and peripheral increment, circular
  const std::uint32_t values[] = {0x1111, 0x2222, 0x3333, 0x4444};
  for (std::uint32_t v : values) {
    source.value = v;
    dma.request(1);
    scheduler.advance_to(scheduler.now() + Dma::kLatency);
  }
  EXPECT_EQ(source.offsets, (std::vector<std::uint32_t>{0x4C, 0x4E, 0x4C, 0x4E}));
  EXPECT_EQ(bus.half(kTarget), 0x3333u);
  EXPECT_EQ(bus.half(kTarget + 2), 0x4444u);
  EXPECT_EQ(bus.half(kTarget + 4), 0u) << "written past the block";
  EXPECT_EQ(dma.read(kCndtr1, 4), 2u);
}

TEST_F(DmaTest, TransferSizesTruncateOrExtend) {
  struct Case {
    std::uint32_t psize, msize;  // CCR codes: 0 byte, 1 half-word, 2 word
    std::uint32_t source;
    std::uint32_t written;  // the word at the target afterwards (was 0xFFFFFFFF)
  };
  const Case cases[] = {
      {1, 0, 0xABCD, 0xFFFFFFCD},      // 16 to 8: the low byte
      {0, 1, 0xABCD, 0xFFFF00CD},      // 8 to 16: zero-extended
      {2, 1, 0x12345678, 0xFFFF5678},  // 32 to 16
      {1, 2, 0x12345678, 0x00005678},  // 16 to 32
      {2, 2, 0x12345678, 0x12345678},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) bus.ram[0x10 + i] = 0xFF;
    configure((c.psize << 8) | (c.msize << 10), 1);
    source.value = c.source;
    dma.request(1);
    scheduler.advance_to(scheduler.now() + Dma::kLatency);
    EXPECT_EQ(bus.word(kTarget), c.written) << c.psize << " to " << c.msize;
  }
}

TEST_F(DmaTest, ABusErrorSetsTeifAndDisablesTheChannel) {
  configure(0x2520, 1);
  dma.write(kCcr1, 0x2520, 4);
  dma.write(kCpar1, 0x5000'0000, 4);  // nothing answers there
  dma.write(kCcr1, 0x2521, 4);
  dma.request(1);
  scheduler.advance_to(scheduler.now() + Dma::kLatency);
  EXPECT_EQ(dma.read(kIsr, 4), 0x9u);  // GIF and TEIF
  EXPECT_EQ(dma.read(kCcr1, 4), 0x2520u);
  EXPECT_FALSE(dma.active(1));
}

TEST_F(DmaTest, AddressesAndCountStayWhileTheChannelIsEnabled) {
  configure(0x2520, 1);
  const std::size_t errors = diagnostics.count(Severity::kGuestError);
  dma.write(kCndtr1, 7, 4);
  dma.write(kCmar1, FakeBus::kRam, 4);
  EXPECT_EQ(dma.read(kCndtr1, 4), 1u);
  EXPECT_EQ(dma.read(kCmar1, 4), kTarget);
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), errors + 2);
}

TEST_F(DmaTest, RepeatedTransfersReportedInBulkMoveCounterAndFlags) {
  configure(0x0020, 4);          // circular, 8 bits, no increments, a block of 4
  EXPECT_FALSE(dma.repeats(1));  // nothing copied yet
  source.value = 9;
  dma.request(1);
  scheduler.advance_to(scheduler.now() + Dma::kLatency);
  ASSERT_TRUE(dma.repeats(1));
  EXPECT_EQ(dma.read(kCndtr1, 4), 3u);
  EXPECT_EQ(dma.read(kIsr, 4), 0x0u);
  dma.add_repeats(1, 1);  // the second transfer: half of the block
  EXPECT_EQ(dma.read(kCndtr1, 4), 2u);
  EXPECT_EQ(dma.read(kIsr, 4), 0x5u);
  dma.write(kIfcr, 0x1, 4);
  dma.add_repeats(1, 5);  // through the end of the block and beyond: 7 in all
  EXPECT_EQ(dma.read(kCndtr1, 4), 1u);
  EXPECT_EQ(dma.read(kIsr, 4), 0x7u);
  EXPECT_EQ(dma.transfers(1), 7u);
  EXPECT_EQ(source.reads, 1);
}

// HTIF comes when CNDTR, counting down, reaches half the block rounded down
// (block / 2): after 1 transfer of 2, 2 of 3 or 4, 3 of 5 or 6; one at a time
// a block of 3 sets it with one transfer left, as above. After the block
// has gone round three times in bulk, the flag comes after the same
// transfer of the block whether the rest is reported or carried out.
TEST_F(DmaTest, HalfTransferOfABlockAfterBulkRepeatsComesAtItsHalf) {
  struct Case {
    std::uint32_t block;
    std::uint32_t half;  // transfers of the block after which HTIF is set
  };
  const Case cases[] = {{2, 1}, {3, 2}, {4, 2}, {5, 3}, {6, 3}, {7, 4}};
  constexpr std::uint32_t kHtif = 0x5, kTcif = 0x3;  // with GIF
  // The transfers after the bulk: reported at once, one report each, or made.
  enum class How : std::uint8_t { kOneReport, kAReportEach, kCarriedOut };
  const char* const how_named[] = {"in one report", "a report each", "carried out"};
  for (const Case& c : cases) {
    for (std::uint32_t made = 1; made < c.block; ++made) {
      for (const How how : {How::kOneReport, How::kAReportEach, How::kCarriedOut}) {
        SCOPED_TRACE("block " + std::to_string(c.block) + ", " + std::to_string(made) +
                     " transfers into it, " + how_named[static_cast<int>(how)]);
        dma.reset();
        configure(0x0020, c.block);  // circular, 8 bits, no increments
        dma.request(1);
        scheduler.advance_to(scheduler.now() + Dma::kLatency);
        ASSERT_TRUE(dma.repeats(1));
        dma.add_repeats(1, 3 * c.block - 1);  // to the end of the third block
        ASSERT_EQ(dma.read(kCndtr1, 4), c.block);
        ASSERT_EQ(dma.read(kIsr, 4), kHtif | kTcif);
        dma.write(kIfcr, 0x1, 4);
        if (how == How::kOneReport) {
          dma.add_repeats(1, made);
        } else {
          for (std::uint32_t i = 0; i < made; ++i) {
            if (how == How::kAReportEach) {
              dma.add_repeats(1, 1);
            } else {
              dma.request(1);
              scheduler.advance_to(scheduler.now() + Dma::kLatency);
            }
          }
        }
        EXPECT_EQ(dma.read(kCndtr1, 4), c.block - made);
        EXPECT_EQ(dma.read(kIsr, 4), made >= c.half ? kHtif : 0u);
        EXPECT_EQ(dma.transfers(1), 3 * c.block + made);
      }
    }
  }
}

// RM0008, DMA_CCRx DIR = 1: read from memory, written to the peripheral,
// each side at its own size (here 16-bit memory into a 32-bit register).
TEST_F(DmaTest, MemoryToPeripheralReadsMemoryAndWritesTheRegister) {
  const std::uint8_t ram[] = {0x11, 0x11, 0xB2, 0xA2};
  for (std::size_t i = 0; i < 4; ++i) bus.ram[0x10 + i] = ram[i];
  configure(0x0690, 2);  // DIR, MINC, PSIZE 32, MSIZE 16
  transfer();
  transfer();
  using W = FakeSource::Write;
  EXPECT_EQ(source.writes, (std::vector<W>{{0x4C, 0x1111, 4}, {0x4C, 0xA2B2, 4}}));
  EXPECT_EQ(source.reads, 0);
  EXPECT_EQ(bus.word(kTarget), 0xA2B21111u) << "memory is only read";
  EXPECT_EQ(dma.read(kCndtr1, 4), 0u);
}

// RM0008, PINC/MINC: each address steps by its own side's size, PSIZE for
// the peripheral and MSIZE for memory.
TEST_F(DmaTest, EachAddressStepsByItsOwnSize) {
  struct Case {
    const char* what;
    std::uint32_t ccr;
    std::vector<std::uint32_t> offsets;  // read at the peripheral
    std::uint32_t mstep;                 // bytes between the memory writes
  };
  const Case cases[] = {
      {"32-bit peripheral, 8-bit memory", 0x02C0, {0x4C, 0x50, 0x54}, 1},
      {"8-bit peripheral, 32-bit memory", 0x08C0, {0x4C, 0x4D, 0x4E}, 4},
      {"16-bit peripheral, 8-bit memory", 0x01C0, {0x4C, 0x4E, 0x50}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    source.offsets.clear();
    for (std::size_t i = 0x10; i < 0x30; ++i) bus.ram[i] = 0xEE;
    configure(c.ccr, 3);
    for (std::uint32_t v : {0x51u, 0x52u, 0x53u}) {
      source.value = v;
      transfer();
    }
    EXPECT_EQ(source.offsets, c.offsets);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(bus.ram[0x10 + c.mstep * i], 0x51 + i) << "transfer " << i;
    }
    EXPECT_EQ(bus.ram[0x10 + c.mstep * 3], 0xEE) << "written past the third";
  }
}

// RM0008, DMA_ISR/DMA_IFCR: channel n's GIF, TCIF, HTIF, TEIF at bits
// 4(n-1) to 4(n-1)+3; CTCIF, CHTIF and CTEIF clear their own flag only (GIF
// stays), CGIF clears all four.
TEST_F(DmaTest, EveryChannelHasItsFlagsAndEachClearBitItsFlag) {
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE("channel " + std::to_string(n));
    const unsigned shift = 4 * static_cast<unsigned>(n - 1);
    dma.reset();
    configure(0x0000, 2, n);  // 8 bits, no increments, a block of 2
    transfer(n);
    EXPECT_EQ(dma.read(kIsr, 4), 0x5u << shift);  // GIF, HTIF
    transfer(n);
    EXPECT_EQ(dma.read(kIsr, 4), 0x7u << shift);  // and TCIF
    EXPECT_EQ(dma.transfers(n), 2u);
    dma.write(kIfcr, 0x2u << shift, 4);  // CTCIF
    EXPECT_EQ(dma.read(kIsr, 4), 0x5u << shift);
    dma.write(kIfcr, 0x4u << shift, 4);  // CHTIF
    EXPECT_EQ(dma.read(kIsr, 4), 0x1u << shift);
    dma.write(kIfcr, 0xEu << shift, 4);  // the three flags again: GIF stays
    EXPECT_EQ(dma.read(kIsr, 4), 0x1u << shift);
    dma.write(kIfcr, 0x1u << shift, 4);  // CGIF
    EXPECT_EQ(dma.read(kIsr, 4), 0u);
  }
}

}  // namespace
}  // namespace board
