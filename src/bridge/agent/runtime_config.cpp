// The configuration file's writing rules, its template, the seed and the heal.
#include "bridge/agent/runtime_config.h"
#include "bridge/agent/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/instruction_retrieval.h"
#include "bridge/json_strict.h"
#include "bridge/model_client.h"
#include "bridge/paths.h"
#include "bridge/profile.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::agent {
namespace detail {


// Keeps the runtime's configuration file in line with a template built from the profile, the
// environment and the workspace path. Control enters at seed_runtime_config: an absent file is
// written whole, one with a legacy workspace or a local exec host is repaired in place, one marked
// as owned by its sidecar goes to the fill, and the rest stay as they are. A repair saves the old
// text before it rewrites anything, and the sidecar follows only a successful write. Failures on
// these paths end in one diagnostic line instead of reaching the caller.
std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.string()); }

// On failure the reason goes into error and the result is empty; on success error is not touched,
// so callers must test the result and not the string.
std::optional<std::string> read_text(const std::filesystem::path& path, std::string& error) {
  auto bytes = fs::read_file_bounded(path, kMaxConfigBytes);
  if (!bytes) {
    error = bytes.error().message();
    return std::nullopt;
  }
  if (!text::is_valid_utf8(*bytes)) {
    error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return std::move(*bytes);
}

Result<nlohmann::json> parse_config(std::string_view text) {
  orrivel::json::ParseOptions options;
  // A repeated member does not make a hand-edited file unparsable, so it can still be checked and
  // healed.
  options.refuse_duplicate_keys = false;
  return orrivel::json::parse_strict(text, options);
}

const nlohmann::json* at_pointer(const nlohmann::json& root, const char* pointer) {
  nlohmann::json::json_pointer ptr(pointer);
  // Asks contains first because at throws on a missing path. The pointer leads into root and holds
  // only while root lives and that part of the tree is not restructured.
  return root.contains(ptr) ? &root.at(ptr) : nullptr;
}

nlohmann::json* at_pointer(nlohmann::json& root, const char* pointer) {
  nlohmann::json::json_pointer ptr(pointer);
  return root.contains(ptr) ? &root.at(ptr) : nullptr;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

}  // namespace detail

namespace {

using nlohmann::json;
using namespace detail;

// A path into the legacy runtime's state. The workspace itself is never one, though a home path
// holding "openclaw-state" puts the words in it too; else every start would heal again.
bool contains_legacy_state(const json& value, const std::string& workspace) {
  if (!value.is_string()) return false;
  const std::string& path = value.get_ref<const std::string&>();
  return path != workspace && path.find("openclaw-state") != std::string::npos;
}

// A missing or non-string host counts as not local, and the comparison is exact, so "Local" does
// not match.
bool host_is_local(const json& config) {
  const json* host = at_pointer(config, "/tools/exec/host");
  return host && host->is_string() && host->get_ref<const std::string&>() == "local";
}

// Looks in the same two places that heal rewrites, with the same test. The two must stay in step:
// a place checked here but not rewritten there would start a heal on every run.
bool workspace_is_legacy(const json& config, const std::string& workspace) {
  if (const json* ws = at_pointer(config, "/agents/defaults/workspace"); ws && contains_legacy_state(*ws, workspace))
    return true;
  const json* list = at_pointer(config, "/agents/list");
  if (!list || !list->is_array()) return false;
  for (const json& item : *list)
    if (item.is_object() && item.contains("workspace") && contains_legacy_state(item["workspace"], workspace))
      return true;
  return false;
}

std::filesystem::path workspace_of(const std::filesystem::path& dir) { return dir / "workspace"; }

// Every failure on the way, from an unresolved state directory to a sidecar of the wrong shape,
// counts as not owned, so doubt leaves the person's file alone.
bool owned_by_us() {
  auto dir = state_dir();
  if (!dir) return false;
  std::string error;
  auto text = read_text(*dir / kSeedSidecarName, error);
  if (!text) return false;
  auto value = parse_config(*text);
  if (!value || !value->is_object()) return false;
  auto it = value->find("seededBy");
  return it != value->end() && it->is_string() && it->get_ref<const std::string&>() == "orrivel-studio";
}

// Appends "OPENAI_API_KEY" to /secrets/providers/default/allowlist, creating the way down where
// it is missing; a member of another kind ends the walk unchanged.
void heal_secrets_allowlist(json& config, std::vector<std::string>& healed) {
  if (const json* list = at_pointer(config, "/secrets/providers/default/allowlist"); list && list->is_array())
    for (const json& item : *list)
      if (item == "OPENAI_API_KEY") return;
  if (!config.is_object()) return;
  json* node = &config;
  const std::pair<const char*, json> steps[] = {
      {"secrets", json::object()},
      {"providers", json::object()},
      {"default", json{{"source", "env"}}},
      {"allowlist", json::array()},
  };
  for (const auto& [key, fresh] : steps) {
    if (!node->is_object()) return;
    // Below a level created here everything is fresh and of the right kind, so the walk can stop
    // at a wrong kind only before anything was added.
    if (!node->contains(key)) (*node)[key] = fresh;
    node = &(*node)[key];
  }
  if (!node->is_array()) return;
  node->push_back("OPENAI_API_KEY");
  healed.push_back("secrets.providers.default.allowlist += OPENAI_API_KEY");
}

// Reading, parsing, resolving the target and writing the snapshot all come before the first
// change, and a failure in any of them returns with the live file untouched. The file is read anew
// here, so the snapshot and the repaired tree come from the same text.
void heal(const std::filesystem::path& dir, const std::filesystem::path& file) {
  std::string error;
  auto text = read_text(file, error);
  if (!text) return diagnostic_line("[runtime-config] heal: could not read " + path_text(file) + ": " + error);
  auto parsed = parse_config(*text);
  if (!parsed)
    return diagnostic_line("[runtime-config] heal: could not parse " + path_text(file) + ": " + parsed.error().message +
                    "; leaving as-is");
  json config = std::move(*parsed);

  // Resolved before the snapshot, so an unusable link does not leave another copy behind at every
  // start.
  auto target = live_config_target(file);
  if (!target) return diagnostic_line("[runtime-config] heal: " + target.error().message + "; leaving as-is");
  // Saves the text as it was read, not the parsed tree, so the person's own formatting and member
  // order survive in the copy.
  auto written = write_config_snapshot(dir, kPreHealPrefix, *text);
  if (!written)
    return diagnostic_line("[runtime-config] heal: could not write pre-heal snapshot in " + path_text(dir) + ": " +
                    written.error().message + "; aborting heal to avoid data loss");
  const std::filesystem::path& snapshot = *written;

  const std::string workspace = path_text(workspace_of(dir));
  std::vector<std::string> healed;
  if (const json* ws = at_pointer(config, "/agents/defaults/workspace"); ws && contains_legacy_state(*ws, workspace)) {
    // The lookup above has just found this member, so the pointer replaces a value and creates no
    // levels.
    config[json::json_pointer("/agents/defaults/workspace")] = workspace;
    healed.push_back("agents.defaults.workspace");
  }
  if (json* list = at_pointer(config, "/agents/list"); list && list->is_array()) {
    // Goes by index because the report names the position: a legacy path in the second agent is
    // logged as agents.list[1].workspace.
    for (size_t i = 0; i < list->size(); ++i) {
      json& item = (*list)[i];
      if (item.is_object() && item.contains("workspace") && contains_legacy_state(item["workspace"], workspace)) {
        item["workspace"] = workspace;
        healed.push_back("agents.list[" + std::to_string(i) + "].workspace");
      }
    }
  }
  if (host_is_local(config)) {
    config[json::json_pointer("/tools/exec/host")] = "auto";
    healed.push_back("tools.exec.host (was 'local')");
  }
  std::vector<std::string> added;
  // The merge leaves existing values alone, which is why the wrong ones are replaced explicitly
  // above. It also runs before the allowlist step: a file without an allowlist gets the
  // template's, which already holds OPENAI_API_KEY, and only an existing list such as ["OTHER"] is
  // still extended and counted as healed.
  merge_missing_fields(config, runtime_config_template(workspace), "", added);
  heal_secrets_allowlist(config, healed);

  // Writes to the resolved target. The write ends in a rename, which at the path of a symbolic
  // link would replace the link itself with a plain file.
  if (auto wrote = write_config_file(*target, config_text(config)); !wrote)
    return diagnostic_line("[runtime-config] heal: write " + path_text(file) + " failed: " + wrote.error().message +
                    "; pre-heal snapshot retained at " + path_text(snapshot));
  // Marks the file as owned from now on, so a later start can fill it even if someone else wrote
  // it first.
  write_seed_sidecar();
  diagnostic_line("[runtime-config] heal: merged template into existing config; healed=[" + joined(healed) +
           "], added_missing=[" + joined(added) + "]; pre-heal snapshot at " + path_text(snapshot));
  // Detached because the post waits for curl, which may take up to its 15-second limit. The body
  // is built before the hand-over, so the task holds no reference to the local lists.
  runtime::spawn_detached([body = heal_event_body(healed.size(), added.size())]() mutable {
    post_config_repair_event(std::move(body));
  });
}

// The sidecar comes last, so a failed configuration write adds no mark of ownership for a file
// that was not written.
void seed(const std::filesystem::path& dir, const std::filesystem::path& file) {
  diagnostic_line("[runtime-config] writing fresh seed at " + path_text(file));
  if (auto ec = make_dir_all(dir))
    return diagnostic_line("[runtime-config] create_dir " + path_text(dir) + " failed: " + ec.message());
  json tmpl = runtime_config_template(path_text(workspace_of(dir)));
  if (auto wrote = write_config_file(file, config_text(tmpl)); !wrote)
    return diagnostic_line("[runtime-config] write " + path_text(file) + " failed: " + wrote.error().message);
  write_seed_sidecar();
  diagnostic_line("[runtime-config] seeded openclaw.json + sidecar");
}

}  // namespace

std::string snapshot_timestamp() {
  CivilTime t = civil_from_unix_secs(static_cast<int64_t>(now_secs()));
  // A four-digit year gives 20 characters and the terminator, well within the buffer; snprintf
  // would cut a longer text rather than overrun it.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(t.year), t.month, t.day,
                t.hour, t.minute, t.second);
  return buf;
}

