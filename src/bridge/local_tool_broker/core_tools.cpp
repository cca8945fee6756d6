/*
 * Runs the host's own tools: runtime status, index search, screen capture, listings, authored-tool
 * review, direct deletion and MCP calls. Each tool function verifies the host pin before any other
 * work, then shapes the outcome of a library call into JSON or passes it on. Entry listings,
 * authored sources and MCP calls go through the CoreToolServices object passed in, and
 * host_core_services gives the shared default. The one piece of changing state kept here is the
 * table of pending reviews, guarded by a mutex: a review of an unapproved tool adds a name and
 * take_pending_authored_review removes it.
 */
#include "bridge/local_tool_broker/core_tools.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "bridge/audit.h"
#include "bridge/authored_tools.h"
#include "bridge/codec.h"
#include "bridge/files/tools.h"
#include "bridge/librarian.h"
#include "bridge/mcp.h"
#include "bridge/paths.h"
#include "bridge/screen_capture.h"
#include "bridge/text.h"

namespace orrivel::local_tool_broker {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
#error "unknown target architecture"
#endif

// ---- screen.capture ----

ErrorRecord capture_path_error(std::string message) { return {"invalid_path", std::move(message)}; }

// Refuses a symbolic link at `dir` and creates it (with any missing parents) unless it exists:
// with `mode`, or as make_dir_all makes it when `mode` is 0.
Status prepare_capture_dir(const fsys::path& dir, std::string_view create_prefix, mode_t mode) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and hide it. Only a missing entry
  // lets the creation go on; another error, such as denied access, ends the call.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(capture_path_error("inspect capture directory: " + errno_text(errno)));
  } else if (S_ISLNK(st.st_mode)) {
    return fail(capture_path_error("capture directory must not be a symbolic link"));
  }
  // Missing parents get make_dir_all's mode; `mode` applies to the last directory alone.
  if (auto ec = make_dir_all(dir.parent_path()))
    return fail(capture_path_error(std::string(create_prefix) + ec.message()));
  // The data directory's own mode is make_dir_all's to choose.
  if (auto ec = mode ? std::error_code() : make_dir_all(dir))
    return fail(capture_path_error(std::string(create_prefix) + ec.message()));
  // EEXIST is no failure, since an earlier capture usually left the directory there. Whether it
  // really is a directory is settled by the check below.
  if (mode && ::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail(capture_path_error(std::string(create_prefix) + errno_text(errno)));
  struct stat made {};
  if (::stat(dir.c_str(), &made) != 0)
    return fail(capture_path_error(std::string(create_prefix) + errno_text(errno)));
  // A plain file in the directory's place passes mkdir as EEXIST and is refused here.
  if (!S_ISDIR(made.st_mode)) return fail(capture_path_error(std::string(create_prefix) + errno_text(ENOTDIR)));
  return {};
}

