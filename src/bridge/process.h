// The one runner for child processes: explicit argv and environment, its own process group,
// bounded concurrent capture, a deadline and cancellation that kill the whole group, and reaping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "bridge/error.h"
#include "bridge/runtime.h"

namespace orrivel::process {

// What is kept of one output stream. The first `head` bytes are kept; of the bytes after them the
// last `tail` are kept; every byte is counted.
struct CaptureLimits {
  std::size_t head = std::numeric_limits<std::size_t>::max();
  std::size_t tail = 0;
  // Sees every byte of the stream in order, kept or not, on the thread that called run(): for a
  // caller that stores the complete stream elsewhere while keeping only its ends in memory.
  std::function<void(std::string_view)> on_chunk;
};

// A descriptor of the caller passed to the child under the number `child_fd` (3 or more), for
// instance the read end of a pipe carrying a secret. Every other descriptor is closed at exec.
struct InheritedFd {
  int parent_fd;
  int child_fd;
};

struct RunOptions {
  // argv[0] is the program: a path when it holds a "/", else looked up in the child's PATH (the
  // caller's PATH when the child's environment has none). Never run through a shell.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // The child's environment: these entries alone, or on top of the caller's environment when
  // inherit_env is set (an entry replaces an inherited one of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  bool inherit_env = false;
  // Written to the child's standard input, which is then closed; none: the null device.
  std::optional<std::string> stdin_data;
  // stdin_data goes whole into its pipe, and the write end is closed, before the child is
  // started: the child reads all of it or never runs, even when the caller dies mid-run. Only
  // for input that fits a pipe (1 MiB at most); more is "invalid_args".
  bool stdin_before_start = false;
  // The child is sent SIGKILL when the thread that started it ends (the caller's death among
  // others), and does not start at all when the caller is already gone. Not for runs whose
  // child outlives run() (detach_on_timeout, leave_group_running).
  bool die_with_parent = false;
  CaptureLimits stdout_capture;
  CaptureLimits stderr_capture;
  // Counted from the start of the child.
  std::optional<std::chrono::milliseconds> timeout;
  const runtime::CancelToken* cancel = nullptr;
  // The child leads a new session (setsid); otherwise it leads a new process group in the
  // caller's session. Either way its process-group id is its pid.
  bool new_session = false;
  // When the child exits by itself, kill the rest of its process group at once. When false, the
  // group may keep writing to the pipes until they close or drain_timeout passes, and is killed
  // then. Every run ends with the group killed, unless leave_group_running is set.
  bool kill_group_on_exit = true;
  // For launchers (xdg-open) that hand over to a long-lived program in their own group: when the
  // child exits by itself, the rest of its group is left running and its output is no longer
  // read. A time-out or a cancellation still kills the whole group.
  bool leave_group_running = false;
  // At the deadline, stop waiting instead of killing: the child and its group run on, their
  // output is read and dropped, and the child is reaped whenever it ends. The outcome has
  // timed_out set and neither exit_code nor signal.
  bool detach_on_timeout = false;
  // How long the pipes are read for after the child has exited or been killed. Processes outside
  // the group (a daemon that started its own session) may hold them open; when this runs out the
  // open streams are marked reader_stopped.
  std::chrono::milliseconds drain_timeout{2000};
  // How long the child may take to die after SIGKILL before the run fails.
  std::chrono::milliseconds kill_timeout{3000};
  // How long to wait, after the group was killed, for every member of it to be gone; when it
  // runs out, group_survivors is set.
  std::chrono::milliseconds group_timeout{3000};
  std::vector<InheritedFd> inherit_fds;
};

struct CapturedStream {
  // The first bytes of the stream: all of it when nothing was cut.
  std::string bytes;
  // The last bytes that came after `bytes` was full (empty unless CaptureLimits::tail is set).
  std::string tail;
  // Every byte read, saturating at the maximum.
  std::uint64_t total_bytes = 0;
  // The stream was not read to its end (drain_timeout ran out).
  bool reader_stopped = false;

