/*
 * Renders envelopes, authorities and captured host facts as JSON and derives the keyed digests
 * that stand for them. Envelopes and authorities go through RecordText, which keeps the order of
 * the calls; host facts become ordinary json objects, whose keys nlohmann sorts. Digests are taken
 * over compact text, so renaming a key, reordering a RecordText chain or writing an absent value
 * differently changes them. Apart from this, load_verified_standing_grant reads a tenant's grant
 * under a lock.
 */
#include "bridge/local_tool_broker/envelope.h"

#include "bridge/json_strict.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/tools/audit_record.h"

namespace orrivel::local_tool_broker {
namespace {

using nlohmann::json;

// A typed record's compact text, members in the order they are added.
class RecordText {
 public:
  // Adds one member, with a comma before all but the first; the key goes through the JSON writer
  // too, so it is quoted and escaped like a value. Adding a = 1 and b = 2 gives {"a":1,"b":2}.
  RecordText& value(std::string_view key, const json& v) {
    out_ += first_ ? "" : ",";
    first_ = false;
    out_ += json_text(json(std::string(key)));
    out_ += ':';
    out_ += json_text(v);
    return *this;
  }
  // Moves the text out, so the record is spent after this call.
  std::string done() { return std::move(out_) + "}"; }

 private:
  static std::string json_text(const json& v) { return orrivel::json::dump_compact(v); }
  std::string out_ = "{";
  bool first_ = true;
};

// Absent becomes null and stays distinct from an empty string, which is written as "".
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json facts_value(const GitFacts& f) {
  return {{"repoPath", f.repoPath},         {"gitDir", f.gitDir},
          {"gitCommonDir", f.gitCommonDir}, {"branch", optional_text(f.branch)},
          {"commit", optional_text(f.commit)}, {"operation", f.operation},
          {"target", optional_text(f.target)}, {"targetCommit", optional_text(f.targetCommit)},
          {"remote", optional_text(f.remote)}, {"remoteUrl", optional_text(f.remoteUrl)},
          {"reference", optional_text(f.reference)}, {"remoteCommit", optional_text(f.remoteCommit)},
          {"paths", f.paths}};
}

json facts_value(const PathTargetFacts& f) {
  return {{"canonicalPath", f.canonicalPath}, {"kind", f.kind},   {"recursive", f.recursive},
          {"entries", f.entries},             {"bytes", f.bytes}, {"identitySha256", f.identitySha256}};
}

json facts_value(const BrowserElementFacts& f) {
  json v = {{"snapshotNonce", f.snapshotNonce}, {"pageUrl", f.pageUrl},
            {"pageOrigin", f.pageOrigin},       {"reference", f.reference},
            {"tag", f.tag},                     {"type", optional_text(f.type)},
            {"name", f.name},                   {"effect", f.effect},
            {"targetOrigin", optional_text(f.targetOrigin)}};
  // Unlike the optional texts, an absent count leaves the key out instead of writing null.
  if (f.fillChars) v["fillChars"] = *f.fillChars;
  return v;
}

json facts_value(const McpCallFacts& f) {
  return {{"server", f.server},
          {"transport", f.transport},
          {"canonicalUrl", f.canonicalUrl},
          {"hasAuth", f.hasAuth},
          {"loopbackConfigSha256", optional_text(f.loopbackConfigSha256)},
          {"tool", f.tool},
          {"argumentsSha256", f.argumentsSha256}};
}

json facts_value(const DeviceRotationFacts& f) {
  return {{"version", f.version},
          {"transactionId", f.transactionId},
          {"tenantId", f.tenantId},
          {"principalId", f.principalId},
          {"oldDeviceId", f.oldDeviceId},
          {"oldDeviceSha256", f.oldDeviceSha256},
          {"latchRecordedAt", f.latchRecordedAt},
          {"latchProofSha256", f.latchProofSha256},
          {"argsSha256", f.argsSha256},
          {"expiresAtMs", f.expiresAtMs},
          {"useLimit", f.useLimit}};
}

// Password, TOTP and notes appear as presence flags beside one digest, while label, username and
// url are written as they are.
json facts_value(const VaultEntryFacts& f) {
  return {{"name", f.name},
          {"label", optional_text(f.label)},
          {"username", optional_text(f.username)},
          {"url", optional_text(f.url)},
          {"hasPassword", f.hasPassword},
          {"hasTotp", f.hasTotp},
          {"hasNotes", f.hasNotes},
          {"createdAt", f.createdAt},
          {"secretMaterialSha256", f.secretMaterialSha256}};
}

json facts_value(const TeamsChannelFacts& f) {
  return {{"microsoftConnected", f.microsoftConnected},
          {"scopeAlreadyGranted", f.scopeAlreadyGranted},
          {"requestedScope", f.requestedScope},
          {"enabled", f.enabled},
          {"paired", f.paired},
          {"configSha256", f.configSha256}};
}

}  // namespace

// An absent approvalRef is still written, as null, so the member list is the same for each
// envelope.
std::string invocation_envelope_json(const InvocationEnvelope& e) {
  return RecordText()
      .value("contractVersion", e.contractVersion)
      .value("brokerSessionId", e.brokerSessionId)
      .value("turnId", e.turnId)
      .value("sequence", e.sequence)
      .value("toolName", e.toolName)
      .value("schemaSha256", e.schemaSha256)
      .value("args", e.args)
      .value("governanceClass", std::string(tools::governance_class_name(e.governanceClass)))
      .value("requiredCapabilities", e.requiredCapabilities)
      .value("approvalRef", optional_text(e.approvalRef))
      .value("nonce", e.nonce)
      .value("expiresAtMs", e.expiresAtMs)
      .done();
}

std::string authority_json(const LocalToolAuthority& a) {
  return RecordText()
      .value("tenant_id", a.tenant_id)
      .value("actor_id", a.actor_id)
      .value("device_id", a.device_id)
      .value("authenticated_at_ms", a.authenticated_at_ms)
      .value("expires_at_ms", a.expires_at_ms)
      .value("session_assertion_sha256", a.session_assertion_sha256)
      .done();
}

json host_facts_value(const HostFacts& facts) {
  // Overload resolution picks the renderer, so a new HostFacts alternative needs its own
  // facts_value. The JSON carries no type tag; the keys alone tell the kinds apart.
  return std::visit([](const auto& f) { return facts_value(f); }, facts);
}

// An absent value equals nothing, not even a JSON null.
bool json_values_equal(const std::optional<json>& a, const json& b) { return a.has_value() && *a == b; }

std::string json_value_digest(BrokerKey key, const json& value) {
  return tools::keyed_digest(key, orrivel::json::dump_compact(value));
}

// Covers the session assertion and both times as well as the ids, so a renewed session gives
// another digest for the same identity; identity_digest covers the three ids alone.
std::string authority_digest(BrokerKey key, const LocalToolAuthority& authority) {
  return tools::keyed_digest(key, authority_json(authority));
}

std::string identity_digest(BrokerKey key, std::string_view tenant_id, std::string_view actor_id,
                            std::string_view device_id) {
  // The order tenant, actor, device is part of the digest, and the ids go in as separate elements,
  // not as one joined string.
  const std::vector<std::string> ids = {std::string(tenant_id), std::string(actor_id), std::string(device_id)};
  return tools::keyed_list_digest(key, ids);
}

std::string invocation_envelope_digest(BrokerKey key, const InvocationEnvelope& envelope) {
  InvocationEnvelope call = envelope;
  // Cleared on a copy, so a call has the same digest before and after an approval is attached to
  // it.
  call.approvalRef.reset();
  return tools::keyed_digest(key, invocation_envelope_json(call));
}

// Ties three forms of the same facts together: the typed record must render to the proposal's
// JSON, and that JSON must give the recorded digest. Changing one alone makes the match fail, as
// does a proposal without captured facts.
bool host_facts_match(BrokerKey key, const MaterialProposal& proposal) {
  if (!proposal.capturedHostFacts) return false;
  if (host_facts_value(*proposal.capturedHostFacts) != proposal.hostFacts) return false;
  return json_value_digest(key, proposal.hostFacts) == proposal.hostFactsSha256;
}

Result<StandingGrantHandle> load_verified_standing_grant(std::string_view tenant_id, std::uint64_t now_ms) {
  // A tenant id that fails the check is refused before the lock is taken.
  TRY(check_tenant_id(tenant_id));
  GrantLock lock;
  StandingGrantHandle handle = TRY(read_verified_standing_grant(tenant_id, now_ms));
  // Callers get the verified grant without its signing key, so the handle cannot be used to sign.
  handle.signing_key = SigningKey();  // SigningKey's storage zeroes the seed as it goes
  return handle;
}

}  // namespace orrivel::local_tool_broker
