/*
 * Holds the argument checks that the dispatcher runs before any effect. Path arguments are looked
 * up per tool, resolved through symbolic links to where they really point, and then matched
 * against protected host state and toolchain roots. Credential texts are pulled out of the
 * arguments, searched for in the owner's message and bound to that owner by a keyed digest.
 * Desktop input and calendar creation get their own policy, which reads the foreground surface or
 * the event window. The functions keep no state between calls, and the sorted-set helpers at the
 * end rely on the caller having sorted the input.
 */
#include "bridge/local_tool_broker/dispatch_checks.h"

#include <ctime>

#include <algorithm>
#include <array>
#include <system_error>

#include "bridge/files.h"
#include "bridge/files/tools.h"
#include "bridge/paths.h"

namespace orrivel::local_tool_broker {
namespace {

namespace fsys = std::filesystem;

// One argument to check. The name views a string literal, so the entries stay valid after the
// table function returns.
struct PathArgument {
  std::string_view name;
  bool toolchain_rule;
  bool list = false;  // an array of paths, each checked
};

// The path arguments of each tool in check order, and whether the toolchain-root rule applies
// (never to the arguments a tool only reads from).
std::vector<PathArgument> path_arguments_of(std::string_view tool) {
  static constexpr std::array read_only{"files.read", "files.list", "files.search", "documents.read"};
  static constexpr std::array writing{"files.write", "files.edit",           "files.mkdir",     "files.trash",
                                      "files.delete", "files.deletePermanent", "documents.append"};
  static constexpr std::array output_only{"documents.write", "image.create"};
  static constexpr std::array git{"git.status", "git.diff", "git.init", "git.commit", "git.push", "git.rewrite"};
  auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), tool) != list.end(); };
  if (in(read_only)) return {{"path", false}};
  if (in(writing)) return {{"path", true}};
  // Order matters because the first failing argument is the one reported: for a copy, "from" is
  // tested against protected state before "to" is tested against both rules.
  if (tool == "files.move" || tool == "files.copy") return {{"from", false}, {"to", true}};
  if (in(output_only)) return {{"outputPath", true}};
  if (tool == "image.edit") return {{"inputPath", false}, {"outputPath", true}};
  if (tool == "image.remix") return {{"outputPath", true}, {"referencePaths", false, true}};
  if (tool == "documents.replace") return {{"sourcePath", false}, {"outputPath", true}};
  if (in(git)) return {{"cwd", false}, {"repoPath", false}};
  // A tool without an entry here, such as shell.run, gets no path check from this table.
  return {};
}

// The error_code overload reports failure instead of throwing, and an entry that cannot be
// examined counts as absent, so the walk in resolve_existing_prefix moves on to its parent.
bool exists_following_links(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(p, ec);
}

fsys::path home_expanded(std::string_view text) {
  auto home = home_dir();
  if (text == "~") return home ? *home : fsys::path("~");
  if (text.starts_with("~/")) return home ? *home / std::string(text.substr(2)) : fsys::path(std::string(text));
  return fsys::path(std::string(text));
}

// The canonical path of the longest existing prefix, the missing components appended as written.
fsys::path resolve_existing_prefix(const fsys::path& path) {
  // A file about to be created has no canonical path yet, so a link in one of its parents must
  // still be followed. With /home/u/link pointing to /etc and "a" missing there,
  // /home/u/link/a/b.txt collects b.txt and a, resolves the link and gives /etc/a/b.txt.
  std::error_code ec;
  if (auto canonical = fsys::canonical(path, ec); !ec) return canonical;
  fsys::path current = path;
  std::vector<fsys::path> missing;
  // Comparing with the parent ends the walk at the root, which is its own parent. A single
  // relative component has no parent path and ends it too.
  while (current.has_parent_path() && current.parent_path() != current && !exists_following_links(current)) {
    missing.push_back(current.filename());
    current = current.parent_path();
  }
  fsys::path base = current;
  // When even the existing part cannot be canonicalised, it stays as written, so the caller still
  // gets a path to check.
  if (auto canonical = fsys::canonical(current, ec); !ec) base = canonical;
  // The missing components were collected from the leaf upwards and have to be put back in
  // reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) base /= *it;
  return base;
}

std::string protected_access_message(std::string_view tool, std::string_view argument, std::string_view cls) {
  return std::string(tool) + " cannot access " + std::string(argument) + " through a generic tool (" +
         std::string(cls) + "); use the dedicated credential or Lumivane-state capability";
}

