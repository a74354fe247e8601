// The board's address space as a bus master other than the CPU sees it.
// The DMA controller reads peripherals and writes RAM through it, so its
// accesses have the same side effects as the CPU's (a DMA read of ADC_DR
// clears EOC) and land in the same emulated RAM.
#pragma once

#include <cstdint>

namespace board {

class SystemBus {
 public:
  virtual ~SystemBus() = default;
  // size is 1, 2 or 4. False when nothing answers at addr (a bus error).
  virtual bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) = 0;
  virtual bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) = 0;
};

}  // namespace board
