/*
 * Creates a hidden temporary file beside the destination, lets the caller fill it by stream or by
 * name, and renames it into place on commit. A non-empty temp_ means this object owns a file still
 * to be renamed or removed, and the destructor relies on that. The first error is kept and makes a
 * later commit fail, so callers may write first and check once.
 */
#include "frontend/outputs/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace outputs {

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  const std::filesystem::path p(path_);
  if (p.filename().empty()) {
    error_ = path_ + ": not a file name";
    return;
  }
  const std::filesystem::path dir = p.parent_path();
  // Created with O_EXCL under a name nobody else holds, so it is a new file
  // of ours, and the mode is what the umask gives any new file.
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    // 48 random bits make 12 hex digits: "out/a.png" may get "out/.a.png.0123456789ab.tmp". The
    // same directory keeps the rename within one filesystem.
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                  static_cast<unsigned long long>(rng() & 0xFFFF'FFFF'FFFFull));
    const std::filesystem::path candidate = dir / ("." + p.filename().string() + suffix);
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      temp_ = candidate.string();
      return;
    }
    // Only a name already taken is worth another try; other errors would just repeat.
    if (errno != EEXIST) {
      error_ = path_ + ": cannot write: " + std::strerror(errno);
      return;
    }
  }
  error_ = path_ + ": cannot write: no free temporary name beside it";
}

OutputFile::~OutputFile() {
  discard();
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      stream_(std::move(other.stream_)),
      error_(std::move(other.error_)) {
  // A moved-from string need not be empty, and a name left here would make other's destructor
  // unlink our file.
  other.temp_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    stream_ = std::move(other.stream_);
    error_ = std::move(other.error_);
    other.temp_.clear();
  }
  return *this;
}

std::ofstream& OutputFile::stream() {
  if (!stream_.is_open() && !temp_.empty()) {
    stream_.open(temp_, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!stream_ && error_.empty()) error_ = path_ + ": cannot write";
  }
  return stream_;
}

bool OutputFile::commit() {
  if (temp_.empty()) {
    if (error_.empty()) error_ = path_ + ": nothing to write";
    return false;
  }
  if (stream_.is_open()) {
    stream_.flush();
    // Taken before close(), so that a failed earlier write or flush counts as well as a failed
    // close.
    const bool written = static_cast<bool>(stream_);
    stream_.close();
    if ((!written || !stream_) && error_.empty()) {
      error_ = path_ + ": write failed (" + std::strerror(errno) + ")";
    }
  }
  if (!error_.empty()) {
    discard();
    return false;
  }
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    error_ = path_ + ": cannot write: " + std::strerror(errno);
    discard();
    return false;
  }
  // The file now has its final name; forgetting the old one keeps the destructor from unlinking
  // it.
  temp_.clear();
  return true;
}

void OutputFile::discard() {
  if (stream_.is_open()) stream_.close();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace outputs
