// How the front end writes values into its messages: one way each.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace frontend {

// A number as a person would write it: up to six significant digits
// ("12.65", "0.001", "1e+06").
inline std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Something the user gave, quoted in a message: cut after 32 bytes (a field
// may be megabytes long) and with control bytes shown as codes, never sent
// to the terminal as they are.
inline std::string quote(std::string_view s) {
  constexpr std::size_t kShown = 32;
  std::string q = "'";
  for (std::size_t i = 0; i < s.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      q += code;
    } else {
      q += static_cast<char>(c);
    }
  }
  q += "'";
  if (s.size() > kShown) q += " (" + std::to_string(s.size()) + " bytes, cut)";
  return q;
}

}  // namespace frontend
