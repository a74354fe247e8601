// The deliverables as the toolchain's nm sees them: the object module of the
// loop, which must link against the drivers' interface alone, and where the
// image keeps its tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fwtest {
namespace {

struct Symbols {
  std::set<std::string> undefined;
  std::set<std::string> defined;     // global definitions
  std::map<std::string, char> kind;  // nm's symbol class of each definition
};

Symbols read_symbols(const std::string& object) {
  const std::string command = std::string(LARKSPUR_NM) + " -g '" + object + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  Symbols s;
  if (!pipe) return s;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    // "         U name" or "00000000 T name"
    std::istringstream in(line);
    std::string a, b, c;
    in >> a >> b >> c;
    if (a == "U") {
      s.undefined.insert(b);
    } else if (!c.empty()) {
      s.defined.insert(c);
      s.kind[c] = b.empty() ? '?' : b[0];
    }
  }
  return s;
}

TEST(MainObject, NeedsOnlyTheDriversInterfaceAndSoftFloat) {
  const Symbols s = read_symbols(LARKSPUR_MAIN_OBJECT);
  ASSERT_FALSE(s.undefined.empty()) << "no symbols read from " << LARKSPUR_MAIN_OBJECT;

  const std::set<std::string> interface = {
      "DelayInit",    "ADC1_Init",       "I2C_Configuration",
      "OLED_Init",    "LED_GPIO_Config", "Get_Adc_Average",
      "OLED_Fill",    "OLED_ShowCN",     "OLED_ShowStr",
      "OLED_ShowNum", "DelayS",          "ADC_ConvertedValue",
  };
  // The run-time's soft-float routines: arithmetic, comparisons and
  // conversions of double (d) and float (f), and integer to floating point.
  const std::regex soft_float("__aeabi_(d|f|ui2|i2|ul2|l2)[a-z0-9]*");
  std::set<std::string> other;
  for (const std::string& name : s.undefined) {
    if (interface.count(name) == 0 && !std::regex_match(name, soft_float)) other.insert(name);
  }
  for (const std::string& name : other) ADD_FAILURE() << "main.o needs " << name;
  for (const std::string& name : interface) {
    EXPECT_EQ(s.undefined.count(name), 1u) << "main.o does not call " << name;
  }
  EXPECT_EQ(s.defined, (std::set<std::string>{"main", "ADC_ConvertedValueLocal"}));
}

// The fonts are constant data in flash (R: read-only data, not code); the title
// glyphs and the picture are initialised data in RAM (D).
TEST(Image, KeepsEachTableInItsDeclaredSection) {
  const Symbols s = read_symbols(LARKSPUR_ELF);
  const std::map<std::string, char> expected = {
      {"F6x8", 'R'}, {"F8X16", 'R'}, {"F16x16", 'D'}, {"BMP1", 'D'}};
  for (const auto& [table, kind] : expected) {
    ASSERT_EQ(s.kind.count(table), 1u) << table << " is not a global of the image";
    EXPECT_EQ(s.kind.at(table), kind) << table;
  }
}

}  // namespace
}  // namespace fwtest
