/*
 * Turns the LUMIVANE_INPUT_BACKEND setting and the state of the uinput device into a backend
 * choice with its reason, and reports both as JSON. The status function resolves the choice, asks
 * the device a second time and assembles the record, which the registered command returns
 * unchanged. Nothing is cached, so a changed device permission shows in the next answer.
 */
#include "bridge/input_backend.h"

#include <cstdlib>

#include "bridge/text.h"
#include "bridge/uinput_calls.h"
#include "lib/core/commands.h"

namespace orrivel::input_backend {
namespace {

const char* backend_name(InputBackend backend) {
  return backend == InputBackend::virtual_hid ? "virtualHid" : "injection";
}

// The simple cases become plain strings, while a fallback becomes an object such as {"fellBack":
// {"wanted": "virtualHid", "because": "..."}}. A reader must accept both shapes.
nlohmann::ordered_json reason_json(const InputBackendReason& reason) {
  switch (reason.kind) {
    case InputBackendReason::Kind::default_choice:
      return "default";
    case InputBackendReason::Kind::requested:
      return "requested";
    case InputBackendReason::Kind::fell_back:
      break;
  }
  nlohmann::ordered_json fell_back;
  fell_back["wanted"] = reason.wanted;
  fell_back["because"] = reason.because;
  nlohmann::ordered_json out;
  out["fellBack"] = std::move(fell_back);
  return out;
}

}  // namespace

bool uinput_device_writable() { return uinput::device_writable(); }

ResolvedBackend resolve_input_backend() {
  using Kind = InputBackendReason::Kind;
  const char* raw = std::getenv("LUMIVANE_INPUT_BACKEND");
  // Unset, invalid UTF-8 and blank all count as no request and give the default: injection with
  // reason "default".
  if (!raw || !text::is_valid_utf8(raw) || text::trim(raw).empty()) return {};
  const std::string value(text::trim(raw));
  std::string key;
  // Case, hyphens and underscores are ignored, so " Virtual-HID " and "virtual_hid" both become
  // "virtualhid".
  for (char c : text::ascii_lower(value))
    if (c != '-' && c != '_') key += c;
  if (key == "hid" || key == "virtualhid") {
    if (uinput_device_writable()) return {InputBackend::virtual_hid, {Kind::requested, {}, {}}};
    return {InputBackend::injection, {Kind::fell_back, "virtualHid", "no virtual HID device is installed"}};
  }
  if (key == "injection") return {InputBackend::injection, {Kind::requested, {}, {}}};
  // The message quotes the trimmed value with its own spelling, not the folded key, so people
  // recognise what they set.
  return {InputBackend::injection,
          {Kind::fell_back, "unknown", "LUMIVANE_INPUT_BACKEND=" + value + " is not a known backend"}};
}

nlohmann::ordered_json input_backend_status() {
  const ResolvedBackend resolved = resolve_input_backend();
  // Asked separately because the resolver queries the device only when virtual HID was requested.
  // With no setting, the active backend is injection even though this may be true.
  const bool available = uinput_device_writable();
  nlohmann::ordered_json capabilities;
  capabilities["applications"] = true;
  capabilities["globalHotkeys"] = true;
  capabilities["rawInputClients"] = resolved.backend == InputBackend::virtual_hid;
  capabilities["secureDesktop"] = false;
  nlohmann::ordered_json status;
  status["active"] = backend_name(resolved.backend);
  status["reason"] = reason_json(resolved.reason);
  status["capabilities"] = std::move(capabilities);
  status["virtualHidSupported"] = true;
  status["virtualHidAvailable"] = available;
  return status;
}

void register_input_backend_commands(commands::CommandRegistry& registry) {
  registry.add({"input_backend_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return input_backend_status();
                }});
}

}  // namespace orrivel::input_backend
