// Typing and key presses as physical key positions of a US keyboard: the system does not know the
// person's layout, so it types only characters it can place on a US key and refuses a whole text
// that holds any other. Both tools ask the surface guard first and write through the virtual
// input device, re-checking the active window once they hold it; a text goes out in one hold.
//
// Errors: "invalid_args" ("text must be 1..=4000 characters", "key must be 1..=32 characters"),
// "unsupported_character" ("Cannot type '<c>' on Linux: ..."), "uinput" ("unknown key \"<key>\"",
// and the device's texts), the guard's kinds unchanged, "host_integrity_failed", "runtime_failed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/desktop_surface_policy.h"
#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/uinput.h"

namespace orrivel::keyboard {

using desktop_surface_policy::ExpectedSurface;

inline constexpr std::uint16_t kLeftCtrl = 29, kLeftShift = 42, kLeftAlt = 56, kLeftMeta = 125;
inline constexpr std::size_t kMaxTextChars = 4000;
inline constexpr std::size_t kMaxKeyChars = 32;

struct KeyStroke {
  std::uint16_t code = 0;
  bool shift = false;
  bool operator==(const KeyStroke&) const = default;
};

struct Modifiers {
  bool command = false, shift = false, option = false, control = false;
};

std::optional<KeyStroke> char_to_key(char32_t c);
// Press, release, report; with shift inside left shift's press and release.
std::optional<uinput::Batch> char_key_events(char32_t c);
// Trimmed and ASCII-lower-cased, from the table of key names.
std::optional<std::uint16_t> parse_key_name(std::string_view name);
ErrorRecord unsupported_character_error(char32_t c);

// The number of characters typed.
Result<std::size_t> keyboard_type(std::string_view text, const ExpectedSurface* expected);
Status keyboard_press(std::string_view key, const std::optional<Modifiers>& modifiers, const ExpectedSurface* expected);

Result<nlohmann::json> keyboard_type_tool(const local_tool_host::HostPin& pin, std::string_view text,
                                          const ExpectedSurface* expected);
Result<nlohmann::json> keyboard_press_tool(const local_tool_host::HostPin& pin, std::string_view key,
                                           const std::optional<Modifiers>& modifiers, const ExpectedSurface* expected);

}  // namespace orrivel::keyboard
