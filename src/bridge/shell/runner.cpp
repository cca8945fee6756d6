/*
 * Runs one command for the agent and reports how it ended. The request's text becomes either a
 * direct program start or a line for the login shell, which is started in its own session with the
 * login-shell environment. While it runs, its output flows into two StreamKeepers and a second
 * thread watches the emergency stop. Afterwards the exit state, the notes and the kept streams are
 * gathered into an outcome, which is measured as JSON and, if too large, taken from the keepers a
 * second time. The keepers must therefore outlive both passes.
 */
#include "bridge/shell/runner.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <sys/stat.h>

#include <fmt/core.h>

#include "bridge/files.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/output_envelope.h"
#include "bridge/paths.h"
#include "bridge/process.h"
#include "bridge/runtime.h"
#include "bridge/shell/kept_output.h"
#include "bridge/shell/login_env.h"
#include "bridge/text.h"
#include "bridge/tools/exit_code.h"
#include "bridge/tools/program_lookup.h"

namespace orrivel {
namespace stdfs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHaltedMessage =
    "the emergency stop is engaged, so no command may be started. Release it from the Lumivane window to continue.";
// The shell receives the program as $0 and the arguments as "$@", so it never parses them again:
// an argument like `a b` or `$HOME` arrives unchanged. exec puts the program in the shell's place,
// so the exit status is the program's own.
constexpr std::string_view kExecScript = "exec \"$0\" \"$@\"";
// One of these characters makes a command without args a shell line, unless it names an existing
// file.
constexpr std::string_view kShellSpecials = "|&;><$*?(){}~`\n";
constexpr std::string_view kSurvivorsNote =
    "[lumivane] a process started by this command had not exited 3s after termination was requested; it was sent "
    "SIGKILL and will end on its own";
// How often a run looks at the emergency stop: well inside the 100 ms a halt may take to be noticed.
constexpr std::chrono::milliseconds kHaltPoll{20};

// argv leaves out the program itself, which the runner puts in front. shellLine is set only when a
// shell takes part in the start.
struct Invocation {
  std::string program;
  std::vector<std::string> argv;
  std::optional<std::string> shellLine;
};

std::string as_text(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

bool is_regular_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_directory_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Steps by decoded character rather than by byte, so white space outside ASCII can be recognised
// too.
bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_white_space(text::decode_next(s, pos))) return true;
  return false;
}

// Tests the whole text as one path, so a file whose name contains spaces is found before the text
// can be taken for a shell line. A bare name without a slash or backslash gives nothing here, even
// if such a file lies in `dir`; resolve_program handles that case.
std::optional<stdfs::path> existing_file_command(std::string_view t, const stdfs::path& dir) {
  if (t.starts_with('/')) return is_regular_following(stdfs::path(t)) ? std::optional(stdfs::path(t)) : std::nullopt;
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) {
    stdfs::path joined = dir / stdfs::path(t);
    if (is_regular_following(joined)) return joined;
  }
  return std::nullopt;
}

Result<stdfs::path> resolve_program(std::string_view t, const stdfs::path& dir) {
  if (auto file = existing_file_command(t, dir)) return *file;
  if (t.starts_with('/')) return fail(error_of_kind("command_not_found", std::string(t) + " does not exist"));
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos)
    return fail(error_of_kind("command_not_found", std::string(t) + " does not exist under " + as_text(dir)));
  // For a bare name the PATH wins over a file of the same name in the working directory, which is
  // tried only when the search finds nothing and must then be executable.
  if (auto found = tools::find_program_on_path(t)) return *found;
  if (stdfs::path local = dir / stdfs::path(t); tools::is_executable_file(local)) return local;
  // The message lists the directories of the login shell's PATH, to show the agent where a bare
  // name was expected.
  std::string dirs;
  for (const std::string& entry : login_path_entries()) {
    if (!dirs.empty()) dirs += ':';
    dirs += text::lossy_utf8(entry);
  }
  return fail(error_of_kind("command_not_found",
                            std::string(t) + " is not on the user's PATH (" + dirs +
                                "). Install it, or pass its absolute path; toolchains.list shows what is available."));
}