std::string file_timestamp() {
  std::string stamp = snapshot_timestamp();
  // Swapping one character for another keeps the width fixed, so names with the same prefix and
  // different seconds sort by time as plain text.
  for (char& c : stamp)
    if (c == ':') c = '-';
  return stamp;
}

std::string config_text(const json& value) { return orrivel::json::dump_pretty(value); }

namespace {

// A hidden name that no snapshot listing offers, unique so that two writers never share it.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  // Stays in the directory of the final path, because a rename cannot cross file systems. For
  // openclaw.json the name is ".openclaw.json.", the random hex, then ".tmp".
  return path.parent_path() / ("." + path.filename().string() + "." + random_hex(6) + ".tmp");
}

}  // namespace

Status write_config_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path dir = path.parent_path();
  if (auto ec = make_dir_all(dir)) return fail(io_error(ec.message()));
  fs::DurableWrite options;
  options.mode = 0600;
  options.temp_path = temporary_beside(path);
  return fs::write_durable(path, text, options);
}

Result<std::filesystem::path> write_config_snapshot(const std::filesystem::path& dir, std::string_view prefix,
                                                    std::string_view text) {
  const std::filesystem::path first = dir / (std::string(prefix) + file_timestamp());
  // Written whole under a temporary name first, then given a name no other copy holds: a rename
  // that never replaces, so a copy made in the same second cannot take an earlier one's place.
  const std::filesystem::path staged = temporary_beside(first);
  TRY(write_config_file(staged, text));
  for (unsigned n = 0; n < 10000; ++n) {
    // Tries the plain name first, then ".1" up to ".9999": a second copy in the same second
    // becomes openclaw.json.pre-heal.2026-12-15T00-34-24Z.1.
    std::filesystem::path path = n == 0 ? first : std::filesystem::path(first.string() + "." + std::to_string(n));
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      // Flushes the directory so that the new name survives a crash. If this fails, the copy
      // already has its final name, yet the caller sees a failure, and heal then gives up its
      // rewrite.
      if (auto ec = fs::fsync_dir(dir)) return fail(io_error("rename " + path_text(path) + ": " + ec.message()));
      return path;
    }
    if (errno != EEXIST) {
      // Saved first, since the unlink below may overwrite errno.
      const int e = errno;
      ::unlink(staged.c_str());
      return fail(io_error("rename " + path_text(path) + ": " + errno_text(e)));
    }
  }
  ::unlink(staged.c_str());
  return fail(io_error("no free name for a copy beside " + path_text(first)));
}

