// "monitor reg": the peripherals' registers by name with their fields
// decoded, and a field written, from the register declarations.
//
//   monitor reg                      the peripherals and where they are mapped
//   monitor reg ADC1                 each register, its value, its fields that are not 0
//   monitor reg ADC1.CR2             the register's value and every field: bits, access, value
//   monitor reg ADC1.CR2.SMP10=7    the field written as a debugger's memory write would
//
// Values are read with Peripheral::peek (no read's effects); a write goes
// through the bus as the debugger's own, with its effects. Names are taken
// in any case.
#pragma once

#include <string>

#include "board/core/board.h"

namespace gdb {

// The answer to "monitor reg ARGS" (ARGS as typed after "reg"), each line
// ending in a newline; a wrong name or value is answered with what would do.
std::string register_command(board::Board& board, const std::string& args);

}  // namespace gdb
