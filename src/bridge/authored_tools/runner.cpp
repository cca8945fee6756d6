/*
 * Runs an authored tool as a child process and reports what came of it. The inner function finds
 * the file, refuses while execution is switched off, and picks a program: the file itself when its
 * "#!" line names an interpreter, else the first candidate for its extension found on PATH. It
 * then builds the argument list, hands it to the shell runner and copies the result into an
 * outcome. The outer entry checks the host pin, does that work on a runner thread and turns the
 * outcome into JSON.
 */
#include "bridge/authored_tools/runner.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "bridge/authored_tools.h"
#include "bridge/secure_random.h"
#include "bridge/shell/runner.h"
#include "bridge/text.h"
#include "bridge/tools/exit_code.h"
#include "bridge/tools/program_lookup.h"

namespace orrivel::authored_tools {
namespace {

namespace fsys = std::filesystem;

// The longest a tool may run: the shell runner's own ceiling, with no argument to change it.
constexpr std::uint64_t kAuthoredToolTimeoutMs = 7'200'000;

// Extensions are written in lower case without the dot. Candidates stand in order of preference,
// since the first one found is used.
struct AuthoredInterpreterRow {
  std::vector<std::string_view> extensions;
  std::vector<AuthoredToolInterpreter> candidates;
};

// Built once and not changed afterwards, which keeps the spans handed out by
// authored_tool_interpreters valid.
const std::vector<AuthoredInterpreterRow>& authored_interpreter_rows() {
  static const std::vector<AuthoredInterpreterRow> rows = [] {
    const std::vector<std::string_view> deno{"run", "-A"};
    const std::vector<std::string_view> pwsh{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};
    return std::vector<AuthoredInterpreterRow>{
        {{"sh"}, {{"bash", {}}, {"sh", {}}}},
        {{"bash"}, {{"bash", {}}}},
        {{"zsh"}, {{"zsh", {}}}},
        {{"fish"}, {{"fish", {}}}},
        {{"py"}, {{"python3", {}}, {"python", {}}}},
        {{"js", "mjs", "cjs"}, {{"node", {}}, {"bun", {}}, {"deno", deno}}},
        {{"ts", "mts"}, {{"tsx", {}}, {"bun", {}}, {"deno", deno}, {"node", {"--experimental-strip-types"}}}},
        {{"rb"}, {{"ruby", {}}}},
        {{"pl"}, {{"perl", {}}}},
        {{"php"}, {{"php", {}}}},
        {{"lua"}, {{"lua", {}}}},
        {{"r"}, {{"Rscript", {}}}},
        {{"swift"}, {{"swift", {}}}},
        {{"go"}, {{"go", {"run"}}}},
        {{"ps1"}, {{"pwsh", pwsh}, {"powershell", pwsh}}},
        {{"bat", "cmd"}, {{"cmd", {"/d", "/c"}}}},
    };
  }();
  return rows;
}

// The text after the name's last ".", lower-cased; none without a ".".
std::optional<std::string> authored_tool_extension(std::string_view name) {
  // Only the last dot counts: "build.tar.SH" gives "sh". A name ending in a dot gives an empty
  // extension, not nullopt, and such a tool runs only if its "#!" line names an interpreter.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return text::to_lower_full(name.substr(dot + 1));
}

// True when the content starts with a "#!" line that names something: the kernel then picks the
// interpreter itself and the file is run as it is.
bool names_own_interpreter(std::string_view content) {
  if (content.size() < 2 || !content.starts_with("#!")) return false;
  std::string_view line = content.substr(2);
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  // A "#!" followed only by blanks does not count, and the choice falls back to the extension.
  return !text::trim(text::lossy_utf8(line)).empty();
}

// A program equal to the tool's own path means the file is run directly; run_authored_tool
// compares the two to decide whether the script must be passed as an argument.
struct ChosenProgram {
  fsys::path program;
  std::vector<std::string_view> fixed_args;
};

Result<ChosenProgram> choose_authored_program(const AuthoredToolFile& file, const std::string& extension) {
  if (names_own_interpreter(file.bytes)) return ChosenProgram{file.path, {}};
  const auto candidates = authored_tool_interpreters(extension);
  if (candidates.empty())
    return fail(authored_tool_error("invalid_argument", "no interpreter is known for ." + extension +
                                                            "; start the tool with a #! line naming one"));
  std::string looked_for;
  // For a .js tool with only deno installed, node and bun are noted in looked_for and deno is
  // chosen with "run" and "-A".
  for (const AuthoredToolInterpreter& candidate : candidates) {
    if (auto found = tools::find_program_on_path(candidate.program)) return ChosenProgram{*found, candidate.fixed_args};
    if (!looked_for.empty()) looked_for += ", ";
    looked_for += candidate.program;
  }
  return fail(authored_tool_error("unavailable", "no interpreter for ." + extension +
                                                     " is on the user's PATH (looked for " + looked_for +
                                                     "); install one or start the tool with a #! line naming the "
                                                     "one to use"));
}

}  // namespace

// The comparison is exact, so the caller passes the extension lower-cased: "r" finds Rscript, "R"
// finds nothing. An unknown extension gives an empty span.
std::span<const AuthoredToolInterpreter> authored_tool_interpreters(std::string_view extension) {
  for (const AuthoredInterpreterRow& row : authored_interpreter_rows())
    for (std::string_view ext : row.extensions)
      if (ext == extension) return row.candidates;
  return {};
}

Result<AuthoredToolRunOutcome> run_authored_tool(std::string_view name, const std::vector<std::string>& args) {
  const fsys::path data_dir = TRY(tools_studio_dir());
  const AuthoredToolFile file = TRY(find_authored_tool(data_dir, name));
  std::string digest = tool_content_sha256(file.bytes);
  const ApprovalLedger ledger = TRY(read_approval_ledger(data_dir));
  // Tested before any process is started. A ledger that cannot be read has already returned its
  // error above, so it does not count as execution being enabled.
  if (ledger.executionDisabled)
    return fail(authored_tool_error("execution_disabled",
                                    "authored tool execution is switched off for this install; re-enable it to run tools"));
  // Before the "#!" line is looked at: a script without an extension never runs.
  const std::optional<std::string> extension = authored_tool_extension(name);
  if (!extension)
    return fail(authored_tool_error("invalid_argument",
                                    std::string(name) + " has no extension to pick an interpreter from"));
  const ChosenProgram chosen = TRY(choose_authored_program(file, *extension));

  // The save gave the file 0700 already; a file put there another way gets it now, through the
  // descriptor of the file read, never a path a link could be swapped into. Nothing depends on it
  // where an interpreter reads the script, so a failure is not one of the run.
  (void)::fchmod(file.fd.get(), 0700);

  ShellRunRequest request;
  request.command = chosen.program.string();
  // The interpreter's own arguments must come before the script and the caller's after it. A .ts
  // tool run by deno with the argument x becomes deno, run, -A, the script's path, x.
  for (std::string_view fixed : chosen.fixed_args) request.args.emplace_back(fixed);
  // A file run directly is already the command; adding its path here would hand the tool its own
  // name as a first argument.
  if (chosen.program != file.path) request.args.push_back(text::lossy_utf8(file.path.string()));
  request.args.insert(request.args.end(), args.begin(), args.end());
  // 7,200,000 ms is two hours.
  request.timeoutMs = kAuthoredToolTimeoutMs;
  request.loginShell = false;

  // The steady clock keeps the duration right when the system time is changed during the run.
  const auto started = std::chrono::steady_clock::now();
  // An error from the shell runner returns here without an outcome; the exit code and the timeout
  // flag are ordinary fields of a result.
  ShellRunOutcome ran = TRY(run_shell_command(request));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  AuthoredToolRunOutcome outcome;
  outcome.tool = std::string(name);
  outcome.contentSha256 = std::move(digest);
  outcome.exitCode = ran.exitCode;
  outcome.timedOut = ran.timedOut;
  outcome.stdout_text = std::move(ran.stdout_text);
  outcome.stderr_text = std::move(ran.stderr_text);
  outcome.truncated = ran.truncated;
  outcome.durationMs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  outcome.stdoutPath = std::move(ran.stdoutPath);
  outcome.stderrPath = std::move(ran.stderrPath);
  return outcome;
}

nlohmann::json authored_tool_run_outcome_json(const AuthoredToolRunOutcome& o) {
  // The helper writes into an ordered object, so it gets a scratch one and only the value is
  // carried over. Should it leave the key out, the read below gives null.
  nlohmann::ordered_json exit_code = nlohmann::ordered_json::object();
  tools::serialize_exit_code_field(exit_code, o.exitCode);
  nlohmann::json out = nlohmann::json::object();
  out["tool"] = o.tool;
  out["contentSha256"] = o.contentSha256;
  out["exitCode"] = nlohmann::json(exit_code["exitCode"]);
  out["timedOut"] = o.timedOut;
  out["stdout"] = o.stdout_text;
  out["stderr"] = o.stderr_text;
  out["truncated"] = o.truncated;
  out["durationMs"] = o.durationMs;
  // The paths are left out altogether when there are none, not written as null.
  if (o.stdoutPath) out["stdoutPath"] = *o.stdoutPath;
  if (o.stderrPath) out["stderrPath"] = *o.stderrPath;
  return out;
}

Result<nlohmann::json> exec_tools_authored_run(const local_tool_host::HostPin& pin, std::string name,
                                               std::vector<std::string> args) {
  // Comes first, so a pin that fails verification stops the call before the tool is looked up.
  TRY(local_tool_host::verify_host_pin(pin));
  const AuthoredToolRunOutcome outcome =
      TRY(run_on_runner_thread("authored-tool-run", [&] { return run_authored_tool(name, args); }));
  return authored_tool_run_outcome_json(outcome);
}

}  // namespace orrivel::authored_tools
