// The files a run writes must not be the files it reads, nor each other:
// --vcd IMAGE once overwrote the firmware image, and --vcd x --log x wrote
// both traces into one file.
#pragma once

#include <string>

#include "frontend/cli/cli_options.h"

namespace cli {

// Whether two paths name one file: by device and inode when both exist (a
// link or another spelling of the path is the same file), else by the
// absolute path with symbolic links resolved as far as it exists.
bool same_file(const std::string& a, const std::string& b);

// The first output (--vcd, --log, --png, --record) that is the image, the
// --input or --expect-screen file or an output named before it, as one line; empty when there is
// none.
std::string output_clash(const Options& options);

}  // namespace cli
