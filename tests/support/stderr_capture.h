// Standard error of this process redirected into an unnamed file for the life of the object.
// Reading it leaves the redirection in place, so a line another thread writes between two reads
// is never lost (gtest's capture gives the descriptor back at every read).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orrivel::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // The text once it holds `needle`, or whatever it holds when `limit` has passed.
  std::string wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace orrivel::testing
