// A pin driven from outside as the faces name it: the words of the
// debugger's `monitor pin PA0 1` and of the page's inputs, read by one
// grammar so that every face takes the same pins and levels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frontend/run/commands.h"

namespace run {

// What a face answers a pin or level it does not take.
inline constexpr std::string_view kPinUsage = "give a pin, PA0 to PE15, and 0, 1 or z (let go)";

// "PA0" to "PE15" (a port the board has, a pin 0 to 15 without a leading
// zero) and "0", "1", "z" or "Z": the drive from now on; nullopt for
// anything else.
std::optional<SetPin> parse_pin_drive(std::string_view pin, std::string_view level);

// "PA0"
std::string pin_name(char port, int pin);

}  // namespace run
