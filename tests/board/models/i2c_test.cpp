// I2C2 as master transmitter on its bus: register values after set-up, the
// flag sequence of a write with its times, a missing device, BUSY and the
// STOP, the pins and the free bus a START needs, the line faults with the
// recovery by clocking SCL, and the traced waveform decoded back to bytes.
//
// PCLK1 36 MHz, core 72 MHz: fast mode with CCR 30 gives SCL low 60 and high
// 30 PCLK1 periods, 120 and 60 core cycles, 180 cycles (2.5 us) per bit.
#include "board/models/i2c.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/scheduler.h"
#include "board/models/gpio.h"
#include "board/models/ssd1306.h"
#include "tests/board/models/fakes.h"

namespace board {
namespace {

using testing::FakeClocks;

constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kOar1 = 0x08, kDr = 0x10, kSr1 = 0x14,
                        kSr2 = 0x18, kCcr = 0x1C, kTrise = 0x20;
constexpr std::uint32_t kPe = 0x1, kStart = 0x100, kStop = 0x200, kSwrst = 0x8000;
constexpr std::uint32_t kSb = 0x1, kAddr = 0x2, kBtf = 0x4, kTxe = 0x80, kAf = 0x400;
constexpr std::uint32_t kMsl = 0x1, kBusy = 0x2, kTra = 0x4;
constexpr std::uint32_t kGpioCrh = 0x04, kGpioIdr = 0x08, kGpioBsrr = 0x10, kGpioBrr = 0x14;
constexpr Cycles kBit = 180;  // one SCL period

// Picoseconds of a cycle count at 72 MHz, rounded down.
std::uint64_t ps(Cycles c) {
  return c * 1'000'000 / 72;
}

// A device that answers one address and writes down what it sees.
class Recorder final : public I2cDevice {
 public:
  std::uint8_t address_byte = 0x78;
  bool ack_bytes = true;
  std::vector<std::string> log;
  void start() override { log.push_back("S"); }
  bool address(std::uint8_t b) override {
    const bool ack = b == address_byte;
    log.push_back("A" + hex(b) + (ack ? "+" : "-"));
    return ack;
  }
  bool write(std::uint8_t b) override {
    log.push_back("W" + hex(b) + (ack_bytes ? "+" : "-"));
    return ack_bytes;
  }
  void stop() override { log.push_back("P"); }
  static std::string hex(std::uint8_t b) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15]};
  }
};

class I2cTest : public ::testing::Test {
 protected:
  I2cTest() { bus.attach(device); }

  void at(Cycles t) { scheduler.advance_to(t); }
  std::uint32_t r(std::uint32_t reg) { return i2c.read(reg, 2); }
  void w(std::uint32_t reg, std::uint32_t v) { i2c.write(reg, v, 2); }
  void pins(std::uint32_t field) {  // PB10 and PB11
    gpio.port('B').write(kGpioCrh, 0x44440044 | (field << 8) | (field << 12), 4);
  }
  // The register effects of the firmware's I2C_Configuration.
  void configure() {
    pins(0xF);  // alternate-function open-drain, 50 MHz
    i2c.reset();
    w(kCr1, kPe);
    w(kCr1, 0);
    w(kCr2, 36);
    w(kCcr, 0x801E);
    w(kTrise, 11);
    w(kCr1, kPe);
    w(kCr1, 0x0401);
    w(kOar1, 0x4030);
  }
  // I2C_CheckEvent: SR1 then SR2, every bit of the event set.
  bool event(std::uint32_t e) {
    const std::uint32_t sr1 = r(kSr1);
    const std::uint32_t sr2 = r(kSr2);
    return ((sr2 << 16 | sr1) & e) == e;
  }
  // Poll as the firmware does, letting time jump to the next event.
  void wait_for(std::uint32_t e) {
    while (!event(e)) {
      ASSERT_NE(scheduler.next_due(), kNever) << "nothing can end the wait for " << e;
      at(scheduler.next_due());
    }
  }
  // One write transaction of two bytes, as I2C_WriteByte makes it.
  void write_byte(std::uint8_t control, std::uint8_t data) {
    while (r(kSr2) & kBusy) at(scheduler.next_due());
    w(kCr1, r(kCr1) | kStart);
    wait_for(0x00030001);
    w(kDr, 0x78);
    wait_for(0x00070082);
    w(kDr, control);
    wait_for(0x00070084);
    w(kDr, data);
    wait_for(0x00070084);
    w(kCr1, r(kCr1) | kStop);
  }
  // Until the STOP is on the wire.
  void finish() {
    while (r(kSr2) & kBusy) at(scheduler.next_due());
  }

