// The registry file: locating, the strict reader, the sorted writer, loading with the rebinding
// of legacy loopback entries, the listing form and the lock every change holds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "bridge/clock.h"
#include "bridge/file_lock.h"
#include "bridge/json_strict.h"
#include "bridge/mcp/internal.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::mcp {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

// A registry of a few entries is a few kilobytes; this only keeps a runaway file out of memory.
constexpr std::uint64_t kMaxRegistryBytes = 16 * 1024 * 1024;
// Longer than one keyring run (60 s), which a registration may do while it holds the lock.
constexpr auto kLockWait = std::chrono::seconds(75);

// Stored under "_help" when the file is first created. parse_registry looks at "servers" alone, so
// this text has no effect on what is loaded.
constexpr std::string_view kDefaultHelp =
    "Add MCP servers here. Example entry:\n"
    "{\n"
    "  \"name\": \"orrivel\",\n"
    "  \"transport\": \"http\",\n"
    "  \"url\": \"https://mcp.orrivel.studio/v1\",\n"
    "  \"auth\": { \"kind\": \"bearer\", \"value_ref\": \"keychain:orrivel/api-key\" }\n"
    "}";
// Replaces whatever "_help" held on each write_mcp_registry, because the reader does not keep the
// old text.
constexpr std::string_view kWriterHelp =
    "Lumivane writes this file when you say 'connect <something>' in the chat. You can also edit it by hand. "
    "See https://modelcontextprotocol.io/specification for the spec.";

// ---- Reading ----

Result<std::optional<std::string>> read_optional_text(const Json& object, std::string_view key) {
  auto field = TRY(orrivel::json::read_optional_field<std::string>(object, key));
  return std::move(field.value);
}

// A member that may be absent or null; otherwise it must be an object.
const Json* optional_object(const Json& object, std::string_view key) {
  // The result points into the given object and must not outlive it. A value of another type is
  // passed on as it is, and the reader that receives it reports the type error.
  const Json* value = orrivel::json::find_field(object, key);
  return value && !value->is_null() ? value : nullptr;
}

// The kind is taken as any string here; it is not compared with a list of known kinds.
Result<McpAuth> read_auth(const Json& value) {
  if (!value.is_object()) return fail(orrivel::json::invalid_type_error(value, "struct McpAuth"));
  McpAuth auth;
  auth.kind = TRY(orrivel::json::read_field<std::string>(value, "kind"));
  auth.value_ref = TRY(orrivel::json::read_field<std::string>(value, "value_ref"));
  auth.header_name = TRY(read_optional_text(value, "header_name"));
  return auth;
}

Result<McpHeaders> read_headers(const Json& value) {
  if (!value.is_object()) return fail(orrivel::json::invalid_type_error(value, "a map"));
  McpHeaders headers;
  // One value that cannot be read as a string fails the headers, and with them the whole registry.
  for (const auto& [name, text] : value.items()) headers[name] = TRY(orrivel::json::read_value<std::string>(text));
  return headers;
}

// This checks the shape alone. Whether the digest and signature hold is decided in
// verify_loopback_registration, so a binding read here proves nothing yet.
Result<McpLoopbackBinding> read_binding(const Json& value) {
  if (!value.is_object()) return fail(orrivel::json::invalid_type_error(value, "struct McpLoopbackBinding"));
  McpLoopbackBinding binding;
  binding.registeredAtMs = TRY(orrivel::json::read_field<std::uint64_t>(value, "registeredAtMs"));
  binding.ip = TRY(orrivel::json::read_field<std::string>(value, "ip"));
  binding.port = TRY(orrivel::json::read_field<std::uint16_t>(value, "port"));
  binding.configSha256 = TRY(orrivel::json::read_field<std::string>(value, "configSha256"));
  binding.listenerExecutableSha256 = TRY(read_optional_text(value, "listenerExecutableSha256"));
  binding.listenerScriptSha256 = TRY(read_optional_text(value, "listenerScriptSha256"));
  binding.signature = TRY(orrivel::json::read_field<std::string>(value, "signature"));
  return binding;
}

// Members with other names are not looked at, and server_file_json does not write them, so they
// are gone after the next rewrite. A new field must be added to both functions to survive.
Result<McpServer> read_server(const Json& value) {
  if (!value.is_object()) return fail(orrivel::json::invalid_type_error(value, "struct McpServer"));
  McpServer server;
  server.name = TRY(orrivel::json::read_field<std::string>(value, "name"));
  server.transport = TRY(orrivel::json::read_field<std::string>(value, "transport"));
  server.url = TRY(orrivel::json::read_field<std::string>(value, "url"));
  if (const Json* auth = optional_object(value, "auth")) server.auth = TRY(read_auth(*auth));
  server.description = TRY(read_optional_text(value, "description"));
  if (const Json* headers = optional_object(value, "headers")) server.headers = TRY(read_headers(*headers));
  if (const Json* binding = optional_object(value, "loopback")) server.loopback = TRY(read_binding(*binding));
  return server;
}

