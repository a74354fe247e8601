// A file the run writes, written whole or not at all: the bytes go to a new
// file beside the destination, which takes the destination's name only when
// complete. So an output that is a link is replaced, never followed into the
// file it points at (an image, a source), a hard link's other names keep
// the old contents, and a run that is killed leaves no half file under
// the name asked for.
//
// A destination that stands as a device or a FIFO is written in place
// instead: renamed over, a device node would become a plain file (as root,
// /dev/null for the whole machine) and a FIFO's reader would get nothing.
// Such a destination is never unlinked or truncated. A FIFO is opened without
// waiting: one with no reader is refused rather than hanging the run. A
// directory and a socket cannot take an output at all.
#pragma once

#include <memory>
#include <ostream>
#include <string>

namespace outputs {

class OutputFile {
 public:
  OutputFile();
  // Creates the temporary file beside path, or opens a device or FIFO that
  // path names; check ok().
  explicit OutputFile(std::string path);
  // Not committed: the temporary file goes, the destination is untouched (a
  // device or FIFO keeps what was written to it so far).
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Whether path can take an output, asked before a run so that an output
  // the run cannot write is refused before the work is done: empty when it
  // can, else why not, as a phrase ("is a directory"). A FIFO with its
  // reader is opened here and held, open, for the OutputFile that writes
  // it later, so that the reader sees no end in between.
  static std::string claim(const std::string& path);

  bool ok() const { return error_.empty() && fd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  // Written in place: path names a device or a FIFO.
  bool in_place() const { return in_place_; }
  // Where the bytes go until commit(), for writers that open files by name
  // (gnuplot): the temporary file, or the path itself when in place.
  const std::string& temp_path() const { return in_place_ ? path_ : temp_; }
  // The file as a stream.
  std::ostream& stream();

  // Flushes and closes the file and gives it its name. False with error()
  // set when a write failed or the rename did (the temporary is then
  // removed).
  bool commit();
  // Closes the file and removes the temporary one; the destination is
  // untouched.
  void discard();

 private:
  class Sink;

  std::string path_;
  std::string temp_;  // empty when in place
  int fd_ = -1;
  bool in_place_ = false;
  std::unique_ptr<Sink> sink_;  // the stream over fd_, made at the first stream()
  std::string error_;
};

}  // namespace outputs
