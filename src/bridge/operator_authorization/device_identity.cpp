/*
 * Creates, loads and checks the device's Ed25519 key pair, stored as JSON under the home
 * directory. Ensuring it looks at the path first: an existing entry goes to the strict reader,
 * while an absent one is written from a fresh seed and read back through that same reader. The
 * seed is the source of truth, since the device id and public-key text are derived from it again
 * on reading and must equal the stored ones. Failures travel as a code and a message, and small
 * guard structs wipe seed text from working buffers on early returns as well as on success.
 */
#include "bridge/operator_authorization/device_identity.h"

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/operator_authorization/secure_file.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using authz_files::FdGuard;

std::unexpected<IdentityError> identity_fail(std::string code, std::string message) {
  return std::unexpected(IdentityError{std::move(code), std::move(message)});
}

std::unexpected<IdentityError> identity_io(std::string_view context, int err) {
  return identity_fail("io", fmt::format("{}: {}", context, errno_text(err)));
}

// The static initialiser runs once even when several threads arrive together. sodium_init returns
// 1 when the library was already initialised, so a negative result alone counts as failure.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // nothing can be signed or verified without it
    return true;
  }();
  (void)ready;
}

constexpr std::string_view kNotSymlink = "device identity must not be a symbolic link";
constexpr std::string_view kBoundedNonSymlink = "device identity must be a bounded regular non-symlink file";
constexpr std::string_view kOwnerMode = "device identity must be owned by the current user with mode 0600";
constexpr std::string_view kBoundedRegular = "device identity must be a bounded regular file";

// The first check group of the strict reader: what the file is and how large.
constexpr fs::OwnerCheck kShapeChecks[] = {fs::OwnerCheck::regular, fs::OwnerCheck::single_link, fs::OwnerCheck::size};
// Kept apart from the shape checks because a failure here is reported under a different code,
// identity_permissions_untrusted instead of identity_path_untrusted.
constexpr fs::OwnerCheck kOwnerChecks[] = {fs::OwnerCheck::mode, fs::OwnerCheck::owner};
constexpr fs::OwnerCheck kRecheck[] = {fs::OwnerCheck::regular, fs::OwnerCheck::size};

// The orders passed in are namespace-scope arrays, so the span stays valid for as long as the
// rules hold it.
fs::OwnerFileRules rules(std::span<const fs::OwnerCheck> order) {
  return fs::OwnerFileRules{.mode = 0600, .max_bytes = kDeviceIdentityMaxBytes, .order = order};
}

constexpr std::string_view kTextFields[] = {"deviceId", "publicKey", "privateKey"};

bool is_text_field(std::string_view key) {
  for (auto f : kTextFields)
    if (f == key) return true;
  return false;
}

// Where the first member of the top-level object whose value is a string written with an escape
// sequence ends, for the named members. The strict reader keeps its texts inside the buffer it
// read, so such a value cannot be represented and is refused. `text` is already known to be
// one well-formed JSON value.
struct EscapedValue {
  // The member name with its own escapes resolved, so it compares equal to the plain field names.
  std::string key;
  // The value with its escapes resolved, quoted in the error message.
  std::string decoded;
  std::size_t line = 1;
  std::size_t column = 0;
};

std::optional<EscapedValue> first_escaped_text_value(std::string_view text) {
  std::vector<char> stack;  // '{' or '['
  bool expect_key = false;
  std::string key;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Counting line breaks outside strings is enough: well-formed JSON has no raw line break
    // inside a string.
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      continue;
    }
    if (c == '{' || c == '[') {
      stack.push_back(c);
      expect_key = c == '{';
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      expect_key = false;
    } else if (c == ':') {
      expect_key = false;
    } else if (c == ',') {
      // After a comma a name follows in an object but another value in an array, so the innermost
      // bracket decides.
      expect_key = !stack.empty() && stack.back() == '{';
    } else if (c == '"') {
      std::size_t start = i;
      bool escaped = false;
      // Skipping the character after a backslash keeps an escaped quote from ending the string.
      // The loop stops with i on the closing quote, which the outer loop then steps past.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          escaped = true;
          ++i;
        }
      }
      // The token keeps both quotes, which makes it a complete JSON value that the parser can
      // decode by itself.
      std::string_view token = text.substr(start, i - start + 1);
      // A depth of one means the outer object, so a privateKey member inside a nested object is
      // not considered.
      bool top_member = stack.size() == 1 && stack.back() == '{';
      if (top_member && expect_key) {
        auto decoded = json::parse_strict(token);
        key = decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
      } else if (top_member && escaped && is_text_field(key)) {
        auto decoded = json::parse_strict(token);
        return EscapedValue{key, decoded && decoded->is_string() ? decoded->get<std::string>() : std::string(), line,
                            i - line_start + 1};
      }
    }
  }
  return std::nullopt;
}

