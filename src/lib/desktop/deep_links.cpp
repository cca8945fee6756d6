#include "lib/desktop/deep_links.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "bridge/fsutil.h"
#include "bridge/paths.h"
#include "bridge/process.h"
#include "bridge/text.h"

namespace orrivel::desktop {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kDesktopFileName = "orrivel-studio.desktop";
constexpr std::string_view kSchemeMimeType = "x-scheme-handler/orrivel-studio";

struct NamedAction {
  std::string_view name;
  DeepLinkAction action;
};
constexpr NamedAction kActions[] = {
    {"summon", DeepLinkAction::summon},
    {"wizard", DeepLinkAction::wizard},
    {"hide", DeepLinkAction::hide},
    {"send", DeepLinkAction::send},
};

using text::ascii_lower;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a space, "%XX" a byte, a "%" without two hex
// digits stays as it is.
std::string form_decode(std::string_view s) {
  // Decodes to raw bytes and repairs UTF-8 only at the end, since one character may span several
  // escapes: "%C3%A9" gives the bytes C3 and A9, which form a letter only together.
  std::string bytes;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return text::lossy_utf8(bytes);
}

// The first matching pair wins, and names are decoded before they are compared. For the key
// "text", "a=1&text=x+y&text=z" gives "x y"; a bare "text" or "text=" gives an empty string, which
// differs from the none of an absent key.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// One argument of an Exec line, quoted by the freedesktop desktop-entry rules; none for
// characters an Exec line cannot carry.
std::optional<std::string> exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  bool quote = false;
  std::string inner;
  for (char c : arg) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (kReserved.find(c) != std::string_view::npos) quote = true;
    // This is the inner of two layers of escaping: /opt/a$b becomes "/opt/a\$b" with its quotes
    // here, and the second loop doubles the backslash to give "/opt/a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') inner += '\\';
    // A single percent sign would start a field code such as the %u that desktop_entry_text
    // appends.
    if (c == '%') inner += '%';
    inner += c;
  }
  std::string quoted = quote ? "\"" + inner + "\"" : inner;
  // The value is then a desktop-entry string, whose own escape character is the backslash.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A file that cannot be opened reads as empty, so it never equals a desktop entry's text and
// registration goes on to write a new one.
std::string read_whole(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<stdfs::path> applications_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') return stdfs::path(data_home) / "applications";
  auto home = home_dir();
  if (!home) return fail(io_failed_error("neither HOME nor USERPROFILE set"));
  return *home / ".local" / "share" / "applications";
}

std::string run_failure_text(const process::RunOutcome& outcome) {
  std::string why = outcome.exit_code ? fmt::format("exit status {}", *outcome.exit_code)
                                      : fmt::format("signal {}", outcome.signal.value_or(0));
  std::string err(text::trim(outcome.err.bytes));
  return err.empty() ? why : why + ": " + err;
}

}  // namespace

// The size check comes first so that the character after the scheme name exists. Only the colon is
// required here: "orrivel-studio:x" is a deep link, but parse_deep_link wants the "//" and leaves
// it unknown.
bool is_deep_link(std::string_view arg) {
  return arg.size() > kDeepLinkScheme.size() && arg[kDeepLinkScheme.size()] == ':' &&
         ascii_lower(arg.substr(0, kDeepLinkScheme.size())) == kDeepLinkScheme;
}

