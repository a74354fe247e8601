// Saving and restoring the state of the board's models, for snapshots.
//
// A model lists its state once, in a template that both directions use:
//
//   template <class Self, class Archive>
//   static void fields(Self& self, Archive& a) { a(self.cr1_, self.sr1_, self.frames_); }
//   void save_state(StateWriter& w) const override { fields(*this, w); }
//   void load_state(StateReader& r) override { fields(*this, r); }
//
// What goes in: everything that decides what the model does next (registers,
// internal state, the times its pending events stand for). What stays out:
// wiring (references, callbacks, the Event objects themselves: the scheduler
// saves which are pending and when) and host-side records (logs, traces,
// counts of what happened), which keep growing across a restore.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace board {

class StateWriter {
 public:
  template <class... T>
  void operator()(const T&... v) {
    (put(v), ...);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  template <class T>
  void put(const T& v) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      // A pointer (a device on a bus) is kept as it is: a snapshot goes back
      // on its own board only, where it still points at the same object.
      const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
      bytes_.insert(bytes_.end(), p, p + sizeof v);  // NOLINT(bugprone-sizeof-expression)
    } else {
      put_container(v);
    }
  }
  template <class C>
  void put_container(const C& c) {
    put(static_cast<std::uint64_t>(c.size()));
    for (const auto& e : c) put(e);
  }
  std::vector<std::uint8_t> bytes_;
};

class StateReader {
 public:
  explicit StateReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  template <class... T>
  void operator()(T&... v) {
    (get(v), ...);
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  template <class T>
  void get(T& v) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      constexpr std::size_t n = sizeof v;  // NOLINT(bugprone-sizeof-expression): as put()
      if (bytes_.size() - pos_ < n) throw std::logic_error("snapshot: state ends early");
      std::memcpy(&v, bytes_.data() + pos_, n);
      pos_ += n;
    } else {
      get_container(v);
    }
  }
  template <class C>
  void get_container(C& c) {
    std::uint64_t n = 0;
    get(n);
    c.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      typename C::value_type e{};
      get(e);
      c.push_back(std::move(e));
    }
  }
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

// Something on the board whose state a snapshot keeps.
class Stateful {
 public:
  virtual ~Stateful() = default;
  virtual void save_state(StateWriter& w) const = 0;
  virtual void load_state(StateReader& r) = 0;
};

}  // namespace board