// Holds what later steps use. createdAtMs must be present and valid but is not kept.
struct IdentityFields {
  std::uint32_t version = 0;
  std::string deviceId;
  std::string publicKey;
  std::string privateKey;
};

// Reads the five members in document order (unknown members ignored), then names the first
// missing one in declaration order. `borrowed` refuses texts with escape sequences.
Result<IdentityFields> read_identity_fields(std::string_view text, bool borrowed) {
  auto doc = TRY(json::parse_strict_ordered(text));
  struct WipeDoc {
    nlohmann::ordered_json& d;
    ~WipeDoc() {
      if (!d.is_object()) return;
      auto it = d.find("privateKey");
      if (it != d.end() && it->is_string()) authz_files::wipe(it->get_ref<std::string&>());
    }
  } wipe_doc{doc};
  // Appears in the error for a document that is not an object, so the strict and the lenient
  // reader word that failure differently.
  const char* type_name = borrowed ? "struct BorrowedIdentity" : "struct PersistedIdentity";
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, type_name));
  std::optional<EscapedValue> escaped;
  if (borrowed) escaped = first_escaped_text_value(text);

  IdentityFields out;
  // Indexed in the order of kFields below; the two must change together.
  bool seen[5] = {};
  constexpr std::string_view kFields[] = {"version", "deviceId", "publicKey", "privateKey", "createdAtMs"};
  // Going in document order makes the first bad member in the file the one reported. A wrongly
  // typed version that stands before an escaped deviceId is therefore the error that comes back,
  // although the scan for escapes has already run.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const auto& value = it.value();
    if (key == "version") {
      out.version = TRY(json::read_value<std::uint32_t>(value));
      seen[0] = true;
    } else if (key == "createdAtMs") {
      TRY(json::read_value<std::uint64_t>(value));
      seen[4] = true;
    } else if (is_text_field(key)) {
      if (!value.is_string()) return fail(json::invalid_type_error(value, borrowed ? "a borrowed string" : "a string"));
      if (escaped && escaped->key == key)
        return fail(parse_error(fmt::format("{} at line {} column {}",
                                            json::invalid_type_error(nlohmann::json(escaped->decoded),
                                                                     "a borrowed string")
                                                .message,
                                            escaped->line, escaped->column)));
      std::string s = value.get<std::string>();
      if (key == "deviceId") out.deviceId = std::move(s), seen[1] = true;
      else if (key == "publicKey") out.publicKey = std::move(s), seen[2] = true;
      else out.privateKey = std::move(s), seen[3] = true;
    }
  }
  // With publicKey and createdAtMs both absent, index 2 is reached first and publicKey is named.
  for (std::size_t i = 0; i < 5; ++i)
    if (!seen[i]) return fail(json::missing_field_error(kFields[i]));
  return out;
}

// The seed text of a read record is wiped as soon as it has been decoded.
void wipe_fields(IdentityFields& fields) { authz_files::wipe(fields.privateKey); }

// A text that does not decode keeps the code "decode"; one that decodes to another length gets the
// caller's shape code. The size check must come first, because the fixed-size span below assumes
// 32 bytes.
IdentityResult<SigningKey> key_from_text(std::string_view text, std::string_view shape_code,
                                         std::string shape_message) {
  auto seed = TRY(decode_identity_key(text));
  if (seed.size() != SigningKey::kSeedBytes) return identity_fail(std::string(shape_code), std::move(shape_message));
  return signing_key_from_seed(std::span<const std::uint8_t, SigningKey::kSeedBytes>(seed.data(), SigningKey::kSeedBytes));
}