Result<McpRegistryFile> parse_registry(std::string_view text) {
  // A repeated key is refused in every record; `headers` is a map, whose last value wins.
  const orrivel::json::ParseOptions options{.last_wins_members = {"headers"}};
  const Json document = TRY(orrivel::json::parse_strict(text, options));
  if (!document.is_object()) return fail(orrivel::json::invalid_type_error(document, "struct McpRegistryFile"));
  McpRegistryFile file;
  // A document without "servers", such as {}, is an empty registry. A "servers" that is present
  // but null is an error, as it is not an array.
  if (const Json* servers = orrivel::json::find_field(document, "servers")) {
    if (!servers->is_array()) return fail(orrivel::json::invalid_type_error(*servers, "a sequence"));
    // A single bad entry fails the whole file. Skipping it would give callers a shortened list,
    // and writing that list back would delete the entry.
    for (const Json& entry : *servers) file.servers.push_back(TRY(read_server(entry)));
  }
  return file;
}

// ---- Writing ----

Json auth_file_json(const McpAuth& auth) {
  // An absent header_name is written as null, which read_auth takes back as absent.
  Json out = Json::object();
  out["kind"] = auth.kind;
  out["value_ref"] = auth.value_ref;
  out["header_name"] = auth.header_name ? Json(*auth.header_name) : Json(nullptr);
  return out;
}

// The J of these templates picks the key order: Json sorts keys for the file, ordered_json keeps
// the order of insertion for the listing.
template <class J>
J optional_text_json(const std::optional<std::string>& text) {
  return text ? J(*text) : J(nullptr);
}

template <class J>
J headers_json(const std::optional<McpHeaders>& headers) {
  // No headers become null and an empty map becomes {}, so the difference survives a write and a
  // read.
  if (!headers) return J(nullptr);
  J out = J::object();
  for (const auto& [name, value] : *headers) out[name] = value;  // std::map: byte order
  return out;
}

// Absent listener digests are left out instead of written as null; read_binding accepts either.
// The order of the assignments shows in the listing form, while the file form sorts it.
template <class J>
J binding_json(const McpLoopbackBinding& binding) {
  J out = J::object();
  out["registeredAtMs"] = binding.registeredAtMs;
  out["ip"] = binding.ip;
  out["port"] = binding.port;
  out["configSha256"] = binding.configSha256;
  if (binding.listenerExecutableSha256) out["listenerExecutableSha256"] = *binding.listenerExecutableSha256;
  if (binding.listenerScriptSha256) out["listenerScriptSha256"] = *binding.listenerScriptSha256;
  out["signature"] = binding.signature;
  return out;
}

// Absent auth, description and headers are written as null, but an absent loopback is left out, so
// entries of other transports carry no such key.
Json server_file_json(const McpServer& server) {
  Json out = Json::object();  // keys in byte order, as the file keeps them
  out["name"] = server.name;
  out["transport"] = server.transport;
  out["url"] = server.url;
  out["auth"] = server.auth ? auth_file_json(*server.auth) : Json(nullptr);
  out["description"] = optional_text_json<Json>(server.description);
  out["headers"] = headers_json<Json>(server.headers);
  if (server.loopback) out["loopback"] = binding_json<Json>(*server.loopback);
  return out;
}

std::string registry_text(std::string_view help, const std::vector<McpServer>& entries) {
  Json document = Json::object();
  document["_help"] = help;
  // Set before the loop so that a registry without entries is written as [] and not as a missing
  // member.
  document["servers"] = Json::array();
  for (const McpServer& entry : entries) document["servers"].push_back(server_file_json(entry));
  return orrivel::json::dump_pretty(document);
}

// The system's error text of a failed durable write, without the step and path it names.
std::string system_error_text(std::string_view message, const stdfs::path& target, const stdfs::path& temp) {
  // With the target /r/x.json, "rename /r/x.json: Permission denied" becomes "Permission denied".
  // The caller puts its own "write" and path in front, which would otherwise appear twice. A
  // message with neither prefix is kept whole.
  for (const std::string& prefix : {"write " + temp.string() + ": ", "rename " + target.string() + ": "})
    if (message.starts_with(prefix)) return std::string(message.substr(prefix.size()));
  return std::string(message);
}

