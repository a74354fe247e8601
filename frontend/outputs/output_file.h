// A file the run writes, written whole or not at all: the bytes go to a new
// file beside the destination, which takes the destination's name only when
// complete. So an output that is a link is replaced, never followed into the
// file it points at (an image, a source), a hard link's other names keep
// the old contents, and a run that is killed leaves no half file under the
// name asked for.
#pragma once

#include <fstream>
#include <string>

#include "board/core/result.h"

namespace outputs {

class OutputFile {
 public:
  OutputFile() = default;
  // Creates the temporary file beside path; check ok().
  explicit OutputFile(std::string path);
  // Not committed: the temporary file goes, the destination is untouched.
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool ok() const { return error_.empty() && !temp_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  // Where the bytes go until commit(), for writers that open files by name
  // (libpng's FILE*, gnuplot).
  const std::string& temp_path() const { return temp_; }
  // The temporary file as a stream, opened at the first call.
  std::ofstream& stream();

  // Closes the stream and gives the file its name. False with error() set
  // when a write failed or the rename did (the temporary is then removed).
  bool commit();
  // Removes the temporary file; the destination is untouched.
  void discard();

 private:
  std::string path_;
  std::string temp_;
  std::ofstream stream_;
  std::string error_;
};

}  // namespace outputs
