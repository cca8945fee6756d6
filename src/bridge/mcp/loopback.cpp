// The loopback URL rules, the configuration digest and signed message of a binding, the listener
// check and the creation and verification of bindings.
#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "bridge/codec.h"
#include "bridge/endpoint_url.h"
#include "bridge/fsutil.h"
#include "bridge/mcp/internal.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/proc_cmdline.h"
#include "bridge/process.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::mcp {
namespace {

namespace stdfs = std::filesystem;

// When this runs out, check_loopback_listener gives none: a registration in progress is then made
// without listener digests, while the verification of a pinned one fails.
constexpr auto kListenerLookupTimeout = std::chrono::seconds(10);
// Far more than `lsof -Fp` prints for one port.
constexpr std::size_t kLsofOutputBytes = 64 * 1024;

// The local static runs the initialisation once, even when several threads arrive together.
// sodium_init gives 1 when the library was already set up, so only a negative result counts as
// failure.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // nothing can be verified without it
    return true;
  }();
  (void)ready;
}

// An unsigned 64-bit little-endian length, then the bytes.
void put_item(std::string& out, std::string_view text) {
  // The length in front keeps neighbouring items apart: "ab","c" and "a","bc" would otherwise give
  // the same bytes. "abc" becomes 03, seven zero bytes, then the three letters. Shifting the bytes
  // out by hand gives the same order on every machine, which digests and signatures depend on.
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(text);
}

// An absent text is written as eight zero bytes, exactly like an empty one, so the two cannot be
// told apart in a digest or a signed message.
void put_optional_item(std::string& out, const std::optional<std::string>& text) {
  put_item(out, text ? std::string_view(*text) : std::string_view());
}

McpError identity_unavailable(const IdentityError& error) {
  return mcp_config_error_owned("device identity unavailable: " + error.code);
}

// The rest of the first "p" line as a process id; none when the line is not one.
std::optional<std::uint32_t> first_listener_pid(std::string_view output) {
  // lsof prints one field per line, with its letter first: "p1234\nf7\n" gives 1234. Lines with
  // another letter are skipped, but the first "p" line decides: if its number is malformed, later
  // ones are not tried.
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.starts_with('p')) continue;
    const std::string_view digits = text::trim(line.substr(1));
    std::uint32_t pid = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole rest of the line must be a number that fits 32 bits: "p12x" stops early at the x,
    // "p4294967296" overflows, and a bare "p" has no digits. Each gives none.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

// The digest of a regular file; none for anything else. O_NONBLOCK: a FIFO at that name must not
// hold the check open.
std::optional<std::string> regular_file_digest(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  // Asking the open descriptor, not the path, makes sure that the file whose type is checked is
  // also the file that gets hashed, even if the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto digest = sha256_hex_of_descriptor(fd.get(), std::numeric_limits<std::uint64_t>::max());
  if (!digest) return std::nullopt;
  return digest->hex;
}

// The executable's digest is required, and without it there is no listener at all. The script's
// digest is best effort: each failure on that side returns the listener with scriptSha256 unset.
std::optional<LoopbackListener> listener_of(std::uint32_t pid, bool with_script) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // Linux appends " (deleted)" to this link once the running executable's file is unlinked, so
  // opening the resulting path then normally fails and the listener counts as not found.
  const stdfs::path exe = stdfs::read_symlink(dir + "/exe", ec);
  if (ec) return std::nullopt;
  auto executable = regular_file_digest(exe.string());
  if (!executable) return std::nullopt;
  LoopbackListener listener{.executableSha256 = std::move(*executable)};
  if (!with_script) return listener;
  // A process that went away meanwhile, or whose arguments cannot be read, has no script: a pin
  // that needs one then refuses it.
  auto argv = proc::read_cmdline(static_cast<pid_t>(pid));
  if (!argv || argv->words.empty()) return listener;
  // The first word is the program itself, so the search starts at the second. The check for an
  // empty list above is what makes subspan(1) valid.
  auto script = listener_script_argument(exe.filename().string(), std::span<const std::string>(argv->words).subspan(1));
  if (!script) return listener;
  // A relative script is resolved against the working directory of the listener, not of this
  // process: "server.js" of process 1234 is read as /proc/1234/cwd/server.js. An unreadable script
  // leaves the digest unset.
  listener.scriptSha256 = regular_file_digest(script->starts_with('/') ? *script : dir + "/cwd/" + *script);
  return listener;
}

}  // namespace