Status write_registry_text(const stdfs::path& path, std::string_view text) {
  // The temporary file sits beside the registry because a rename replaces its target in one step
  // only within one filesystem. The random part keeps two writers from meeting on the same name,
  // which the exclusive creation would refuse.
  const stdfs::path temp = path.string() + ".tmp-" + random_hex(8);
  // The data goes to the temporary file first, so a failure while writing leaves the existing
  // registry as it was. Mode 0600 keeps the file to its owner.
  auto written = fs::write_durable(path, text, {.temp_path = temp, .mode = 0600, .exclusive = true});
  if (written) return {};
  ::unlink(temp.c_str());  // left after a failed rename; its name is never used again
  return fail(mcp_config_error_owned("write " + path.string() + ": " +
                                     system_error_text(written.error().message, path, temp)));
}

// ---- Loading ----

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A cheap test that needs neither the device identity nor lsof. Its three conditions must stay the
// same as those in rebind_legacy_entries, or entries would be missed or the lock taken for
// nothing.
bool is_legacy_loopback(const McpServer& entry) {
  return entry.transport == kTransportHttp && !entry.loopback && check_loopback_mcp_url(entry.url).has_value();
}

// Rebinds the legacy entries in place; gives whether any was.
bool rebind_legacy_entries(std::vector<McpServer>& entries, std::uint64_t now) {
  bool any = false;
  for (McpServer& entry : entries) {
    // Entries that already have a binding are skipped, so running this again does not sign them
    // anew or change their registration time.
    if (entry.transport != kTransportHttp || entry.loopback) continue;
    auto target = check_loopback_mcp_url(entry.url);
    if (!target) continue;
    // The work is done on a copy, so a binding that fails leaves the entry without a half-changed
    // transport or URL.
    McpServer rebound = entry;
    rebound.transport = std::string(kTransportLoopbackHttp);
    rebound.url = canonical_loopback_url(*target);
    auto binding = create_loopback_binding(rebound, *target, now);
    if (!binding) continue;  // no identity: left as it is, until one exists
    rebound.loopback = std::move(*binding);
    entry = std::move(rebound);
    any = true;
  }
  return any;
}

}  // namespace

