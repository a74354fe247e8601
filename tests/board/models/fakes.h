// Small stand-ins for the board around a model: a clock tree with settable
// frequencies and a system bus with RAM and a few mapped models.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "board/core/clock_tree.h"
#include "board/core/peripheral.h"
#include "board/core/system_bus.h"

namespace board::testing {

// Answers clock queries from plain public fields, and bus accesses from a byte array or a mapped
// model. A bus access tries RAM first, then the regions in the order they were mapped, and the
// first match takes it. Tests can fill or inspect RAM directly, without a bus access.
class FakeClocks final : public ClockTree {
 public:
  ClockFrequencies f;
  bool all_on = true;
  ClockFrequencies frequencies() const override { return f; }
  bool enabled(Gate) const override { return all_on; }
  // The firmware's clock tree: 72 MHz core, APB1 36 MHz, ADC 9 MHz.
  static FakeClocks board() {
    FakeClocks c;
    c.f = ClockFrequencies{72'000'000, 72'000'000, 36'000'000, 72'000'000, 9'000'000};
    return c;
  }
};

class FakeBus final : public SystemBus {
 public:
  static constexpr std::uint32_t kRam = 0x2000'0000;
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(1024, 0);

  // Keeps a pointer, so the model must outlive its use through the bus.
  void map(Peripheral& p, std::uint32_t base, std::uint32_t size) {
    regions_.push_back(Region{&p, base, size});
  }
  bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override {
    if (addr >= kRam && addr + size <= kRam + ram.size()) {
      // Clears the upper bytes, since a byte or half-word copy fills just the low ones on a
      // little-endian host.
      value = 0;
      std::memcpy(&value, &ram[addr - kRam], size);
      return true;
    }
    for (const Region& r : regions_) {
      // With base 0x40012400 and size 0x400, address 0x4001244C matches and reaches the model as
      // offset 0x4C.
      if (addr >= r.base && addr - r.base < r.size) {
        value = r.model->read(addr - r.base, size);
        return true;
      }
    }
    // Nothing answers here; value is left untouched.
    return false;
  }
  bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) override {
    if (addr >= kRam && addr + size <= kRam + ram.size()) {
      // Copies size bytes, so neighbouring bytes keep their contents.
      std::memcpy(&ram[addr - kRam], &value, size);
      return true;
    }
    for (const Region& r : regions_) {
      if (addr >= r.base && addr - r.base < r.size) {
        r.model->write(addr - r.base, value, size);
        return true;
      }
    }
    return false;
  }
  // The address must lie in RAM, as mapped regions are not consulted.
  std::uint16_t half(std::uint32_t addr) const {
    std::uint16_t v;
    std::memcpy(&v, &ram[addr - kRam], 2);
    return v;
  }
  std::uint32_t word(std::uint32_t addr) const {
    std::uint32_t v;
    std::memcpy(&v, &ram[addr - kRam], 4);
    return v;
  }

 private:
  struct Region {
    Peripheral* model;
    std::uint32_t base;
    std::uint32_t size;
  };
  std::vector<Region> regions_;
};

}  // namespace board::testing
