/*
 * Fakes outside programs with a shell script in a temporary folder put first on PATH, and runs
 * real programs with captured output and a time limit. The script and the C++ side meet only in
 * that folder: answers are written under answers/, each run records itself under calls/ with the
 * next number from 0, and the recorded calls are read back from there. PATH belongs to the whole
 * process, so fakes must not be made or destroyed while another thread uses the environment.
 */
#include "support/fake_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/temp_home.h"

extern char** environ;

namespace orrivel::testing {
namespace {

// Between single quotes the shell treats only the quote itself as special, so each one closes the
// text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// The fraction is padded to three digits: 1050 ms splits into 1 and 50 and gives "1.050", not
// "1.50". Negative times count as zero.
std::string seconds_text(std::chrono::milliseconds ms) {
  long long v = ms.count() < 0 ? 0 : ms.count();
  std::string frac = std::to_string(v % 1000);
  return std::to_string(v / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

// Each item ends at its NUL, so empty arguments and newlines survive: a, NUL, NUL, b, NUL gives
// "a", "" and "b". A tail without its NUL is dropped.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      out.emplace_back(bytes, start, i - start);
      start = i + 1;
    }
  }
  return out;
}

// Every outside tool the script needs is named by absolute path: a test may well fake `cat`,
// `sleep` or `env` itself, and the script must not find its own fake on PATH.
constexpr const char* kScriptBody = R"SH(
n=0
until /bin/mkdir "$base/calls/$n" 2>/dev/null; do
  [ -d "$base/calls/$n" ] || { echo "fake program: cannot record into $base" >&2; exit 126; }
  n=$((n + 1))
done
d="$base/calls/$n"
echo $$ > "$d/pid"
for arg in "$@"; do printf '%s\0' "$arg"; done > "$d/args"
/usr/bin/env -0 > "$d/env"
a="$base/answers/$n"
[ -d "$a" ] || a="$base/answers/default"
if [ -e "$a/read_stdin" ]; then /bin/cat > "$d/stdin"; else : > "$d/stdin"; fi
# Short answer files are read by the shell itself: each outside program costs a process, and
# the suite runs fakes thousands of times.
if [ -e "$a/wait_for" ]; then
  read -r f < "$a/wait_for" || :
  i=0
  while [ ! -e "$f" ] && [ $i -lt 2000 ]; do /bin/sleep 0.01; i=$((i + 1)); done
fi
if [ -e "$a/sleep_before" ]; then read -r t < "$a/sleep_before" || :; /bin/sleep "$t"; fi
[ -s "$a/stdout" ] && /bin/cat "$a/stdout"
[ -s "$a/stderr" ] && /bin/cat "$a/stderr" >&2
if [ -e "$a/sleep_after" ]; then read -r t < "$a/sleep_after" || :; /bin/sleep "$t"; fi
: > "$d/finished"
if [ -e "$a/signal" ]; then read -r s < "$a/signal" || :; kill -"$s" $$; fi
read -r code < "$a/exit" || :
exit "$code"
)SH";

}  // namespace

FakeProgram::FakeProgram(std::string name, const FakeAnswer& answer) : name_(std::move(name)) {
  // With a slash the script would land outside the bin folder's top level, where a PATH search
  // does not look.
  if (name_.empty() || name_.find('/') != std::string::npos)
    throw std::invalid_argument("a fake program needs a plain file name");
  std::string tmpl = (std::filesystem::temp_directory_path() / "orrivel-fake-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for a fake program");
  base_ = std::filesystem::canonical(tmpl);
  bin_dir_ = base_ / "bin";
  std::filesystem::create_directories(bin_dir_);
  std::filesystem::create_directories(base_ / "calls");
  // Written before PATH changes, so the first run already finds an answer to fall back on.
  write_answer(base_ / "answers" / "default", answer);

  // The base line goes first because the body uses it from the start. The body claims its number
  // with mkdir, which only one process can win, so fakes running at once get separate call
  // folders.
  write_file(path(), "#!/bin/sh\nbase=" + shell_quote(base_.string()) + kScriptBody);
  std::filesystem::permissions(path(), std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);

  const char* old = std::getenv("PATH");
  path_was_set_ = old != nullptr;
  std::string updated = bin_dir_.string();
  // An empty PATH gets no colon, since an empty entry would mean the current folder.
  if (old && *old) updated += ":" + std::string(old);
  setenv("PATH", updated.c_str(), 1);
}