  Scheduler scheduler{72'000'000};
  FakeClocks clocks = FakeClocks::board();
  Diagnostics diagnostics;
  Gpio gpio{scheduler, diagnostics};
  I2cBus bus{scheduler, gpio, 'B', 10, 11};
  I2c i2c{scheduler, clocks, diagnostics, bus, "I2C2"};
  Recorder device;
};

TEST_F(I2cTest, RegistersAfterSetUp) {
  configure();
  EXPECT_EQ(r(kCr1), 0x0401u);
  EXPECT_EQ(r(kCr2), 36u);
  EXPECT_EQ(r(kCcr), 0x801Eu);
  EXPECT_EQ(r(kTrise), 11u);
  EXPECT_EQ(r(kOar1), 0x4030u);
  EXPECT_EQ(r(kSr1), 0u);
  EXPECT_EQ(r(kSr2), 0u);
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), 0u);
}

TEST_F(I2cTest, AWriteGoesThroughItsEventsAtTheBusTimes) {
  configure();
  struct Expect {
    Cycles at;
    std::uint32_t sr1, sr2;
  };
  at(1000);
  w(kCr1, 0x0401 | kStart);
  // START: SDA falls after Thigh (1060), SB after another Thigh (1120).
  for (const Expect& e :
       {Expect{1001, 0, kBusy}, Expect{1119, 0, kBusy}, Expect{1120, kSb, kMsl | kBusy}}) {
    at(e.at);
    EXPECT_EQ(r(kSr1), e.sr1) << e.at;
    EXPECT_EQ(r(kSr2), e.sr2) << e.at;
  }
  at(1130);
  w(kDr, 0x78);  // EV5 over; the address takes 9 clocks: ADDR at 1130 + 1620
  at(1130 + 9 * kBit - 1);
  EXPECT_EQ(r(kSr1), 0u);
  at(1130 + 9 * kBit);
  EXPECT_EQ(r(kSr1), kAddr | kTxe);  // EV6
  EXPECT_EQ(r(kSr2), kMsl | kBusy | kTra);
  EXPECT_EQ(r(kSr1), kTxe);  // read SR1 then SR2 cleared ADDR
  at(2760);
  w(kDr, 0x00);  // EV8_1: straight into the shift register, DR empty again
  EXPECT_EQ(r(kSr1), kTxe);
  at(2760 + 9 * kBit - 1);
  EXPECT_EQ(r(kSr1), kTxe);
  at(2760 + 9 * kBit);
  EXPECT_EQ(r(kSr1), kTxe | kBtf);  // EV8_2
  at(4390);
  w(kDr, 0xAE);  // BTF cleared by the write after the SR1 read
  EXPECT_EQ(r(kSr1), kTxe);
  at(4390 + 9 * kBit);
  EXPECT_EQ(r(kSr1), kTxe | kBtf);
  at(6020);
  w(kCr1, r(kCr1) | kStop);
  // STOP: SCL rises after Tlow, SDA after Thigh more: BUSY clears at 6200.
  at(6199);
  EXPECT_EQ(r(kSr2), kMsl | kBusy | kTra);
  at(6200);
  EXPECT_EQ(r(kSr2), 0u);
  EXPECT_EQ(r(kSr1), 0u);
  EXPECT_EQ(r(kCr1), 0x0401u);

  EXPECT_EQ(device.log, (std::vector<std::string>{"S", "A78+", "W00+", "WAE+", "P"}));
  ASSERT_EQ(bus.transaction_count(), 1u);
  const I2cTransaction& t = bus.transactions().back();
  EXPECT_EQ(t.start_ps, ps(1060));
  EXPECT_EQ(t.stop_ps, ps(6200));
  // 5,140 cycles of 125,000/9 ps, from the span itself: 71,388,888.9 ps
  // (the difference of the two times above would say ...889).
  EXPECT_EQ(t.length_ps, 71'388'888u);
  EXPECT_EQ(t.scl_low_ps, ps(120));
  EXPECT_EQ(t.scl_high_ps, ps(60));
  ASSERT_EQ(t.frames.size(), 3u);
  const Cycles starts[] = {1130, 2760, 4390};
  const std::uint8_t bytes[] = {0x78, 0x00, 0xAE};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.frames[i].start_ps, ps(starts[i])) << i;
    EXPECT_EQ(t.frames[i].byte, bytes[i]) << i;
    EXPECT_TRUE(t.frames[i].ack) << i;
  }
}

// The core clock halved inside a transaction: its length is the time from
// START to STOP, not its cycles told at the new clock.
TEST_F(I2cTest, ATransactionAcrossAClockChangeLastsFromItsStartToItsStop) {
  configure();
  at(1000);
  w(kCr1, r(kCr1) | kStart);
  wait_for(0x00030001);
  scheduler.set_hz(36'000'000);
  w(kDr, 0x78);
  wait_for(0x00070082);
  w(kCr1, r(kCr1) | kStop);
  finish();
  ASSERT_EQ(bus.transaction_count(), 1u);
  const I2cTransaction& t = bus.transactions().back();
  ASSERT_NE(t.stop_ps, 0u);
  EXPECT_EQ(t.length_ps, t.stop_ps - t.start_ps);
}