// Both the stored binding and the later comparison take their address text from here, so a change
// of format would make existing bindings fail to match.
std::string loopback_address_text(const IpAddress& ip) { return ip.to_string(); }

std::string canonical_loopback_url(const LoopbackTarget& target) {
  const std::string address = loopback_address_text(target.ip);
  const std::string host = target.ip.is_v4() ? address : "[" + address + "]";
  return "http://" + host + ":" + std::to_string(target.port) + target.pathAndQuery;
}

// The checks stop at the first failure. Registration, rebinding and verification must agree on
// what a loopback URL is, so a rule changed here also decides whether existing entries still
// verify.
Result<LoopbackTarget> check_loopback_mcp_url(std::string_view text) {
  auto parsed = endpoint_url::parse(text);
  if (!parsed) return fail(mcp_config_error("loopback MCP URL must be an absolute http:// URL"));
  const endpoint_url::Url& url = *parsed;
  if (url.scheme != "http")
    return fail(mcp_config_error("loopback MCP transport uses plain http:// to a numeric loopback address only"));
  if (!url.username.empty() || !url.password.empty() || url.fragment)
    return fail(mcp_config_error("loopback MCP URL must not carry userinfo or a fragment"));
  if (url.host.text.empty()) return fail(mcp_config_error("loopback MCP URL has no host"));

  IpAddress ip;
  switch (url.host.kind) {
    case endpoint_url::HostKind::ipv4:
      ip = IpAddress::v4(url.host.bytes[0], url.host.bytes[1], url.host.bytes[2], url.host.bytes[3]);
      break;
    case endpoint_url::HostKind::ipv6: ip = IpAddress::v6(url.host.bytes); break;
    case endpoint_url::HostKind::domain:
      return fail(mcp_config_error(
          "loopback MCP URL must use a numeric loopback IP (127.0.0.1 or [::1]), never a name; no DNS is performed"));
  }
  static const IpAddress kIpv6Loopback = *IpAddress::parse("::1");
  const bool loopback = ip.is_v4() ? ip.bytes[0] == 127 : ip == kIpv6Loopback;
  if (!loopback)
    return fail(mcp_config_error_owned(ip.to_string() +
                                       " is not a loopback address; loopback MCP transport is confined to 127.0.0.0/8 and ::1"));
  // The parser drops a port equal to the scheme's default, so ":80" written out lands here too.
  if (!url.port) return fail(mcp_config_error("loopback MCP URL must name an explicit fixed port"));
  // 1023 is refused and 1024 accepted; port 0 is refused here as well.
  if (*url.port < 1024)
    return fail(mcp_config_error_owned("loopback MCP port " + std::to_string(*url.port) +
                                       " is privileged; use a fixed port of 1024 or higher"));

  // The path gets its slash before the query is added, so an empty path with the query a=1 becomes
  // "/?a=1" and not "?a=1".
  LoopbackTarget target{.ip = ip, .port = *url.port, .pathAndQuery = url.path_text()};
  if (target.pathAndQuery.empty()) target.pathAndQuery = "/";
  if (url.query) target.pathAndQuery += "?" + *url.query;
  return target;
}

// Registration stores this digest and verification computes it again from the current entry, so
// both must pass the same four values. The order of the items is part of the format: changing it
// makes every stored digest mismatch.
std::string loopback_config_digest(std::string_view name, std::string_view url,
                                   const std::optional<std::string>& description,
                                   const std::optional<McpHeaders>& headers) {
  std::string bytes(detail::kBindingDomainTag);
  put_item(bytes, name);
  put_item(bytes, url);
  put_optional_item(bytes, description);
  // Headers come last and without a count. An absent map and an empty one both add nothing and
  // therefore give the same digest.
  if (headers)
    for (const auto& [header, value] : *headers) {  // std::map: ascending byte order
      put_item(bytes, header);
      put_item(bytes, value);
    }
  return sha256_hex(bytes);
}

