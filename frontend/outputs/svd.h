// The chip as the board models it, as a CMSIS-SVD description: every mapped
// peripheral with its registers and fields, their access and reset values,
// from the same declarations the models decode their accesses with. An
// IDE's peripheral view reads it.
#pragma once

#include <string>

#include "board/core/board.h"
#include "board/core/result.h"

namespace outputs {

std::string svd_text(const board::Board& board);
board::Status write_svd(const board::Board& board, const std::string& path);

}  // namespace outputs
