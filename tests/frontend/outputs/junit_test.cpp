// The JUnit report as Jenkins' and ant's readers take it: a testsuite with
// tests, failures, errors and time (seconds) attributes, a testcase per
// check, a failure or an error element with a message attribute and the
// details as its text.
#include "frontend/outputs/junit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace outputs {
namespace {

// Writes a report to a temporary file and reads it back with pugixml, so the checks see what an
// XML reader sees after unescaping.
TEST(Junit, CountsFailuresAndErrorsApartAndKeepsTheTextAsGiven) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("larkspur_junit_" + std::to_string(::getpid()) + ".xml"))
                               .string();
  // One passed case, two failures and one error. The names, messages and details hold quotes, <, >
  // and & so that a missing escape breaks the parse or changes the text.
  const std::vector<JunitCase> cases = {
      {"line 3: pass 1: reading \"VOL: 12*\"", "s.yaml", true, "", "", false},
      {"line 5: at 10 s: LEDs", "s.yaml", false, "LED1 is off, expected on", "", false},
      {"the last panel is a<b>&c.txt", "s.yaml", false, "3 pixels differ & \"more\"",
       "  +----\n 0 |X<o>\n", false},
      {"the run", "s.yaml", false, "the board stopped the run: HardFault", "", true},
  };
  ASSERT_TRUE(write_junit(path, "ramp & <more>", cases, 1.25).ok());
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  // The document is already in memory; removing the file before the assertion leaves nothing
  // behind when parsing fails.
  std::filesystem::remove(path);
  ASSERT_TRUE(parsed) << parsed.description();
  const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  EXPECT_STREQ(suite.attribute("name").value(), "ramp & <more>");
  EXPECT_EQ(suite.attribute("tests").as_int(), 4);
  // The error case is counted apart: 4 tests are 1 passed, 2 failures and 1 error.
  EXPECT_EQ(suite.attribute("failures").as_int(), 2);
  EXPECT_EQ(suite.attribute("errors").as_int(), 1);
  EXPECT_DOUBLE_EQ(suite.attribute("time").as_double(), 1.25);

  struct Want {
    const char* element;  // "" for a passed case
    const char* message;
    const char* text;
  };
  // In the order of cases, as both are indexed by i.
  const Want want[] = {{"", "", ""},
                       {"failure", "LED1 is off, expected on", ""},
                       {"failure", "3 pixels differ & \"more\"", "  +----\n 0 |X<o>\n"},
                       {"error", "the board stopped the run: HardFault", ""}};
  std::size_t i = 0;
  for (const pugi::xml_node t : suite.children("testcase")) {
    // Keeps a surplus testcase from indexing past the end of cases and want.
    ASSERT_LT(i, cases.size());
    EXPECT_EQ(t.attribute("name").value(), cases[i].name);
    EXPECT_STREQ(t.attribute("classname").value(), "s.yaml");
    const Want& w = want[i];
    if (*w.element == '\0') {
      EXPECT_FALSE(t.first_child()) << cases[i].name;
    } else {
      const pugi::xml_node f = t.child(w.element);
      ASSERT_TRUE(f) << cases[i].name;
      // One child in all, so a case cannot be both failure and error.
      EXPECT_EQ(std::distance(t.children().begin(), t.children().end()), 1) << cases[i].name;
      EXPECT_STREQ(f.attribute("message").value(), w.message);
      EXPECT_STREQ(f.text().get(), w.text);
    }
    ++i;
  }
  // Catches a report with too few testcases, which the loop would pass.
  EXPECT_EQ(i, cases.size());
}

}  // namespace
}  // namespace outputs