// Signing and checking both build their bytes here, so any change to the items or their order
// invalidates existing signatures. The signature itself is left out, since it is computed from the
// result.
std::string loopback_binding_message(const McpServer& entry, const McpLoopbackBinding& binding) {
  std::string bytes(detail::kBindingDomainTag);
  put_item(bytes, entry.name);
  put_item(bytes, entry.transport);
  put_item(bytes, entry.url);
  put_item(bytes, binding.ip);
  // Numbers are signed as decimal text: port 8080 becomes the length 4 followed by "8080".
  put_item(bytes, std::to_string(binding.port));
  put_item(bytes, std::to_string(binding.registeredAtMs));
  put_item(bytes, binding.configSha256);
  put_optional_item(bytes, binding.listenerExecutableSha256);
  // Unlike the executable digest, which is written as an empty item when absent, this one adds
  // nothing, so the message of a binding without a script ends right after the executable item.
  if (binding.listenerScriptSha256) put_item(bytes, *binding.listenerScriptSha256);
  return bytes;
}

// None covers several cases alike: no usable lsof, a run that failed or timed out, no listener on
// the port, or an executable that could not be hashed. Callers cannot tell them apart.
std::optional<LoopbackListener> check_loopback_listener(std::uint16_t port, bool with_script) {
  // Debian installs lsof in /usr/bin; /usr/sbin comes first where a system puts it there.
  static const stdfs::path kCandidates[] = {"/usr/sbin/lsof", "/usr/bin/lsof"};
  auto lsof = process::find_trusted_program(kCandidates, {.require_execute = true});
  if (!lsof) return std::nullopt;
  process::RunOptions options;
  // -nP turns off host and port name lookups, -sTCP:LISTEN leaves out connections that merely use
  // the port, and -Fp asks for the process lines that first_listener_pid reads.
  options.argv = {lsof->string(), "-iTCP:" + std::to_string(port), "-nP", "-sTCP:LISTEN", "-Fp"};
  options.stdout_capture.head = kLsofOutputBytes;
  options.stderr_capture.head = 0;
  options.timeout = kListenerLookupTimeout;
  options.die_with_parent = true;
  auto run = process::run(options);
  // The exit status is not consulted: an lsof that found nothing prints no "p" line and ends as
  // none in the next step.
  if (!run || run->timed_out) return std::nullopt;
  auto pid = first_listener_pid(text::lossy_utf8(run->out.bytes));
  if (!pid) return std::nullopt;
  return listener_of(*pid, with_script);
}

Result<McpLoopbackBinding> create_loopback_binding(const McpServer& entry, const LoopbackTarget& target,
                                                   std::uint64_t registered_at_ms) {
  // The identity is loaded first, so a device without one fails before lsof is run.
  auto identity = load_device_identity();
  if (!identity) return fail(identity_unavailable(identity.error()));
  McpLoopbackBinding binding;
  // Having no listener is no error here. The binding is then made without digests, and
  // verify_loopback_registration skips the listener comparison for it.
  if (auto listener = check_loopback_listener(target.port)) {
    binding.listenerExecutableSha256 = std::move(listener->executableSha256);
    binding.listenerScriptSha256 = std::move(listener->scriptSha256);
  }
  binding.ip = loopback_address_text(target.ip);
  binding.port = target.port;
  binding.registeredAtMs = registered_at_ms;
  binding.configSha256 = loopback_config_digest(entry.name, entry.url, entry.description, entry.headers);
  // Every other field of the binding must be set by now, because the message covers them. The
  // entry must also have its final name, transport and URL: changing one afterwards breaks the
  // signature.
  const SigningKey::Signature signature = identity->signing_key.sign(loopback_binding_message(entry, binding));
  identity->signing_key = SigningKey();  // the seed is wiped as its storage is released
  binding.signature = base64url_encode(signature);
  return binding;
}

