#include "bridge/process.h"

#include "bridge/fsutil.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orrivel::process {

namespace {

using runtime::Clock;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;
// Poll interval wherever no descriptor can announce the event (no pidfd, a token without an
// eventfd, probing the group).
constexpr std::chrono::milliseconds kSlice{10};

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

using Fd = fs::UniqueFd;

bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = Fd(p[0]);
  write_end = Fd(p[1]);
  return true;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}


// Keeps the last `cap` bytes handed to it without holding more than `cap` bytes.
class TailRing {
 public:
  explicit TailRing(std::size_t cap) : cap_(cap) {}
  void push(std::string_view d) {
    if (cap_ == 0 || d.empty()) return;
    if (!wrapped_) {
      // Grows like a string until full, so a large limit costs only what arrives.
      buf_.append(d);
      if (buf_.size() >= cap_) {
        buf_.erase(0, buf_.size() - cap_);
        wrapped_ = true;
        start_ = 0;
      }
      return;
    }
    if (d.size() >= cap_) {
      buf_.assign(d.substr(d.size() - cap_));
      start_ = 0;
      return;
    }
    // Full ring: the new bytes overwrite the oldest ones, which begin at start_.
    std::size_t first = std::min(d.size(), cap_ - start_);
    std::memcpy(buf_.data() + start_, d.data(), first);
    std::memcpy(buf_.data(), d.data() + first, d.size() - first);
    start_ = (start_ + d.size()) % cap_;
  }
  std::string take() {
    if (!wrapped_) return std::move(buf_);
    std::string out = buf_.substr(start_);
    out.append(buf_, 0, start_);
    return out;
  }

 private:
  std::size_t cap_;
  std::string buf_;
  bool wrapped_ = false;
  std::size_t start_ = 0;
};

struct Stream {
  Fd fd;
  const CaptureLimits& limits;
  CapturedStream& out;
  TailRing tail;

  Stream(const CaptureLimits& l, CapturedStream& o) : limits(l), out(o), tail(l.tail) {}

  void add(std::string_view chunk) {
    if (limits.on_chunk) limits.on_chunk(chunk);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    out.total_bytes = chunk.size() > kMax - out.total_bytes ? kMax : out.total_bytes + chunk.size();
    if (out.bytes.size() < limits.head) {
      std::size_t room = limits.head - out.bytes.size();
      std::size_t n = std::min(room, chunk.size());
      out.bytes.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
    }
    tail.push(chunk);
  }
  void finish() { out.tail = tail.take(); }
};

// Stages at which the child can fail before exec, reported through the status pipe.
enum ChildStage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };
struct ChildFailure {
  int stage;
  int err;
};

struct FdMove {
  int src;
  int dst;
};

// Everything the child needs, prepared before it starts so the child allocates nothing.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay
  bool new_session;
  const FdMove* moves;
  std::size_t move_count;
  int high_fd;  // above every target descriptor
  long max_fd;  // for the close-on-exec fallback loop
  int report_fd;
  pid_t parent_pid;  // 0: the child does not die with its parent
};

