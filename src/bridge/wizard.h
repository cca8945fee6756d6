// The tenant credential store behind the first-run wizard, the wizard's app commands, and the
// credential loader that every caller of the maker's account services goes through.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/error.h"

namespace orrivel {

namespace commands {
class CommandRegistry;
}

// The error of every store and permission operation: {kind, message} as the pages see it.
using WizardError = ErrorRecord;

// The account as the maker's services issued it at sign-up.
struct TenantCredential {
  std::string tenant_id;
  std::string bearer_token;
};

enum class PermissionState { granted, denied, not_determined, unknown };

struct PermissionReport {
  bool accessibility = false;
  bool screen_recording = false;
  PermissionState microphone = PermissionState::unknown;
};

// "granted", "denied", "not_determined", "unknown".
std::string_view permission_state_text(PermissionState state);

// {platform_unsupported, "<operation> is unsupported on this platform"}.
WizardError wizard_platform_unsupported(std::string_view operation);

// The debug text form other subsystems embed in their messages:
// WizardError { kind: "...", message: "..." }, with " and \ inside the texts escaped.
std::string fmt_wizard_error(const WizardError& error);

// This platform has no credential store and no permission probes: every one of these answers
// platform_unsupported naming its app command. Callers on behalf of any subsystem still see
// `wizard_load_credentials` named.
std::expected<TenantCredential, WizardError> load_tenant_credential();
std::expected<void, WizardError> save_tenant_credential(const TenantCredential& credential);
std::expected<void, WizardError> clear_tenant_credential();
std::expected<PermissionReport, WizardError> check_desktop_permissions();
std::expected<PermissionState, WizardError> request_microphone_permission();
std::expected<void, WizardError> open_permission_settings(std::string_view pane);

// Where a caller takes its credential from: load_tenant_credential in the application, a fixed
// credential in tests of the request paths.
using CredentialSource = std::function<std::expected<TenantCredential, WizardError>()>;

// The credential, or {auth, "credential lookup failed: " + the debug form of the store's error}.
Result<TenantCredential> load_credential_for_request(const CredentialSource& source);

// wizard_status, wizard_load_credentials, wizard_save_credentials, wizard_clear_credentials,
// wizard_check_permissions, wizard_request_microphone, wizard_open_system_settings,
// wizard_summon_overlay.
void register_wizard_commands(commands::CommandRegistry& registry);

}  // namespace orrivel
