// The application id and the account store: the tokens in the keyring, `account.json` and
// `client-id.json` in the `microsoft` directory.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/keyring.h"
#include "bridge/microsoft_graph.h"
#include "bridge/microsoft_graph/internal.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::microsoft_graph {

namespace {

// Keeps the Microsoft sign-in on this machine: it converts the stored records to and from JSON,
// picks the application id, and loads, saves and clears the account. The tokens form one keyring
// secret, while account.json repeats the details that status needs without the tokens. Saving and
// clearing both deal with the keyring first and the file second. Status joins the two, taking
// "connected" from the secret and the shown details from the file. One mutex covers changes to
// both files, and it is taken only after the keyring call has ended. The path functions create the
// directory, so even a read can touch the disk.
constexpr std::uint64_t kMsStoreMaxFileBytes = 1 << 20;

// Absent text is written as an explicit null, so the key is still present in the output.
nlohmann::ordered_json ms_optional_text_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Unwraps the reader's field to its value alone; a read error leaves through TRY.
template <class T>
Result<std::optional<T>> ms_read_optional(const nlohmann::ordered_json& object, std::string_view key) {
  auto field = TRY(json::read_optional_field<T>(object, key));
  return std::move(field.value);
}

// Writes `bytes` durably over `target` through this writer's own temporary beside it
// ("<temp_name>-<16 hex>"), 0600.
Status ms_write_file(const std::filesystem::path& target, std::string_view temp_name, std::string_view bytes) {
  fs::DurableWrite options;
  // The temporary sits in the target's own directory, so the rename stays within one file system
  // and can replace the target in a single step.
  options.temp_path = fs::writer_temp_path(target.parent_path() / temp_name);
  options.mode = 0600;
  auto written = fs::write_durable_steps(target, bytes, options);
  if (written) return {};
  const std::string detail = written.error().error.message();
  // Only a failed rename has its own text; a failure in any other step is reported as "write tmp".
  if (written.error().step == fs::DurableWriteFailure::Step::rename) return fail(io_error("rename: " + detail));
  return fail(io_error("write tmp: " + detail));
}

// The error_code overload does not throw: a missing path or a failed status query gives false.
// Links are followed, so a link to a regular file counts as one.
bool ms_is_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A missing file is a silent no-op, and a directory at this path is left alone.
void ms_remove_regular_file(const std::filesystem::path& path) {
  if (!ms_is_regular_file(path)) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a failed removal is ignored
}

// The source view points at string literals, so it stays valid however long the result is kept.
struct MsResolvedClientId {
  std::string id;
  std::string_view source;
};

// The first source with a non-blank id wins, even if that id is not a GUID: a malformed value in
// the environment still hides a good one in the file. A blank or non-UTF-8 environment value is
// passed over and the file is tried next.
MsResolvedClientId ms_resolve_client_id() {
  // The name is a string_view, which promises no terminating null, so it is copied into a string
  // for getenv.
  if (const char* raw = std::getenv(std::string(kClientIdEnv).c_str())) {
    const std::string_view value(raw);
    if (text::is_valid_utf8(value)) {
      const std::string_view trimmed = text::trim(value);
      if (!trimmed.empty()) return {std::string(trimmed), "env"};
    }
  }
  if (auto from_file = load_client_id_config()) return {std::move(*from_file), "file"};
  // The last resort may be an empty string; callers learn that the id is unusable from is_guid,
  // not from this function.
  return {std::string(bundled_microsoft_client_id()), "bundled"};
}

}  // namespace

// ---- Records ----

