// Deep links of the URL scheme `orrivel-studio://` and its registration for the user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "lib/core/shell.h"

namespace orrivel::desktop {

inline constexpr std::string_view kDeepLinkScheme = "orrivel-studio";

enum class DeepLinkAction { summon, wizard, hide, send, unknown };

struct DeepLink {
  DeepLinkAction action = DeepLinkAction::unknown;
  std::string text;  // send: the decoded `text` query value
  std::string url;   // as received
};

// True for an argument that is a URL of the scheme (the scheme name in any case).
bool is_deep_link(std::string_view arg);
// The action is the URL's host (`orrivel-studio://summon`, a trailing "/" allowed); `send` needs
// a `text` query value, percent-decoded with "+" as a space (invalid UTF-8 replaced).
DeepLink parse_deep_link(std::string_view url);
// The deep links among a process's arguments, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// summon shows the overlay; wizard shows the wizard; hide hides the overlay; send shows the
// overlay and emits `orrivel:deep-link-send` {text, source "deep-link", ownerAuthenticated
// false}; anything else emits `orrivel:deep-link-unknown` {url}.
void handle_deep_link(shell::AppShell& shell, const DeepLink& link);

// The freedesktop registration of the scheme for the user: a desktop entry
// `orrivel-studio.desktop` in $XDG_DATA_HOME/applications (default ~/.local/share/applications)
// whose Exec runs `exe` with the URL, made the default handler of x-scheme-handler/orrivel-studio
// through xdg-mime. An entry that already names `exe` is left as it is.
Status register_url_scheme_handler(const std::filesystem::path& exe);

// The desktop entry's text for `exe`; error when the path cannot be written in an Exec line.
Result<std::string> desktop_entry_text(const std::filesystem::path& exe);

// An installed program lives in a `bin` directory of its prefix (or runs as an AppImage); a
// build tree's executable does not, so runs from a build never touch the user's associations.
std::optional<std::filesystem::path> installed_program_path();

}  // namespace orrivel::desktop
