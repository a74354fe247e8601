// The three status LEDs on PC1..PC3, lit while their pin is driven low.
#include "fixture.h"

namespace fwtest {
namespace {

// PC0 analog input (0), PC1..PC3 push-pull outputs at 50 MHz (3), PC4..PC7
// floating inputs as after reset (4).
constexpr std::uint32_t kCrlAfterStartUp = 0x4444'3330;

class Leds : public Firmware {
 protected:
  // The loop's first reading: the start-up, LED_GPIO_Config last, is over.
  void SetUp() override { run_to("Get_Adc_Average"); }

  // Lit LEDs as a bit mask: bit n for LED n.
  unsigned lit() const {
    unsigned m = 0;
    for (int n = 1; n <= 3; ++n) m |= vm.led_lit(n) ? 1u << n : 0u;
    return m;
  }
};

TEST_F(Leds, AreDarkAfterStartUpWithPc0StillAnalog) {
  EXPECT_EQ(lit(), 0u);
  EXPECT_EQ(peek(kGpioC + kGpioIdr) & 0xEu, 0xEu) << "PC1..PC3 read high";
  EXPECT_EQ(peek(kGpioC + kGpioCrl), kCrlAfterStartUp);
  for (int pin = 1; pin <= 3; ++pin) {
    EXPECT_EQ(vm.gpio().mode('C', pin).kind, board::PinKind::kOutPushPull) << "PC" << pin;
    EXPECT_EQ(vm.gpio().mode('C', pin).speed, 3) << "PC" << pin;
  }
  EXPECT_EQ(vm.gpio().mode('C', 0).kind, board::PinKind::kAnalog);
  EXPECT_EQ(peek(kRccApb2enr) & 0x218u, 0x218u) << "ports B and C and ADC1 keep their clocks";
}

TEST(LedsBeforeConfig, AreDarkWhileThePinsAreInputs) {
  board::Harness h(kElf);
  h.run_to("LED_GPIO_Config", board::RunLimits::seconds(1.0));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_FALSE(h.voltmeter().led_lit(n)) << n;
    EXPECT_EQ(h.voltmeter().gpio().mode('C', n).kind, board::PinKind::kFloating) << n;
  }
}

// LED1..LED3 are macros over the port's set and reset calls (what each expands
// to is checked on the host, in headers_test): here the same calls, made on the
// image, light and darken exactly their own LED.
TEST_F(Leds, EachSwitchChangesOnlyItsOwnLed) {
  struct Step {
    const char* call;
    std::uint32_t pins;
    unsigned lit_after;  // bit n: LED n lit
  };
  const Step steps[] = {
      {"GPIO_ResetBits", 1u << 2, 1u << 2},            // LED2(ON) lights LED 2 alone
      {"GPIO_SetBits", 1u << 2, 0},                    // LED2(OFF) darkens it
      {"GPIO_ResetBits", 1u << 1, 1u << 1},            // LED1(ON)
      {"GPIO_ResetBits", 1u << 3, 1u << 1 | 1u << 3},  // LED3(ON): the others keep their state
      {"GPIO_ResetBits", 1u << 2, 1u << 1 | 1u << 2 | 1u << 3},
      {"GPIO_SetBits", 1u << 1, 1u << 2 | 1u << 3},  // LED1(OFF)
      {"GPIO_SetBits", 1u << 3, 1u << 2},            // LED3(OFF)
      {"GPIO_SetBits", 1u << 2, 0},                  // LED2(OFF)
  };
  for (const Step& s : steps) {
    h.call(s.call, {kGpioC, s.pins});
    EXPECT_EQ(lit(), s.lit_after) << s.call << "(GPIOC, 0x" << std::hex << s.pins << ")";
    EXPECT_EQ(peek(kGpioC + kGpioCrl), kCrlAfterStartUp) << s.call;
    EXPECT_EQ(peek(kGpioC + kGpioOdr) & ~0xEu, 0u) << "no other pin of port C driven";
    EXPECT_EQ(vm.gpio().mode('C', 0).kind, board::PinKind::kAnalog);
  }
}

TEST_F(Leds, ASecondConfigLeavesTheSameDarkState) {
  h.call("GPIO_ResetBits", {kGpioC, 1u << 2});  // LED2(ON)
  ASSERT_TRUE(vm.led_lit(2));
  const std::uint32_t apb2 = peek(kRccApb2enr);
  h.call("LED_GPIO_Config");
  EXPECT_EQ(lit(), 0u);
  EXPECT_EQ(peek(kGpioC + kGpioCrl), kCrlAfterStartUp);
  EXPECT_EQ(peek(kGpioC + kGpioIdr) & 0xEu, 0xEu);
  EXPECT_EQ(peek(kRccApb2enr), apb2);
}

}  // namespace
}  // namespace fwtest