// Between the start and exec, in the parent's memory: async-signal-safe calls only, no
// allocation, no locks, nothing written but the child's own stack.
[[noreturn]] void child_main(const ChildPlan& p) {
  auto report = [&](int stage, int err) {
    ChildFailure f{stage, err};
    [[maybe_unused]] auto n = ::write(p.report_fd, &f, sizeof f);
    ::_exit(127);
  };

  // Ignored signals survive exec (an ignored SIGPIPE would break pipelines in the child).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);

  if (p.new_session ? ::setsid() < 0 : ::setpgid(0, 0) < 0) report(kStageSetup, errno);
  if (p.parent_pid != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(kStageSetup, errno);
    // The parent may have died before the death signal was armed.
    if (::getppid() != p.parent_pid) ::_exit(127);
  }

  // Lift every source above every target first, so no dup2 overwrites a source not yet placed.
  int lifted[64];
  for (std::size_t i = 0; i < p.move_count; ++i) {
    lifted[i] = ::fcntl(p.moves[i].src, F_DUPFD_CLOEXEC, p.high_fd);
    if (lifted[i] < 0) report(kStageSetup, errno);
  }
  for (std::size_t i = 0; i < p.move_count; ++i)
    if (::dup2(lifted[i], p.moves[i].dst) < 0) report(kStageSetup, errno);

  // Descriptors other threads opened without O_CLOEXEC must not leak into the child either.
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
    for (long fd = 3; fd < p.max_fd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  for (std::size_t i = 0; i < p.move_count; ++i)
    if (p.moves[i].dst > 2 && ::fcntl(p.moves[i].dst, F_SETFD, 0) < 0) report(kStageSetup, errno);

  if (p.cwd && ::chdir(p.cwd) < 0) report(kStageChdir, errno);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  report(kStageExec, errno);
  ::_exit(127);
}

int child_entry(void* plan) { child_main(*static_cast<const ChildPlan*>(plan)); }

// Starts the child of `plan`: its pid, or -1 with errno set. The child shares this process's
// memory and runs on a stack of its own while the calling thread waits for its exec (or its
// exit), as posix_spawn does: a fork would copy the page tables of this whole process and
// write-protect every page it owns, only for exec to throw the copy away, and both grow with
// the process (a test driver, the desktop with its web views).
pid_t start_child(const ChildPlan& plan) {
  // Ample for child_main and the loader resolving a symbol the child calls first.
  constexpr std::size_t kChildStack = 128 * 1024;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // With every signal blocked across the start no handler of this process runs in the child
  // before it has reset the dispositions; no atfork handler runs either (those of other
  // libraries need not be async-signal-safe).
  sigset_t all, old_mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ChildPlan*>(&plan));
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::munmap(stack, kChildStack);
  errno = clone_errno;
  return pid;
}

// The child's report of a failed start. The report pipe closes at exec: end of file means the
// child runs the program, with its process group already in place (so a kill of the group
// cannot miss it).
std::optional<ChildFailure> read_start_report(Fd& report_r) {
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  report_r.reset();
  if (got != sizeof failure) return std::nullopt;
  return failure;
}

// Puts all of `data` into the pipe and closes its write end; the pipe is grown to hold it.
Status fill_before_start(Fd& write_end, std::string_view data, const std::string& prog_name) {
  constexpr std::size_t kMaxPrefill = 1 << 20;
  if (data.size() > kMaxPrefill)
    return fail("invalid_args", fmt::format("standard input of {} is too long to write before it starts", prog_name));
  const int capacity = ::fcntl(write_end.get(), F_GETPIPE_SZ);
  if (capacity >= 0 && static_cast<std::size_t>(capacity) < data.size())
    (void)::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(data.size()));
  set_nonblocking(write_end.get());
  while (!data.empty()) {
    const ssize_t n = ::write(write_end.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail("spawn_failed", fmt::format("could not start {}: write standard input: {}", prog_name, errno_text(errno)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  write_end.reset();
  return {};
}


// Kills and reaps the child if the run leaves early (an exception from a caller's callback or an
// allocation), so no child outlives run() unwatched.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  void release() { pid_ = -1; }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  pid_t pid_;
};

// Whether a process that is not a zombie belongs to group `pgid`. A dead member whose parent does
// not reap it (an init that never waits) still answers kill(-pgid, 0), so the group is judged by
// its live members. Unknown counts as alive.
bool group_has_live_member(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return true;
  bool live = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(dir);
  return live;
}

// After the group was killed: true when every member was gone before the limit.
bool wait_group_gone(pid_t pgid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    if (!group_has_live_member(pgid)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kSlice);
  }
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until this process ends.
  }
}