std::string toolchain_message(std::string_view tool, std::string_view argument) {
  return std::string(tool) + " cannot modify " + std::string(argument) +
         " (toolchain_root): interpreters and build tools the sandbox attests are not writable through generic "
         "file tools";
}

constexpr std::string_view kDesktopInputTools[] = {"cursor.move",        "cursor.drag",  "cursor.click",
                                                   "cursor.scroll",      "keyboard.type", "keyboard.press",
                                                   "cursor.moveRelative"};

// The 24-byte label of the credential owner binding digest.
constexpr std::string_view kCredentialBindingLabel = "orrivel.credential.owner";
// The label is the first element hashed by credential_owner_binding_digest, so changing its text
// changes the resulting digests.
static_assert(kCredentialBindingLabel.size() == 24);

// Headers are arrays of [name, value]. From [["X-Key","abc"],["X"]] this takes "abc" and skips the
// second entry, which has no value. A missing side or a wrong shape adds nothing.
void collect_header_values(const nlohmann::json& spec, std::string_view side, std::vector<std::string>& out) {
  if (!spec.is_object()) return;
  auto s = spec.find(std::string(side));
  if (s == spec.end() || !s->is_object()) return;
  auto headers = s->find("headers");
  if (headers == s->end() || !headers->is_array()) return;
  for (const auto& header : *headers) {
    if (!header.is_array() || header.size() < 2 || !header[1].is_string()) continue;
    out.push_back(header[1].get<std::string>());
  }
}

}  // namespace

fsys::path resolve_checked_path(std::string_view argument) {
  if (auto resolved = files::resolve_tool_path(argument)) return resolve_existing_prefix(*resolved);
  return resolve_existing_prefix(home_expanded(argument));
}

bool check_toolchain_roots(const fsys::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> components;
  std::string_view rest = text;
  while (auto segment = files::next_lowercase_path_segment(rest)) components.push_back(std::move(*segment));
  // The components are gathered first because the uv rule looks two ahead. In
  // /home/u/.local/share/uv/python the match is at index 2, with "share" at 3 and "uv" at 4. Whole
  // components are compared, so a directory named "uvx" does not match.
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& c = components[i];
    if (c == ".cargo" || c == ".rustup" || c == ".nvm" || c == ".volta" || c == ".pyenv") return true;
    if (c == ".local" && i + 2 < components.size() && components[i + 1] == "share" && components[i + 2] == "uv")
      return true;
  }
  return false;
}

Status check_path_arguments(std::string_view tool_name, const nlohmann::json& args, std::string_view shown_tool) {
  if (!args.is_object()) return {};
  // The reading tools may read the kept command output that shell.run points the agent to.
  const bool reads = tool_name == "files.read" || tool_name == "files.list" || tool_name == "files.search";
  auto check_one = [&](const PathArgument& argument, const nlohmann::json& value) -> Status {
    if (!value.is_string()) return {};
    const fsys::path resolved = resolve_checked_path(value.get_ref<const std::string&>());
    // This test has to come before the protected-state test: kept command output that a reading
    // tool asks for returns here and is not classified at all.
    if (reads && files::is_kept_output_path(resolved)) return {};
    // A path that is both protected and under a toolchain root is reported with its protected
    // class, since this test runs first.
    if (auto cls = files::classify_protected_component(resolved))
      return fail("protected_path", protected_access_message(shown_tool, argument.name, *cls));
    if (argument.toolchain_rule && check_toolchain_roots(resolved))
      return fail("protected_path", toolchain_message(shown_tool, argument.name));
    return {};
  };
  for (const auto& argument : path_arguments_of(tool_name)) {
    auto it = args.find(std::string(argument.name));
    if (it == args.end()) continue;
    if (!argument.list) {
      // TRY returns the first failure at once, so later arguments are not looked at.
      TRY(check_one(argument, *it));
    } else if (it->is_array()) {
      for (const auto& entry : *it) TRY(check_one(argument, entry));
    }
  }
  return {};
}

std::vector<std::string> credential_arguments(std::string_view tool_name, const nlohmann::json& args) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto text_of = [&](const char* key) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) out.push_back(it->get<std::string>());
  };
  if (tool_name == "mcp.add") text_of("bearerToken");
  else if (tool_name == "channels.connect") text_of("secret");
  else if (tool_name == "channels.adapter.save") {
    if (auto spec = args.find("spec"); spec != args.end()) {
      // The order of send and receive is part of the result: the digests made from these texts are
      // hashed in the same order into the owner binding.
      collect_header_values(*spec, "send", out);
      collect_header_values(*spec, "receive", out);
    }
  }
  return out;
}

