// The ITM: stimulus ports sent only with ITMENA, their TER bit and TRCENA;
// the lock; the SWO packets a probe would see.
#include "board/core/itm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/core/diagnostics.h"

namespace board {
namespace {

// Drives an ITM through register writes and checks what leaves it on two callbacks: one gets a
// port number with the payload bytes, the other the framed SWO packets. The fixture appends both
// to vectors, so a test writes registers first and then compares everything collected. Control
// registers take effect only after the key has been written to the lock register.
constexpr std::uint32_t kTer = 0xE00, kTcr = 0xE80, kLar = 0xFB0, kLsr = 0xFB4;

class ItmTest : public ::testing::Test {
 protected:
  ItmTest() {
    itm.on_send([this](int port, std::span<const std::uint8_t> bytes) {
      ports.push_back(port);
      sent.insert(sent.end(), bytes.begin(), bytes.end());
    });
    itm.on_swo(
        [this](std::span<const std::uint8_t> p) { swo.insert(swo.end(), p.begin(), p.end()); });
  }
  // The key goes first: while locked, a write to TCR is dropped and it still reads 0. Bit n of ter
  // enables port n.
  void enable(std::uint32_t ter) {
    itm.write(kLar, itm::kUnlockKey, 4);
    itm.write(kTcr, 1, 4);
    itm.write(kTer, ter, 4);
  }
  Diagnostics diagnostics;
  bool trcena = true;
  // The callback reads trcena at each call, so a test can switch it after construction.
  // diagnostics is declared earlier because members initialize in declaration order.
  Itm itm{diagnostics, [this] { return trcena; }};
  std::vector<int> ports;
  std::vector<std::uint8_t> sent, swo;
};

TEST_F(ItmTest, LockedFromResetUntilTheKey) {
  EXPECT_EQ(itm.read(kLsr, 4), 3u);  // present and locked
  itm.write(kTcr, 1, 4);
  EXPECT_EQ(itm.read(kTcr, 4), 0u);
  itm.write(kLar, 0x1234, 4);  // a wrong key
  EXPECT_EQ(itm.read(kLsr, 4), 3u);
  itm.write(kLar, itm::kUnlockKey, 4);
  EXPECT_EQ(itm.read(kLsr, 4), 1u);
  itm.write(kTcr, 1, 4);
  EXPECT_EQ(itm.read(kTcr, 4), 1u);
  EXPECT_EQ(itm.read(kLar, 4), 0u);  // write-only
}

TEST_F(ItmTest, APortSendsOnlyWhenEverythingIsOn) {
  struct Case {
    bool itmena, ter, trcena, sends;
  } cases[] = {
      {true, true, true, true},
      {false, true, true, false},
      {true, false, true, false},
      {true, true, false, false},
  };
  for (const Case& c : cases) {
    sent.clear();
    itm.reset();
    trcena = c.trcena;
    itm.write(kLar, itm::kUnlockKey, 4);
    itm.write(kTcr, c.itmena ? 1 : 0, 4);
    // TER plays no part in the ready read: the third case clears it and still expects 1, though
    // nothing is sent.
    itm.write(kTer, c.ter ? 1 : 0, 4);
    // A probe keeps up: port 0 reads ready whenever the ITM is on.
    EXPECT_EQ(itm.read(0, 4), c.itmena && c.trcena ? 1u : 0u);
    itm.write(0, 'x', 1);
    EXPECT_EQ(sent.size(), c.sends ? 1u : 0u) << c.itmena << c.ter << c.trcena;
  }
}

TEST_F(ItmTest, EachWriteIsOnePacketOfItsSize) {
  enable(0xFFFF'FFFF);
  itm.write(0, 'H', 1);
  // Port n sits at offset 4 * n, and payloads leave low byte first. Port 5 with two bytes gives
  // header 5 << 3 | 2 = 0x2A.
  itm.write(4 * 5, 0xBEEF, 2);
  itm.write(4 * 31, 0x1122'3344, 4);
  EXPECT_EQ(ports, (std::vector<int>{0, 5, 31}));
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{'H', 0xEF, 0xBE, 0x44, 0x33, 0x22, 0x11}));
  // Headers: port << 3 | 1 (byte), 2 (half-word), 3 (word).
  EXPECT_EQ(swo,
            (std::vector<std::uint8_t>{0x01, 'H', 0x2A, 0xEF, 0xBE, 0xFB, 0x44, 0x33, 0x22, 0x11}));
}

TEST_F(ItmTest, OnlyThePortsEnabledInTerSend) {
  enable(1u << 3);
  itm.write(0, 'a', 1);
  itm.write(4 * 3, 'b', 1);
  EXPECT_EQ(ports, (std::vector<int>{3}));
}

}  // namespace
}  // namespace board