namespace detail {

// The returned object holds the lock until its descriptor is closed. A caller must keep it alive
// from reading the registry until the changed list is written, or another change can slip in
// between and be lost.
Result<RegistryLock> lock_registry(const stdfs::path& registry_path) {
  // The lock is on a file of its own because each write replaces the registry by a rename: a lock
  // on the old file would not stop a process that opens the new one.
  const stdfs::path lock_path = registry_path.string() + ".lock";
  // O_NOFOLLOW makes the open fail if the name is a symbolic link. The file is created when needed
  // and stays behind after the lock is released.
  fs::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(mcp_config_error_owned("lock " + lock_path.string() + ": " + errno_text(errno)));
  // The error number is the return value and not errno, so it is this value that goes into the
  // message.
  if (int err = fs::flock_within(fd.get(), LOCK_EX, kLockWait); err != 0)
    return fail(mcp_config_error_owned("lock " + lock_path.string() + ": " + errno_text(err)));
  return RegistryLock(std::move(fd));
}

// Accepts 1 to 64 ASCII letters, digits, dots, underscores and hyphens: "my-server_1.2" passes,
// "my server" does not. Each byte of a non-ASCII character is outside these ranges, so such names
// are refused too.
bool is_url_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace detail

// ---- Errors ----

McpError mcp_config_error(std::string_view message) { return {std::string(kConfigFailed), std::string(message)}; }
// For messages put together at run time: the finished string is moved in, where mcp_config_error
// copies a view.
McpError mcp_config_error_owned(std::string message) { return {std::string(kConfigFailed), std::move(message)}; }
McpError mcp_transport_error(std::string message) { return {std::string(kTransportFailed), std::move(message)}; }
McpError mcp_transport_error_text(std::string_view message) {
  return {std::string(kTransportFailed), std::string(message)};
}
McpError mcp_auth_error(std::string message) { return {std::string(kAuthResolutionFailed), std::move(message)}; }

McpError unknown_mcp_server_error(std::string_view name) {
  return {std::string(kUnknownServer), "no server named " + std::string(name) +
                                           " in mcp-servers.json — run --cli-mcp-list to see what's configured"};
}

// ---- Listing form ----

nlohmann::ordered_json mcp_server_listing_json(const McpServer& server) {
  // Keys come out in the order they are added here, name first, unlike in the file. Reordering
  // these lines changes the output.
  ordered_json out = ordered_json::object();
  out["name"] = server.name;
  out["transport"] = server.transport;
  out["url"] = server.url;
  if (server.auth) {
    ordered_json auth = ordered_json::object();
    auth["kind"] = server.auth->kind;
    auth["value_ref"] = server.auth->value_ref;
    auth["header_name"] = optional_text_json<ordered_json>(server.auth->header_name);
    out["auth"] = std::move(auth);
  } else {
    out["auth"] = nullptr;
  }
  out["description"] = optional_text_json<ordered_json>(server.description);
  out["headers"] = headers_json<ordered_json>(server.headers);
  if (server.loopback) out["loopback"] = binding_json<ordered_json>(*server.loopback);
  return out;
}

// ---- File operations ----

Result<stdfs::path> ensure_mcp_registry() {
  auto home = home_dir();
  if (!home) return fail(mcp_config_error("neither HOME nor USERPROFILE set"));
  const stdfs::path dir = *home / ".orrivel-studio";
  if (auto ec = make_dir_all(dir)) return fail(mcp_config_error_owned("mkdir state dir: " + ec.message()));
  const stdfs::path path = dir / kRegistryFileName;
  std::error_code ec;
  // The usual case returns without taking the lock. The error_code form does not throw, and a
  // failed query counts as a file that is not there.
  if (stdfs::exists(path, ec)) return path;
  // Checked again under the lock: a registration that wrote the file meanwhile is never undone.
  auto lock = detail::lock_registry(path);
  // Neither a failed lock nor a failed write is reported here. The path is returned all the same,
  // and reading it then gives the error if no file exists.
  if (lock && !stdfs::exists(path, ec)) (void)write_registry_text(path, registry_text(kDefaultHelp, {}));
  return path;
}

Result<std::vector<McpServer>> read_mcp_registry(const stdfs::path& path) {
  // Size and encoding are checked before parsing, so an oversized or wrongly encoded file is
  // reported as a read error and not as a parse error.
  auto bytes = fs::read_file_bounded(path, kMaxRegistryBytes);
  if (!bytes) return fail(mcp_config_error_owned("read " + path.string() + ": " + bytes.error().message()));
  if (!text::is_valid_utf8(*bytes))
    return fail(mcp_config_error_owned("read " + path.string() + ": stream did not contain valid UTF-8"));
  auto file = parse_registry(*bytes);
  if (!file) return fail(mcp_config_error_owned("parse mcp-servers.json: " + file.error().message));
  return std::move(file->servers);
}

// Takes no lock itself. A caller that changes an existing registry must hold the one from
// lock_registry, as load_mcp_registry does around its write-back.
Status write_mcp_registry(const stdfs::path& path, const std::vector<McpServer>& entries) {
  return write_registry_text(path, registry_text(kWriterHelp, entries));
}

// Loading can also change the file: plain http entries with a loopback URL are rebound and written
// back.
Result<std::vector<McpServer>> load_mcp_registry(const stdfs::path& path) {
  std::vector<McpServer> entries = TRY(read_mcp_registry(path));
  const std::uint64_t now = now_ms();
  bool legacy = false;
  for (const McpServer& entry : entries) legacy = legacy || is_legacy_loopback(entry);
  // With nothing to rebind, the load ends here without waiting for another process that holds the
  // lock.
  if (!legacy) return entries;
  // Read again under the lock, so that the write-back cannot undo a change made in between.
  auto lock = detail::lock_registry(path);
  if (!lock) return entries;  // the write-back is best effort; the entries stay as read
  // The second read replaces the first list completely. If it fails, the load fails too, even
  // though the first read succeeded.
  entries = TRY(read_mcp_registry(path));
  // The file is written only when an entry was really rebound. A failed write is ignored: the
  // caller still gets the rebound entries, and the next load tries again.
  if (rebind_legacy_entries(entries, now)) (void)write_mcp_registry(path, entries);
  return entries;
}

// The registry is created first if needed, so a first call on a new system normally gives an empty
// list and not a read error. The listing goes through load_mcp_registry and can therefore rebind
// entries as well.
Result<McpServerListing> list_mcp_servers() {
  const stdfs::path path = TRY(ensure_mcp_registry());
  std::vector<McpServer> servers = TRY(load_mcp_registry(path));
  return McpServerListing{.config_path = text::lossy_utf8(path.native()), .servers = std::move(servers)};
}

// Names are not required to be unique when the file is read, so all entries with this name go, and
// the count tells the caller whether there was one. The list alone changes; writing it back is
// left to the caller.
std::size_t remove_mcp_server_entry(std::vector<McpServer>& entries, std::string_view name) {
  return std::erase_if(entries, [&](const McpServer& entry) { return entry.name == name; });
}

}  // namespace orrivel::mcp
