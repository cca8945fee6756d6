// The material preflights and the conversions between reviewed facts and executor records. The
// routine preflights are in routine_preflights.cpp.
#include "bridge/local_tool_broker/preflights.h"
#include "bridge/local_tool_broker/routing.h"

#include "bridge/channels.h"
#include "bridge/codec.h"
#include "bridge/local_tool_broker/core_tools.h"
#include "bridge/librarian.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/rotation_records.h"
#include "bridge/secure_random.h"

namespace orrivel::local_tool_broker {
namespace {

// Keeps the identity failure's own code and message, so a caller can tell it from the refusals
// made here.
ErrorRecord identity_error(const IdentityError& error) { return ErrorRecord{error.code, error.message}; }

// Serves both deletion tools. A missing path goes on as an empty string, which leaves the answer
// to it with the file preflight, and the pin is handed over instead of being verified here.
Result<HostFacts> delete_permanent_facts(const DispatchContext& ctx, const InvocationEnvelope& e) {
  const bool recursive = read_flag(e.args, "recursive");
  const auto facts = TRY(files::files_delete_preflight(ctx.hostPin, read_text_opt(e.args, "path").value_or(""), recursive));
  return host_facts_from(facts);
}

// The pin check happens inside vault_get_preflight, before the entry is looked up. A missing name
// is passed on as an empty string.
Result<HostFacts> vault_get_facts(const DispatchContext& ctx, const InvocationEnvelope& e) {
  const auto identity = TRY(vault_get_preflight(ctx.hostPin, read_text_opt(e.args, "name").value_or("")));
  return host_facts_from(identity);
}

// Host pin, then the call's server, endpoint and arguments as they are now.
Result<HostFacts> capture_mcp_call_facts(const DispatchContext& ctx, const InvocationEnvelope& e) {
  TRY(local_tool_host::verify_host_pin(ctx.hostPin));
  // Looking up a member with a default throws in nlohmann::json when the value is not an object,
  // hence the is_object test. A call without "arguments" is captured with an empty object.
  const nlohmann::json arguments =
      e.args.is_object() ? e.args.value("arguments", nlohmann::json::object()) : nlohmann::json::object();
  return TRY(host_core_services().preflight_mcp_call(read_text_opt(e.args, "server").value_or(""),
                                                     read_text_opt(e.args, "tool").value_or(""), arguments));
}

Result<HostFacts> git_rewrite_facts(const DispatchContext& ctx, const InvocationEnvelope& e) {
  // The arguments are read first, so a malformed request ends in "invalid_args" before the Git
  // preflight is called at all.
  const auto request = TRY(validate_destructive_git(e.args));
  const auto preflight = TRY(git_tools::git_rewrite_preflight_tool(ctx.hostPin, request));
  return host_facts_from(preflight);
}

// The identity on disk must be the device the authority was issued to; its signing key is wiped
// as soon as the loaded identity goes out of scope here.
Status check_authenticated_device(const DispatchContext& ctx) {
  auto identity = load_device_identity();
  if (!identity) return fail(identity_error(identity.error()));
  // Without this comparison, facts could be captured for whichever identity is on disk, while the
  // authority in the context was issued to another device.
  if (identity->deviceId != ctx.authority.device_id)
    return fail("device_identity_mismatch", "rotation preflight does not match the authenticated device");
  return {};
}

Result<HostFacts> device_rotation_facts(const DispatchContext& ctx, const InvocationEnvelope& e,
                                        std::uint64_t now_ms) {
  // The order matters: the pin and the device are settled before anything is digested or captured.
  // A failure in either one ends the capture with its own error.
  TRY(local_tool_host::verify_host_pin(ctx.hostPin));
  TRY(check_authenticated_device(ctx));
  // The digest is keyed with the context's key and taken over the whole argument value. It ends up
  // as argsSha256 in the facts, which ties them to these exact arguments.
  const std::string args_sha256 = json_value_digest(ctx.digestKey.span(), e.args);
  // The facts may outlive neither the authority nor the envelope. With an authority ending at
  // 5,000 and an envelope ending at 4,000, the expiry is 4,000; device_rotation_preflight then
  // judges that value against the current time.
  const std::uint64_t expiry = std::min(ctx.authority.expires_at_ms, e.expiresAtMs);
  const auto preflight =
      TRY(device_rotation_preflight(ctx.authority.tenant_id, ctx.authority.actor_id, args_sha256, expiry, now_ms));
  return host_facts_from(preflight);
}

// The facts the owner reviews before Teams is enabled; the preflight pins the host itself.
Result<HostFacts> teams_enable_facts(const DispatchContext& ctx) {
  return HostFacts(TRY(channels::enable_teams_preflight(ctx.hostPin)));
}

}  // namespace

// The result has two layers that callers must keep apart: an empty optional means the tool has no
// material preflight, while an error inside it means there is one and the capture failed. Only the
// rotation branch uses now_ms.
std::optional<Result<HostFacts>> capture_material_facts(const DispatchContext& ctx, const InvocationEnvelope& e,
                                                        std::uint64_t now_ms) {
  const std::string& tool = e.toolName;
  // files.delete is reviewed on the same facts as files.deletePermanent: a deletion is only
  // approved on what the owner saw.
  if (tool == "files.delete" || tool == "files.deletePermanent") return delete_permanent_facts(ctx, e);
  if (tool == "vault.get") return vault_get_facts(ctx, e);
  if (tool == "git.rewrite") return git_rewrite_facts(ctx, e);
  if (tool == "mcp.call") return capture_mcp_call_facts(ctx, e);
  if (tool == "security.rotateDeviceIdentity") return device_rotation_facts(ctx, e, now_ms);
  if (tool == "channels.enableTeams") return teams_enable_facts(ctx);
  if (tool == "browser.submit") return classify_submit_ref(ctx.hostPin, read_ref(e.args));
  if (tool == "browser.fillSensitive")
    return classify_sensitive_ref(ctx.hostPin, read_ref(e.args), read_text_opt(e.args, "text").value_or(""));
  return std::nullopt;
}

Result<vault::VaultEntryIdentity> vault_get_preflight(const local_tool_host::HostPin& pin, std::string_view name) {
  TRY(local_tool_host::verify_host_pin(pin));
  return vault::vault_entry_identity(name);
}

Result<git_tools::DestructiveGitRequest> validate_destructive_git(const nlohmann::json& args) {
  // Works on a copy, so the envelope's arguments keep userConfirmed and anything digested from
  // them is unaffected.
  nlohmann::json request = args;
  // Erasing by key throws on a JSON value that is not an object. Such a value is left whole for
  // the reader to judge.
  if (request.is_object()) request.erase("userConfirmed");
  auto read = git_tools::deserialize_destructive_git_request(request);
  // The reader's kind is replaced by "invalid_args" and only its message is kept.
  if (!read) return fail("invalid_args", read.error().message);
  return read;
}

// Checks the passed values first, then the state of the device and the librarian, and fills in the
// facts last. A refused request therefore never gets a transaction id.
Result<security_rotation::DeviceRotationPreflight> device_rotation_preflight(std::string_view tenant_id,
                                                                             std::string_view principal_id,
                                                                             std::string_view arguments_sha256,
                                                                             std::uint64_t expires_at_ms,
                                                                             std::uint64_t now_ms) {
  TRY(security_rotation::check_rotation_binding(tenant_id, "tenant"));
  TRY(security_rotation::check_rotation_binding(principal_id, "principal"));
  TRY(security_rotation::check_rotation_digest(arguments_sha256, "arguments"));
  // The sum is capped at the largest value, because a wrapped one would put the latest expiry in
  // the past. With now_ms at 1,000 the latest is 601,000: an expiry of 601,000 passes, while
  // 601,001 and 1,000 itself are refused.
  const std::uint64_t latest =
      now_ms > UINT64_MAX - kRotationExpiryWindowMs ? UINT64_MAX : now_ms + kRotationExpiryWindowMs;
  if (expires_at_ms <= now_ms || expires_at_ms > latest)
    return fail("rotation_expiry_invalid", "device rotation preflight requires a bounded future expiry");
  if (rotation_pending())
    return fail("rotation_recovery_pending", "an existing device rotation transaction must be recovered");
  // A latch that could not be read returns its own error through TRY. A successful read that finds
  // no latch gives an empty optional, refused on the next line.
  const std::optional<std::int64_t> latch = TRY(librarian::librarian_rotation_latch());
  if (!latch) return fail("rotation_latch_not_active", "device rotation requires a current librarian exposure latch");
  // Loaded here as well as in check_authenticated_device, because that helper gives back only a
  // status and this function can be called without it.
  auto identity = load_device_identity();
  if (!identity) return fail(identity_error(identity.error()));

  security_rotation::DeviceRotationPreflight facts;
  facts.version = 1;
  // Drawn anew on every call, so a second capture of the same request differs in this field even
  // when nothing else has changed.
  facts.transactionId = uuid_v4();
  facts.tenantId = std::string(tenant_id);
  facts.principalId = std::string(principal_id);
  facts.oldDeviceId = identity->deviceId;
  facts.oldDeviceSha256 = sha256_hex(identity->deviceId);
  facts.latchRecordedAt = *latch;
  // The proof takes in both the latch time and the device id, so it belongs to this latch on this
  // device and not to either alone.
  facts.latchProofSha256 = security_rotation::rotation_latch_proof(*latch, identity->deviceId);
  facts.argsSha256 = std::string(arguments_sha256);
  facts.expiresAtMs = expires_at_ms;
  facts.useLimit = 1;
  return facts;
}

Result<HostFacts> classify_submit_ref(const local_tool_host::HostPin& pin, std::uint32_t ref) {
  TRY(local_tool_host::verify_host_pin(pin));
  // TRY passes on a failure to describe the ref. An empty target is a different outcome: the ref
  // was described and turned out to be routine, which the refusal below explains to the caller.
  const auto target = TRY(browser_automation::describe_submit_target(ref));
  if (!target)
    return fail("invalid_args", "ref " + std::to_string(ref) + " is a routine control; use browser.click instead of browser.submit");
  return host_facts_from(*target);
}

Result<HostFacts> classify_sensitive_ref(const local_tool_host::HostPin& pin, std::uint32_t ref, std::string_view text) {
  TRY(local_tool_host::verify_host_pin(pin));
  // The text is handed over along with the ref, unlike in classify_submit_ref. An empty target
  // again means a successful look at a field that needs no approval.
  const auto target = TRY(browser_automation::describe_sensitive_fill_target(ref, text));
  if (!target)
    return fail("invalid_args",
                "ref " + std::to_string(ref) + " is not a sensitive field; use browser.fill instead of browser.fillSensitive");
  return host_facts_from(*target);
}

// ---- Reviewed facts and the executors' records ----

HostFacts host_facts_from(const browser_automation::BrowserActionTarget& t) {
  // The effect is stored by name, for action_target_from to turn back into its enumerator. The
  // target's form is not copied, as it can be derived from the effect.
  BrowserElementFacts f;
  f.snapshotNonce = t.snapshotNonce;
  f.pageUrl = t.pageUrl;
  f.pageOrigin = t.pageOrigin;
  f.reference = t.reference;
  f.tag = t.tag;
  f.type = t.type;
  f.name = t.name;
  f.effect = std::string(browser_effect_name(t.effect));
  f.targetOrigin = t.targetOrigin;
  f.fillChars = t.fillChars;
  return f;
}

std::optional<browser_automation::BrowserActionTarget> action_target_from(const BrowserElementFacts& f) {
  using browser_automation::BrowserEffect;
  std::optional<BrowserEffect> effect;
  // Names are matched through browser_effect_name, the function that wrote them, so both
  // directions stay in step. An effect added to the enumeration must be added to this list too, or
  // its facts come back as no target.
  for (auto candidate : {BrowserEffect::routine, BrowserEffect::submit, BrowserEffect::download,
                         BrowserEffect::cross_origin, BrowserEffect::sensitive_fill, BrowserEffect::password_fill,
                         BrowserEffect::unknown})
    if (browser_effect_name(candidate) == f.effect) effect = candidate;
  if (!effect) return std::nullopt;
  browser_automation::BrowserActionTarget t;
  t.form = *effect == BrowserEffect::sensitive_fill ? browser_automation::TargetForm::sensitive_fill
                                                    : browser_automation::TargetForm::submit;
  t.fillChars = f.fillChars;
  t.snapshotNonce = f.snapshotNonce;
  t.pageUrl = f.pageUrl;
  t.pageOrigin = f.pageOrigin;
  t.reference = f.reference;
  t.tag = f.tag;
  t.name = f.name;
  t.type = f.type;
  t.effect = *effect;
  t.targetOrigin = f.targetOrigin;
  return t;
}

// The fields are given by position, and the two records order them differently: here recursive is
// third and the digest last, while delete_target_from has the digest third and recursive last.
// Check both functions when either record changes.
HostFacts host_facts_from(const files::DeleteTargetFacts& f) {
  return PathTargetFacts{f.path, f.kind, f.recursive, f.entries, f.bytes, f.digest};
}

files::DeleteTargetFacts delete_target_from(const PathTargetFacts& f) {
  return files::DeleteTargetFacts{f.canonicalPath, f.kind, f.identitySha256, f.entries, f.bytes, f.recursive};
}

// The identity digest is left out of the facts, so vault_identity_from has to restore it.
HostFacts host_facts_from(const vault::VaultEntryIdentity& i) {
  return VaultEntryFacts{i.name,     i.label,   i.username,  i.url,      i.hasPassword,
                         i.hasTotp,  i.hasNotes, i.createdAt, i.secretMaterialSha256};
}

vault::VaultEntryIdentity vault_identity_from(const VaultEntryFacts& f) {
  vault::VaultEntryIdentity i{f.name,     f.label,     f.username,           f.url, f.hasPassword, f.hasTotp,
                              f.hasNotes, f.createdAt, f.secretMaterialSha256, ""};
  // The digest is taken from the record itself, so the reviewed fields must be in place before
  // this call.
  i.identitySha256 = vault::vault_identity_sha256(i);
  return i;
}

// The operation travels as its serialized text, which destructive_git_from must be able to parse
// again. Most neighbouring fields are set by position, so a swapped pair could compile unnoticed.
HostFacts host_facts_from(const git_tools::DestructiveGitPreflight& p) {
  return GitFacts{p.repoPath,  p.gitDir,      p.gitCommonDir,
                  p.branch,    p.commit,      std::string(git_tools::serialize_git_rewrite_operation(p.operation)),
                  p.target,    p.targetCommit, p.remote,
                  p.remoteUrl, p.reference,   p.remoteCommit,
                  p.paths};
}

std::optional<git_tools::DestructiveGitPreflight> destructive_git_from(const GitFacts& f) {
  auto operation = git_tools::parse_git_rewrite_operation(f.operation);
  if (!operation) return std::nullopt;
  return git_tools::DestructiveGitPreflight{f.repoPath, f.gitDir,   f.gitCommonDir, f.branch,    f.commit,
                                            *operation, f.target,   f.targetCommit, f.remote,    f.remoteUrl,
                                            f.reference, f.remoteCommit, f.paths};
}

HostFacts host_facts_from(const security_rotation::DeviceRotationPreflight& p) {
  return DeviceRotationFacts{p.version,          p.transactionId,   p.tenantId,   p.principalId,
                             p.oldDeviceId,      p.oldDeviceSha256, p.latchRecordedAt, p.latchProofSha256,
                             p.argsSha256,       p.expiresAtMs,     p.useLimit};
}

// Copies field for field. Unlike vault_identity_from it computes nothing again: the device digest,
// the latch proof and the arguments digest come out exactly as the facts hold them.
security_rotation::DeviceRotationPreflight device_rotation_from(const DeviceRotationFacts& f) {
  return security_rotation::DeviceRotationPreflight{f.version,     f.transactionId,   f.tenantId,
                                                    f.principalId, f.oldDeviceId,     f.oldDeviceSha256,
                                                    f.latchRecordedAt, f.latchProofSha256, f.argsSha256,
                                                    f.expiresAtMs, f.useLimit};
}

}  // namespace orrivel::local_tool_broker