// For a run abandoned at its deadline: the child and its group go on. Their output is read and
// dropped until every writer has closed it (a closed pipe would kill them with SIGPIPE), then the
// child is reaped.
void abandon_in_background(pid_t pid, Fd out, Fd err) {
  try {
    std::thread([pid, out = std::move(out), err = std::move(err)]() mutable {
      std::array<char, 4096> sink{};
      for (;;) {
        std::array<pollfd, 2> fds{};
        nfds_t n = 0;
        if (out.valid()) fds[n++] = {out.get(), POLLIN, 0};
        if (err.valid()) fds[n++] = {err.get(), POLLIN, 0};
        if (n == 0) break;
        if (::poll(fds.data(), n, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        for (nfds_t i = 0; i < n; ++i) {
          if (!fds[i].revents) continue;
          ssize_t got = ::read(fds[i].fd, sink.data(), sink.size());
          if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN))) continue;
          (fds[i].fd == out.get() ? out : err).reset();
        }
      }
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the pipes close with the descriptors and the child stays a zombie.
  }
}

bool valid_text(std::string_view s) { return s.find('\0') == std::string_view::npos; }

std::optional<std::string_view> env_value(const std::vector<std::pair<std::string, std::string>>& env,
                                          std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

Result<std::vector<std::pair<std::string, std::string>>> build_env(const RunOptions& o) {
  std::vector<std::pair<std::string, std::string>> env;
  if (o.inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == 0 || eq == std::string_view::npos) continue;
      env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : o.env) {
    if (name.empty() || name.find('=') != std::string::npos || !valid_text(name))
      return fail("invalid_args", fmt::format("invalid environment variable name \"{}\"", name));
    if (!valid_text(value))
      return fail("invalid_args", fmt::format("environment variable {} contains a NUL byte", name));
    auto same = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (same != env.end())
      same->second = value;
    else
      env.emplace_back(name, value);
  }
  return env;
}

ErrorRecord start_error(const ChildFailure& f, const RunOptions& o) {
  const std::string& prog = o.argv.front();
  const std::string err = errno_text(f.err);
  if (f.stage == kStageChdir)
    return {"cwd_unusable", fmt::format("could not enter {} to start {}: {}", o.cwd->string(), prog, err)};
  std::string kind = "spawn_failed";
  if (f.stage == kStageExec) {
    if (f.err == ENOENT || f.err == ENOTDIR)
      kind = "program_not_found";
    else if (f.err == EACCES || f.err == EPERM)
      kind = "permission_denied";
    else if (f.err == E2BIG)
      kind = "argument_list_too_long";
  }
  return {kind, fmt::format("could not start {}: {}", prog, err)};
}

}  // namespace

namespace {
std::mutex g_trusted_override_mutex;
std::map<std::string, std::filesystem::path, std::less<>> g_trusted_overrides;
}  // namespace

std::optional<std::filesystem::path> find_trusted_program(std::span<const std::filesystem::path> candidates,
                                                          TrustedProgramRules rules) {
  if (!candidates.empty()) {
    std::lock_guard lock(g_trusted_override_mutex);
    auto it = g_trusted_overrides.find(candidates.front().filename().native());
    if (it != g_trusted_overrides.end()) return it->second;
  }
  for (const std::filesystem::path& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
    if (rules.require_execute && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) continue;
    return candidate;
  }
  return std::nullopt;
}

void set_trusted_program_for_testing(std::string_view name, std::optional<std::filesystem::path> program) {
  std::lock_guard lock(g_trusted_override_mutex);
  if (program) g_trusted_overrides.insert_or_assign(std::string(name), std::move(*program));
  else if (auto it = g_trusted_overrides.find(name); it != g_trusted_overrides.end()) g_trusted_overrides.erase(it);
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> path_value) {
  if (name.empty() || !valid_text(name)) return std::nullopt;
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (executable(p)) return std::filesystem::path(p);
    return std::nullopt;
  }
  std::string_view dirs;
  if (path_value) {
    dirs = *path_value;
  } else if (const char* env = ::getenv("PATH")) {
    dirs = env;
  } else {
    dirs = "/usr/bin:/bin";
  }
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (executable(candidate)) return std::filesystem::path(candidate);
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

