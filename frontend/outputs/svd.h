// The chip as the board models it, as a CMSIS-SVD description: every
// peripheral of the board's wiring (board/wiring.h) with its interrupts, and
// its registers and fields, their access and reset values, from the same
// declarations the models decode their accesses with. An IDE's peripheral
// view reads it.
#pragma once

#include <string>

#include "board/core/result.h"
#include "board/voltmeter.h"

namespace outputs {

std::string svd_text(const board::Voltmeter& vm);
board::Status write_svd(const board::Voltmeter& vm, const std::string& path);

}  // namespace outputs