DeepLink parse_deep_link(std::string_view url) {
  // Each early return below hands this value back, so a link that fails a check stays unknown and
  // keeps its URL.
  DeepLink link{DeepLinkAction::unknown, {}, std::string(url)};
  if (!is_deep_link(url)) return link;
  std::string_view rest = url.substr(kDeepLinkScheme.size() + 1);
  if (!rest.starts_with("//")) return link;
  rest.remove_prefix(2);
  std::string_view before_fragment = rest.substr(0, rest.find('#'));
  size_t q = before_fragment.find('?');
  std::string_view authority_and_path = before_fragment.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : before_fragment.substr(q + 1);
  size_t slash = authority_and_path.find('/');
  std::string host = ascii_lower(authority_and_path.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? std::string_view() : authority_and_path.substr(slash);
  if (!path.empty() && path != "/") return link;
  for (const NamedAction& named : kActions) {
    if (named.name != host) continue;
    if (named.action == DeepLinkAction::send) {
      auto text = query_value(query, "text");
      if (!text) return link;
      link.text = std::move(*text);
    }
    // Set only now, so a send without a text value is still reported as unknown.
    link.action = named.action;
    return link;
  }
  return link;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i)
    if (is_deep_link(args[i])) out.push_back(args[i]);
  return out;
}

void handle_deep_link(shell::AppShell& shell, const DeepLink& link) {
  switch (link.action) {
    case DeepLinkAction::summon: shell.show_overlay_window(); return;
    case DeepLinkAction::wizard: shell.show_wizard_window(); return;
    case DeepLinkAction::hide: shell.hide_overlay_window(); return;
    case DeepLinkAction::send:
      shell.show_overlay_window();
      // Anyone who can make the browser open a link can send this: the page must not treat the
      // text as the owner's own words.
      shell.emit("orrivel:deep-link-send",
                 {{"text", link.text}, {"source", "deep-link"}, {"ownerAuthenticated", false}});
      return;
    case DeepLinkAction::unknown: shell.emit("orrivel:deep-link-unknown", {{"url", link.url}}); return;
  }
}

Result<std::string> desktop_entry_text(const stdfs::path& exe) {
  auto program = exec_argument(exe.string());
  if (!program) return fail(invalid_error("the program path cannot be written in a desktop entry: " + exe.string()));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orrivel Studio\n"
      "Comment=Desktop assistant\n"
      "Exec={} %u\n"
      "Icon=orrivel-studio\n"
      "Terminal=false\n"
      "Categories=Utility;\n"
      "MimeType={};\n"
      "NoDisplay=true\n",
      *program, kSchemeMimeType);
}

Status register_url_scheme_handler(const stdfs::path& exe) {
  auto text = TRY(desktop_entry_text(exe));
  auto dir = TRY(applications_dir());
  stdfs::path entry = dir / kDesktopFileName;
  std::error_code ec;
  // Compares the whole text, not only the Exec line, so a change to any field of the template
  // rewrites the entry. On a match no tool is started.
  if (stdfs::is_regular_file(entry, ec) && read_whole(entry) == text) return {};
  if (std::error_code mk = make_dir_all(dir)) return fail(io_failed_error("mkdir " + dir.string() + ": " + mk.message()));
  TRY(fs::write_file_atomic(entry, text));

  process::RunOptions run;
  // xdg-mime is given the entry's file name, not its path, so the file has to be in the
  // applications directory first.
  run.argv = {"xdg-mime", "default", std::string(kDesktopFileName), std::string(kSchemeMimeType)};
  run.inherit_env = true;
  run.timeout = std::chrono::seconds(20);
  auto outcome = process::run(run);
  if (!outcome) return fail(outcome.error());
  // exit_code is empty when a signal ended the tool, and an empty optional differs from 0, so that
  // counts as a failure too.
  if (outcome->exit_code != 0) return fail(io_failed_error("xdg-mime default: " + run_failure_text(*outcome)));

  // Menus and launchers read a cache of MIME types; without the tool the association still holds.
  if (process::find_program("update-desktop-database")) {
    run.argv = {"update-desktop-database", dir.string()};
    (void)process::run(run);
  }
  return {};
}

std::optional<stdfs::path> installed_program_path() {
  // Inside an AppImage /proc/self/exe points into a temporary mount that is gone after the run, so
  // the image file's own path is used.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/') return stdfs::path(appimage);
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  if (exe.parent_path().filename() != "bin") return std::nullopt;
  return exe;
}

}  // namespace orrivel::desktop