Result<std::filesystem::path> live_config_target(const std::filesystem::path& file) {
  struct stat st {};
  // lstat looks at the link and not at what it leads to. A plain file, or a path where nothing
  // exists, comes back unchanged and skips the checks below.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(file, ec);
  // The second stat runs only once canonical has followed the whole chain of links, and it refills
  // st, so the kind and owner tested are those of the target.
  const bool usable = !ec && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (!usable)
    return fail(io_error(path_text(file) + " is a link to " +
                         (ec ? std::string("a missing file") : path_text(target)) +
                         ", which is not a regular file owned by this user"));
  return target;
}

void merge_missing_fields(json& target, const json& tmpl, const std::string& prefix, std::vector<std::string>& added) {
  // Ends the recursion wherever either side is not an object, so an existing string, array or null
  // stays whole. With {"exec":{"host":"x"}} and a template of
  // {"exec":{"host":"auto","ask":"off"}}, only /exec/ask is added and host stays "x". Arrays are
  // not merged item by item.
  if (!target.is_object() || !tmpl.is_object()) return;
  for (const auto& [key, value] : tmpl.items()) {
    std::string path = prefix + "/" + key;
    auto it = target.find(key);
    if (it != target.end()) {
      merge_missing_fields(*it, value, path, added);
    } else {
      target[key] = value;
      // A whole missing subtree counts as one entry, so the addedCount sent later is a number of
      // insertion points, not of single settings.
      added.push_back(std::move(path));
    }
  }
}

