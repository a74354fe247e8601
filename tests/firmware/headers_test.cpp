// The firmware's module headers included by a C file (headers_c.c): the
// configuration macros' values, and what each LED switch calls.
#include <gtest/gtest.h>

#include <cstdint>

#include "headers_c.h"

namespace fwtest {
namespace {

constexpr std::uintptr_t kGpioCBase = 0x4001'1000;

TEST(Headers, ConfigurationMacrosHaveTheirValues) {
  EXPECT_EQ(c_oled_address, 0x78u) << "7-bit address 0x3C, write";
  EXPECT_EQ(c_on, 0u);
  EXPECT_EQ(c_off, 1u);
}

TEST(Headers, EachLedSwitchIsOneCallOnItsOwnPin) {
  struct Case {
    int led;
    unsigned char a;
    int set;  // 1: driven high (dark), 0: driven low (lit)
    unsigned pins;
  };
  const Case cases[] = {
      {1, 0, 0, 0x0002}, {1, 1, 1, 0x0002},     // ON lights, OFF darkens
      {2, 0, 0, 0x0004}, {2, 1, 1, 0x0004},     //
      {3, 0, 0, 0x0008}, {3, 1, 1, 0x0008},     //
      {1, 2, 1, 0x0002}, {3, 0xFF, 1, 0x0008},  // any non-zero argument is OFF
  };
  for (const Case& c : cases) {
    c_led_switch(c.led, c.a);
    ASSERT_EQ(c_port_call_count, 1) << "LED" << c.led << "(" << int{c.a} << ")";
    EXPECT_EQ(c_port_calls[0].set, c.set) << "LED" << c.led << "(" << int{c.a} << ")";
    EXPECT_EQ(c_port_calls[0].port, kGpioCBase) << "LED" << c.led;
    EXPECT_EQ(c_port_calls[0].pins, c.pins) << "LED" << c.led;
  }
}

}  // namespace
}  // namespace fwtest