// Looser than the strict reader: it reads up to 1,048,576 bytes, accepts escaped strings and
// checks neither mode nor owner. It rewrites the file when the stored device id differs from the
// one the seed gives.
IdentityResult<void> lenient_repair(const fsys::path& path) {
  auto text = fs::read_file_bounded(path, 1u << 20);
  if (!text) return identity_fail("io", fmt::format("read {}: {}", path.string(), text.error().message()));
  auto fields = read_identity_fields(*text, false);
  // Wiped before the parse result is looked at, so the text is cleared on failure too.
  authz_files::wipe(*text);
  if (!fields) return identity_fail("parse", fmt::format("parse {}: {}", path.string(), fields.error().message));
  if (fields->version != 1) {
    wipe_fields(*fields);
    return identity_fail("schema", fmt::format("unknown identity schema version {}", fields->version));
  }
  auto seed = decode_identity_key(fields->privateKey);
  // The decoded seed has its own storage by now, and wiping touches privateKey alone, so deviceId
  // can still be compared below.
  wipe_fields(*fields);
  if (!seed) return std::unexpected(seed.error());
  if (seed->size() != SigningKey::kSeedBytes)
    return identity_fail("key_shape", fmt::format("expected 32-byte ed25519 secret key, got {} bytes", seed->size()));
  SigningKey key =
      signing_key_from_seed(std::span<const std::uint8_t, SigningKey::kSeedBytes>(seed->data(), SigningKey::kSeedBytes));
  // The result of the write is dropped because ensure_device_identity reads the file strictly
  // next, and that read decides the outcome.
  if (fields->deviceId != device_id_for_key(key)) (void)write_device_identity(path, key);
  return {};
}

}  // namespace

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, kSeedBytes> seed) {
  ensure_sodium();
  SigningKey key;
  key.secret_ = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

// A default-constructed key has no secret bytes, and taking the first 32 of an empty span would be
// undefined, so it yields an empty span.
std::span<const std::uint8_t> SigningKey::seed() const noexcept {
  if (secret_.empty()) return {};
  return secret_.span().first(kSeedBytes);
}

// Needs a key that was derived from a seed, since libsodium reads the full 64-byte secret. The
// length output is passed as null because a detached Ed25519 signature has a fixed size of 64
// bytes.
SigningKey::Signature SigningKey::sign(std::string_view message) const {
  ensure_sodium();
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return sig;
}

// Copies both halves as they are without deriving them again; the clone of an empty key is empty.
SigningKey SigningKey::clone() const {
  SigningKey copy;
  copy.secret_ = SecretBytes(secret_.span());
  copy.public_ = public_;
  return copy;
}

SigningKey generate_signing_key() {
  SecretBytes seed(SigningKey::kSeedBytes);
  secure_random_bytes(seed.span());
  return SigningKey::from_seed(std::span<const std::uint8_t, SigningKey::kSeedBytes>(seed.data(), SigningKey::kSeedBytes));
}

SigningKey signing_key_from_seed(std::span<const std::uint8_t, SigningKey::kSeedBytes> seed) {
  return SigningKey::from_seed(seed);
}

// Hashes the 32 raw bytes of the public key, not its base64url text.
std::string device_id_for_key(const SigningKey& key) {
  const auto& pk = key.public_key();
  return hex_encode(sha256(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size())));
}

std::string public_key_text(const SigningKey& key) { return base64url_encode(key.public_key()); }

// When all three decoders refuse the text, the error passed on is that of the padded one. A
// 32-byte seed takes 43 characters unpadded and 44 with its `=`, so the 44-character form falls
// through to the last decoder.
IdentityResult<SecretBytes> decode_identity_key(std::string_view text) {
  // Three spellings were written by earlier versions; each decoder refuses trailing bits.
  auto url = base64url_decode(text);
  if (url) {
    SecretBytes out(*url);
    // The decoder's own buffer still holds the key bytes after the copy, so it is cleared here.
    secure_zero(url->data(), url->size());
    return out;
  }
  auto unpadded = base64_decode_unpadded(text);
  if (unpadded) {
    SecretBytes out(*unpadded);
    secure_zero(unpadded->data(), unpadded->size());
    return out;
  }
  auto padded = base64_decode(text);
  if (padded) {
    SecretBytes out(*padded);
    secure_zero(padded->data(), padded->size());
    return out;
  }
  return identity_fail("decode", "base64 decode: " + padded.error().message);
}