ModelRoute current_model_route() {
  const char* raw = std::getenv("ORRIVEL_BRENIC_MODELS_ENABLED");
  bool rollback = false;
  if (raw) {
    std::string_view v(raw);
    // The length test comes first and keeps the index within the value. Setting bit 0x20
    // lower-cases a letter: "F" is 0x46 and becomes 0x66, "f", so "FaLsE" matches, while "0" or
    // "false" with a trailing blank does not.
    rollback = v.size() == 5;
    for (size_t i = 0; rollback && i < 5; ++i)
      rollback = (v[i] | 0x20) == "false"[i] && ((v[i] >= 'a' && v[i] <= 'z') || (v[i] >= 'A' && v[i] <= 'Z'));
  }
  if (rollback)
    return {json{{"primary", "openai/gpt-5.4-nano"}, {"fallbacks", {"openai/gpt-5.4-mini", "openai/gpt-5.4"}}},
            "rollback"};
  // Taken when the variable is unset and for every value other than that one word.
  return {json{{"primary", "openai/gpt-5.6-dunik"}, {"fallbacks", {"openai/gpt-5.6-pryx"}}}, "brenic"};
}

json managed_image_route() { return json{{"primary", "reve/reve-create@20250915"}, {"fallbacks", json::array()}}; }

