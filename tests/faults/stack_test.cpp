// The stack's high-water mark over whole passes, with and without the faults
// whose recovery runs the deepest code: the start-up code paints the 1 KiB
// stack with 0xDEADBEEF, and the words still painted from its bottom up are
// the ones never used.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <vector>

#include "tests/faults/fault_support.h"

namespace faults {
namespace {

constexpr std::uint32_t kPaint = 0xDEADBEEF;

// Bytes of stack ever used: from the top down to the lowest word that no
// longer holds the paint.
std::uint32_t high_water(Rig& rig) {
  const std::uint32_t bottom = rig.h.address("_sstack");
  const std::uint32_t top = rig.h.address("_estack");
  EXPECT_EQ(top - bottom, 1024u);
  const std::vector<std::uint8_t> stack = rig.h.read_bytes(bottom, top - bottom);
  std::uint32_t untouched = 0;
  for (std::size_t i = 0; i + 4 <= stack.size(); i += 4) {
    const std::uint32_t word = stack[i] | stack[i + 1] << 8 | stack[i + 2] << 16 |
                               static_cast<std::uint32_t>(stack[i + 3]) << 24;
    if (word != kPaint) break;
    untouched += 4;
  }
  return top - bottom - untouched;
}

struct StackCase {
  const char* name;
  std::optional<board::Fault> fault;
  double from = 0, to = 0;  // seconds from the start of pass 1
};

void PrintTo(const StackCase& c, std::ostream* os) {
  if (c.fault) {
    *os << board::to_string(*c.fault) << " from " << c.from << " s to " << c.to << " s";
  } else {
    *os << "no fault";
  }
}

class StackHighWater : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackHighWater, StaysWellUnderTheKilobyte) {
  const StackCase& c = GetParam();
  Rig rig(4095);
  rig.run_to("main");
  // Painted from the bottom: the start-up code has run, main has not.
  EXPECT_LT(high_water(rig), 64u);
  const double s1 = rig.next_pass();
  if (c.fault) {
    rig.run_until(s1 + c.from);
    rig.v().set_fault(*c.fault, true);
    rig.run_until(s1 + c.to);
    rig.v().set_fault(*c.fault, false);
  }
  // Whole passes, with the recovery at the start of the one after the fault.
  rig.next_pass();
  rig.next_pass();
  const std::uint32_t used = high_water(rig);
  std::cout << "stack high-water mark (" << c.name << "): " << used << " of 1024 bytes\n";
  RecordProperty("stack_bytes", static_cast<int>(used));
  EXPECT_GT(used, 64u);  // the loop did run: main and its calls used the stack
  EXPECT_LT(used, 512u);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, StackHighWater,
    ::testing::Values(StackCase{"NoFault", std::nullopt},
                      // Over the title and the label: give-up, bus recovery.
                      StackCase{"SdaLow", board::Fault::kSdaLow, 1.0, 5.0},
                      StackCase{"PanelAbsent", board::Fault::kPanelAbsent, 1.0, 5.0},
                      // Over the readings of pass 2.
                      StackCase{"AdcEocStuck", board::Fault::kAdcEocStuck, 206.0, 206.9}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
