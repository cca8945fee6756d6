/*
 * Points descriptor 2 at an unnamed temporary file, so stdio output and direct writes are both
 * caught, and puts the saved descriptor back at the end.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orrivel::testing {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  file_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Numbered 3 or higher, so the copy cannot land on a standard descriptor.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) std::abort();
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::string out;
  char buffer[4096];
  for (off_t at = 0;;) {
    // pread leaves the offset alone; descriptor 2 shares it, and moving it would make later writes
    // overwrite earlier text.
    const ssize_t got = ::pread(file_, buffer, sizeof buffer, at);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

std::string StderrCapture::wait_for(std::string_view needle, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string now = text();
    if (now.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= until) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace orrivel::testing
