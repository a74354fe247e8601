// Names for the cases of parameterized tests. GoogleTest accepts only
// letters, digits and underscores there, so a case's own words are joined
// by single underscores: "Co set: a command then data" becomes
// "Co_set_a_command_then_data", "x86-64 machine" becomes "x86_64_machine".
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace testnames {

inline std::string param_name(std::string_view words) {
  std::string name;
  bool gap = false;
  for (const char c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    name += c;
    gap = false;
  }
  return name;
}

}  // namespace testnames