TEST_F(I2cTest, ReadingWithoutEffectsLeavesEv6Pending) {
  // The poll fast-forward looks at SR2 this way: it must see what a read
  // would return and must not end EV6 (that takes a real SR1-then-SR2 read).
  configure();
  w(kCr1, 0x0401 | kStart);
  wait_for(0x00030001);
  w(kDr, 0x78);
  at(scheduler.now() + 9 * kBit);
  ASSERT_EQ(r(kSr1), kAddr | kTxe);
  EXPECT_EQ(i2c.read_without_effects(kSr2, 2), kMsl | kBusy | kTra);
  EXPECT_EQ(i2c.read_without_effects(kSr2 + 1, 1), (kMsl | kBusy | kTra) >> 8);
  EXPECT_EQ(i2c.read_without_effects(kSr1, 2), kAddr | kTxe);  // ADDR still set
  EXPECT_EQ(r(kSr2), kMsl | kBusy | kTra);
  EXPECT_EQ(r(kSr1), kTxe);                                    // the real reads ended EV6
  EXPECT_EQ(i2c.read_without_effects(0x24, 2), std::nullopt);  // past TRISE: unknown
  EXPECT_EQ(diagnostics.count(board::Severity::kGuestError), 0u);
}

// EV6 ends only with a read of SR1 that sees ADDR, then a read of SR2
// (RM0008, I2C_SR1 ADDR: cleared by reading SR1 followed by reading SR2).
// Until then SCL is held: a byte written to DR stays there.
TEST_F(I2cTest, AddrClearsOnlyWhenSr1SawItBeforeTheSr2Read) {
  struct Case {
    const char* what;
    bool sr1_before_addr;  // an SR1 read while the address is still on the wire
    bool sr1_after_addr;   // an SR1 read once ADDR is set
    bool cleared;
  };
  const Case cases[] = {
      {"SR2 alone", false, false, false},
      {"SR1 read before ADDR came, then SR2", true, false, false},
      {"SR1 with ADDR, then SR2", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure();
    device.log.clear();
    w(kCr1, 0x0401 | kStart);
    wait_for(0x00030001);
    const Cycles t = scheduler.now();
    w(kDr, 0x78);
    if (c.sr1_before_addr) {
      at(t + 9 * kBit - 1);
      ASSERT_EQ(r(kSr1), 0u);
    }
    at(t + 9 * kBit);
    if (c.sr1_after_addr) {
      ASSERT_EQ(r(kSr1), kAddr | kTxe);
    }
    EXPECT_EQ(r(kSr2), kMsl | kBusy | kTra);
    EXPECT_EQ(i2c.read_without_effects(kSr1, 2), c.cleared ? kTxe : kAddr | kTxe);
    // The first data byte leaves only once EV6 is over.
    w(kDr, 0x40);
    at(scheduler.now() + 9 * kBit);
    EXPECT_EQ(device.log, c.cleared ? (std::vector<std::string>{"S", "A78+", "W40+"})
                                    : (std::vector<std::string>{"S", "A78+"}));
    if (!c.cleared) {
      EXPECT_EQ(r(kSr1), kAddr);  // TXE stays clear: the byte waits in DR
      EXPECT_EQ(r(kSr2), kMsl | kBusy | kTra);
      at(scheduler.now() + 9 * kBit);
      EXPECT_EQ(device.log, (std::vector<std::string>{"S", "A78+", "W40+"}));
    }
    w(kCr1, r(kCr1) | kStop);
    finish();
  }
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), 0u);
}

TEST_F(I2cTest, ANackSetsAfInsteadOfTheEvent) {
  configure();
  struct Case {
    std::uint8_t address;
    bool ack_bytes;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {0x7A, true, {"S", "A7A-", "P"}},           // nobody at that address
      {0x78, false, {"S", "A78+", "W40-", "P"}},  // the address answered, the byte refused
  };
  for (const Case& c : cases) {
    device.log.clear();
    device.ack_bytes = c.ack_bytes;
    const std::uint64_t before = bus.transaction_count();
    w(kCr1, r(kCr1) | kStart);
    wait_for(0x00030001);
    w(kDr, c.address);
    if (c.address == 0x78) {
      wait_for(0x00070082);
      w(kDr, 0x40);
    }
    while (!(r(kSr1) & kAf)) at(scheduler.next_due());
    EXPECT_EQ(r(kSr1) & (kAddr | kBtf), 0u);
    EXPECT_EQ(r(kSr2) & (kMsl | kBusy), kMsl | kBusy);
    w(kSr1, 0xFFFF & ~kAf);  // AF is cleared by writing 0
    EXPECT_EQ(r(kSr1) & kAf, 0u);
    w(kCr1, r(kCr1) | kStop);
    at(scheduler.now() + 2 * kBit);
    EXPECT_EQ(r(kSr2), 0u);
    EXPECT_EQ(device.log, c.log);
    ASSERT_EQ(bus.transaction_count(), before + 1);
    EXPECT_FALSE(bus.transactions().back().frames.back().ack);
  }
}

