// A JUnit XML report, the form CI systems show test results in: one test
// suite, one test case per check, a failure element with the message for
// each that failed.
#pragma once

#include <string>
#include <vector>

#include "board/core/result.h"

namespace outputs {

struct JunitCase {
  std::string name;
  std::string classname;
  bool passed = true;
  std::string message;  // the failure, one line
  std::string detail;   // the failure's text (a diff), may be empty
  bool error = false;   // not a check that failed: the run could not be made or ended early
};

// Writes the report; fails with the reason when the file cannot be written.
board::Status write_junit(const std::string& path, const std::string& suite,
                          const std::vector<JunitCase>& cases, double seconds);

}  // namespace outputs