bool credential_missing_from_source(std::span<const std::string> credentials, std::string_view source) {
  // An empty text needs its own test because searching for "" succeeds in any source. An empty
  // list of credentials gives false, so a call without credentials passes.
  for (const auto& c : credentials)
    if (c.empty() || source.find(c) == std::string_view::npos) return true;
  return false;
}

std::string credential_owner_binding_digest(BrokerKey key, std::string_view owner_principal,
                                            std::string_view binding_generation,
                                            std::string_view source_message_sha256,
                                            std::span<const std::string> credential_digests) {
  nlohmann::json digests = nlohmann::json::array();
  for (const auto& d : credential_digests) digests.push_back(d);
  // A JSON array keeps the borders between fields: "ab","c" and "a","bc" serialise differently, so
  // moving bytes from one field to the next changes the digest.
  nlohmann::json value = nlohmann::json::array({std::string(kCredentialBindingLabel), std::string(owner_principal),
                                                std::string(binding_generation), std::string(source_message_sha256),
                                                std::move(digests)});
  return json_value_digest(key, value);
}

bool mcp_server_name_registered(const nlohmann::json& servers, std::string_view name) {
  if (!servers.is_array()) return false;
  for (const auto& entry : servers) {
    if (!entry.is_object()) continue;
    auto n = entry.find("name");
    if (n != entry.end() && n->is_string() && n->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

std::optional<std::int64_t> parse_local_datetime(std::string_view text) {
  // Exactly yyyy-MM-ddTHH:mm:ss.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  // Accepts digits alone, so a sign or a space inside a field makes the whole text fail.
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 2025-03-09 is stored as 125, 2 and 9.
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // A negative value lets mktime decide whether daylight saving time applies at that local time.
  tm.tm_isdst = -1;
  // mktime rewrites its argument in place, so the requested date is kept aside for the comparison
  // below.
  std::tm asked = tm;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime normalises 31 February into March: such a date names no real time.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

Result<std::optional<ExpectedSurface>> routine_effect_policy(std::string_view tool_name, const nlohmann::json& args,
                                                             std::int64_t now_s) {
  if (std::find(std::begin(kDesktopInputTools), std::end(kDesktopInputTools), tool_name) !=
      std::end(kDesktopInputTools)) {
    // Input may only go to a foreground surface that was probed and vetted; what was vetted goes
    // to the executor, whose guard compares it with the surface at the moment of input.
    return std::optional<ExpectedSurface>(TRY(desktop_surface_policy::vet_foreground_surface()));
  }
  if (tool_name == "calendar.create") {
    // A missing or non-text value becomes "", which the parser refuses, so it ends as
    // invalid_event_window like any malformed time.
    auto text = [&](const char* key) -> std::string {
      if (!args.is_object()) return {};
      auto it = args.find(key);
      return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto start = parse_local_datetime(text("start"));
    auto end = parse_local_datetime(text("end"));
    if (!start || !end)
      return fail("invalid_event_window", "start and end must be local times shaped yyyy-MM-ddTHH:mm:ss");
    // In seconds the limits are one day back, 14 days long and 366 days ahead, and a value exactly
    // on a limit passes. An event starting two hours ago is accepted; one whose end equals its
    // start is refused.
    if (*start < now_s - 86'400 || *start >= *end || *end - *start > 1'209'600 || *start > now_s + 31'622'400)
      return fail("invalid_event_window",
                  "the event must end after it starts, last at most 14 days, and start within the coming year "
                  "(start and end are local times shaped yyyy-MM-ddTHH:mm:ss)");
  }
  return std::nullopt;
}

bool same_string_set(std::span<const std::string> a, std::span<const std::string> b) {
  // The size test must come first: std::equal reads as many elements from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool capabilities_granted(std::span<const std::string> needed, std::span<const std::string> granted) {
  // The shortcut holds when needed has no duplicates; the dispatcher removes them before calling.
  if (granted.size() < needed.size()) return false;
  return std::all_of(needed.begin(), needed.end(), [&](const std::string& n) { return sorted_name_contains(granted, n); });
}

bool sorted_name_contains(std::span<const std::string> sorted, std::string_view name) {
  // The order must be the byte order of std::sort on strings. An unsorted list can miss a name
  // that is present.
  return std::binary_search(sorted.begin(), sorted.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

}  // namespace orrivel::local_tool_broker