// The components of a path other than "." and the empty last one of a trailing separator.
std::vector<std::string> components_of(const fsys::path& path) {
  // "/a/./b/" and "/a/b" both give "/", "a", "b". A ".." is kept, so "/a/x/../b" does not compare
  // equal to "/a/b".
  std::vector<std::string> out;
  for (const fsys::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// The nonce becomes part of a file name. With only ASCII letters, digits and "-" it can hold no
// separator or dot, so the name stays a single component inside the captures directory.
bool nonce_is_valid(std::string_view nonce) {
  if (nonce.empty()) return false;
  for (char c : nonce)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// A false answer is not an error: choose_capture_target then makes up a name. For the captures
// directory "/h/captures", "/h/captures/a.b.png" fits with the stem "a.b", while
// "/h/captures/.png" (empty stem), "/h/captures/a.PNG" and "/h/captures/x/a.png" do not.
bool caller_target_fits(const fsys::path& captures_dir, std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const fsys::path target(path);
  // Compares names only and resolves nothing on disk, so just a direct child of the directory
  // passes.
  if (components_of(target.parent_path()) != components_of(captures_dir)) return false;
  const std::string final_component = target.filename().string();
  const std::size_t dot = final_component.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view stem = std::string_view(final_component).substr(0, dot);
  const std::string_view extension = std::string_view(final_component).substr(dot + 1);
  return extension == "png" && !stem.empty() && text::is_valid_utf8(stem);
}

// ---- listings ----

Result<json> listing(const HostPin& pin, const CoreToolServices& services, std::string_view kind) {
  TRY(local_tool_host::verify_host_pin(pin));
  auto entries = TRY(services.list_entries(kind));
  return self_healing::self_healing_entries_json(entries);
}

// The lock and the table are function-local statics, so they exist at first use whatever the order
// of static initialisation. The table may be touched only while this lock is held.
std::mutex& pending_reviews_lock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, std::string>& pending_reviews_table() {
  static std::map<std::string, std::string> table;
  return table;
}

}  // namespace

// ---- Services ----

Result<std::vector<self_healing::SelfHealingEntry>> CoreToolServices::list_entries(std::string_view kind) const {
  return self_healing::list_self_healing_entries(kind);
}
Result<json> CoreToolServices::tool_source_for_review(const fsys::path& data_dir, std::string_view name) const {
  return authored_tools::review_payload_json(TRY(authored_tools::tool_source_for_review(data_dir, name)), "status");
}
Result<McpCallFacts> CoreToolServices::preflight_mcp_call(std::string_view server, std::string_view tool,
                                                          const json& arguments) const {
  mcp::McpCallFactsRecord f = TRY(mcp::preflight_mcp_call(server, tool, arguments));
  // Filled by position, so the order must follow the fields of McpCallFacts; two neighbours of the
  // same type could be swapped without a compile error. check_mcp_call_unchanged compares these
  // facts.
  return McpCallFacts{std::move(f.server),   std::move(f.transport), std::move(f.canonicalUrl),   f.hasAuth,
                      std::move(f.loopbackConfigSha256), std::move(f.tool), std::move(f.argumentsSha256)};
}
Result<json> CoreToolServices::mcp_call(std::string_view server, std::string_view tool, const json& arguments) const {
  return mcp::mcp_call_tool(server, tool, arguments);
}

const CoreToolServices& host_core_services() {
  static const CoreToolServices services;
  return services;
}

// ---- Executors ----

Result<json> runtime_status_tool(const HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  return json{{"appVersion", app_version}, {"architecture", kArchitecture}, {"os", "linux"}};
}

Result<json> librarian_search_tool(const HostPin& pin, std::string_view query, std::uint32_t limit) {
  TRY(local_tool_host::verify_host_pin(pin));
  librarian::SearchOptions options;
  options.limit = limit;
  const librarian::SearchResults results = TRY(librarian::search_index(query, options));
  json hits = json::array();
  for (const librarian::SearchHit& hit : results.hits) {
    // JSON has no infinity or NaN, so a rank that is not finite is sent as null.
    hits.push_back({{"display_name", hit.display_name},
                    {"extension", hit.extension},
                    {"mtime_unix", hit.mtime_unix},
                    {"path", hit.path},
                    {"rank", std::isfinite(hit.rank) ? json(hit.rank) : json(nullptr)},
                    {"size_bytes", hit.size_bytes},
                    {"snippet", hit.snippet}});
  }
  return json{{"hits", std::move(hits)}, {"indexed", results.indexed}};
}

Result<fsys::path> choose_capture_target(const fsys::path& captures_dir, std::string_view path,
                                         std::string_view nonce) {
  // Runs only when a generated name is needed, so an invalid nonce does not fail a call whose own
  // path fits and is free.
  auto generated = [&]() -> Result<fsys::path> {
    if (!nonce_is_valid(nonce)) return fail(capture_path_error("capture nonce is invalid"));
    return captures_dir / ("capture-" + std::string(nonce) + ".png");
  };
  // An unfitting path such as "/tmp/x.png" is replaced, not refused.
  fsys::path target = caller_target_fits(captures_dir, path) ? fsys::path(path) : TRY(generated());
  // Never overwrite: anything already at the target, a dangling link included, sends the capture
  // to a fresh name.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) target = TRY(generated());
  return target;
}

Result<json> screen_capture_file_tool(const HostPin& pin, std::string_view path) {
  TRY(local_tool_host::verify_host_pin(pin));
  const auto home = home_dir();
  if (!home) return fail(capture_path_error("HOME/USERPROFILE is not set"));
  // The two levels are prepared by separate calls because prepare_capture_dir looks for a link
  // only at the last component of its path.
  const fsys::path studio = *home / ".orrivel-studio";
  TRY(prepare_capture_dir(studio, "create studio root: ", 0));
  // mkdir leaves the mode of an existing directory alone, so the chmod after the preparation
  // narrows one left from earlier with a wider mode.
  const fsys::path captures = studio / "captures";
  // Created owner-only, so the directory is never readable by others, even for a moment.
  TRY(prepare_capture_dir(captures, "create capture root: ", 0700));
  (void)::chmod(captures.c_str(), 0700);

  const fsys::path target = TRY(choose_capture_target(captures, path, uuid_v4()));
  const screen::CaptureRecord capture = TRY(screen::screen_capture_to_file(text::lossy_utf8(target.string())));
  (void)::chmod(capture.path.c_str(), 0600);
  // The caller has to read the path from here, as the file may have a generated name and not the
  // one asked for.
  return json{{"bytes", capture.bytes}, {"path", capture.path}};
}

Result<json> skills_list_tool(const HostPin& pin, const CoreToolServices& services) {
  return listing(pin, services, "skill");
}

Result<json> tools_authored_list_tool(const HostPin& pin, const CoreToolServices& services) {
  return listing(pin, services, "tool");
}

// Builds its own object with an "agents" array, where the skill and tool listings answer what
// self_healing_entries_json gives.
Result<json> agents_list_tool(const HostPin& pin, const CoreToolServices& services) {
  TRY(local_tool_host::verify_host_pin(pin));
  auto entries = TRY(services.list_entries("agent"));
  json agents = json::array();
  for (const self_healing::SelfHealingEntry& entry : entries)
    agents.push_back({{"bytes", entry.bytes},
                      {"headline", entry.headline},
                      {"modifiedUnix", entry.modifiedUnix},
                      {"name", entry.name},
                      {"path", entry.path}});
  return json{{"agents", std::move(agents)}};
}

Result<json> tools_authored_review_tool(const HostPin& pin, std::string_view name,
                                        const CoreToolServices& services) {
  TRY(local_tool_host::verify_host_pin(pin));
  const fsys::path data_dir = TRY(authored_tools::tools_studio_dir());
  json record = TRY(services.tool_source_for_review(data_dir, name));
  // A record with no status, or with one that is not a string, counts as not approved. The type
  // checks come first so that get is not called on another type, which would throw.
  const bool approved = record.is_object() && record.contains("status") && record["status"].is_string() &&
                        record["status"].get<std::string>() == "approved";
  // Reached only when the source was found, so an unknown name is not queued. Reading an approved
  // tool leaves the table as it is.
  if (!approved) add_pending_authored_review(name, "agent-authored");
  return record;
}

// Has no success answer: even with a valid pin it returns approval_required, so a tool call cannot
// approve a tool.
Result<json> tools_authored_approve_tool(const HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  return fail("approval_required",
              "authored tools can be approved only by the owner, through the interactive terminal approval flow "
              "or a live review challenge in the desktop application");
}

Result<json> delete_path_direct_tool(const HostPin& pin, std::string_view path, bool recursive) {
  TRY(local_tool_host::verify_host_pin(pin));
  const files::RemovalOutcome outcome = TRY(files::delete_path(path, recursive));
  // The JSON library throws when it writes out invalid UTF-8, so such a path is turned into an
  // error here. The removal has already been done by then: this error does not mean that the path
  // still exists.
  if (!text::is_valid_utf8(outcome.path))
    return fail("io_error", "serialize outcome: path contains invalid UTF-8 characters");
  return json{{"entriesRemoved", outcome.entriesRemoved}, {"kind", outcome.kind}, {"path", outcome.path}};
}

// Calls at once, with no comparison to reviewed facts; check_mcp_call_unchanged is the variant for
// a call that was reviewed first.
Result<json> mcp_call_direct_tool(const HostPin& pin, std::string_view server, std::string_view tool,
                                  const json& arguments, const CoreToolServices& services) {
  TRY(local_tool_host::verify_host_pin(pin));
  return services.mcp_call(server, tool, arguments);
}

Result<json> check_mcp_call_unchanged(const HostPin& pin, const McpCallFacts& reviewed, const json& arguments,
                                      const CoreToolServices& services) {
  TRY(local_tool_host::verify_host_pin(pin));
  // Takes the facts afresh and compares them with the reviewed ones just before the call. If the
  // server's canonicalUrl was edited in between, the two differ and config_failed is returned
  // without calling the tool.
  const McpCallFacts now = TRY(services.preflight_mcp_call(reviewed.server, reviewed.tool, arguments));
  if (!(now == reviewed)) return fail("config_failed", std::string(kMcpChangedAfterReview));
  return services.mcp_call(reviewed.server, reviewed.tool, arguments);
}

// ---- Pending authored-tool reviews ----

void add_pending_authored_review(std::string_view name, std::string_view origin) {
  std::lock_guard lock(pending_reviews_lock());
  // Adding a name again replaces its origin, so a tool reviewed twice is still listed once.
  pending_reviews_table()[std::string(name)] = std::string(origin);
}

std::map<std::string, std::string> pending_authored_reviews() {
  std::lock_guard lock(pending_reviews_lock());
  // Returns a copy made under the lock, so the caller can walk it while other threads add or take
  // reviews.
  return pending_reviews_table();
}

bool take_pending_authored_review(std::string_view name) {
  std::lock_guard lock(pending_reviews_lock());
  // Looks up and removes in one step under the lock: of two callers taking the same entry, one
  // gets true and the other false.
  return pending_reviews_table().erase(std::string(name)) > 0;
}

}  // namespace orrivel::local_tool_broker
