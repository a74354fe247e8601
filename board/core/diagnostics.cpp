/*
 * Funnels each report into one private add(), which hands it to the live sink and then keeps it in
 * a bounded list. The once-only variants first try to insert a key into a shared set, and stay
 * silent when the key is already there. Clearing empties the list and the set together, so a
 * once-only message can be told again afterwards.
 */
#include "board/core/diagnostics.h"

#include <algorithm>

namespace board {

namespace {
constexpr std::size_t kMaxKept = 10'000;  // a runaway guest must not eat the host's memory
}

void Diagnostics::add(Severity s, std::string_view source, std::string text) {
  Diagnostic d{s, std::string(source), std::move(text)};
  // The sink runs before the cap is tested and before d is moved from, so it still gets message
  // 10,001, which the list drops.
  if (sink_) sink_(d);
  if (messages_.size() < kMaxKept) messages_.push_back(std::move(d));
}

void Diagnostics::guest_error(std::string_view source, std::string text) {
  add(Severity::kGuestError, source, std::move(text));
}

void Diagnostics::unmodelled(std::string_view source, std::string text) {
  std::string key = std::string(source) + '\0' + text;
  if (!seen_.insert(std::move(key)).second) return;
  add(Severity::kUnmodelled, source, std::move(text));
}

// Keys end in NUL and the severity, so they never meet an unmodelled()
// text nor each other.
bool Diagnostics::first(Severity s, std::string_view source, std::string_view key) {
  std::string seen = std::string(source) + '\0' + std::string(key) + '\0' +
                     static_cast<char>('0' + static_cast<int>(s));
  return seen_.insert(std::move(seen)).second;
}

void Diagnostics::guest_error_once(std::string_view source, std::string_view key,
                                   std::string text) {
  if (first(Severity::kGuestError, source, key))
    add(Severity::kGuestError, source, std::move(text));
}

void Diagnostics::unmodelled_once(std::string_view source, std::string_view key, std::string text) {
  if (first(Severity::kUnmodelled, source, key))
    add(Severity::kUnmodelled, source, std::move(text));
}

void Diagnostics::info(std::string_view source, std::string text) {
  add(Severity::kInfo, source, std::move(text));
}

// Counts kept messages only, so the result stops growing once the list is full.
std::size_t Diagnostics::count(Severity s) const {
  return static_cast<std::size_t>(std::count_if(
      messages_.begin(), messages_.end(), [s](const Diagnostic& d) { return d.severity == s; }));
}

void Diagnostics::clear() {
  messages_.clear();
  seen_.clear();
}

}  // namespace board