ErrorRecord device_identity_unavailable(const IdentityError& error) {
  return error_of_kind("device_identity_unavailable", "strict device identity operation failed: " + error.code);
}

IdentityResult<fsys::path> device_identity_path() {
  auto home = home_dir();
  if (!home) return identity_fail("env", "HOME / USERPROFILE not set");
  return *home / ".orrivel-studio" / kDeviceIdentityFileName;
}

IdentityResult<DeviceIdentity> load_device_identity() {
  auto path = TRY(device_identity_path());
  return read_device_identity_strict(path);
}

// The checks and the read use one open descriptor, so swapping the entry at the path in between
// cannot make them apply to different files.
IdentityResult<DeviceIdentity> read_device_identity_strict(const fsys::path& path) {
  int fd = authz_files::open_no_follow(path);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    int e = errno;
    if (e == ELOOP) return identity_fail("identity_path_untrusted", std::string(kNotSymlink));
    return identity_io("open strict device identity", e);
  }
  FdGuard guard(fd);
  // Shape comes before ownership: a file that fails both is reported as identity_path_untrusted.
  if (auto bad = fs::check_owner_only_fd(fd, rules(kShapeChecks))) {
    if (bad->fault == fs::OwnerFault::io) return identity_io("inspect " + path.string(), bad->error);
    return identity_fail("identity_path_untrusted", std::string(kBoundedNonSymlink));
  }
  if (auto bad = fs::check_owner_only_fd(fd, rules(kOwnerChecks))) {
    if (bad->fault == fs::OwnerFault::io) return identity_io("inspect " + path.string(), bad->error);
    return identity_fail("identity_permissions_untrusted", std::string(kOwnerMode));
  }
  if (auto bad = fs::check_owner_only_fd(fd, rules(kRecheck))) {
    if (bad->fault == fs::OwnerFault::io) return identity_io("inspect strict device identity", bad->error);
    return identity_fail("identity_path_untrusted", std::string(kBoundedRegular));
  }
  // Asking for one byte beyond the limit reveals a file that grew after the size check: 16,384
  // bytes pass, while 16,385 are refused below.
  auto text = authz_files::read_at_most(fd, kDeviceIdentityMaxBytes + 1);
  if (!text) return identity_io("read strict device identity", text.error());
  struct Wipe {
    std::string& s;
    ~Wipe() { authz_files::wipe(s); }
  } wipe_text{*text};
  if (!text::is_valid_utf8(*text))
    return identity_fail("io", "read strict device identity: stream did not contain valid UTF-8");
  if (text->size() > kDeviceIdentityMaxBytes)
    return identity_fail("identity_path_untrusted", "device identity exceeded the strict size limit while reading");

  auto fields = read_identity_fields(*text, true);
  if (!fields) return identity_fail("identity_parse_failed", "parse strict device identity: " + fields.error().message);
  struct WipeFields {
    IdentityFields& f;
    ~WipeFields() { wipe_fields(f); }
  } wipe_fields_guard{*fields};
  if (fields->version != 1)
    return identity_fail("identity_schema_unknown", "strict device identity requires schema version 1");
  auto key = TRY(key_from_text(fields->privateKey, "identity_key_shape",
                               "strict device identity requires a 32-byte Ed25519 seed"));
  // The texts are compared exactly, so even the right public key in padded base64 counts as a
  // mismatch.
  if (fields->deviceId != device_id_for_key(key) || fields->publicKey != public_key_text(key))
    return identity_fail("identity_key_mismatch", "strict device identity metadata does not match its signing key");
  return DeviceIdentity{fields->deviceId, fields->publicKey, std::move(key)};
}

