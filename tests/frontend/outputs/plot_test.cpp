// The plot's script: the data inline, the shaded windows, and titles that
// cannot end the string they stand in.
#include "frontend/outputs/plot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PlotScript, HoldsTheDataTheWindowsAndQuotedTitles) {
  outputs::PlotSpec spec;
  spec.title = "a \"quoted\"\nsystem \"rm x\"";
  spec.x_label = "t";
  spec.y_label = "V";
  spec.series.push_back({"input", {{0, 1.5}, {10, 2.25}}, true});
  spec.shaded.emplace_back(3, 4);
  spec.shaded_title = "fault";
  const std::string s = outputs::plot_script(spec, "/tmp/o \"x\".png");
  EXPECT_NE(s.find("$s0 << EOD\n0 1.5\n10 2.25\nEOD\n"), std::string::npos) << s;
  EXPECT_NE(s.find("set object rectangle from 3, graph 0 to 4, graph 1"), std::string::npos);
  EXPECT_NE(s.find(R"(set output "/tmp/o \"x\".png")"
                   "\n"),
            std::string::npos)
      << s;
  // The title's quotes are escaped and its line end dropped: one line.
  EXPECT_NE(s.find(R"(set title "a \"quoted\"system \"rm x\"")"
                   "\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("with steps"), std::string::npos);
  EXPECT_NE(s.find(R"(title "fault")"), std::string::npos);
}

}  // namespace