// Chooses between starting a program and handing a line to the shell. `ls -la` without args goes
// to the shell because of its space, while `git` with args ["status"] is a program. Any args force
// program mode, so `echo hi` with args ["x"] is looked up as a program called "echo hi" and
// usually not found.
Result<Invocation> build_invocation(std::string_view t, const ShellRunRequest& request, const stdfs::path& dir) {
  bool program_mode = existing_file_command(t, dir).has_value() || !request.args.empty() ||
                      !(has_white_space(t) || t.find_first_of(kShellSpecials) != std::string_view::npos);
  Invocation inv;
  if (!program_mode) {
    inv.program = login_shell_path();
    if (request.loginShell) inv.argv.emplace_back("-l");
    inv.argv.emplace_back("-c");
    inv.argv.emplace_back(t);
    inv.shellLine = std::string(t);
    return inv;
  }
  stdfs::path resolved = TRY(resolve_program(t, dir));
  // Without a login shell the resolved program is started directly and its arguments reach it as
  // given.
  if (!request.loginShell) {
    inv.program = resolved.native();
    inv.argv = request.args;
    return inv;
  }
  inv.program = login_shell_path();
  inv.argv = {"-l", "-c", std::string(kExecScript), resolved.native()};
  inv.argv.insert(inv.argv.end(), request.args.begin(), request.args.end());
  // This line is for display only: arguments are joined by spaces without quoting, so ["a b"] and
  // ["a", "b"] read the same. What runs is argv.
  std::string line = as_text(resolved);
  for (const std::string& arg : request.args) line += " " + arg;
  inv.shellLine = std::move(line);
  return inv;
}

// Turns the process layer's error kinds into the ones the agent sees, with advice where there is
// some. Kinds not named here end as spawn_failed.
ErrorRecord start_error(const ErrorRecord& error, const std::string& program, const stdfs::path& dir) {
  const std::string& kind = error.kind;
  if (kind == "argument_list_too_long")
    return error_of_kind(kind, "the operating system refused the argument list for " + program +
                                   " as too long; write the data to a file with files.write and pass the path");
  if (kind == "permission_denied") return error_of_kind(kind, program + " exists but is not executable by this user");
  if (kind == "program_not_found" || kind == "cwd_unusable") {
    // The directory is looked at before the program is blamed, because a vanished working
    // directory can also surface as a missing program. A cwd_unusable whose directory still exists
    // falls through to spawn_failed.
    if (!is_directory_following(dir))
      return error_of_kind("cwd_missing", "the working directory " + as_text(dir) +
                                              " disappeared before the command could start; pass an existing cwd");
    if (kind == "program_not_found") return error_of_kind("command_not_found", program + " disappeared before it could be started");
  }
  if (kind == "io_error") return error_of_kind("io_error", "running " + program + ": " + error.message);
  if (kind == "termination_failed")
    return error_of_kind("termination_failed", "host process did not exit after process-tree termination");
  if (kind == "invalid_args") return error;
  return error_of_kind("spawn_failed", "could not start " + program + ": " + error.message);
}

// Puts the note on a line of its own, adding a line feed only when the text is not empty and lacks
// one at its end.
void append_note(std::string& text, std::string_view note) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += note;
}

// The envelope that carries a tool's output to the agent cuts the longest strings of at least
// this many characters until the compact JSON fits its cap (counted here in bytes, which are never
// fewer).
constexpr std::size_t kEnvelopeTrimmableChars = local_tool_broker::kTrimmableTextMinChars;

// The streams as the keepers give them, the notes after standard error's text.
Status take_streams(ShellRunOutcome& outcome, StreamKeeper& out_keeper, StreamKeeper& err_keeper,
                    const std::string& notes) {
  // Each call replaces both texts with fresh ones from the keepers, so a second call does not add
  // the notes twice. If either file could not be kept, the whole call fails although the command
  // has run.
  KeptStream out = TRY(out_keeper.finish());
  KeptStream err = TRY(err_keeper.finish());
  outcome.stdout_text = std::move(out.text);
  outcome.stderr_text = std::move(err.text);
  if (!notes.empty()) append_note(outcome.stderr_text, notes);
  outcome.stdoutPath = std::move(out.path);
  outcome.stderrPath = std::move(err.path);
  outcome.truncated = out.truncated || err.truncated;
  return {};
}

// The inline bound counts raw bytes, but the outcome travels as JSON, where a line feed takes two
// bytes and another control byte six. When the whole would not fit the envelope, it cuts some
// long stream, and which one depends on the other: every long inline stream is then kept in its
// file too, so that nothing the command wrote is lost.
bool outcome_cut_by_envelope(const ShellRunOutcome& outcome) {
  // The finished outcome is measured, so the arguments, the notes and the escaping all count
  // towards the cap.
  return json::dump_compact(shell_run_outcome_json(outcome)).size() > local_tool_broker::kOutputEnvelopeCap;
}

// Fires `halt` when the emergency stop engages, until `finished` fires.
void watch_halt(const runtime::CancelToken& finished, runtime::CancelSource& halt) {
  // Ends after firing once: a stop that is released later does not revive the run. The
  // interruptible sleep lets the thread leave promptly when the command finishes first.
  while (true) {
    if (is_halted()) {
      halt.cancel();
      return;
    }
    if (!runtime::sleep_for(kHaltPoll, finished)) return;
  }
}

}  // namespace