SigpipeBlock::SigpipeBlock() {
  sigset_t s;
  ::sigemptyset(&s);
  ::sigaddset(&s, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &s, &old_);
  was_blocked_ = ::sigismember(&old_, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  if (was_blocked_) return;
  sigset_t pending;
  if (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
    sigset_t s;
    ::sigemptyset(&s);
    ::sigaddset(&s, SIGPIPE);
    timespec zero{};
    ::sigtimedwait(&s, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

namespace {

// The checks both runners make of what they are asked to start, before anything is created.
Status check_argv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return fail("invalid_args", "no program to run");
  for (const auto& a : argv)
    if (!valid_text(a)) return fail("invalid_args", "an argument contains a NUL byte");
  return {};
}

Status check_inherited_fds(std::span<const InheritedFd> inherit) {
  if (inherit.size() > 32) return fail("invalid_args", "too many inherited descriptors");
  for (std::size_t i = 0; i < inherit.size(); ++i) {
    const auto& f = inherit[i];
    if (f.child_fd < 3 || f.parent_fd < 0)
      return fail("invalid_args", fmt::format("cannot pass descriptor {} as {}", f.parent_fd, f.child_fd));
    for (std::size_t j = 0; j < i; ++j)
      if (inherit[j].child_fd == f.child_fd)
        return fail("invalid_args", fmt::format("descriptor {} is passed twice", f.child_fd));
  }
  return {};
}

// The inherited descriptors' moves after the three standard ones; the highest descriptor the
// child is given.
int add_inherited_moves(std::vector<FdMove>& moves, std::span<const InheritedFd> inherit) {
  int high = 2;
  for (const auto& f : inherit) {
    moves.push_back({f.parent_fd, f.child_fd});
    high = std::max(high, f.child_fd);
  }
  return high;
}

}  // namespace

Result<RunOutcome> run(const RunOptions& o) {
  const auto started = Clock::now();

  TRY(check_argv(o.argv));
  if (o.cwd && !valid_text(o.cwd->native()))
    return fail("invalid_args", "the working directory contains a NUL byte");
  TRY(check_inherited_fds(o.inherit_fds));
  auto env = TRY(build_env(o));
  const std::string& prog_name = o.argv.front();

  std::string program;
  if (prog_name.find('/') != std::string::npos) {
    program = prog_name;
  } else {
    auto found = find_program(prog_name, env_value(env, "PATH"));
    if (!found) return fail("program_not_found", fmt::format("could not start {}: {}", prog_name, errno_text(ENOENT)));
    program = found->string();
  }

  if (o.cancel && o.cancel->is_cancelled())
    return fail("cancelled", fmt::format("cancelled before {} was started", prog_name));
  // The wait below may be long: a pool worker gives up its place for it.
  runtime::BlockingScope blocking;

  // ---- descriptors ----
  Fd stdin_child, stdin_parent, out_r, out_w, err_r, err_w, report_r, report_w;
  if (o.stdin_data) {
    if (!make_pipe(stdin_child, stdin_parent))
      return fail("spawn_failed", fmt::format("could not start {}: {}", prog_name, errno_text(errno)));
  } else {
    stdin_child = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdin_child.valid())
      return fail("spawn_failed", fmt::format("could not start {}: {}", prog_name, errno_text(errno)));
  }
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(report_r, report_w))
    return fail("spawn_failed", fmt::format("could not start {}: {}", prog_name, errno_text(errno)));
  if (o.stdin_before_start && stdin_parent.valid()) TRY(fill_before_start(stdin_parent, *o.stdin_data, prog_name));

  std::vector<FdMove> moves{{stdin_child.get(), 0}, {out_w.get(), 1}, {err_w.get(), 2}};
  const int high = add_inherited_moves(moves, o.inherit_fds);

  // ---- the child's argv and environment, built before it starts ----
  std::vector<char*> argv_ptrs;
  argv_ptrs.reserve(o.argv.size() + 1);
  for (const auto& a : o.argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> env_ptrs;
  env_ptrs.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);

  // Only for kernels without close_range(CLOSE_RANGE_CLOEXEC) (before 5.11); capped because the
  // limit can be in the billions.
  long max_fd = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  ChildPlan plan{program.c_str(), argv_ptrs.data(), env_ptrs.data(),
                 o.cwd ? o.cwd->c_str() : nullptr, o.new_session, moves.data(), moves.size(),
                 high + 1, max_fd > 0 ? max_fd : 1024, report_w.get(), o.die_with_parent ? ::getpid() : 0};

  SigpipeBlock sigpipe_block;

  const pid_t pid = start_child(plan);
  if (pid < 0) return fail("spawn_failed", fmt::format("could not start {}: {}", prog_name, errno_text(errno)));
  ChildGuard guard(pid);

  stdin_child.reset();
  out_w.reset();
  err_w.reset();
  report_w.reset();

  if (const auto failure = read_start_report(report_r)) {
    guard.release();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(start_error(*failure, o));
  }

  const auto spawned = Clock::now();
  RunOutcome outcome;
  outcome.pid = pid;

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  Stream out(o.stdout_capture, outcome.out);
  Stream err(o.stderr_capture, outcome.err);
  out.fd = std::move(out_r);
  err.fd = std::move(err_r);
  set_nonblocking(out.fd.get());
  set_nonblocking(err.fd.get());

  std::string_view stdin_left =
      o.stdin_data && !o.stdin_before_start ? std::string_view(*o.stdin_data) : std::string_view();
  if (stdin_parent.valid()) {
    if (stdin_left.empty())
      stdin_parent.reset();
    else
      set_nonblocking(stdin_parent.get());
  }
  auto abandon_stdin = [&] {
    if (stdin_parent.valid() && !stdin_left.empty() && !outcome.stdin_error)
      outcome.stdin_error = errno_text(EPIPE);
    stdin_parent.reset();
  };

  const bool has_deadline = o.timeout.has_value();
  const Clock::time_point deadline = has_deadline ? spawned + *o.timeout : Clock::time_point::max();
  const runtime::CancelToken* cancel = o.cancel && o.cancel->can_be_cancelled() ? o.cancel : nullptr;

  bool leader_exited = false;
  bool killing = false;
  bool group_killed = false;
  bool cancel_seen = false;
  bool deadline_seen = false;
  Clock::time_point kill_deadline{};
  Clock::time_point drain_deadline{};

  auto kill_all = [&] {
    ::kill(-pid, SIGKILL);
    // The child may have moved itself to another group.
    ::kill(pid, SIGKILL);
    group_killed = true;
  };
  auto kill_and_reap = [&] {
    kill_all();
    guard.release();
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      timespec ts = runtime::to_timespec(o.kill_timeout);
      if (::ppoll(&p, 1, &ts, nullptr) <= 0) {
        reap_in_background(pid);
        return;
      }
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };

  // Learns the child's end without reaping it: while it is an unreaped zombie its pid, and so
  // its group id, cannot be reused, which keeps the later kill of the group on target.
  auto check_leader = [&]() -> Status {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail("io_error", fmt::format("wait for {}: {}", prog_name, errno_text(errno)));
    if (info.si_pid == 0) return {};
    leader_exited = true;
    if (info.si_code == CLD_EXITED)
      outcome.exit_code = info.si_status;
    else
      outcome.signal = info.si_status;
    const bool hand_over = o.leave_group_running && !killing;
    drain_deadline = hand_over ? Clock::now() : Clock::now() + o.drain_timeout;
    abandon_stdin();
    if (!killing && o.kill_group_on_exit && !hand_over) {
      ::kill(-pid, SIGKILL);
      group_killed = true;
    }
    return {};
  };

  std::vector<char> buf(kReadChunk);
  auto read_stream = [&](Stream& s) {
    for (;;) {
      ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
      if (n > 0) {
        s.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) s.out.reader_stopped = true;
      s.fd.reset();
      return;
    }
  };
  auto write_stdin = [&] {
    std::size_t len = std::min(stdin_left.size(), kWriteChunk);
    ssize_t n = ::write(stdin_parent.get(), stdin_left.data(), len);
    if (n > 0) {
      stdin_left.remove_prefix(static_cast<std::size_t>(n));
      if (stdin_left.empty()) stdin_parent.reset();
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    outcome.stdin_error = errno_text(n < 0 ? errno : EPIPE);
    stdin_parent.reset();
  };

  for (;;) {
    const auto now = Clock::now();
    const bool cancel_fired = cancel && !cancel_seen && cancel->is_cancelled();
    const bool deadline_hit = has_deadline && !deadline_seen && now >= deadline;
    if (cancel_fired) cancel_seen = true;
    if (deadline_hit) deadline_seen = true;

    if (!leader_exited) {
      if (!killing && deadline_hit && !cancel_fired && o.detach_on_timeout) {
        outcome.timed_out = true;
        abandon_stdin();
        guard.release();
        abandon_in_background(pid, std::move(out.fd), std::move(err.fd));
        out.finish();
        err.finish();
        outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        return outcome;
      }
      if (!killing && (cancel_fired || deadline_hit)) {
        // Cancellation wins a tie: it is the outside request.
        (cancel_fired ? outcome.cancelled : outcome.timed_out) = true;
        kill_all();
        abandon_stdin();
        killing = true;
        kill_deadline = now + o.kill_timeout;
      } else if (killing && now >= kill_deadline) {
        guard.release();
        reap_in_background(pid);
        return fail("termination_failed",
                    fmt::format("{} did not exit {} ms after SIGKILL", prog_name, o.kill_timeout.count()));
      }
    } else {
      if (!out.fd.valid() && !err.fd.valid()) break;
      if (now >= drain_deadline) {
        if (out.fd.valid()) out.out.reader_stopped = true;
        if (err.fd.valid()) err.out.reader_stopped = true;
        break;
      }
      // The child is gone but its group holds the pipes: a deadline or cancellation ends that
      // grace at once.
      if (!group_killed && (cancel_fired || deadline_hit)) {
        ::kill(-pid, SIGKILL);
        group_killed = true;
      }
    }

    std::array<pollfd, 5> fds{};
    std::size_t nfds = 0;
    int i_stdin = -1, i_out = -1, i_err = -1, i_pid = -1;
    if (stdin_parent.valid()) {
      i_stdin = static_cast<int>(nfds);
      fds[nfds++] = {stdin_parent.get(), POLLOUT, 0};
    }
    if (out.fd.valid()) {
      i_out = static_cast<int>(nfds);
      fds[nfds++] = {out.fd.get(), POLLIN, 0};
    }
    if (err.fd.valid()) {
      i_err = static_cast<int>(nfds);
      fds[nfds++] = {err.fd.get(), POLLIN, 0};
    }
    if (!leader_exited && pidfd.valid()) {
      i_pid = static_cast<int>(nfds);
      fds[nfds++] = {pidfd.get(), POLLIN, 0};
    }
    bool slices = !leader_exited && !pidfd.valid();
    if (cancel && !cancel_seen) {
      if (cancel->fd() >= 0)
        fds[nfds++] = {cancel->fd(), POLLIN, 0};
      else
        slices = true;
    }

    std::optional<Clock::time_point> wake;
    auto earliest = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (has_deadline && !deadline_seen) earliest(deadline);
    if (killing && !leader_exited) earliest(kill_deadline);
    if (leader_exited) earliest(drain_deadline);
    if (slices) earliest(now + kSlice);

    timespec ts{};
    if (wake) ts = runtime::to_timespec(*wake - Clock::now());
    int rc = ::ppoll(fds.data(), nfds, wake ? &ts : nullptr, nullptr);
    if (rc < 0 && errno != EINTR) {
      int e = errno;
      kill_and_reap();
      return fail("io_error", fmt::format("wait for {}: {}", prog_name, errno_text(e)));
    }
    if (rc <= 0) {
      if (slices && !leader_exited) {
        if (auto st = check_leader(); !st) {
          kill_and_reap();
          return fail(st.error());
        }
      }
      continue;
    }

    constexpr short kReady = POLLIN | POLLOUT | POLLHUP | POLLERR | POLLNVAL;
    if (i_stdin >= 0 && (fds[i_stdin].revents & kReady)) write_stdin();
    if (i_out >= 0 && (fds[i_out].revents & kReady)) read_stream(out);
    if (i_err >= 0 && (fds[i_err].revents & kReady)) read_stream(err);
    if (!leader_exited && ((i_pid >= 0 && (fds[i_pid].revents & kReady)) || slices)) {
      if (auto st = check_leader(); !st) {
        kill_and_reap();
        return fail(st.error());
      }
    }
  }

  // Nothing of the run outlives it, unless a launcher handed over: the group goes before the
  // leader is reaped.
  out.fd.reset();
  err.fd.reset();
  const bool handed_over = o.leave_group_running && !killing;
  if (!handed_over) ::kill(-pid, SIGKILL);
  guard.release();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!handed_over && o.group_timeout.count() > 0) outcome.group_survivors = !wait_group_gone(pid, o.group_timeout);

  out.finish();
  err.finish();
  outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return outcome;
}

// ---- Long-lived children ----

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      kill_group();
      reap();
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill_group();
    reap();
  }
}