IdentityResult<WrittenIdentity> write_device_identity(const fsys::path& path, const SigningKey& key) {
  WrittenIdentity written{device_id_for_key(key), public_key_text(key)};
  std::string private_key = base64url_encode(key.seed());
  struct Wipe {
    std::string& s;
    ~Wipe() { authz_files::wipe(s); }
  } wipe_private{private_key};

  // A bare file name has an empty parent; no directory is made then, and the temporary file goes
  // into the current one.
  fsys::path parent = path.parent_path();
  if (!parent.empty())
    if (auto ec = make_dir_all(parent)) return identity_fail("io", fmt::format("create_dir {}: {}", parent.string(), ec.message()));

  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["deviceId"] = written.deviceId;
  doc["publicKey"] = written.publicKey;
  doc["privateKey"] = private_key;
  doc["createdAtMs"] = now_ms();
  std::string bytes = json::dump_pretty(doc);
  // The JSON document and its serialised text each hold their own copy of the seed text, besides
  // private_key, which has its own guard.
  struct WipeDoc {
    nlohmann::ordered_json& d;
    std::string& b;
    ~WipeDoc() {
      authz_files::wipe(d["privateKey"].get_ref<std::string&>());
      authz_files::wipe(b);
    }
  } wipe_doc{doc, bytes};

  // The same entries are refused as by an in-place open without following links: a link or a
  // non-file at the path is never replaced.
  struct stat st {};
  // Whether an entry exists now is also passed to publish_file below, where it decides between
  // replacing and filling an empty path.
  bool present = ::lstat(path.c_str(), &st) == 0;
  if (!present && errno != ENOENT) return identity_io("open identity for write", errno);
  if (present && S_ISLNK(st.st_mode)) return identity_io("open identity for write", ELOOP);
  if (present && S_ISDIR(st.st_mode)) return identity_io("open identity for write", EISDIR);

  // The temporary file sits beside its target because rename and link do not work across file
  // systems. The process id and the UUID keep concurrent writers from sharing a name.
  fsys::path temp = (parent.empty() ? fsys::path(".") : parent) /
                    fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), uuid_v4());
  // A path that was empty is filled without clobbering: of two concurrent creators, the second
  // fails as an exclusive creation would.
  auto published = authz_files::publish_file(temp, path, bytes, present);
  if (!published) {
    using authz_files::PublishStep;
    switch (published.error().step) {
      case PublishStep::create:
      case PublishStep::protect:
      case PublishStep::link: return identity_io("open identity for write", published.error().error);
      default: return identity_io("persist identity", published.error().error);
    }
  }
  // A false result is not an I/O error: something appeared at the path meanwhile and was left in
  // place, which is reported as EEXIST.
  if (!*published) return identity_io("open identity for write", EEXIST);
  if (::access(path.c_str(), F_OK) == 0) (void)::chmod(path.c_str(), 0600);
  return written;
}

IdentityResult<DeviceIdentity> ensure_device_identity() {
  auto path = TRY(device_identity_path());
  struct stat st {};
  // lstat sees a symbolic link itself, so even a dangling link counts as present and reaches the
  // strict reader, which refuses it, instead of being taken for an empty path.
  if (::lstat(path.c_str(), &st) == 0) {
    // An earlier build published with link() then unlink(); a crash between the two left the
    // identity with a second, temporary name, which the strict reader refuses for good.
    if (auto repaired = authz_files::repair_stray_publication_name(path); !repaired)
      return identity_io("repair device identity publication", repaired.error());
    return read_device_identity_strict(path);
  }
  if (errno != ENOENT) return identity_io("inspect device identity for authority ensure", errno);
  // Following links this time, stat normally confirms that nothing is there. It succeeds when an
  // entry appeared after the lstat, and that entry is examined instead of a new key being written.
  if (::stat(path.c_str(), &st) != 0) {
    TRY(write_device_identity(path, generate_signing_key()));
  } else {
    TRY(lenient_repair(path));
  }
  // A newly written key is also loaded from disk, so what the caller receives has passed the same
  // checks as an old identity.
  return read_device_identity_strict(path);
}

}  // namespace orrivel
