// A device on an I2C bus, seen at the byte level.
//
// The bus decodes the wire and hands every device what it would see: the
// START (or repeated START), the address byte, each byte written after an
// address the device acknowledged, and the STOP. A device answers the
// address and each byte with its acknowledge. Reads from a device are not
// part of this interface: nothing on this board is read.
#pragma once

#include <cstdint>

namespace board {

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // A START or repeated START: a new transfer begins, every device listens.
  virtual void start() = 0;
  // The first byte after the START: the 7-bit address in bits 7..1, R/W# in
  // bit 0. True acknowledges it; the following bytes then come to this device.
  virtual bool address(std::uint8_t byte) = 0;
  // A byte written to the device that acknowledged the address. True
  // acknowledges it.
  virtual bool write(std::uint8_t byte) = 0;
  // The STOP: the transfer is over.
  virtual void stop() = 0;
};

}  // namespace board