// Lenient by design of its checks: a field of the wrong type is treated as absent, and items of
// args that are not strings are dropped, so ["a", 1, "b"] becomes ["a", "b"].
ShellRunRequest parse_shell_run_args(const nlohmann::json& args) {
  ShellRunRequest request;
  if (!args.is_object()) return request;
  if (auto it = args.find("command"); it != args.end() && it->is_string()) request.command = it->get<std::string>();
  if (auto it = args.find("args"); it != args.end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_string()) request.args.push_back(item.get<std::string>());
  if (auto it = args.find("cwd"); it != args.end() && it->is_string()) request.cwd = it->get<std::string>();
  // A non-negative integer may be held as a signed number (arguments built in code, not parsed).
  if (auto it = args.find("timeoutMs"); it != args.end()) {
    // A negative or fractional number sets nothing, and the default timeout then applies.
    if (it->is_number_unsigned()) request.timeoutMs = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      request.timeoutMs = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (auto it = args.find("stdin"); it != args.end() && it->is_string()) request.stdin_text = it->get<std::string>();
  if (auto it = args.find("loginShell"); it != args.end() && it->is_boolean()) request.loginShell = it->get<bool>();
  return request;
}

Result<ShellRunOutcome> run_shell_command(const ShellRunRequest& request) {
  // Checked before any other work, so an engaged stop is reported even for a request that is
  // invalid in other ways.
  if (is_halted()) return fail(error_of_kind("input_halted", std::string(kHaltedMessage)));

  stdfs::path dir;
  // A cwd of nothing but white space counts as absent and means the home directory.
  if (!request.cwd || text::trim(*request.cwd).empty()) {
    auto home = home_dir();
    if (!home)
      return fail(error_of_kind(
          "no_home", "neither HOME nor USERPROFILE names a directory, so there is nowhere to run from. Pass cwd."));
    dir = *home;
  } else {
    dir = TRY(files::resolve_tool_path(*request.cwd));
  }
  if (!is_directory_following(dir)) return fail(error_of_kind("not_a_directory", as_text(dir) + " is not a directory to run in"));

  std::string_view t = text::trim(request.command);
  if (t.empty()) return fail(error_of_kind("invalid_args", "command is empty"));
  // The operating system takes arguments as NUL-terminated strings, so an embedded NUL would
  // silently cut the text short.
  if (t.find('\0') != std::string_view::npos) return fail(error_of_kind("invalid_args", "command contains a NUL byte"));
  for (const std::string& arg : request.args)
    if (arg.find('\0') != std::string::npos) return fail(error_of_kind("invalid_args", "an argument contains a NUL byte"));

  Invocation inv = TRY(build_invocation(t, request, dir));
  // Only a given timeout is clamped: 0 becomes kShellMinTimeoutMs, not "no limit".
  std::uint64_t timeout_ms =
      request.timeoutMs ? std::clamp(*request.timeoutMs, kShellMinTimeoutMs, kShellMaxTimeoutMs) : kShellDefaultTimeoutMs;
  // The clock starts before the login environment is fetched, so a first capture counts in
  // durationMs, whereas the timeout is handed to process::run alone.
  const auto started = Clock::now();
  const std::string program_text = text::lossy_utf8(inv.program);

  // Declared before the keepers, which hold a reference to it and so must be destroyed first.
  KeptRunDir slot;
  StreamKeeper out_keeper("stdout", slot);
  StreamKeeper err_keeper("stderr", slot);

  process::RunOptions options;
  options.argv.reserve(inv.argv.size() + 1);
  options.argv.push_back(inv.program);
  options.argv.insert(options.argv.end(), inv.argv.begin(), inv.argv.end());
  options.cwd = dir;
  for (const auto& [name, value] : login_shell_environment()) options.env.emplace_back(name, value);
  // The login environment already contains the application's variables. Inheriting as well would
  // bring back those it drops, such as PWD and SHLVL.
  options.inherit_env = false;
  options.stdin_data = request.stdin_text;
  // The keepers hold what is shown and write long streams to their files as they come.
  options.stdout_capture = {.head = 0, .tail = 0, .on_chunk = [&](std::string_view c) { out_keeper.feed(c); }};
  options.stderr_capture = {.head = 0, .tail = 0, .on_chunk = [&](std::string_view c) { err_keeper.feed(c); }};
  options.timeout = std::chrono::milliseconds(timeout_ms);
  // Its own session takes the controlling terminal away from the command and puts it in a fresh
  // process group, so that children which stay in the group can be ended with it.
  options.new_session = true;
  options.kill_group_on_exit = true;
  options.drain_timeout = std::chrono::milliseconds(2000);
  options.kill_timeout = std::chrono::milliseconds(3000);
  options.group_timeout = std::chrono::milliseconds(3000);

  runtime::CancelSource finished;
  runtime::CancelSource halt;
  // The options keep only a pointer to the token, so it needs a name and must live until
  // process::run returns.
  const runtime::CancelToken halt_token = halt.token();
  options.cancel = &halt_token;
  // The watcher refers to `finished` and `halt` on this stack, so it must be joined before the
  // function returns. If it cannot be started, neither is the command: nothing would notice the
  // stop.
  auto watcher = runtime::spawn_named("shell-halt", [&] { watch_halt(finished.token(), halt); });
  if (!watcher) return fail(error_of_kind("io_error", "spawn runner thread: " + watcher.error().message));
  auto run = process::run(options);
  // Must come before the join, since without a halt the watcher ends only on this signal. Both
  // happen before the result is examined, so the error return leaves no thread behind.
  finished.cancel();
  (void)watcher->join();
  if (!run) return fail(start_error(run.error(), program_text, dir));

  ShellRunOutcome outcome;
  outcome.command = program_text;
  outcome.args = inv.argv;
  outcome.cwd = as_text(dir);
  outcome.halted = run->cancelled;
  outcome.timedOut = run->timed_out;
  // A run that was halted or timed out reports no exit code, because its end was forced from
  // outside.
  if (!outcome.halted && !outcome.timedOut) outcome.exitCode = run->exit_code;
  outcome.shellLine = inv.shellLine;

  std::string notes;
  // If both flags are set, only the stop is named in the notes, though the outcome carries both.
  if (outcome.halted) append_note(notes, "[lumivane] killed by the emergency stop");
  else if (outcome.timedOut)
    append_note(notes,
                fmt::format("[lumivane] killed after the {}ms timeout. Re-run with a larger timeoutMs if it needed longer.",
                            timeout_ms));
  if (run->group_survivors) append_note(notes, kSurvivorsNote);
  // These are the raw bytes the command wrote, so they exceed the shown text when a middle part
  // was omitted and do not include the notes.
  outcome.stdoutBytes = out_keeper.total_bytes();
  outcome.stderrBytes = err_keeper.total_bytes();
  TRY(take_streams(outcome, out_keeper, err_keeper, notes));
  if (outcome_cut_by_envelope(outcome)) {
    // A missing path means the text is still whole and inline. Only such streams of trimmable
    // length are switched to a file; a shorter one gives the same inline text again in the second
    // pass.
    if (!outcome.stdoutPath && outcome.stdout_text.size() >= kEnvelopeTrimmableChars) out_keeper.keep_whole();
    if (!outcome.stderrPath && outcome.stderr_text.size() >= kEnvelopeTrimmableChars) err_keeper.keep_whole();
    TRY(take_streams(outcome, out_keeper, err_keeper, notes));
  }
  // Taken last, so the time spent draining and keeping the output is included.
  outcome.durationMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return outcome;
}

// Keys appear in the order they are set here. shellLine and the two paths are left out when
// absent, so a reader must not expect them.
nlohmann::ordered_json shell_run_outcome_json(const ShellRunOutcome& o) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["command"] = o.command;
  out["args"] = nlohmann::ordered_json::array();
  // Arguments and shellLine are held as raw bytes and become valid UTF-8 only here; the program,
  // the directory and the streams were converted when the outcome was filled.
  for (const std::string& a : o.args) out["args"].push_back(text::lossy_utf8(a));
  out["cwd"] = o.cwd;
  tools::serialize_exit_code_field(out, o.exitCode);
  out["stdout"] = o.stdout_text;
  out["stderr"] = o.stderr_text;
  out["timedOut"] = o.timedOut;
  out["halted"] = o.halted;
  out["approvalPending"] = o.approvalPending;
  out["truncated"] = o.truncated;
  out["durationMs"] = o.durationMs;
  out["stdoutBytes"] = o.stdoutBytes;
  out["stderrBytes"] = o.stderrBytes;
  if (o.shellLine) out["shellLine"] = text::lossy_utf8(*o.shellLine);
  if (o.stdoutPath) out["stdoutPath"] = *o.stdoutPath;
  if (o.stderrPath) out["stderrPath"] = *o.stderrPath;
  return out;
}

Result<nlohmann::ordered_json> shell_run_tool(const local_tool_host::HostPin& pin, const ShellRunRequest& request) {
  TRY(local_tool_host::verify_host_pin(pin));
  // The lambda borrows `request`, which is sound because the call delivers the outcome before this
  // function goes on.
  ShellRunOutcome outcome = TRY(run_on_runner_thread("shell-run", [&] { return run_shell_command(request); }));
  return shell_run_outcome_json(outcome);
}

}  // namespace orrivel
