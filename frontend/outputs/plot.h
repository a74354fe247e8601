// Plots as PNG files, drawn by gnuplot (a program of its own, run without a
// shell, fed one script with the data inline): lines over a shared x axis,
// and x ranges shaded behind them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "board/core/result.h"

namespace outputs {

struct PlotSeries {
  std::string title;
  std::vector<std::pair<double, double>> points;
  bool steps = false;  // a value holds until the next point
};

struct PlotSpec {
  std::string title, x_label, y_label;
  std::vector<PlotSeries> series;
  std::vector<std::pair<double, double>> shaded;  // x from, to
  std::string shaded_title;                       // for the key; empty: none
  // The y axis spans at least this much, centred on the data when they
  // span less (a constant signal), so that its ticks read apart; with
  // y_format ("%.3f") as their labels. 0 and "": gnuplot's own.
  double min_y_span = 0;
  std::string y_format;
};

// The gnuplot script that draws spec into path (for tests, and what
// write_plot runs).
std::string plot_script(const PlotSpec& spec, const std::string& path);

// Draws spec into path. Fails with the reason when gnuplot is missing or
// fails.
board::Status write_plot(const PlotSpec& spec, const std::string& path);

}  // namespace outputs
