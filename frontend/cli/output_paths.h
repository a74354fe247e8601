// The files a run writes must not be the files it reads, nor each other:
// --vcd IMAGE once overwrote the firmware image, and --vcd x --log x wrote
// both traces into one file.
#pragma once

#include <string>
#include <vector>

#include "frontend/cli/cli_options.h"

namespace cli {

// Whether two paths name one file: by device and inode when both exist (a
// link or another spelling of the path is the same file), else by the
// absolute path with symbolic links resolved as far as it exists.
bool same_file(const std::string& a, const std::string& b);

// The first output (--vcd, --log, --png, --record, --plot, --junit) that is
// a file the run reads (the image, the --input, --scenario or
// --expect-screen file, a file the scenario names, given in scenario_files)
// or another output, as one line; empty when there is none. The --png
// directory counts as every PNG the run may write there (passN-I-NAME.png):
// one that already stands there as a link to an input is refused, and so is
// another output that has such a name there.
std::string output_clash(const Options& options,
                         const std::vector<std::string>& scenario_files = {});

// The first output that cannot be written where it is asked for, as one
// line; empty when every one can. Asked before the run, so that no work is
// lost to an output found unwritable at its end: a file output that is a
// directory or a socket, or whose directory is missing, a FIFO with no
// reader (one with its reader is held open for the run, see
// OutputFile::claim), a --png that is not a directory.
std::string output_unusable(const Options& options);

// Whether name is one the run gives the PNG of a phase.
bool is_phase_png_name(const std::string& name);

}  // namespace cli
