#include "bridge/local_tool_broker/preflights.h"

namespace orrivel::local_tool_broker {

std::optional<Result<HostFacts>> capture_material_facts(const DispatchContext&, const InvocationEnvelope&,
                                                        std::uint64_t) {
  return std::nullopt;
}

Result<RoutinePreflight> run_routine_preflight(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                               const std::optional<std::string>& host_identity) {
  return closed_routing()->routine_preflight(ctx, envelope, host_identity);
}

HostFacts host_facts_from(const files::DeleteTargetFacts& f) {
  return PathTargetFacts{f.path, f.kind, f.recursive, f.entries, f.bytes, f.digest};
}

files::DeleteTargetFacts delete_target_from(const PathTargetFacts& f) {
  return files::DeleteTargetFacts{f.canonicalPath, f.kind, f.identitySha256, f.entries, f.bytes, f.recursive};
}

HostFacts host_facts_from(const vault::VaultEntryIdentity& i) {
  return VaultEntryFacts{i.name,     i.label,   i.username,  i.url,      i.hasPassword,
                         i.hasTotp,  i.hasNotes, i.createdAt, i.secretMaterialSha256};
}

vault::VaultEntryIdentity vault_identity_from(const VaultEntryFacts& f) {
  vault::VaultEntryIdentity i{f.name,     f.label,     f.username,           f.url, f.hasPassword, f.hasTotp,
                              f.hasNotes, f.createdAt, f.secretMaterialSha256, ""};
  i.identitySha256 = vault::vault_identity_sha256(i);
  return i;
}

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

security_rotation::DeviceRotationPreflight device_rotation_from(const DeviceRotationFacts& f) {
  return security_rotation::DeviceRotationPreflight{f.version,     f.transactionId,   f.tenantId,
                                                    f.principalId, f.oldDeviceId,     f.oldDeviceSha256,
                                                    f.latchRecordedAt, f.latchProofSha256, f.argsSha256,
                                                    f.expiresAtMs, f.useLimit};
}

}  // namespace orrivel::local_tool_broker