Result<std::optional<int>> Child::try_wait() {
  if (pid_ <= 0) return fail("io_error", "no child process");
  if (reaped_) return fail("io_error", "the child process was already reaped");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail("io_error", errno_text(errno));
  if (got == 0) return std::optional<int>{};
  reaped_ = true;
  return std::optional<int>(status);
}

void Child::kill_group() noexcept {
  if (pid_ <= 0) return;
  // The group outlives a leader that exited and was reaped (a browser's helpers), and its id
  // cannot be handed to another process while any member is left.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void Child::reap() noexcept {
  if (pid_ <= 0 || reaped_) return;
  runtime::BlockingScope blocking;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

namespace {

// The one thread that starts long-lived children. It is never ended, so the death signal its
// children armed fires only when the process itself goes.
class Spawner {
 public:
  static Spawner& instance() {
    static auto* spawner = new Spawner();
    return *spawner;
  }

  // Runs `start` on the spawner thread and gives its pid (or -1 with its errno).
  std::pair<pid_t, int> start(const ChildPlan& plan) {
    std::unique_lock lock(mutex_);
    if (!running_) {
      auto thread = runtime::spawn_named("process-spawner", [this] { serve(); });
      if (!thread || !thread->detach()) return {-1, EAGAIN};
      running_ = true;
    }
    Job job{&plan};
    queue_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.finished; });
    return {job.pid, job.err};
  }

 private:
  struct Job {
    const ChildPlan* plan;
    pid_t pid = -1;
    int err = 0;
    bool finished = false;
  };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.erase(queue_.begin());
      lock.unlock();
      job->pid = start_child(*job->plan);
      job->err = errno;
      lock.lock();
      job->finished = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Job*> queue_;
  bool running_ = false;
};

}  // namespace

