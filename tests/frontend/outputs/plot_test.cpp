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

// A constant signal: the axis spans the least asked for, centred on it,
// with labels of three decimals (a millivolt), so that ticks read apart. A
// signal that spans more keeps gnuplot's own range.
TEST(PlotScript, AConstantSignalGetsAnAxisOfAFewMillivolts) {
  outputs::PlotSpec spec;
  spec.min_y_span = 0.01;
  spec.y_format = "%.3f";
  spec.series.push_back({"input", {{0, 12.65}, {206, 12.65}}, true});
  spec.series.push_back({"reading shown", {{6, 12.649999}, {206, 12.649999}}, true});
  const std::string s = outputs::plot_script(spec, "/tmp/p.png");
  EXPECT_NE(s.find("set format y \"%.3f\"\n"), std::string::npos) << s;
  // Centred between 12.649999 and 12.65: 12.6449995 to 12.6549995.
  EXPECT_NE(s.find("set yrange [12.6449995:12.6549995]\n"), std::string::npos) << s;

  spec.series[0].points = {{0, 3.0}, {206, 12.65}};
  EXPECT_EQ(outputs::plot_script(spec, "/tmp/p.png").find("set yrange"), std::string::npos);
}

}  // namespace
