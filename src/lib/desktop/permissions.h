// Which window may call which app command: one table, consulted for every call from a page.
#pragma once

#include <span>
#include <string_view>

#include "bridge/error.h"

namespace orrivel::desktop {

// `command` is an exact name, a prefix followed by "*", or "*" alone. The first rule of the
// window that matches decides; a window without a matching rule may call nothing.
struct CommandPermission {
  std::string_view window;
  std::string_view command;
  bool allow;
};

std::span<const CommandPermission> window_command_permissions();

bool command_allowed(std::span<const CommandPermission> table, std::string_view window, std::string_view command);

// {"not_allowed", "command `<command>` is not allowed in the <window> window"}.
ErrorRecord command_not_allowed_error(std::string_view window, std::string_view command);

}  // namespace orrivel::desktop
