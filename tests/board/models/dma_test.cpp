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
  std::string_view name() const override { return "source"; }
  void reset() override {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    ++reads;
    offsets.push_back(offset);
    const std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    return value & mask;
  }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
};

class DmaTest : public ::testing::Test {
 protected:
  DmaTest() { bus.map(source, 0x4001'2400, 0x400); }
  void configure(std::uint32_t ccr, std::uint32_t count) {
    dma.write(kCcr1, ccr & ~1u, 4);
    dma.write(kCndtr1, count, 4);
    dma.write(kCpar1, kSource, 4);
    dma.write(kCmar1, kTarget, 4);
    dma.write(kCcr1, ccr | 1u, 4);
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

}  // namespace
}  // namespace board