FakeProgram::~FakeProgram() {
  // Take out only our own entry, so fakes may be destroyed in any order.
  if (const char* cur = std::getenv("PATH")) {
    std::string path = cur;
    std::vector<std::string> kept;
    bool removed = false;
    std::size_t start = 0;
    while (true) {
      std::size_t colon = path.find(':', start);
      std::string entry = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // Only the first match goes. Empty entries are kept, so "a::b" is joined again just as it
      // was.
      if (!removed && entry == bin_dir_.string()) removed = true;
      else kept.push_back(entry);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? ":" : "") + kept[i];
    // PATH is unset only if it was unset when this fake was made; one that was set but empty
    // becomes empty again.
    if (kept.empty() && !path_was_set_) unsetenv("PATH");
    else setenv("PATH", joined.c_str(), 1);
  }
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

void FakeProgram::write_answer(const std::filesystem::path& dir, const FakeAnswer& a) const {
  // A running fake may be reading this answer: it is built under another name and swapped into
  // place whole, so a call meets the old answer or the new one and never a half-written or
  // missing file. A call already under way may still read its later files from the new one.
  std::filesystem::create_directories(dir.parent_path());
  // Shared by all fakes of the process, so no two writes stage under the same name. The leading
  // dot keeps staged folders apart from the numbers and "default" the script looks up.
  static std::atomic<unsigned long> serial{0};
  const auto staged = dir.parent_path() / ("." + dir.filename().string() + "." + std::to_string(serial.fetch_add(1)));
  std::filesystem::create_directory(staged);
  write_file(staged / "stdout", a.stdout_text);
  write_file(staged / "stderr", a.stderr_text);
  // An exit status has eight bits: 256 is written as 0 and -1 as 255.
  write_file(staged / "exit", std::to_string(a.exit_code & 0xff));
  if (a.read_stdin) write_file(staged / "read_stdin", "");
  if (a.sleep_before_output.count() > 0) write_file(staged / "sleep_before", seconds_text(a.sleep_before_output));
  if (a.sleep_after_output.count() > 0) write_file(staged / "sleep_after", seconds_text(a.sleep_after_output));
  if (a.kill_signal != 0) write_file(staged / "signal", std::to_string(a.kill_signal));
  if (!a.wait_for_file.empty()) write_file(staged / "wait_for", a.wait_for_file.string() + "\n");
  // A plain rename cannot replace a folder that holds files, and an exchange needs both names to
  // exist, so the first write and later ones take different calls.
  const bool replacing = std::filesystem::is_directory(dir);
  const int rc = replacing ? ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE)
                           : ::rename(staged.c_str(), dir.c_str());
  if (rc != 0) {
    const std::string reason = std::strerror(errno);
    throw std::runtime_error("fake program: cannot put the answer " + dir.string() + " in place: " + reason);
  }
  // After the swap the staged name holds the old answer; a fake still reading one of its files
  // keeps the open file.
  std::error_code ec;
  if (replacing) std::filesystem::remove_all(staged, ec);
}

void FakeProgram::answer(const FakeAnswer& a) { write_answer(base_ / "answers" / "default", a); }

// Index 0 is the first run. The numbered answer replaces the default whole: a field left unset
// here is not filled from the default. It must be in place before that run looks for it.
void FakeProgram::answer_call(std::size_t index, const FakeAnswer& a) {
  write_answer(base_ / "answers" / std::to_string(index), a);
}

// The script takes the lowest free number, so the folders have no gaps and the first missing one
// gives the count. Runs still under way are counted.
std::size_t FakeProgram::call_count() const {
  std::size_t n = 0;
  while (std::filesystem::is_directory(base_ / "calls" / std::to_string(n))) ++n;
  return n;
}

// A snapshot: a run still under way may have files missing or cut short. The finished mark is set
// before the script sends itself a signal, so such a run still counts as finished, while one
// killed from outside during its sleep does not.
std::vector<FakeCall> FakeProgram::calls() const {
  std::vector<FakeCall> out;
  for (std::size_t n = 0;; ++n) {
    auto dir = base_ / "calls" / std::to_string(n);
    if (!std::filesystem::is_directory(dir)) break;
    FakeCall call;
    call.args = split_nul(read_file(dir / "args"));
    call.stdin_bytes = read_file(dir / "stdin");
    for (const auto& kv : split_nul(read_file(dir / "env"))) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) call.env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    call.pid = std::atoi(read_file(dir / "pid").c_str());
    call.finished = std::filesystem::exists(dir / "finished");
    out.push_back(std::move(call));
  }
  return out;
}

// A child would otherwise inherit the caller's blocked and ignored signals, which exec keeps. The
// caller must destroy the attributes. With own_group the child leads a new group whose id is its
// pid, so the whole group can be killed.
void shell_like_spawn_attributes(posix_spawnattr_t& attr, bool own_group) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
}

// Feeds input and gathers both outputs in one poll loop, so neither side gets stuck on a full
// pipe. A program that cannot be started gives exit code 127 and the reason in err instead of
// throwing.
ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout) {
  ProgramResult result;
  if (argv.empty()) throw std::invalid_argument("run_program needs a program");
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original ends out of the child; the dup2 copies on 0, 1 and 2 do not
  // carry the flag. A child holding its own write end of stdin would never see the input end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  shell_like_spawn_attributes(attr, true);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends, or the output pipes would never report their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.exit_code = 127;
    result.err = argv[0] + ": " + std::strerror(rc);
    return result;
  }

  // A child that exits without reading its input must not kill the test with SIGPIPE: block it
  // here and swallow the pending one after an EPIPE.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  // poll promises room for some bytes, not for all that remain; a blocking write could stall the
  // loop and miss the deadline.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  int in_fd = in[1];
  std::size_t written = 0;
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The negative pid kills the group, including helpers that still hold the pipes. Output read
    // so far is kept, and the child is still reaped below.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) { out_i = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { err_i = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (in_fd >= 0) { in_i = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    int ready = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[65536];
    auto drain = [&](int i, int& fd, std::string& sink) {
      // A hang-up also leads to a read, because bytes may still wait in the pipe after the writer
      // is gone. The end is closed only when read gives 0 or a real error.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) { close(fd); fd = -1; }
    };
    drain(out_i, out_fd, result.out);
    drain(err_i, err_fd, result.err);
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t put = write(in_fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 && errno == EPIPE) {
        timespec zero{};
        // Taken while the signal is still blocked; left pending, it would strike when the old mask
        // is restored.
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      // A program that exits without reading its input is normal: stop feeding it.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size() ||
          (fds[in_i].revents & (POLLERR | POLLHUP))) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) close(fd);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace orrivel::testing
