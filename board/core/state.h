// Saving and restoring the state of the board's models, for snapshots.
//
// A model declares its state once, as one plain State struct, and keeps it
// through KeepsState (a memory-mapped model through DeclaredModel, which
// keeps its registers beside it):
//
//   struct PanelState { Settings settings; std::array<std::uint8_t, 1024> ram{}; int page = 0; };
//   class Panel final : public KeepsState<PanelState> { ... state_.page ... };
//
// reset_state() starts it from State{}, a snapshot saves and loads it whole:
// nothing can be reset and then forgotten by the snapshot, or the other way
// round. What goes in: everything that decides what the model does next
// (registers, internal state, the times its pending events stand for, fault
// switches). What stays out: wiring (references, callbacks, the Event objects
// themselves: the scheduler saves which are pending and when) and host-side
// records (logs, traces, counts of what happened), which keep growing across
// a restore.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>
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
      constexpr std::size_t n = sizeof v;  // NOLINT(bugprone-sizeof-expression)
      const std::size_t at = bytes_.size();
      bytes_.resize(at + n);
      std::memcpy(bytes_.data() + at, &v, n);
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

// A model's state, kept whole: one plain State, and beside it only the
// containers named in Containers (a state that truly holds an unbounded
// list, such as the frames of a transaction on the wire), each of plain
// elements. A model uses it through KeepsState. (DeclaredModel keeps its
// State by the same rule in a member of its own: as a second base it moved
// DMA1's hot members and cost the pass 2%.)
template <class State, class... Containers>
class StateHolder {
  static_assert(std::is_trivially_copyable_v<State>,
                "a model's state is plain data: a snapshot saves it whole");
  static_assert((std::is_trivially_copyable_v<typename Containers::value_type> && ...),
                "a container of the state holds plain data");

 protected:
  // The state to State{}, the containers emptied.
  void reset_state() {
    state_ = State{};
    std::apply([](auto&... c) { (c.clear(), ...); }, containers_);
  }
  void save_held(StateWriter& w) const {
    std::apply([&](const auto&... c) { w(state_, c...); }, containers_);
  }
  void load_held(StateReader& r) {
    std::apply([&](auto&... c) { r(state_, c...); }, containers_);
  }
  template <class C>
  C& held() {
    return std::get<C>(containers_);
  }
  template <class C>
  const C& held() const {
    return std::get<C>(containers_);
  }

  State state_{};

 private:
  std::tuple<Containers...> containers_;
};

// Something not mapped (a bus, a device on it) whose state is a StateHolder;
// a snapshot keeps it whole.
template <class State, class... Containers>
class KeepsState : public Stateful, protected StateHolder<State, Containers...> {
 public:
  void save_state(StateWriter& w) const final { this->save_held(w); }
  void load_state(StateReader& r) final { this->load_held(r); }
};

}  // namespace board
