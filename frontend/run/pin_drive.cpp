/*
 * Turns the text of a pin and a level into a SetPin, or nullopt, and builds a pin's name from its
 * port and number.
 */
#include "frontend/run/pin_drive.h"

#include <string>

#include "board/models/gpio.h"

namespace run {

std::optional<SetPin> parse_pin_drive(std::string_view pin, std::string_view level) {
  // This length leaves one or two digits, so n cannot pass 99: PC13 gives 1, then 13.
  if (pin.size() < 3 || pin.size() > 4 || pin[0] != 'P') return std::nullopt;
  const char port = pin[1];
  if (port < 'A' || port >= 'A' + board::Gpio::kPorts) return std::nullopt;
  const std::string_view digits = pin.substr(2);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (digits.size() == 2 && digits[0] == '0') return std::nullopt;  // "PA01"
  int n = 0;
  for (const char d : digits) n = 10 * n + (d - '0');
  if (n >= board::Gpio::kPins) return std::nullopt;
  // Starts as let go, so z and Z need no assignment below.
  SetPin p{port, n, board::Drive::kFloat};
  if (level == "1") {
    p.level = board::Drive::kHigh;
  } else if (level == "0") {
    p.level = board::Drive::kLow;
  } else if (level != "z" && level != "Z") {
    return std::nullopt;
  }
  return p;
}

std::string pin_name(char port, int pin) {
  return "P" + std::string(1, port) + std::to_string(pin);
}

}  // namespace run