TEST_F(I2cTest, TheNextStartComesOnlyAfterTheStop) {
  configure();
  write_byte(0x40, 0x01);
  const Cycles stop = scheduler.now();
  w(kCr1, r(kCr1) | kStart);  // at once, while the STOP is still on the wire
  at(stop + 180 + 119);
  EXPECT_EQ(r(kSr1) & kSb, 0u);
  at(stop + 180 + 120);
  EXPECT_EQ(r(kSr1) & kSb, kSb);
  EXPECT_EQ(bus.transactions().back().stop_ps, ps(stop + 180));
}

TEST_F(I2cTest, AStartWaitsForOpenDrainAlternatePinsAndIsDroppedWithoutPe) {
  configure();
  pins(0x4);  // floating inputs
  w(kCr1, 0x0401 | kStart);
  at(10'000);
  EXPECT_EQ(r(kSr1), 0u);
  EXPECT_EQ(r(kCr1), 0x0501u);  // still requested
  pins(0xB);                    // alternate push-pull: still not
  at(20'000);
  EXPECT_EQ(r(kSr1), 0u);
  pins(0xF);
  at(20'000 + 120);
  EXPECT_EQ(r(kSr1), kSb);
  w(kCr1, r(kCr1) | kStop);
  at(30'000);
  w(kCr1, kStart);  // PE 0: no START
  EXPECT_EQ(r(kCr1), 0u);
}

TEST_F(I2cTest, SclHeldLowKeepsTheBusBusyUntilASoftwareReset) {
  configure();
  bus.hold_scl_low(true);
  EXPECT_EQ(r(kSr2), kBusy);
  w(kCr1, r(kCr1) | kStart);
  at(100'000);
  EXPECT_EQ(r(kSr1), 0u);
  bus.hold_scl_low(false);  // SCL rising is no STOP: BUSY stays
  at(200'000);
  EXPECT_EQ(r(kSr1), 0u);
  EXPECT_EQ(r(kSr2), kBusy);
  w(kCr1, kSwrst);
  EXPECT_EQ(r(kSr2), 0u);
  w(kCr1, 0);
  EXPECT_EQ(r(kCr2), 0u);  // everything at its reset value
  configure();
  write_byte(0x00, 0xAF);
  finish();
  EXPECT_EQ(device.log.back(), "P");
}

TEST_F(I2cTest, AStuckDeviceLetsSdaGoAfterNineClocksOfSclAsGpio) {
  configure();
  bus.hold_sda_low(true);  // SDA falls while SCL is high: a START on the wire
  EXPECT_EQ(r(kSr2), kBusy);
  at(1000);
  bus.hold_sda_low(false);
  EXPECT_FALSE(bus.sda());
  EXPECT_TRUE(bus.sda_stuck());
  // Recovery: SCL and SDA as open-drain outputs, released, then nine clocks.
  GpioPort& b = gpio.port('B');
  b.write(kGpioBsrr, 0x0C00, 4);
  pins(0x7);
  for (int pulse = 1; pulse <= 9; ++pulse) {
    at(scheduler.now() + 200);
    b.write(kGpioBrr, 0x0400, 4);
    at(scheduler.now() + 200);
    b.write(kGpioBsrr, 0x0400, 4);
    at(scheduler.now() + 200);
    b.write(kGpioBrr, 0x0400, 4);
    EXPECT_EQ((b.read(kGpioIdr, 4) >> 11) & 1, pulse == 9 ? 1u : 0u) << "after pulse " << pulse;
  }
  EXPECT_EQ(r(kSr2), kBusy);
  // A STOP: SDA low while SCL is low, SCL high, then SDA high.
  b.write(kGpioBrr, 0x0800, 4);
  b.write(kGpioBsrr, 0x0400, 4);
  b.write(kGpioBsrr, 0x0800, 4);
  EXPECT_EQ(r(kSr2), 0u);
  EXPECT_EQ(device.log, (std::vector<std::string>{"S", "P"}));
  pins(0xF);
  device.log.clear();
  write_byte(0x00, 0xA6);
  finish();
  EXPECT_EQ(device.log, (std::vector<std::string>{"S", "A78+", "W00+", "WA6+", "P"}));
}

TEST_F(I2cTest, AFaultInsideAByteStretchesTheClockOrTakesTheArbitration) {
  configure();
  constexpr std::uint32_t kArlo = 0x200;
  // SCL held from 250 cycles into the address (in the low phase of bit 1,
  // whose rise is due at +300) until +1250: everything after moves 950 later.
  w(kCr1, r(kCr1) | kStart);
  wait_for(0x00030001);
  const Cycles t = scheduler.now();
  w(kDr, 0x78);
  at(t + 250);
  bus.hold_scl_low(true);
  at(t + 1250);
  bus.hold_scl_low(false);
  at(t + 9 * kBit + 950 - 1);
  EXPECT_EQ(r(kSr1), 0u);
  at(t + 9 * kBit + 950);
  EXPECT_EQ(r(kSr1), kAddr | kTxe);
  r(kSr2);
  w(kCr1, r(kCr1) | kStop);
  finish();

  // SDA held low from 100 cycles into the address 0x78 = 0111 1000: the
  // master loses when it lets bit 1 go high while SCL is high, at +300.
  w(kCr1, r(kCr1) | kStart);
  wait_for(0x00030001);
  const Cycles u = scheduler.now();
  w(kDr, 0x78);
  at(u + 100);
  bus.hold_sda_low(true);
  at(u + 299);
  EXPECT_EQ(r(kSr1), 0u);
  at(u + 300);
  EXPECT_EQ(r(kSr1), kArlo);
  EXPECT_EQ(r(kSr2), kBusy);  // no longer master; the bus is held
  EXPECT_FALSE(bus.transactions().back().frames.back().ack);
  EXPECT_EQ(bus.transactions().back().stop_ps, 0u);
  w(kSr1, 0xFFFF & ~kArlo);
  EXPECT_EQ(r(kSr1), 0u);
}

TEST_F(I2cTest, TheTracedWaveformDecodesToTheBytesSent) {
  configure();
  struct Edge {
    Cycles cycle;
    int pin;
    bool level;
  };
  std::vector<PinChange> trace;
  gpio.set_pin_change_sink([&](const PinChange& p) { trace.push_back(p); });
  at(1000);
  write_byte(0x00, 0xAE);
  at(scheduler.now() + 1000);
  gpio.flush_trace();

  // Decode as a logic analyser would: START and STOP while SCL is high,
  // data sampled on each rising SCL.
  bool scl = true, sda = true;
  std::vector<std::string> decoded;
  int bits = 0;
  unsigned byte = 0;
  std::uint64_t last_ps = 0;
  std::uint64_t first_rise = 0;
  for (const PinChange& p : trace) {
    ASSERT_EQ(p.port, 'B');
    ASSERT_GE(p.ps, last_ps);
    last_ps = p.ps;
    if (p.pin == 10) {
      scl = p.level;
      if (!scl) continue;
      if (first_rise == 0) first_rise = p.ps;
      if (bits < 8) {
        byte = byte << 1 | sda;
        ++bits;
      } else {
        decoded.push_back(Recorder::hex(static_cast<std::uint8_t>(byte)) + (sda ? "-" : "+"));
        bits = 0;
        byte = 0;
      }
    } else {
      if (scl) decoded.push_back(p.level ? "P" : "S");
      sda = p.level;
    }
  }
  EXPECT_EQ(decoded, (std::vector<std::string>{"S", "78+", "00+", "AE+", "P"}));
  // The first SCL rise: START at 1000, SB at 1120, the address written at
  // once, Tlow later.
  EXPECT_EQ(first_rise, ps(1240));
}

TEST_F(I2cTest, CommandsReachThePanel) {
  Ssd1306 panel{diagnostics};
  bus.attach(panel);
  device.address_byte = 0x00;  // out of the way
  configure();
  for (std::uint8_t b : {0x8D, 0x14, 0xAF}) write_byte(0x00, b);
  finish();
  EXPECT_TRUE(panel.settings().charge_pump);
  EXPECT_TRUE(panel.settings().display_on);
  EXPECT_EQ(bus.transaction_count(), 3u);
}

// RM0008, I2C_CCR: standard mode Thigh = Tlow = CCR; fast mode with DUTY 0
// Tlow = 2 CCR, Thigh = CCR, with DUTY 1 Tlow = 16 CCR, Thigh = 9 CCR, in
// PCLK1 periods (36 MHz: two core cycles each). SB comes Thigh of setup and
// Thigh of hold after the START is asked for on a free bus; ADDR nine SCL
// periods after the address is written.
TEST_F(I2cTest, TheClockShapeFollowsCcrInEachMode) {
  struct Case {
    const char* what;
    std::uint32_t ccr;
    Cycles lo, hi;  // core cycles
  };
  const Case cases[] = {
      {"standard mode, CCR 180 (100 kHz)", 0x00B4, 360, 360},
      {"fast mode, DUTY 0, CCR 30", 0x801E, 120, 60},
      {"fast mode, DUTY 1, CCR 4", 0xC004, 128, 72},
      {"fast mode, DUTY 1, CCR 1", 0xC001, 32, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure();
    w(kCr1, 0);
    w(kCcr, c.ccr);
    w(kCr1, 0x0401);
    const Cycles t = scheduler.now() + 1000;
    at(t);
    w(kCr1, 0x0401 | kStart);
    at(t + 2 * c.hi - 1);
    EXPECT_EQ(r(kSr1) & kSb, 0u);
    at(t + 2 * c.hi);
    ASSERT_EQ(r(kSr1), kSb);
    w(kDr, 0x78);
    at(t + 2 * c.hi + 9 * (c.lo + c.hi) - 1);
    EXPECT_EQ(r(kSr1) & kAddr, 0u);
    at(t + 2 * c.hi + 9 * (c.lo + c.hi));
    EXPECT_EQ(r(kSr1), kAddr | kTxe);
    r(kSr2);
    w(kCr1, r(kCr1) | kStop);
    finish();
    const I2cTransaction& tr = bus.transactions().back();
    EXPECT_EQ(tr.scl_low_ps, ps(c.lo));
    EXPECT_EQ(tr.scl_high_ps, ps(c.hi));
    EXPECT_EQ(tr.start_ps, ps(t + c.hi));
  }
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), 0u);
}

// RM0008, I2C_CR1 STOP: generated after the current byte transfer or after
// the current START condition. A byte already waiting in DR is not sent.
TEST_F(I2cTest, AStopAskedForMidByteComesAfterThatByte) {
  enum class When : std::uint8_t { kDuringStart, kDuringAddress, kDuringData };
  struct Case {
    const char* what;
    When when;
    std::vector<std::string> log;
    std::uint32_t sr1;  // as the START or byte ends: no BTF with a byte still in DR
  };
  const Case cases[] = {
      {"during the START", When::kDuringStart, {"S", "P"}, kSb},
      {"during the address", When::kDuringAddress, {"S", "A78+", "P"}, kAddr | kTxe},
      {"during a data byte, the next one in DR", When::kDuringData, {"S", "A78+", "W40+", "P"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure();
    device.log.clear();
    w(kCr1, 0x0401 | kStart);
    if (c.when != When::kDuringStart) {
      wait_for(0x00030001);
      w(kDr, 0x78);
    }
    if (c.when == When::kDuringData) {
      wait_for(0x00070082);
      w(kDr, 0x40);  // straight to the shift register
      w(kDr, 0x41);  // waits in DR
    }
    const Cycles t = scheduler.now();
    at(t + 50);
    w(kCr1, r(kCr1) | kStop);
    EXPECT_TRUE(r(kCr1) & kStop);
    // The byte or START under way runs to its end before the STOP.
    const Cycles end = c.when == When::kDuringStart ? t + 120 : t + 9 * kBit;
    at(end);
    EXPECT_EQ(r(kSr1), c.sr1);
    while ((r(kSr2) & kBusy) && scheduler.next_due() != kNever) at(scheduler.next_due());
    ASSERT_EQ(r(kSr2), 0u) << "the STOP never came";
    EXPECT_EQ(device.log, c.log);
    EXPECT_EQ(r(kSr2), 0u);
    EXPECT_EQ(r(kCr1), 0x0401u);
    EXPECT_EQ(bus.transactions().back().stop_ps, ps(end + 180));
  }
}

// The bus's state comes back whole: driven to a point where it holds
// something of its own (a byte on the wire with the device's acknowledge to
// come, a device stuck on SDA with some clocks counted, the SDA fault on),
// saved with the rest of this small board, the board runs on; restored, it
// does the same again. What the bus left out of its state would differ the
// second time, as the run on has changed it.
class I2cBusSnapshotTest : public I2cTest {
 protected:
  struct Saved {
    Scheduler::State time;
    std::vector<std::uint8_t> port, i2c, bus;
  };
  static std::vector<std::uint8_t> save(const Stateful& s) {
    StateWriter w;
    s.save_state(w);
    return w.bytes();
  }
  static void load(Stateful& s, const std::vector<std::uint8_t>& bytes) {
    StateReader r(bytes);
    s.load_state(r);
    EXPECT_TRUE(r.at_end());
  }
  Saved snapshot() { return {scheduler.save(), save(gpio.port('B')), save(i2c), save(bus)}; }
  void restore(const Saved& s) {
    scheduler.restore(s.time);
    load(gpio.port('B'), s.port);  // as the board does: mapped models, then the bus
    load(i2c, s.i2c);
    load(bus, s.bus);
  }
  // SCL as a GPIO open-drain output: one pulse; SDA as it reads after it.
  bool pulse() {
    GpioPort& b = gpio.port('B');
    at(scheduler.now() + 200);
    b.write(kGpioBsrr, 0x0400, 4);
    at(scheduler.now() + 200);
    b.write(kGpioBrr, 0x0400, 4);
    return ((b.read(kGpioIdr, 4) >> 11) & 1) != 0;
  }
  void as_gpio() {
    gpio.port('B').write(kGpioBsrr, 0x0C00, 4);
    pins(0x7);
    gpio.port('B').write(kGpioBrr, 0x0400, 4);
  }
  // SDA after each of nine pulses with the SDA fault on, then nine after it.
  std::vector<std::string> pulses_across_the_release() {
    std::vector<std::string> seen;
    for (int i = 0; i < 9; ++i) seen.push_back(pulse() ? "1" : "0");
    bus.hold_sda_low(false);
    for (int i = 0; i < 9; ++i) seen.push_back(pulse() ? "1" : "0");
    return seen;
  }
  // What a write leaves: the device's log, the transactions that ended since
  // first_tx and the time and status at the end.
  std::vector<std::string> outcome_of_the_write(std::size_t first_tx) {
    finish();
    std::vector<std::string> seen = device.log;
    for (std::size_t i = first_tx; i < bus.transactions().size(); ++i) {
      const I2cTransaction& t = bus.transactions()[i];
      std::string line = std::to_string(t.start_ps) + "-" + std::to_string(t.stop_ps);
      for (const I2cTransaction::Frame& f : t.frames) {
        line +=
            " " + std::to_string(f.start_ps) + ":" + Recorder::hex(f.byte) + (f.ack ? "+" : "-");
      }
      seen.push_back(line);
    }
    seen.push_back(std::to_string(scheduler.now()) + " " + std::to_string(r(kSr1)) + " " +
                   std::to_string(r(kSr2)));
    return seen;
  }
};

TEST_F(I2cBusSnapshotTest, AByteOnTheWireGoesOnAsBefore) {
  configure();
  w(kCr1, r(kCr1) | kStart);
  wait_for(0x00030001);
  w(kDr, 0x78);
  wait_for(0x00070082);
  w(kDr, 0x00);
  const Cycles t = scheduler.now();
  at(t + 4 * kBit + 50);  // the control byte half sent
  device.log.clear();
  const Saved snap = snapshot();

  auto rest = [&] {
    const std::size_t first = bus.transactions().size();  // the log keeps growing
    at(t + 9 * kBit + 10);
    wait_for(0x00070084);
    w(kDr, 0xA6);
    wait_for(0x00070084);
    w(kCr1, r(kCr1) | kStop);
    return outcome_of_the_write(first);
  };
  const std::vector<std::string> once = rest();
  // The device saw the control byte and the data, the transaction holds all
  // three frames from the address on.
  ASSERT_GE(once.size(), 3u);
  EXPECT_EQ(once[0], "W00+");
  EXPECT_EQ(once[1], "WA6+");
  EXPECT_EQ(once[2], "P");
  EXPECT_EQ(once.size(), 5u);
  device.log.clear();
  restore(snap);
  EXPECT_EQ(rest(), once);
}

TEST_F(I2cBusSnapshotTest, AStuckDeviceAndTheSdaFaultComeBack) {
  configure();
  as_gpio();
  bus.hold_sda_low(true);
  at(scheduler.now() + 1000);
  // With the fault on, clocks count for nothing; after it, the stuck device
  // takes nine.
  const Saved with_fault = snapshot();
  const std::vector<std::string> once = pulses_across_the_release();
  const std::vector<std::string> want = {"0", "0", "0", "0", "0", "0", "0", "0", "0",
                                         "0", "0", "0", "0", "0", "0", "0", "0", "1"};
  EXPECT_EQ(once, want);
  restore(with_fault);
  EXPECT_EQ(pulses_across_the_release(), want);

  // Stuck with four clocks counted: five more let SDA go.
  bus.hold_sda_low(true);
  at(scheduler.now() + 1000);
  bus.hold_sda_low(false);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(pulse());
  const Saved counted = snapshot();
  std::vector<bool> after;
  for (int i = 0; i < 6; ++i) after.push_back(pulse());
  const std::vector<bool> five_more = {false, false, false, false, true, true};
  EXPECT_EQ(after, five_more);
  restore(counted);
  after.clear();
  for (int i = 0; i < 6; ++i) after.push_back(pulse());
  EXPECT_EQ(after, five_more);
}

// A snapshot taken part way through a write brings the peripheral back as it
// was: restored after a reset and another transfer have changed everything,
// the rest of the write goes as it went the first time (the same bus traffic
// at the same times, the same flags, no complaint). Taken where the two-step
// clears have seen SR1, in the middle of the address frame, while a device
// stretches the clock, on BTF and with a byte waiting in DR.
TEST_F(I2cTest, ASnapshotPartWayThroughAWriteGoesOnAsBefore) {
  // Waits bounded by the events that can end them.
  const auto until = [this](std::uint32_t e) {
    for (int i = 0; i < 1000 && !event(e) && scheduler.next_due() != kNever; ++i) {
      at(scheduler.next_due());
    }
  };
  const std::vector<std::function<void()>> steps = {
      [&] { w(kCr1, r(kCr1) | kStart); },
      [&] { until(0x00030001); },  // 1: SB seen
      [&] { w(kDr, 0x78); },
      [&] { at(scheduler.now() + 2 * kBit); },  // 3: in the address frame
      [&] {
        at(scheduler.now() + 70);  // in the low phase of bit 2
        bus.hold_scl_low(true);
      },  // 4: stretched
      [&] {
        at(scheduler.now() + 1000);
        bus.hold_scl_low(false);
      },
      [&] { until(0x00070082); },
      [&] { w(kDr, 0x40); },
      [&] { until(0x00070084); },  // 8: BTF seen
      [&] { w(kDr, 0xAE); },       // straight to the shift register
      [&] { w(kDr, 0xAF); },       // 10: waits in DR
      [&] { until(0x00070084); },
      [&] { w(kCr1, r(kCr1) | kStop); },
      [&] {
        for (int i = 0; i < 100 && (r(kSr2) & kBusy) && scheduler.next_due() != kNever; ++i) {
          at(scheduler.next_due());
        }
      },
  };
  struct Outcome {
    std::vector<std::string> log;
    Cycles end = 0;
    std::uint64_t stop_ps = 0;
    std::size_t errors = 0;  // guest errors on the way
    std::uint32_t sr1 = 0, sr2 = 0, cr1 = 0;
    bool operator==(const Outcome&) const = default;
  };
  const auto rest_from = [&](std::size_t first) {
    const std::size_t errors = diagnostics.count(Severity::kGuestError);
    for (std::size_t i = first; i < steps.size(); ++i) steps[i]();
    return Outcome{device.log,
                   scheduler.now(),
                   bus.transactions().empty() ? 0 : bus.transactions().back().stop_ps,
                   diagnostics.count(Severity::kGuestError) - errors,
                   r(kSr1),
                   r(kSr2),
                   r(kCr1)};
  };
  for (const std::size_t taken_after : {1u, 3u, 4u, 8u, 10u}) {
    SCOPED_TRACE(taken_after);
    configure();
    device.log.clear();
    for (std::size_t i = 0; i <= taken_after; ++i) steps[i]();
    const Scheduler::State time = scheduler.save();
    StateWriter pins, wire, model;
    gpio.port('B').save_state(pins);
    bus.save_state(wire);
    i2c.save_state(model);
    const std::size_t logged = device.log.size();
    const Outcome first = rest_from(taken_after + 1);
    ASSERT_EQ(first.log, (std::vector<std::string>{"S", "A78+", "W40+", "WAE+", "WAF+", "P"}));
    ASSERT_EQ(first.errors, 0u);
    ASSERT_EQ(first.sr2, 0u);

    // Everything changed: a reset, and a START to read from an address
    // nobody answers, stretched.
    bus.hold_scl_low(false);
    configure();
    w(kCr1, r(kCr1) | kStart);
    until(0x00030001);
    w(kDr, 0x3D);
    at(scheduler.now() + 5 * kBit);
    bus.hold_scl_low(true);
    at(scheduler.now() + 3 * kBit);
    bus.hold_scl_low(false);
    at(scheduler.now() + 12 * kBit);

    scheduler.restore(time);
    StateReader pins_back(pins.bytes()), wire_back(wire.bytes()), model_back(model.bytes());
    gpio.port('B').load_state(pins_back);
    bus.load_state(wire_back);
    i2c.load_state(model_back);
    EXPECT_TRUE(model_back.at_end());
    device.log.resize(logged);
    const Outcome again = rest_from(taken_after + 1);
    EXPECT_EQ(again.log, first.log);
    EXPECT_EQ(again.end, first.end);
    EXPECT_EQ(again.stop_ps, first.stop_ps);
    EXPECT_EQ(again.errors, 0u);
    EXPECT_TRUE(again == first);
  }
}

}  // namespace
}  // namespace board
