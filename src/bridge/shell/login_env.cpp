#include "bridge/shell/login_env.h"

#include <array>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "bridge/process.h"

extern char** environ;

namespace orrivel {
namespace {

// A listing this large is no environment; a cut one would end in a half entry, so it fails.
constexpr std::size_t kMaxListingBytes = 16u << 20;

constexpr std::array<std::string_view, 3> kFallbackShells = {"/bin/zsh", "/bin/bash", "/bin/sh"};
constexpr std::array<std::string_view, 4> kDroppedNames = {"PWD", "OLDPWD", "SHLVL", "_"};

bool is_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

LoginEnvironment application_environment() {
  LoginEnvironment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // A name is never empty, so the separator is looked for after the first byte.
    const auto eq = text.size() > 1 ? text.find('=', 1) : std::string_view::npos;
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// Entries are cut at NUL bytes. Whatever a profile prints before the listing stays in front of
// the first name: there is no telling it apart from a name.
LoginEnvironment parse_listing(std::string_view buffer) {
  LoginEnvironment parsed;
  while (!buffer.empty()) {
    const auto nul = buffer.find('\0');
    const std::string_view piece = buffer.substr(0, nul);
    buffer = nul == std::string_view::npos ? std::string_view() : buffer.substr(nul + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    parsed.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  return parsed;
}

std::optional<LoginEnvironment> run_attempt(const std::string& shell, bool interactive,
                                            std::chrono::milliseconds limit) {
  process::RunOptions options;
  options.argv = {shell};
  if (interactive) options.argv.emplace_back("-i");
  options.argv.insert(options.argv.end(), {"-l", "-c", "/usr/bin/env -0"});
  options.inherit_env = true;
  options.stdout_capture.head = kMaxListingBytes;
  options.stderr_capture.head = 0;
  options.timeout = limit;
  // A session of its own leaves the shell without a controlling terminal: an interactive shell
  // started from a terminal would otherwise try to take it over and be stopped until the limit.
  // Its whole group is killed at the end, so a profile's background job cannot hold the pipe.
  options.new_session = true;
  const auto outcome = process::run(options);
  if (!outcome || outcome->timed_out || outcome->exit_code != 0) return std::nullopt;
  const auto& out = outcome->out;
  // A program the profile detached from the group still held the pipe when the reading stopped:
  // the listing may be cut, and what it holds is no reason to trust it, so the attempt fails.
  if (out.reader_stopped) return std::nullopt;
  if (out.bytes.empty() || out.omitted_bytes() > 0) return std::nullopt;
  auto parsed = parse_listing(out.bytes);
  if (!env_path_value(parsed)) return std::nullopt;
  return parsed;
}

}  // namespace

std::string login_shell_path() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0' && is_regular_file(shell)) return shell;
  for (const auto candidate : kFallbackShells) {
    if (is_regular_file(candidate.data())) return std::string(candidate);
  }
  return "/bin/sh";
}

LoginEnvironment capture_login_environment(const std::string& shell, std::chrono::milliseconds limit) {
  LoginEnvironment env = application_environment();
  for (const bool interactive : {true, false}) {
    if (auto reported = run_attempt(shell, interactive, limit)) {
      // The shell's PATH replaces the application's whole; the two are never merged.
      for (auto& [name, value] : *reported) env.insert_or_assign(name, std::move(value));
      break;
    }
  }
  for (const auto name : kDroppedNames) env.erase(std::string(name));
  return env;
}

const LoginEnvironment& login_shell_environment() {
  // A function-local static runs its initialiser once; callers that arrive meanwhile wait.
  static const LoginEnvironment captured = capture_login_environment(login_shell_path(), kLoginCaptureLimit);
  return captured;
}

std::optional<std::string_view> env_path_value(const LoginEnvironment& env) {
  const auto it = env.find("PATH");
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> login_path_entries() {
  std::vector<std::string> entries;
  const auto path = env_path_value(login_shell_environment());
  if (!path) return entries;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    entries.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return entries;
}

}  // namespace orrivel
