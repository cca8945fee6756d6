/*
 * Answers two kinds of question, the time here and the programs installed, each in one form for an
 * app command and one for a tool. One reading of the system clock gives the epoch seconds and the
 * UTC text, while the local fields come from separate runs of the date program, each with its own
 * fallback; one template then builds either JSON type. The command for programs walks this
 * process's PATH, while the tool goes through detect_toolchain(). Both tools check the host pin
 * before any other work.
 */
#include "bridge/tools/host_queries.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "bridge/process.h"
#include "bridge/text.h"
#include "bridge/tools/program_lookup.h"
#include "lib/core/commands.h"

namespace orrivel::tools {
namespace {

using commands::Answer;
using commands::CommandContext;

// An unsigned 32-bit decimal with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // std::from_chars takes no leading plus sign, so it is removed here; a lone "+" is then empty
  // and refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value above 4294967295 sets ec, and left-over text, as in "12a", leaves end short of the
  // input; both give none.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads "09:05" as {9, 5} and "12:34:56" as {12, 34}, because the minute stops at a second colon.
// When either part is missing or unreadable both become 0, so half a time is never returned.
std::pair<std::uint32_t, std::uint32_t> hour_minute(std::string_view hm) {
  const std::size_t colon = hm.find(':');
  if (colon == std::string_view::npos) return {0, 0};
  std::string_view minute = hm.substr(colon + 1);
  minute = minute.substr(0, minute.find(':'));
  auto h = parse_u32(hm.substr(0, colon));
  auto m = parse_u32(minute);
  if (!h || !m) return {0, 0};
  return {*h, *m};
}

std::string timezone_fallback() {
  const char* tz = std::getenv("TZ");
  // The name ends up in JSON text, which must be UTF-8, so a TZ value in another encoding is
  // passed over.
  if (tz && text::is_valid_utf8(tz)) return tz;
  return "local";
}

struct KnownCli {
  std::string_view id;
  std::string_view display_name;
  std::string_view program;
};

// Table order is answer order. The program column, not the id, is what is looked up: "cursor-cli"
// is found as "cursor".
constexpr KnownCli kKnownClis[] = {
    {"cursor-cli", "Cursor CLI", "cursor"},  {"git", "Git", "git"},
    {"gh", "GitHub CLI", "gh"},              {"codex", "OpenAI Codex CLI", "codex"},
    {"claude", "Claude Code CLI", "claude"}, {"stripe", "Stripe CLI", "stripe"},
    {"heroku", "Heroku CLI", "heroku"},      {"wrangler", "Cloudflare Wrangler", "wrangler"},
    {"docker", "Docker", "docker"},          {"npm", "npm", "npm"},
    {"pnpm", "pnpm", "pnpm"},                {"python3", "Python 3", "python3"},
};

constexpr std::string_view kToolchainPrograms[] = {
    "bash",  "sh",     "zsh",     "fish",   "pwsh",   "powershell", "python3", "python", "pip3",    "pip",
    "uv",    "node",   "npm",     "npx",    "pnpm",   "yarn",       "bun",     "deno",   "tsx",     "cargo",
    "rustc", "go",     "make",    "cmake",  "git",    "gh",         "ruby",    "gem",    "perl",    "php",
    "java",  "javac",  "mvn",     "gradle", "swift",  "dotnet",     "docker",  "kubectl", "ffmpeg", "convert",
    "magick", "pandoc", "jq",     "rg",     "codex",  "claude",     "cursor",  "cursor-agent",
};
// Adding or removing a program means changing this count too, or the build stops.
static_assert(std::size(kToolchainPrograms) == 48);

// The first "<piece>/<program>" along the process's PATH that is a regular file after links.
std::optional<std::filesystem::path> first_regular_on_path(std::string_view path_value, std::string_view program) {
  while (true) {
    const std::size_t colon = path_value.find(':');
    // With no colon left, substr(0, npos) is the whole remainder, so the last entry is still
    // tested before the loop ends. An empty entry leaves the bare name, which stat() resolves
    // against the working directory.
    std::filesystem::path candidate = std::filesystem::path(path_value.substr(0, colon)) / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> run_date(std::string_view format, const DateProgram& date) {
  process::RunOptions options;
  options.argv = {date.path.string(), std::string(format)};
  options.inherit_env = true;
  options.stdout_capture.head = 4096;
  options.stderr_capture.head = 0;
  options.timeout = date.timeout;
  auto outcome = process::run(options);
  if (!outcome || outcome->timed_out || outcome->exit_code != 0) return std::nullopt;
  std::string decoded = text::lossy_utf8(outcome->out.bytes);
  // trimmed is a view into decoded, so the result is copied out before decoded is destroyed.
  std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string iso_utc_from_epoch(std::uint64_t seconds) {
  // Traced for 951782400: days is 11016 and z, counted from 1 March of year 0, is 730484. That
  // gives era 4, doe 146096, yoe 399 and doy 365, then mp 11, day 29, month 2 and year 399 + 1600
  // + 1, so 2000-02-29.
  const std::uint64_t days = seconds / 86'400;
  const std::uint64_t sod = seconds % 86'400;
  // Civil-from-days over 400-year eras of 146,097 days, years starting in March.
  const std::int64_t z = static_cast<std::int64_t>(days) + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  // The divisions take out the leap days before dividing by 365; the last term keeps the final day
  // of an era, doe 146096, in year 399 instead of 400.
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, and five months from March hold 153 days. January and
  // February are 10 and 11, so they belong to the next calendar year, which the year line adds
  // back.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.000Z", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<unsigned long long>(sod / 3600), static_cast<unsigned long long>(sod / 60 % 60),
                static_cast<unsigned long long>(sod % 60));
  return buf;
}

Result<TimeNowFields> time_now_fields(const DateProgram& date) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    return fail("time_failed", "system clock pre-1970: second time provided was later than self");
  TimeNowFields f;
  f.epoch_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  f.iso_local = run_date("+%FT%T%z", date).value_or(std::to_string(f.epoch_seconds));
  // hour_minute() views a temporary string that lives until the end of this statement; only
  // numbers are kept from it.
  std::tie(f.local_hour, f.local_minute) = hour_minute(run_date("+%H:%M", date).value_or("00:00"));
  auto zone = run_date("+%Z", date);
  f.timezone = zone ? std::move(*zone) : timezone_fallback();
  f.day_of_week = run_date("+%A", date).value_or("Unknown");
  // "%-d" drops the padding of the day but is an extension to the standard formats, so a date
  // program that refuses it is asked again with "%d".
  auto local_date = run_date("+%B %-d, %Y", date);
  if (!local_date) local_date = run_date("+%B %d, %Y", date);
  f.local_date = local_date.value_or("today");
  f.iso_utc = iso_utc_from_epoch(f.epoch_seconds);
  return f;
}

namespace {

template <class J>
J time_now_document(const TimeNowFields& f) {
  // ordered_json keeps insertion order, so the order of these assignments is visible in the
  // command's answer.
  J out = J::object();
  out["iso_utc"] = f.iso_utc;
  out["iso_local"] = f.iso_local;
  out["local_hour"] = f.local_hour;
  out["local_minute"] = f.local_minute;
  out["timezone"] = f.timezone;
  out["day_of_week"] = f.day_of_week;
  out["local_date"] = f.local_date;
  out["epoch_seconds"] = f.epoch_seconds;
  return out;
}

}  // namespace

nlohmann::ordered_json time_now_record(const TimeNowFields& f) { return time_now_document<nlohmann::ordered_json>(f); }

Result<nlohmann::json> time_now_tool(const local_tool_host::HostPin& pin, const nlohmann::json&,
                                     const DateProgram& date) {
  TRY(local_tool_host::verify_host_pin(pin));
  TimeNowFields fields = TRY(time_now_fields(date));
  // Tool outputs are values: the members come out in byte order of their keys.
  return time_now_document<nlohmann::json>(fields);
}

nlohmann::ordered_json tools_detect_installed() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const char* path = std::getenv("PATH");
  // A PATH that is not valid UTF-8 is treated like a missing one and gives an empty array.
  if (!path || !text::is_valid_utf8(path)) return out;
  for (const KnownCli& cli : kKnownClis) {
    auto found = first_regular_on_path(path, cli.program);
    if (!found) continue;
    nlohmann::ordered_json tool = nlohmann::ordered_json::object();
    tool["id"] = cli.id;
    tool["display_name"] = cli.display_name;
    tool["kind"] = "cli";
    tool["path"] = text::lossy_utf8(found->native());
    tool["detection"] = "PATH lookup";
    out.push_back(std::move(tool));
  }
  return out;
}

// Unlike tools_detect_installed(), this searches the login shell's PATH and wants an execute bit,
// so the two can disagree about the same program.
Result<nlohmann::json> toolchains_list_tool(const local_tool_host::HostPin& pin, const nlohmann::json&) {
  TRY(local_tool_host::verify_host_pin(pin));
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view program : kToolchainPrograms) {
    auto found = detect_toolchain(program);
    if (!found) continue;
    // Each inner pair starts with a string, so nlohmann builds an object from the list instead of
    // nested arrays.
    list.push_back({{"name", found->name}, {"path", text::lossy_utf8(found->path.native())}, {"source", "path"}});
  }
  return nlohmann::json{{"toolchains", std::move(list)}};
}

// Both handlers ignore their arguments. Only time_now can fail, and TRY hands its error on as the
// command's.
void register_tools_commands(commands::CommandRegistry& registry) {
  registry.add({"time_now", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return time_now_record(TRY(time_now_fields()));
                }});
  registry.add({"tools_detect_installed", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return tools_detect_installed();
                }});
}

}  // namespace orrivel::tools