std::string encode_stored_tokens(const StoredTokens& tokens) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accessToken"] = tokens.accessToken;
  out["refreshToken"] = tokens.refreshToken;
  out["expiresAt"] = tokens.expiresAt;
  out["accountEmail"] = ms_optional_text_json(tokens.accountEmail);
  out["accountName"] = ms_optional_text_json(tokens.accountName);
  out["createdAt"] = tokens.createdAt;
  out["updatedAt"] = tokens.updatedAt;
  // Null means the scopes were not recorded; an empty list is written as [] and stays distinct
  // from it.
  out["grantedScopes"] = tokens.grantedScopes ? nlohmann::ordered_json(*tokens.grantedScopes)
                                              : nlohmann::ordered_json(nullptr);
  return json::dump_compact(out);
}

// The first field that fails ends the read, so a caller never gets a half-filled record. Fields
// read with read_field must be there, while those read with ms_read_optional may be absent.
Result<StoredTokens> decode_stored_tokens(std::string_view text) {
  const nlohmann::ordered_json doc = TRY(json::parse_strict_ordered(text));
  StoredTokens tokens;
  tokens.accessToken = TRY(json::read_field<std::string>(doc, "accessToken"));
  tokens.refreshToken = TRY(json::read_field<std::string>(doc, "refreshToken"));
  tokens.expiresAt = TRY(json::read_field<std::uint64_t>(doc, "expiresAt"));
  tokens.accountEmail = TRY(ms_read_optional<std::string>(doc, "accountEmail"));
  tokens.accountName = TRY(ms_read_optional<std::string>(doc, "accountName"));
  tokens.createdAt = TRY(json::read_field<std::uint64_t>(doc, "createdAt"));
  tokens.updatedAt = TRY(json::read_field<std::uint64_t>(doc, "updatedAt"));
  tokens.grantedScopes = TRY(ms_read_optional<std::vector<std::string>>(doc, "grantedScopes"));
  return tokens;
}

std::string encode_account_metadata(const StoredAccountMetadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accountEmail"] = ms_optional_text_json(metadata.accountEmail);
  out["accountName"] = ms_optional_text_json(metadata.accountName);
  out["expiresAt"] = metadata.expiresAt;
  out["createdAt"] = metadata.createdAt;
  out["updatedAt"] = metadata.updatedAt;
  // The files are written indented, unlike the compact keyring secret.
  return json::dump_pretty(out);
}

// The three times are required: a file without expiresAt is an error, not a record with zero in
// it.
Result<StoredAccountMetadata> decode_account_metadata(std::string_view text) {
  const nlohmann::ordered_json doc = TRY(json::parse_strict_ordered(text));
  StoredAccountMetadata metadata;
  metadata.accountEmail = TRY(ms_read_optional<std::string>(doc, "accountEmail"));
  metadata.accountName = TRY(ms_read_optional<std::string>(doc, "accountName"));
  metadata.expiresAt = TRY(json::read_field<std::uint64_t>(doc, "expiresAt"));
  metadata.createdAt = TRY(json::read_field<std::uint64_t>(doc, "createdAt"));
  metadata.updatedAt = TRY(json::read_field<std::uint64_t>(doc, "updatedAt"));
  return metadata;
}

std::string encode_client_id_config(const StoredClientIdConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["clientId"] = config.clientId;
  out["savedAt"] = config.savedAt;
  return json::dump_pretty(out);
}

Result<StoredClientIdConfig> decode_client_id_config(std::string_view text) {
  const nlohmann::ordered_json doc = TRY(json::parse_strict_ordered(text));
  StoredClientIdConfig config;
  config.clientId = TRY(json::read_field<std::string>(doc, "clientId"));
  config.savedAt = TRY(json::read_field<std::uint64_t>(doc, "savedAt"));
  return config;
}

nlohmann::ordered_json client_id_status_json(const MicrosoftClientIdStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["configured"] = status.configured;
  out["usesPlaceholder"] = status.usesPlaceholder;
  out["source"] = status.source;
  out["clientIdPreview"] = status.clientIdPreview;
  return out;
}

