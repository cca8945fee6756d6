// A private X server for one test: Xvfb on a display of its own, which the server picks itself
// (-displayfd), so tests that run at once never share one. For the tests that set the active
// window or type; the page tests keep the display of the whole test run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orrivel::testing {

// The first line a child writes to `fd`, without its newline; empty at the deadline or when the
// child closed the pipe first.
std::string read_first_line(int fd, std::chrono::steady_clock::time_point deadline);
// The first `count` lines, each without its newline; fewer (those read whole) at the deadline or
// when the child closed the pipe first.
std::vector<std::string> read_lines(int fd, std::size_t count, std::chrono::steady_clock::time_point deadline);

class PrivateXServer {
 public:
  struct Size {
    int width = 1280;
    int height = 1024;
    int screens = 1;  // each of this size
  };
  // Starts the server and waits until it accepts connections; throws when it does not within 20 s.
  PrivateXServer() : PrivateXServer(Size{}) {}
  explicit PrivateXServer(Size size);
  // Ends the server and waits for it.
  ~PrivateXServer() { stop(); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  void stop();
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace orrivel::testing