  std::uint64_t omitted_bytes() const noexcept {
    std::uint64_t kept = bytes.size() + tail.size();
    return total_bytes > kept ? total_bytes - kept : 0;
  }
  bool truncated() const noexcept { return omitted_bytes() > 0 || reader_stopped; }
};

struct RunOutcome {
  pid_t pid = -1;  // also the process-group id
  // Exactly one is set: the exit code of a normal exit, or the signal that ended the child
  // (neither for a run left behind by detach_on_timeout).
  std::optional<int> exit_code;
  std::optional<int> signal;
  // The runner killed the child because the deadline passed / the cancel token fired. At most
  // one is set; a child that exited by itself sets neither.
  bool timed_out = false;
  bool cancelled = false;
  // A member of the child's process group was still alive group_timeout after the group was
  // killed.
  bool group_survivors = false;
  CapturedStream out;
  CapturedStream err;
  // Why standard input could not be written in full (the child closed it early, or it exited
  // first); none when every byte was written.
  std::optional<std::string> stdin_error;
  std::chrono::milliseconds duration{0};
};

// Runs one child to its end. A child that ran is an outcome, whatever its exit; the errors are:
// - "invalid_args": an empty argv, a NUL byte in an argument or the environment, an environment
//   name that is empty or holds "=", an inherited fd below 3 or used twice;
// - "cancelled": the cancel token had fired before the start (nothing is started);
// - starting failed, message "could not start <argv[0]>: <error>": "program_not_found" (no such
//   file, or not found on PATH), "permission_denied" (EACCES, EPERM), "argument_list_too_long"
//   (E2BIG), "spawn_failed" (anything else);
// - "cwd_unusable": the working directory could not be entered, message "could not enter <dir> to
//   start <argv[0]>: <error>";
// - "io_error": waiting for the child failed (the group is killed first);
// - "termination_failed": the child had not died kill_timeout after SIGKILL (it is reaped in the
//   background when it does).
Result<RunOutcome> run(const RunOptions& options);

// A long-lived child: a program that runs beside this process (a browser) rather than to an end
// that run() waits for. It leads its own process group; its standard output and error go to the
// null device; it inherits the caller's standard input and environment. It is sent SIGKILL when
// this process dies (SIGKILL included) and does not start at all when this process is already
// gone: a browser left behind would hold its profile and everything it had open.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the group and reaps the child if that has not happened yet.
  ~Child();

  // Also the process-group id; -1 for an empty handle.
  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return reaped_; }
  // A wait that does not block: the wait status once the child has exited (it is then reaped),
  // none while it runs, or the error of waitpid.
  Result<std::optional<int>> try_wait();
  // SIGKILL to the group, then to the child itself; errors are ignored.
  void kill_group() noexcept;
  // Waits for the child to exit and reaps it; nothing when it already was.
  void reap() noexcept;

 private:
  friend Result<Child> spawn(const std::vector<std::string>& argv, std::span<const InheritedFd> inherit);
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Starts argv[0] (a path when it holds a "/", else looked up in PATH) as a Child, with `inherit`
// placed as RunOptions::inherit_fds places descriptors (a browser's DevTools pipe at 3 and 4).
// The start runs on one thread that lives as long as the process, because the kernel sends the
// death signal when the thread that started the child ends, and callers start children from
// threads of their own that end with the call. Errors as for run(): "invalid_args",
// "program_not_found", "permission_denied", "spawn_failed".
Result<Child> spawn(const std::vector<std::string>& argv, std::span<const InheritedFd> inherit = {});

// SIGPIPE blocked on the calling thread for the object's life: a write to a pipe whose reader
// has gone then fails with EPIPE instead of ending the process. One signal the writes raised is
// swallowed at the end; the process's disposition is never touched.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_blocked_ = false;
};

// The first executable regular file called `name` in the directories of `path_value` (":"-
// separated; none: the caller's PATH, else "/usr/bin:/bin"). Empty and relative entries are
// skipped, so the working directory is never searched by accident. A `name` holding "/" is
// checked as it is.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> path_value = std::nullopt);

// A program the system trusts to run: only from a fixed list of places, never through a search
// path, and only a regular file (links followed) owned by root and writable by neither its group
// nor others, so that no other user can have replaced it.
struct TrustedProgramRules {
  bool require_execute = false;  // also some execute bit set
};
// The first of `candidates`, in order, that passes the rules; none when no candidate does.
std::optional<std::filesystem::path> find_trusted_program(std::span<const std::filesystem::path> candidates,
                                                          TrustedProgramRules rules = {});
// Test seam: while set for a file name ("git"), find_trusted_program gives this path unchecked for
// candidate lists of that name. Only the test tree sets it.
void set_trusted_program_for_testing(std::string_view name, std::optional<std::filesystem::path> program);

}  // namespace orrivel::process