nlohmann::ordered_json microsoft_status_json(const MicrosoftStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connected"] = status.connected;
  out["accountEmail"] = ms_optional_text_json(status.accountEmail);
  out["accountName"] = ms_optional_text_json(status.accountName);
  out["expiresAt"] = status.expiresAt ? nlohmann::ordered_json(*status.expiresAt) : nlohmann::ordered_json(nullptr);
  return out;
}

// ---- Application id ----

bool is_guid(std::string_view text) {
  // 32 digits and 4 hyphens make 36. The groups of 8, 4, 4, 4 and 12 put the hyphens at 8, 13, 18
  // and 23, so a form in braces, 38 long, is refused here.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Each failure along the way, from the path to a blank id, ends in nullopt, so a damaged file
// makes the resolver fall back to the built-in id without an error.
std::optional<std::string> load_client_id_config() {
  auto path = client_id_config_path();
  if (!path || !ms_is_regular_file(*path)) return std::nullopt;
  // The read is bounded at 1,048,576 bytes.
  auto bytes = fs::read_file_bounded(*path, kMsStoreMaxFileBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto config = decode_client_id_config(*bytes);
  if (!config) return std::nullopt;
  const std::string_view trimmed = text::trim(config->clientId);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into config, so it must be copied before config goes out of scope.
  return std::string(trimmed);
}

std::string resolve_microsoft_client_id() { return ms_resolve_client_id().id; }

// With "my-app-id-1" in the environment the result is configured false, source "env" and preview
// "my-app-i…". An empty id gives a preview of "…" alone.
MicrosoftClientIdStatus client_id_status() {
  const MsResolvedClientId resolved = ms_resolve_client_id();
  MicrosoftClientIdStatus status;
  status.configured = is_guid(resolved.id);
  status.usesPlaceholder = !status.configured;
  status.source = std::string(resolved.source);
  status.clientIdPreview = std::string(text::cut_scalars(resolved.id, 8)) + "\u2026";
  return status;
}

// The mutex is not recursive, so nothing called while it is held may take it again; the path
// functions do not.
Status save_client_id_config(std::string_view client_id) {
  std::lock_guard lock(microsoft_files_lock());
  const std::string_view trimmed = text::trim(client_id);
  if (trimmed.empty()) return fail(invalid_error("client_id is empty"));
  if (!is_guid(trimmed))
    return fail(invalid_error(
        "expected a GUID in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (your Azure App Registration's "
        "Application (client) ID)."));
  // The trimmed id is what gets stored, so white space pasted around it never reaches the file.
  const StoredClientIdConfig config{std::string(trimmed), now_secs()};
  const std::filesystem::path path = TRY(client_id_config_path());
  return ms_write_file(path, "client-id.tmp", encode_client_id_config(config));
}

// Succeeds when there was no file to remove. Later lookups then use the environment or the
// built-in id.
Status clear_client_id_config() {
  std::lock_guard lock(microsoft_files_lock());
  const std::filesystem::path path = TRY(client_id_config_path());
  ms_remove_regular_file(path);
  return {};
}

// ---- Account store ----

Result<std::filesystem::path> microsoft_dir() {
  // This check comes first because the next line dereferences state_dir() without a test of its
  // own.
  if (!home_dir()) return fail(io_error("HOME/USERPROFILE not set"));
  const std::filesystem::path state = *state_dir();
  if (auto ec = make_dir_all(state)) return fail(io_error("mkdir: " + ec.message()));
  const std::filesystem::path dir = state / "microsoft";
  // Only the microsoft directory is made private; its parent just has to exist by now.
  if (auto ec = fs::ensure_private_dir(dir)) return fail(io_error("mkdir: " + ec.message()));
  return dir;
}

Result<std::filesystem::path> account_metadata_path() { return TRY(microsoft_dir()) / "account.json"; }

Result<std::filesystem::path> client_id_config_path() { return TRY(microsoft_dir()) / "client-id.json"; }

// A function-local static is built once, on the first call, even when threads race, so all callers
// share one mutex.
std::mutex& microsoft_files_lock() {
  static std::mutex lock;
  return lock;
}

// Keeps three outcomes apart: a keyring failure is "io", no entry or an empty secret is success
// without tokens, and a secret that does not decode is a parse error.
Result<std::optional<StoredTokens>> load_microsoft_tokens_strict() {
  auto found = secret_tool_lookup(kTokensService, kTokensAccount);
  if (!found) return fail(io_error(keyring_error_text(found.error())));
  if (!*found || (*found)->empty()) return std::optional<StoredTokens>();
  auto tokens = decode_stored_tokens(**found);
  if (!tokens) return fail(parse_error("decode: " + tokens.error().message));
  return std::optional<StoredTokens>(std::move(*tokens));
}

Result<std::optional<StoredTokens>> load_microsoft_tokens() {
  auto loaded = load_microsoft_tokens_strict();
  // To every caller here a keyring that cannot answer means that no account is connected.
  if (!loaded && loaded.error().kind == "io") return std::optional<StoredTokens>();
  // A parse error still passes through, so a damaged secret is not mistaken for a missing one.
  return loaded;
}

Status save_microsoft_tokens(const StoredTokens& tokens) {
  const std::string secret = encode_stored_tokens(tokens);
  // The secret goes first: if the keyring refuses it, account.json keeps its old content and does
  // not announce an account whose tokens were never stored.
  if (auto stored = secret_tool_store(kTokensService, kTokensAccount, secret); !stored)
    return fail(io_error(keyring_error_text(stored.error())));

  // Taken only now, so a slow keyring call does not hold up other users of the two files.
  std::lock_guard lock(microsoft_files_lock());
  const std::filesystem::path path = TRY(account_metadata_path());
  const StoredAccountMetadata metadata{tokens.accountEmail, tokens.accountName, tokens.expiresAt, tokens.createdAt,
                                       tokens.updatedAt};
  return ms_write_file(path, "account.tmp", encode_account_metadata(metadata));
}

// No file is not an error: the caller gets a record with empty texts and zero times. A file that
// exists but cannot be read, is not UTF-8 or does not decode is one.
Result<StoredAccountMetadata> load_account_metadata() {
  const std::filesystem::path path = TRY(account_metadata_path());
  if (!ms_is_regular_file(path)) return StoredAccountMetadata{};
  auto bytes = fs::read_file_bounded(path, kMsStoreMaxFileBytes);
  if (!bytes) return fail(io_error("read metadata: " + bytes.error().message()));
  if (auto bad = text::utf8_error(*bytes)) return fail(io_error("read metadata: " + *bad));
  auto metadata = decode_account_metadata(*bytes);
  if (!metadata) return fail(parse_error("parse metadata: " + metadata.error().message));
  return std::move(*metadata);
}

Status clear_microsoft_account() {
  (void)secret_tool_clear(kTokensService, kTokensAccount);  // every outcome is ignored
  // Reached whatever the keyring answered, so the summary file goes even if the secret could not
  // be cleared.
  std::lock_guard lock(microsoft_files_lock());
  const std::filesystem::path path = TRY(account_metadata_path());
  ms_remove_regular_file(path);
  return {};
}

// Never fails. Unreadable metadata leaves the details blank, and tokens that fail to load or
// decode count as not connected. The two are independent, so an account can be connected with no
// name to show.
MicrosoftStatus microsoft_connection_status() {
  auto metadata = load_account_metadata();
  const StoredAccountMetadata shown = metadata ? *metadata : StoredAccountMetadata{};
  auto tokens = load_microsoft_tokens();
  MicrosoftStatus status;
  status.connected = tokens && tokens->has_value();
  status.accountEmail = shown.accountEmail;
  status.accountName = shown.accountName;
  // Zero is the default for a missing file, so it is passed on as no expiry and not as a time in
  // 1970.
  if (shown.expiresAt != 0) status.expiresAt = shown.expiresAt;
  return status;
}

}  // namespace orrivel::microsoft_graph