namespace detail {

Status verify_binding_signature(const McpServer& entry, const McpLoopbackBinding& binding,
                                std::string_view public_key_text) {
  ensure_sodium();
  auto key = base64url_decode(public_key_text);
  if (!key) return fail(mcp_config_error("device public key is not valid base64"));
  // libsodium takes plain pointers and reads 32 bytes for a key and 64 for a signature, so both
  // lengths must be checked before the calls.
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return fail(mcp_config_error("device public key has an invalid length"));
  // This refuses encodings that are not canonical points of the main subgroup, including those of
  // small order.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1)
    return fail(mcp_config_error("device public key is invalid"));
  auto signature = base64url_decode(binding.signature);
  if (!signature) return fail(mcp_config_error("loopback MCP registration signature is malformed"));
  if (signature->size() != crypto_sign_BYTES)
    return fail(mcp_config_error("loopback MCP registration signature has an invalid length"));
  // The message is rebuilt from the entry as it is now, so an edit to its name, transport or URL,
  // or to a signed binding field, makes the check fail.
  const std::string message = loopback_binding_message(entry, binding);
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->data()) != 0)
    return fail(mcp_config_error(
        "loopback MCP registration was not signed by this device; re-register it from Lumivane settings"));
  return {};
}

}  // namespace detail

// The comparisons that need no other resource come first, then the device identity and signature,
// and last the lsof run, which is made just for bindings that hold a listener digest.
Result<SocketAddress> verify_loopback_registration(const McpServer& entry) {
  if (!entry.loopback)
    return fail(mcp_config_error_owned("MCP server " + entry.name +
                                       " uses loopback_http but has no host-signed registration; register it from "
                                       "Lumivane settings (agent-added endpoints must be public HTTPS)"));
  const McpLoopbackBinding& binding = *entry.loopback;
  const LoopbackTarget target = TRY(check_loopback_mcp_url(entry.url));
  if (binding.ip != loopback_address_text(target.ip) || binding.port != target.port)
    return fail(mcp_config_error("loopback MCP registration does not match the configured address or port"));
  // The signature covers the stored digest, not the description and headers themselves. This
  // comparison ties their current values to it, so both checks are needed.
  if (loopback_config_digest(entry.name, entry.url, entry.description, entry.headers) != binding.configSha256)
    return fail(mcp_config_error(
        "loopback MCP configuration changed after registration; re-register it from Lumivane settings"));

  std::string public_key;
  {
    auto identity = load_device_identity();
    if (!identity) return fail(identity_unavailable(identity.error()));
    public_key = std::move(identity->publicKey);
  }  // only the public key is needed: the loaded seed is wiped here
  TRY(detail::verify_binding_signature(entry, binding, public_key));

  if (binding.listenerExecutableSha256 || binding.listenerScriptSha256) {
    const std::string port = std::to_string(target.port);
    // Hashing the script costs a read of the whole file on every call: only when it is compared.
    auto listener = check_loopback_listener(target.port, binding.listenerScriptSha256.has_value());
    if (!listener)
      return fail(mcp_transport_error("no process is listening on loopback port " + port +
                                      "; start the MCP server and retry"));
    // A binding made before scripts were pinned has none and checks the executable alone.
    const bool same_executable = listener->executableSha256 == binding.listenerExecutableSha256;
    // A pinned script also refuses a listener whose script could not be found or hashed, since an
    // unset digest does not equal a set one.
    const bool same_script = !binding.listenerScriptSha256 || listener->scriptSha256 == binding.listenerScriptSha256;
    if (!same_executable || !same_script)
      return fail(mcp_config_error_owned("a different program is now listening on loopback port " + port +
                                         "; re-register the MCP server"));
  }
  // The address comes from the numeric URL just checked, so the caller can connect to it without
  // resolving a name.
  return SocketAddress{.ip = target.ip, .port = target.port};
}

}  // namespace orrivel::mcp
