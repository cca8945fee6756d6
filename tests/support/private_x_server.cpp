/*
 * Starts a private Xvfb process for a test and learns its display number through a pipe. The
 * constructor spawns it with the pipe's write end as descriptor 3, then waits for the number; if
 * none arrives, it ends the process through stop() and throws. The waits use the steady clock, so
 * changes to the system time do not affect them.
 */
#include "support/private_x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_program.h"

extern char** environ;

namespace orrivel::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Collects text until it holds count newlines, the deadline passes or the stream ends. An
// unfinished last line is dropped: "12\n3" with a count of 2 gives just "12".
std::vector<std::string> read_lines(int fd, std::size_t count, Clock::time_point deadline) {
  std::string text;
  auto complete = [&] { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count; };
  while (!complete()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; lines.size() < count && (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

std::string read_first_line(int fd, Clock::time_point deadline) {
  auto lines = read_lines(fd, 1, deadline);
  return lines.empty() ? std::string() : std::move(lines.front());
}

PrivateXServer::PrivateXServer(Size size) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const std::string screen = std::to_string(size.width) + "x" + std::to_string(size.height) + "x24";
  // -noreset: what a test set (an active window) must outlast the client that set it.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
  // A 1024 by 768 size with two screens adds "-screen 0 1024x768x24" and "-screen 1 1024x768x24".
  // A count below one still gives one screen.
  for (int n = 0; n < std::max(size.screens, 1); ++n) argv.insert(argv.end(), {"-screen", std::to_string(n), screen});
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  shell_like_spawn_attributes(attr, false);
  const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(ready[1]);
  if (rc != 0) {
    ::close(ready[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("could not start Xvfb: ") + std::strerror(rc));
  }
  // The parent's write end is closed by now, so an Xvfb that exits early ends the stream and this
  // returns without using up the 20 seconds.
  const std::string number = read_first_line(ready[0], Clock::now() + std::chrono::seconds(20));
  ::close(ready[0]);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    stop();
    throw std::runtime_error("Xvfb did not report a display within 20 s");
  }
  display_ = ":" + number;
}

void PrivateXServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // waitpid gives 0 only while the child is running. After five seconds SIGKILL follows, and the
  // blocking wait reaps the process.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace orrivel::testing