Result<Child> spawn(const std::vector<std::string>& argv, std::span<const InheritedFd> inherit) {
  TRY(check_argv(argv));
  TRY(check_inherited_fds(inherit));
  const std::string& prog_name = argv.front();
  std::string program;
  if (prog_name.find('/') != std::string::npos) {
    program = prog_name;
  } else {
    const char* path = std::getenv("PATH");
    auto found = find_program(prog_name, path ? std::optional<std::string_view>(path) : std::nullopt);
    if (!found) return fail("program_not_found", fmt::format("could not start {}: {}", prog_name, errno_text(ENOENT)));
    program = found->string();
  }

  Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Fd report_r, report_w;
  if (!null_out.valid() || !make_pipe(report_r, report_w))
    return fail("spawn_failed", fmt::format("could not start {}: {}", prog_name, errno_text(errno)));
  // Standard input stays the caller's: it is lifted and put back in place like the others.
  std::vector<FdMove> moves{{null_out.get(), 1}, {null_out.get(), 2}};
  if (::fcntl(0, F_GETFD) >= 0) moves.insert(moves.begin(), FdMove{0, 0});
  const int high = add_inherited_moves(moves, inherit);

  std::vector<char*> argv_ptrs;
  argv_ptrs.reserve(argv.size() + 1);
  for (const auto& a : argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);

  long max_fd = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  ChildPlan plan{program.c_str(), argv_ptrs.data(), environ, nullptr, false, moves.data(), moves.size(),
                 high + 1, max_fd > 0 ? max_fd : 1024, report_w.get(), ::getpid()};

  const auto [pid, start_errno] = Spawner::instance().start(plan);
  if (pid < 0) return fail("spawn_failed", fmt::format("could not start {}: {}", prog_name, errno_text(start_errno)));
  Child child(pid);
  report_w.reset();
  null_out.reset();

  if (const auto failure = read_start_report(report_r)) {
    child.reap();
    RunOptions named;
    named.argv = argv;
    return fail(start_error(*failure, named));
  }
  return child;
}

}  // namespace orrivel::process
