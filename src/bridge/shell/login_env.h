// The environment of the user's login shell, which commands run for the agent get on top of the
// application's own: the variables the user's profile files export, PATH above all.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel {

// Variable name to value, both raw bytes (not necessarily UTF-8), names in byte order.
using LoginEnvironment = std::map<std::string, std::string>;

// How long one attempt of the capture may run before its shell is killed.
inline constexpr std::chrono::milliseconds kLoginCaptureLimit{10000};

// The user's shell: SHELL when it names a regular file (links followed), else the first of
// /bin/zsh, /bin/bash, /bin/sh that is one, else "/bin/sh". Looked up afresh at every call.
std::string login_shell_path();

// The login-shell environment of this process, captured by the first call (which blocks, up to
// twice kLoginCaptureLimit; concurrent first callers wait for it) and never again, even when the
// capture failed. Never fails: without a usable capture it is the application's environment.
// PWD, OLDPWD, SHLVL and "_" are never in it.
const LoginEnvironment& login_shell_environment();

// The value stored under the exact name "PATH".
std::optional<std::string_view> env_path_value(const LoginEnvironment& env);

// PATH of the login-shell environment split at every ":" (an empty piece stays an empty entry);
// empty when that environment has no PATH.
std::vector<std::string> login_path_entries();

// One capture with `shell` and a per-attempt limit, uncached: the application's environment
// overlaid with what `shell -i -l -c "/usr/bin/env -0"` (then without -i) printed, minus PWD,
// OLDPWD, SHLVL and "_". login_shell_environment() is this, run once with login_shell_path().
// An attempt fails when a program started by the profile outside the shell's process group still
// holds the output open two seconds after the shell ended.
LoginEnvironment capture_login_environment(const std::string& shell, std::chrono::milliseconds limit);

}  // namespace orrivel
