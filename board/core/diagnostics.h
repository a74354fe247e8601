// Messages of the board about what the firmware did to it.
//
// A guest error is something the chip would not accept or that has no effect
// (a write to a read-only register, an offset with no register); an
// unmodelled feature is something the chip does that the board does not
// reproduce. Unmodelled features are reported once per key.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace board {

enum class Severity { kGuestError, kUnmodelled, kInfo };

struct Diagnostic {
  Severity severity;
  std::string source;  // model name
  std::string text;
};

class Diagnostics {
 public:
  void guest_error(std::string_view source, std::string text);
  void unmodelled(std::string_view source, std::string text);  // once per (source, text)
  // A guest error, or an unmodelled feature, told once per (source, key).
  void guest_error_once(std::string_view source, std::string_view key, std::string text);
  void unmodelled_once(std::string_view source, std::string_view key, std::string text);
  void info(std::string_view source, std::string text);

  const std::vector<Diagnostic>& all() const { return messages_; }
  std::size_t count(Severity s) const;
  void clear();

  // Optional live sink, for instance the command line's --verbose.
  void set_sink(std::function<void(const Diagnostic&)> sink) { sink_ = std::move(sink); }

 private:
  void add(Severity s, std::string_view source, std::string text);
  bool first(Severity s, std::string_view source, std::string_view key);
  std::vector<Diagnostic> messages_;
  std::set<std::string> seen_;
  std::function<void(const Diagnostic&)> sink_;
};

}  // namespace board
