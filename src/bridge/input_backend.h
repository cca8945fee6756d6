// Which way of posting synthetic input the person asked for (LUMIVANE_INPUT_BACKEND) against what
// the machine offers, and the status record the pages and the self-check read. Informational on
// this platform: pointer and keyboard input always go through the uinput virtual device.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::input_backend {

enum class InputBackend { virtual_hid, injection };

// Why the backend is the active one: no request ("default"), the request honoured ("requested"),
// or not honoured ("fellBack", with what was wanted, or "unknown", and why not).
struct InputBackendReason {
  enum class Kind { default_choice, requested, fell_back } kind = Kind::default_choice;
  std::string wanted;
  std::string because;
};

struct ResolvedBackend {
  InputBackend backend = InputBackend::injection;
  InputBackendReason reason;
};

// Write access to /dev/uinput for the real user and group; never fails.
bool uinput_device_writable();

// Reads LUMIVANE_INPUT_BACKEND afresh on every call; never fails.
ResolvedBackend resolve_input_backend();

// {"active", "reason", "capabilities", "virtualHidSupported", "virtualHidAvailable"}, in that order;
// the device is asked again for the last.
nlohmann::ordered_json input_backend_status();

void register_input_backend_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::input_backend
