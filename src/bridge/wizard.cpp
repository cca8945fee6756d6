/*
 * Answers the wizard's commands on a platform where each credential and permission operation
 * refuses. The handlers call those operations through TRY, which hands the refusal back as the
 * command's error, so the code after it that builds an answer runs only if the operation succeeds.
 * wizard_summon_overlay is the exception: it works on the shell's windows and needs no store.
 * load_credential_for_request is the second way in, for callers outside the wizard, and rewraps a
 * store error as an authentication error. The code here keeps no credential between calls.
 */
#include "bridge/wizard.h"

#include <nlohmann/json.hpp>

#include "lib/core/commands.h"
#include "lib/core/shell.h"

namespace orrivel {
namespace {

// Each name matches a command registered below and begins the error message, as in
// "wizard_load_credentials is unsupported on this platform". Renaming a command means changing
// both places.
constexpr std::string_view kLoadOp = "wizard_load_credentials";
constexpr std::string_view kSaveOp = "wizard_save_credentials";
constexpr std::string_view kClearOp = "wizard_clear_credentials";
constexpr std::string_view kCheckOp = "wizard_check_permissions";
constexpr std::string_view kMicrophoneOp = "wizard_request_microphone";
constexpr std::string_view kSettingsOp = "wizard_open_system_settings";

// Escapes only the quote and the backslash: a"b becomes "a\"b". Control characters such as a
// newline pass through unchanged, so the result is debug text and not JSON.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

using commands::Answer;
using commands::CommandContext;

Answer credential_json(const TenantCredential& credential) {
  Answer out = Answer::object();
  out["tenant_id"] = credential.tenant_id;
  out["bearer_token"] = credential.bearer_token;
  return out;
}

Answer permission_report_json(const PermissionReport& report) {
  Answer out = Answer::object();
  out["accessibility"] = report.accessibility;
  out["screen_recording"] = report.screen_recording;
  out["microphone"] = permission_state_text(report.microphone);
  return out;
}

}  // namespace

std::string_view permission_state_text(PermissionState state) {
  // There is no default case, so a compiler that checks enum switches can point out a new state
  // without a text.
  switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::not_determined: return "not_determined";
    case PermissionState::unknown: return "unknown";
  }
  // Reached only by a value that matches no enumerator.
  return "unknown";
}

WizardError wizard_platform_unsupported(std::string_view operation) {
  return error_of_kind("platform_unsupported", std::string(operation) + " is unsupported on this platform");
}

std::string fmt_wizard_error(const WizardError& error) {
  std::string out = "WizardError { kind: ";
  append_quoted(out, error.kind);
  out += ", message: ";
  append_quoted(out, error.message);
  out += " }";
  return out;
}

std::expected<TenantCredential, WizardError> load_tenant_credential() {
  return std::unexpected(wizard_platform_unsupported(kLoadOp));
}

std::expected<void, WizardError> save_tenant_credential(const TenantCredential&) {
  return std::unexpected(wizard_platform_unsupported(kSaveOp));
}

std::expected<void, WizardError> clear_tenant_credential() {
  return std::unexpected(wizard_platform_unsupported(kClearOp));
}

std::expected<PermissionReport, WizardError> check_desktop_permissions() {
  return std::unexpected(wizard_platform_unsupported(kCheckOp));
}

std::expected<PermissionState, WizardError> request_microphone_permission() {
  return std::unexpected(wizard_platform_unsupported(kMicrophoneOp));
}

std::expected<void, WizardError> open_permission_settings(std::string_view) {
  return std::unexpected(wizard_platform_unsupported(kSettingsOp));
}

Result<TenantCredential> load_credential_for_request(const CredentialSource& source) {
  // An empty std::function tests false and would throw if called, so an empty source falls back to
  // the application's own loader.
  auto credential = source ? source() : load_tenant_credential();
  // The store's kind does not survive as the error's kind, only inside the message. With the
  // loader above, a caller that tests the kind sees the authentication error, and
  // "platform_unsupported" appears just in the quoted debug form.
  if (!credential) return fail(auth_error("credential lookup failed: " + fmt_wizard_error(credential.error())));
  return std::move(*credential);
}

void register_wizard_commands(commands::CommandRegistry& registry) {
  using commands::ArgType;
  // Static because its address goes into the argument list of the command below and must stay
  // valid after this function returns.
  static const commands::RecordSpec kSaveArgs{
      "SaveCredentialsArgs", {{"tenant_id", ArgType::string}, {"bearer_token", ArgType::string}}};

  registry.add({"wizard_status", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  // A failed load leaves here as an error that names wizard_load_credentials, not
                  // wizard_status. That is why the two flags below are constant: a missing
                  // credential is reported as a failure, never as credentials_present false.
                  auto credential = TRY(load_tenant_credential());
                  Answer out = Answer::object();
                  out["credentials_present"] = true;
                  out["tenant_id"] = credential.tenant_id;
                  out["wizard_complete"] = true;
                  return out;
                }});
  registry.add({"wizard_load_credentials", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return credential_json(TRY(load_tenant_credential()));
                }});
  registry.add({"wizard_save_credentials",
                {{"args", ArgType::record, false, &kSaveArgs}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  // Indexing a const json requires the key to exist, and nothing is checked here.
                  // The fields read must therefore stay in step with the declared argument and
                  // with kSaveArgs.
                  const nlohmann::json& record = args["args"];
                  TenantCredential credential{record["tenant_id"].get<std::string>(),
                                              record["bearer_token"].get<std::string>()};
                  TRY(save_tenant_credential(credential));
                  // A null answer means success with nothing to report, here and in the commands
                  // below.
                  return Answer(nullptr);
                }});
  registry.add({"wizard_clear_credentials", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  TRY(clear_tenant_credential());
                  return Answer(nullptr);
                }});
  registry.add({"wizard_check_permissions", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return permission_report_json(TRY(check_desktop_permissions()));
                }});
  registry.add({"wizard_request_microphone", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return Answer(permission_state_text(TRY(request_microphone_permission())));
                }});
  registry.add({"wizard_open_system_settings",
                {{"pane", ArgType::string}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  TRY(open_permission_settings(args["pane"].get<std::string>()));
                  return Answer(nullptr);
                }});
  // The shell carries the window requests out on the main thread. The overlay comes forward
  // before the wizard closes, so the person is never left without a window.
  registry.add({"wizard_summon_overlay", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  // Tested before either window request, so when the overlay is missing the
                  // command fails with the wizard still open.
                  if (!shell::app().window_exists("overlay"))
                    return fail("overlay_window_missing",
                                "the overlay window isn't registered on this app instance (this should never "
                                "happen — try restarting Lumivane)");
                  shell::app().show_overlay_window();
                  shell::app().close_wizard_window();
                  return Answer(nullptr);
                }});
}

}  // namespace orrivel