json runtime_config_template(std::string_view workspace) {
  Profile profile = load_profile();
  // Drives two settings below: when restricted, file tools are kept to the workspace and exec asks
  // first ("on"); otherwise workspaceOnly is false and ask is "off".
  const bool restricted = profile.fullControlGranted == false;
  // Trimming only decides whether the name is blank; a name that is used keeps its own spaces
  // before " (main)" is added.
  const std::string name =
      text::trim(profile.agent.name).empty() ? std::string("Lumivane (main)") : profile.agent.name + " (main)";
  const std::string mode = instruction_retrieval::resolve_context_mode(workspace);
  std::filesystem::path ws{std::string(workspace)};
  // The plug-in directory is a sibling of the workspace: /data/agent-runtime/workspace gives
  // /data/agent-runtime/plugins/brenic-context. A bare name without a parent serves as its own
  // base.
  std::filesystem::path base = ws.has_parent_path() ? ws.parent_path() : ws;
  const std::string plugin_path = path_text(base / "plugins" / "brenic-context");
  const json route = current_model_route().value;

  json agent = {{"id", "main"},         {"name", name},   {"default", true},
                {"workspace", workspace}, {"model", route}, {"sandbox", {{"mode", "off"}}}};
  json defaults = {{"workspace", workspace},
                   {"model", route},
                   {"imageGenerationModel", managed_image_route()},
                   {"mediaGenerationAutoProviderFallback", false},
                   {"sandbox", {{"mode", "off"}, {"workspaceAccess", "rw"}}},
                   {"bootstrapMaxChars", 32000},
                   {"bootstrapTotalMaxChars", 120000}};
  // These members exist only in this mode. Since the merge adds and never removes, a heal after a
  // change to another mode leaves them in a file that already has them.
  if (mode == instruction_retrieval::kExternalRetrieval) {
    defaults["skipBootstrap"] = true;
    defaults["skills"] = json::array();
    agent["skills"] = json::array();
  }
  json disabled = {{"enabled", false}};
  json out;
  // json::array fixes the kind of the list; a bare braced list could be read as an object when its
  // items look like key and value pairs.
  out["agents"] = {{"defaults", defaults}, {"list", json::array({agent})}};
  out["session"] = {{"dmScope", "per-channel-peer"}};
  out["tools"] = {{"profile", "coding"},
                  {"fs", {{"workspaceOnly", restricted}}},
                  {"exec", {{"host", "auto"}, {"security", "full"}, {"ask", restricted ? "on" : "off"}}}};
  out["skills"] = {{"install", {{"nodeManager", "npm"}}}};
  out["secrets"] = {{"providers", {{"default", {{"source", "env"}, {"allowlist", {"OPENAI_API_KEY"}}}}}}};
  // The apiKey member holds a reference to an environment variable, not a key. Its id must stay
  // equal to the allowlist entry above and to the one heal_secrets_allowlist appends.
  out["models"] = {{"mode", "merge"},
                   {"providers",
                    {{"openai",
                      {{"baseUrl", kDefaultModelProxyUrl},
                       {"models", json::array()},
                       {"apiKey", {{"source", "env"}, {"provider", "default"}, {"id", "OPENAI_API_KEY"}}}}}}}};
  // The last part of the load path and the entry key are both "brenic-context"; rename them
  // together.
  out["plugins"] = {{"load", {{"paths", {plugin_path}}}},
                    {"entries",
                     {{"brenic-context",
                       {{"enabled", true}, {"hooks", {{"allowPromptInjection", true}}}, {"config", {{"mode", mode}}}}},
                      {"openai", {{"enabled", true}}},
                      {"acpx", disabled},
                      {"amazon-bedrock", disabled},
                      {"amazon-bedrock-mantle", disabled},
                      {"microsoft", disabled},
                      {"slack", disabled},
                      {"telegram", disabled}}}};
  return out;
}

// A failure here is only logged and does not undo the configuration written before it. Without an
// earlier valid sidecar, later starts then treat that file as not owned.
void write_seed_sidecar() {
  auto dir = state_dir();
  if (!dir) return diagnostic_line("[runtime-config] sidecar: no HOME / USERPROFILE");
  std::filesystem::path path = *dir / kSeedSidecarName;
  if (auto ec = make_dir_all(*dir))
    return diagnostic_line("[runtime-config] sidecar create_dir " + path_text(*dir) + " failed: " + ec.message());
  // owned_by_us compares seededBy with this exact text; changing one without the other would
  // disown every file seeded so far.
  json sidecar = {{"seededBy", "orrivel-studio"}, {"seededVersion", app_version}, {"seededAt", snapshot_timestamp()}};
  if (auto wrote = write_config_file(path, config_text(sidecar)); !wrote)
    diagnostic_line("[runtime-config] sidecar write " + path_text(path) + " failed: " + wrote.error().message);
}

void seed_runtime_config() {
  auto dir = agent_runtime_dir();
  if (!dir)
    return diagnostic_line("[runtime-config] resolve state dir failed: " + dir.error().message + " (" + dir.error().kind + ")");
  std::filesystem::path file = *dir / kRuntimeConfigName;
  struct stat st {};
  // stat follows links, so a configuration that is a link to an existing file counts as present
  // and is not seeded over.
  if (::stat(file.c_str(), &st) != 0) return seed(*dir, file);

  std::string error;
  auto text = read_text(file, error);
  // Folds a failed read and a failed parse into one result. Either way the heal is skipped, and
  // only the sidecar decides what happens next.
  auto parsed = text ? parse_config(*text) : Result<json>(fail(io_error(error)));
  if (parsed) {
    const bool local = host_is_local(*parsed);
    const bool legacy = workspace_is_legacy(*parsed, path_text(workspace_of(*dir)));
    if (legacy) diagnostic_line("[agent-runtime] config workspace points at legacy openclaw-state; healing in place");
    // Comes before the ownership check on purpose of order: a legacy workspace or a local host is
    // repaired even in a file that carries no sidecar.
    if (legacy || local) return heal(*dir, file);
  }
  if (owned_by_us()) return fill_runtime_config(*dir, file);
  diagnostic_line("[runtime-config] " + path_text(file) +
           " already exists and is not a Lumivane-owned seed \u2014 leaving as-is");
}

}  // namespace orrivel::agent
