/*
 * Gathers a snapshot of the local installation (profile, agent runtime files, chat counts),
 * renders it as JSON and posts it to a diagnostics endpoint through a curl child process.
 * collect_config_diagnostics fills the snapshot and snapshot_json turns it into the request body.
 * post_config_snapshot waits and turns the reply into a receipt, while fire_config_snapshot leaves
 * the request to the pool and drops its result; the registered command picks one of them by its
 * trigger. Files that are missing or unreadable do not stop the collection: they show up as false,
 * null or zero values.
 */
#include "bridge/config_diagnostics.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "bridge/agent.h"
#include "bridge/audit.h"
#include "bridge/billing.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/process.h"
#include "bridge/profile.h"
#include "bridge/runtime.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::config_diagnostics {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// 64 MiB, the bound passed for each file read here: the profile, package manifests and chat files.
constexpr std::uint64_t kMaxReadBytes = 64u << 20;
constexpr std::size_t kExtraNotesChars = 500;

// An absent value becomes an explicit null, so its key stays in the JSON instead of disappearing.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// stat follows symbolic links, so a link to a regular file counts. Any failure, a denied path
// included, reads as "not there".
bool is_reg(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Does not look at the file type; nullopt means that stat failed, which is distinct from a size of
// 0.
std::optional<std::uint64_t> size_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Failures to read, to be valid UTF-8 and to parse all collapse into nullopt, so callers cannot
// tell them apart. Repeated keys are tolerated.
std::optional<json> read_json(const stdfs::path& p) {
  auto bytes = fs::read_file_bounded(p, kMaxReadBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  orrivel::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  auto value = orrivel::json::parse_strict(*bytes, options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  // The sum is formed in 64 bits and then clamped: 4294967295 plus 1 stays 4294967295. Callers add
  // 1 or a 32-bit count, so the 64-bit sum itself cannot wrap.
  std::uint64_t sum = std::uint64_t{a} + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

// Numbers threads from 1 in the order in which they first call this; a thread gets the same number
// on every later call.
std::uint32_t thread_number() {
  static std::atomic<std::uint32_t> next{1};
  thread_local std::uint32_t mine = next.fetch_add(1);
  return mine;
}

// Has three outcomes. With no profile file, the fields are left as they were; with one that cannot
// be read or parsed, profileExists is true and profileReadbackOk false; otherwise the details are
// filled in too. Of the names, pronouns and style, only presence and, for the names, length are
// recorded, not the text.
void fill_profile(ConfigDiagnosticsSnapshot& s) {
  auto path = profile_path();
  if (!path || !is_reg(*path)) return;
  s.profileExists = true;
  s.profileSizeBytes = size_of(*path);
  auto bytes = fs::read_file_bounded(*path, kMaxReadBytes);
  // Parsing works on repaired text, so the condition below tests the raw bytes for valid UTF-8
  // separately; otherwise a damaged file could pass as read back correctly. The "unreadable" error
  // only fills the place of a result when the read failed, and its text goes nowhere.
  auto profile = bytes ? parse_profile(text::lossy_utf8(*bytes)) : Result<Profile>(fail("io", "unreadable"));
  if (!bytes || !text::is_valid_utf8(*bytes) || !profile) {
    s.profileReadbackOk = false;
    return;
  }
  s.profileReadbackOk = true;
  s.profileVersion = profile->version;
  s.profileSavedAt = profile->savedAt;
  // Presence and length are judged after trimming, so a name made only of spaces counts as absent
  // with length 0.
  auto user = text::trim(profile->user.name);
  auto agent = text::trim(profile->agent.name);
  s.hasUserName = !user.empty();
  s.userNameLength = static_cast<std::uint32_t>(text::scalar_count(user));
  s.hasAgentName = !agent.empty();
  s.agentNameLength = static_cast<std::uint32_t>(text::scalar_count(agent));
  s.hasPronouns = !text::trim(profile->user.pronouns).empty();
  s.hasStyle = !text::trim(profile->agent.style).empty();
}

// Looks first at the manifest's "bin", which may be a plain string or an object with an "openclaw"
// member. If that gives no existing regular file, or there is no usable manifest, the fixed list
// of usual locations decides.
bool entry_script_exists(const stdfs::path& package) {
  if (auto manifest = read_json(package / "package.json"); manifest && manifest->is_object()) {
    std::optional<std::string> entry;
    if (auto bin = manifest->find("bin"); bin != manifest->end()) {
      if (bin->is_string()) entry = bin->get<std::string>();
      else if (bin->is_object() && bin->contains("openclaw") && (*bin)["openclaw"].is_string())
        entry = (*bin)["openclaw"].get<std::string>();
    }
    if (entry && is_reg(package / *entry)) return true;
  }
  for (const char* candidate : {"openclaw.mjs", "openclaw.cjs", "openclaw.js", "bin/openclaw", "bin/openclaw.mjs",
                                "bin/openclaw.js", "dist/cli.js", "dist/openclaw.js", "index.js"})
    if (is_reg(package / candidate)) return true;
  return false;
}

void fill_runtime(ConfigDiagnosticsSnapshot& s, const stdfs::path& data_dir) {
  const stdfs::path dir = data_dir / "agent-runtime";
  s.agentRuntimeStateDirExists = is_dir(dir);
  s.agentRuntimeConfigExists = is_reg(dir / "openclaw.json");
  // Stays null when the file is missing, so an empty file, size 0, can be told from an absent one.
  s.agentRuntimeConfigSizeBytes = size_of(dir / "openclaw.json");
  // The first candidate, whatever the versioned one holds.
  const stdfs::path node = data_dir / "runtime" / "n" / "bin";
  // The path may hold bytes that are not UTF-8; the repaired copy is what goes into the JSON. Its
  // length is counted in bytes, unlike the name lengths above, which count characters.
  std::string node_text = text::lossy_utf8(node.string());
  s.managedNodePath = node_text;
  s.managedNodePathLength = static_cast<std::uint32_t>(node_text.size());
  const stdfs::path package = node / "node_modules" / "openclaw";
  s.agentRuntimePackageJsonExists = is_reg(package / "package.json");
  s.agentRuntimeEntryScriptExists = entry_script_exists(package);
}

// Looks at two levels only: .json files directly under "chats" and those directly inside its
// subdirectories, each of which counts as a project. With chats/a.json, chats/p/b.json and
// chats/p/c.json the result is 1 project and 3 chats.
void fill_chats(ConfigDiagnosticsSnapshot& s, const stdfs::path& data_dir) {
  std::uint32_t projects = 0, chats = 0, messages = 0;
  // A chat file that cannot be parsed still counts as a chat and adds 0 messages.
  auto count_chat = [&](const stdfs::path& p) {
    chats = saturating_add(chats, 1);
    messages = saturating_add(messages, chat_file_message_count(p));
  };
  std::error_code ec;
  const stdfs::path root = data_dir / "chats";
  if (is_dir(root)) {
    // The error_code overloads keep file system errors from being thrown; a failure ends the walk
    // and the counts reached so far are kept.
    for (auto it = stdfs::directory_iterator(root, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      // The type query and the inner loop have error codes of their own. Sharing `ec` would let
      // one bad entry or unreadable project end the outer walk.
      std::error_code type_ec;
      if (it->is_directory(type_ec)) {
        projects = saturating_add(projects, 1);
        std::error_code inner;
        for (auto c = stdfs::directory_iterator(it->path(), inner); !inner && c != stdfs::directory_iterator();
             c.increment(inner))
          if (c->path().extension() == ".json") count_chat(c->path());
      } else if (it->path().extension() == ".json") {
        count_chat(it->path());
      }
    }
  }
  s.chatProjectsCount = projects;
  s.chatsCount = chats;
  s.chatMessagesCount = messages;
}

std::string snapshot_body(const ConfigDiagnosticsSnapshot& s) { return orrivel::json::dump_compact(snapshot_json(s)); }

// curl with the body on standard input and the URL taken literally; the caller adds what follows
// "--globoff".
process::RunOptions curl_post(std::string body, const char* max_time) {
  process::RunOptions run;
  // The body travels on standard input ("@-"), so it does not appear in the process's argument
  // list or meet its size limit, and --data-binary sends it without stripping line breaks.
  run.argv = {"curl", "-sS", "--max-time", max_time, "-X", "POST", "-H", "Content-Type: application/json",
              "--data-binary", "@-", "--globoff"};
  run.inherit_env = true;
  run.stdin_data = std::move(body);
  run.stdout_capture.head = 1 << 20;
  run.stderr_capture.head = 0;
  // curl stops itself at --max-time; this only bounds one that does not.
  run.timeout = std::chrono::seconds(std::atoi(max_time) + 5);
  return run;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// The ordered JSON type writes keys in the order they are assigned here. Every key is written for
// every snapshot, so a new field needs its own line here to be sent.
nlohmann::ordered_json snapshot_json(const ConfigDiagnosticsSnapshot& s) {
  nlohmann::ordered_json o;
  o["kind"] = s.kind;
  o["trigger"] = s.trigger;
  o["appVersion"] = s.appVersion;
  o["osFamily"] = s.osFamily;
  o["osVersion"] = or_null(s.osVersion);
  o["sessionId"] = s.sessionId;
  o["timestamp"] = s.timestamp;
  o["profileExists"] = s.profileExists;
  o["profileVersion"] = or_null(s.profileVersion);
  o["profileSizeBytes"] = or_null(s.profileSizeBytes);
  o["hasUserName"] = s.hasUserName;
  o["userNameLength"] = or_null(s.userNameLength);
  o["hasAgentName"] = s.hasAgentName;
  o["agentNameLength"] = or_null(s.agentNameLength);
  o["hasPronouns"] = s.hasPronouns;
  o["hasStyle"] = s.hasStyle;
  o["profileSavedAt"] = or_null(s.profileSavedAt);
  o["profileReadbackOk"] = or_null(s.profileReadbackOk);
  o["credentialsExist"] = s.credentialsExist;
  o["accessibilityGranted"] = or_null(s.accessibilityGranted);
  o["screenRecordingGranted"] = or_null(s.screenRecordingGranted);
  o["microphoneGranted"] = or_null(s.microphoneGranted);
  o["homeDirSource"] = or_null(s.homeDirSource);
  o["orrivelDataDirExists"] = or_null(s.orrivelDataDirExists);
  o["agentRuntimeStateDirExists"] = or_null(s.agentRuntimeStateDirExists);
  o["agentRuntimeConfigExists"] = or_null(s.agentRuntimeConfigExists);
  o["agentRuntimeConfigSizeBytes"] = or_null(s.agentRuntimeConfigSizeBytes);
  o["managedNodePath"] = or_null(s.managedNodePath);
  o["managedNodePathLength"] = or_null(s.managedNodePathLength);
  o["nodeBinaryExists"] = or_null(s.nodeBinaryExists);
  o["agentRuntimeCmdExists"] = or_null(s.agentRuntimeCmdExists);
  o["agentRuntimePackageJsonExists"] = or_null(s.agentRuntimePackageJsonExists);
  o["agentRuntimeEntryScriptExists"] = or_null(s.agentRuntimeEntryScriptExists);
  o["chatProjectsCount"] = or_null(s.chatProjectsCount);
  o["chatsCount"] = or_null(s.chatsCount);
  o["chatMessagesCount"] = or_null(s.chatMessagesCount);
  o["personalizationStanzaInjected"] = or_null(s.personalizationStanzaInjected);
  o["chatHistoryPrependedCount"] = or_null(s.chatHistoryPrependedCount);
  o["agentRuntimeInvocationStrategy"] = or_null(s.agentRuntimeInvocationStrategy);
  o["extraNotes"] = or_null(s.extraNotes);
  return o;
}

// The id is made on the first call and then stays the same for the life of the process, so
// snapshots from one run can be grouped. The lock covers both the creation and the copy that is
// returned, because threads may race for the first call.
std::string diagnostics_session_id() {
  static std::mutex mutex;
  static std::string id;
  std::lock_guard lock(mutex);
  if (id.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock before 1970 gives 0 here instead of a negative number. The thread number is that of
    // whichever thread asked first.
    id = fmt::format("cd-{:x}-ThreadId{}", ns < 0 ? 0 : ns, thread_number());
    if (id.size() > 40) id.resize(40);
  }
  return id;
}

// 0 stands for an empty "messages" array as well as for a file that is unreadable or has no such
// array.
std::uint32_t chat_file_message_count(const stdfs::path& path) {
  auto value = read_json(path);
  if (!value || !value->is_object()) return 0;
  auto it = value->find("messages");
  if (it == value->end() || !it->is_array()) return 0;
  return it->size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(it->size());
}

ConfigDiagnosticsSnapshot collect_config_diagnostics(std::string_view trigger) {
  ConfigDiagnosticsSnapshot s;
  s.trigger = std::string(trigger);
  s.appVersion = app_version;
  s.sessionId = diagnostics_session_id();
  s.timestamp = now_iso8601_ms();
  auto home = home_dir_with_source();
  s.homeDirSource = home ? home->variable : std::string("none");
  fill_profile(s);
  // Without a home directory the runtime and chat fields keep their defaults. The profile step has
  // already run, because it finds its path through profile_path and not through `home`.
  if (!home) return s;
  const stdfs::path data_dir = home->path / ".orrivel-studio";
  s.orrivelDataDirExists = is_dir(data_dir);
  fill_runtime(s, data_dir);
  fill_chats(s, data_dir);
  return s;
}

std::expected<std::string, std::string> config_diagnostics_endpoint() {
  // The environment variable replaces the whole URL and gets no path appended, whereas the service
  // origin does. A value that is not valid UTF-8 is ignored and the origin is used.
  if (const char* value = std::getenv("ORRIVEL_CONFIG_DIAGNOSTICS_ENDPOINT"); value && text::is_valid_utf8(value))
    return std::string(value);
  auto origin = maker_service_origin();
  if (!origin) return std::unexpected(origin.error().message);
  return *origin + "/api/orrivel/config-diagnostics";
}

// Turns a status and body into a receipt and never fails: a body that is not a JSON object leaves
// the status to decide. 204 with an empty body is stored, and 503 with an HTML page is not stored,
// with reason "http_503".
ConfigSnapshotReceipt parse_config_snapshot_response(std::uint16_t status, std::string_view body) {
  ConfigSnapshotReceipt r;
  r.httpStatus = status;
  const bool success = status >= 200 && status <= 299;
  const std::string fallback = "http_" + std::to_string(status);
  orrivel::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  auto value = orrivel::json::parse_strict(text::trim(body), options);
  if (!value || !value->is_object()) {
    r.stored = success;
    if (!success) r.reason = fallback;
    return r;
  }
  const json& o = *value;
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  r.snapshotId = text_member("snapshotId");
  auto stored = o.find("stored");
  // Within 2xx only a literal false in "stored" denies success; a missing member or one of another
  // type counts as stored.
  if (success && !(stored != o.end() && stored->is_boolean() && !stored->get<bool>())) {
    r.stored = true;
    return r;
  }
  // Reached for any status outside 2xx, even if the body claims "stored": true, and for a 2xx that
  // denies it. The reason is the first text found in "reason", then "error", then the status: 200
  // with only {"stored": false} gives "http_200".
  r.stored = false;
  r.reason = text_member("reason");
  if (!r.reason) r.reason = text_member("error");
  if (!r.reason) r.reason = fallback;
  return r;
}

// Blocks until curl ends. The error side means that no status was obtained; a refusal by the
// server, such as 500, is an ordinary receipt with stored false.
std::expected<ConfigSnapshotReceipt, std::string> post_config_snapshot(const ConfigDiagnosticsSnapshot& snapshot) {
  auto endpoint = config_diagnostics_endpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  process::RunOptions run = curl_post(snapshot_body(snapshot), "15");
  // -w makes curl print a line break and the status code after the body, which lets one output
  // stream carry both.
  run.argv.insert(run.argv.end(), {"-w", "\n%{http_code}", *endpoint});
  auto outcome = process::run(run);
  if (!outcome) {
    if (outcome.error().kind == "io_error" || outcome.error().kind == "termination_failed")
      return std::unexpected("await curl: " + outcome.error().message);
    return std::unexpected("curl unavailable: " + outcome.error().message);
  }
  if (outcome->stdin_error) return std::unexpected("write request: " + *outcome->stdin_error);
  std::string out = text::lossy_utf8(outcome->out.bytes);
  // The body may contain line breaks itself, so the split is at the last one: {"stored":true}, a
  // line break and 200 give that body and status 200. `body` and `status_text` are views into
  // `out`, which has to outlive them.
  size_t cut = out.rfind('\n');
  std::string_view body = cut == std::string::npos ? std::string_view() : std::string_view(out).substr(0, cut);
  std::string_view status_text =
      text::trim(cut == std::string::npos ? std::string_view(out) : std::string_view(out).substr(cut + 1));
  if (status_text.starts_with('+')) status_text.remove_prefix(1);
  std::uint32_t status = 0;
  // At most five digits keeps the sum within 99999, so it cannot overflow before the 16-bit check.
  // The 000 that curl prints when no response arrived passes as status 0 and ends as a receipt
  // with reason "http_0".
  bool ok = !status_text.empty() && status_text.size() <= 5;
  for (char c : status_text) {
    if (c < '0' || c > '9') ok = false;
    else status = status * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!ok || status > UINT16_MAX) {
    std::string code = outcome->exit_code ? "Some(" + std::to_string(*outcome->exit_code) + ")" : "None";
    return std::unexpected("no HTTP status from curl (exit " + code + ")");
  }
  return parse_config_snapshot_response(static_cast<std::uint16_t>(status), body);
}

// Best effort: with no endpoint it returns silently, and neither the reply nor a curl failure
// reaches the caller. The body is rendered before the hand-over, so the detached task does not
// refer to the caller's snapshot.
void fire_config_snapshot(const ConfigDiagnosticsSnapshot& snapshot) {
  auto endpoint = config_diagnostics_endpoint();
  if (!endpoint) return;
  std::string body = snapshot_body(snapshot);
  std::string count = snapshot.chatMessagesCount ? "Some(" + std::to_string(*snapshot.chatMessagesCount) + ")" : "None";
  std::fputs(("[config-diag] firing snapshot trigger=" + snapshot.trigger + " profileExists=" +
              bool_text(snapshot.profileExists) + " hasUserName=" + bool_text(snapshot.hasUserName) +
              " credsExist=" + bool_text(snapshot.credentialsExist) + " chatMessages=" + count + "\n")
                 .c_str(),
             stderr);
  process::RunOptions run = curl_post(std::move(body), "10");
  // No -w here, unlike in post_config_snapshot, because nobody reads the status.
  run.argv.push_back(*endpoint);
  run.stdout_capture.head = 0;
  // The caller does not wait: the child runs and is reaped on the pool.
  runtime::spawn_detached([run = std::move(run)] { (void)process::run(run); });
}

void register_config_diagnostics_commands(commands::CommandRegistry& registry) {
  using commands::ArgType;
  registry.add({"submit_config_diagnostics",
                {{"trigger", ArgType::string, true},
                 {"extraNotes", ArgType::string, true},
                 {"personalizationStanzaInjected", ArgType::boolean, true},
                 {"chatHistoryPrependedCount", ArgType::u32, true},
                 {"agentRuntimeInvocationStrategy", ArgType::string, true}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  // A missing trigger means "manual", the one value that makes the command wait
                  // for the server's reply.
                  std::string trigger = args.contains("trigger") ? args["trigger"].get<std::string>() : "manual";
                  ConfigDiagnosticsSnapshot s = collect_config_diagnostics(trigger);
                  // Each argument is looked up before it is read; one that was not sent leaves its
                  // snapshot field as the collection left it.
                  if (args.contains("extraNotes"))
                    s.extraNotes = std::string(text::cut_scalars(args["extraNotes"].get<std::string>(), kExtraNotesChars));
                  if (args.contains("personalizationStanzaInjected"))
                    s.personalizationStanzaInjected = args["personalizationStanzaInjected"].get<bool>();
                  if (args.contains("chatHistoryPrependedCount"))
                    s.chatHistoryPrependedCount = args["chatHistoryPrependedCount"].get<std::uint32_t>();
                  if (args.contains("agentRuntimeInvocationStrategy"))
                    s.agentRuntimeInvocationStrategy = args["agentRuntimeInvocationStrategy"].get<std::string>();
                  commands::Answer out;
                  // "ok" says that the snapshot was collected. Whether it arrived is told only by
                  // the receipt further down.
                  out["ok"] = true;
                  out["trigger"] = s.trigger;
                  out["profileExists"] = s.profileExists;
                  out["hasUserName"] = s.hasUserName;
                  out["credentialsExist"] = s.credentialsExist;
                  out["chatMessagesCount"] = or_null(s.chatMessagesCount);
                  // Other triggers answer at once, so their answer has no "receipt" member.
                  if (trigger != "manual") {
                    fire_config_snapshot(s);
                    return out;
                  }
                  auto receipt = post_config_snapshot(s);
                  // A failure to send does not fail the command: it becomes a receipt with stored
                  // false, status 0 and the error text as its reason.
                  ConfigSnapshotReceipt r = receipt ? *receipt : ConfigSnapshotReceipt{false, 0, std::nullopt, receipt.error()};
                  commands::Answer rj;
                  rj["stored"] = r.stored;
                  rj["httpStatus"] = r.httpStatus;
                  // These two members are left out when absent, unlike the snapshot's own fields,
                  // which are written as null.
                  if (r.snapshotId) rj["snapshotId"] = *r.snapshotId;
                  if (r.reason) rj["reason"] = *r.reason;
                  out["receipt"] = std::move(rj);
                  return out;
                }});
}

}  // namespace orrivel::config_diagnostics
