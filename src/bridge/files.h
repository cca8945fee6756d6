// Tool paths and protected paths: how a path argument of a file, document or shell tool becomes
// an absolute path, which places hold host credentials or the application's own authority state,
// the refusal of link components, and the no-follow open whose descriptor is proven to be the
// requested file. The librarian, the dispatcher and the command line classify through here too.
//
// Everything here is a plain function over paths and the process environment: HOME,
// USERPROFILE and CFFIXED_USER_HOME are read on every call and nothing is cached between calls.
// The rollback store and its contracts are in files/rollback.h.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bridge/error.h"
#include "bridge/fsutil.h"

namespace orrivel::files {

// Why a path is protected: one of the 24 class texts below. The classifiers give none or one.
using ProtectedPathClass = std::string_view;

inline constexpr ProtectedPathClass kSshCredentials = "ssh_credentials";
inline constexpr ProtectedPathClass kAwsCredentials = "aws_credentials";
inline constexpr ProtectedPathClass kGpgCredentials = "gpg_credentials";
inline constexpr ProtectedPathClass kKubernetesCredentials = "kubernetes_credentials";
inline constexpr ProtectedPathClass kAzureCredentials = "azure_credentials";
inline constexpr ProtectedPathClass kDockerCredentials = "docker_credentials";
inline constexpr ProtectedPathClass kPasswordStore = "password_store";
inline constexpr ProtectedPathClass kAuthorityState = "lumivane_authority_state";
inline constexpr ProtectedPathClass kGithubCredentials = "github_credentials";
inline constexpr ProtectedPathClass kGcloudCredentials = "gcloud_credentials";
inline constexpr ProtectedPathClass kRcloneCredentials = "rclone_credentials";
inline constexpr ProtectedPathClass kPythonPackageCredentials = "python_package_credentials";
inline constexpr ProtectedPathClass kNetrcCredentials = "netrc_credentials";
inline constexpr ProtectedPathClass kGitCredentials = "git_credentials";
inline constexpr ProtectedPathClass kNpmCredentials = "npm_credentials";
inline constexpr ProtectedPathClass kDesktopKeyring = "desktop_keyring";
inline constexpr ProtectedPathClass kMacosKeychain = "macos_keychain";
inline constexpr ProtectedPathClass kBrowserProfile = "browser_profile";
inline constexpr ProtectedPathClass kWindowsCredentials = "windows_credentials";
inline constexpr ProtectedPathClass kGitInternalState = "git_internal_state";
inline constexpr ProtectedPathClass kCredentialStore = "credential_store";
inline constexpr ProtectedPathClass kCredentialFile = "credential_file";
inline constexpr ProtectedPathClass kAutostartOrShellState = "host_autostart_or_shell_state";
inline constexpr ProtectedPathClass kAuthenticatedBrowserProfile = "authenticated_browser_profile";

// Error kinds of this module, with their message forms:
//   "invalid_args"          "path is empty"; "path contains a NUL byte"
//   "no_home"               "neither HOME nor USERPROFILE names a directory, so a relative path cannot
//                           be resolved. Pass an absolute path."
//   "protected_path"        <path> " is protected host credential, browser, keychain, or authority state
//                           (" <class> "); generic file tools cannot access it"
//   "symlink_refused"       "refusing to follow link or reparse point " <path>;
//                           "the opened target " <path> " is a link or reparse point";
//                           <path> " contains link or reparse-point component " <prefix>
//   "file_identity_changed" "opened file identity " <opened> " does not match requested target " <canonical>
//   "hardlink_refused"      <path> " has " <n> " hard links; generic reads require unique file identity"
//   "is_a_directory"        <path> " is a directory. Use files.list."
//   "unsupported_file_type" <path> " is not a regular file"
//   "io_error"              "resolve opened file identity: " <OS error>
//   "path_changed"          "the opened file was replaced or deleted during validation"
//   and the kinds of file_io_error (path_not_found with the listing hint, permission_denied,
//   already_exists, io_error).

ErrorRecord file_tool_error(std::string_view kind, std::string_view message);

// A path as text: invalid UTF-8 replaced by U+FFFD, every backslash turned into a slash. Every
// text comparison of the classifiers is made on this form.
std::string path_text(const std::filesystem::path& path);
// A path as shown in messages: invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Equal bytes, or equal components one by one ("a//b/" and "a/b" are the same path).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// "." dropped, ".." removes the last name (never the root), nothing touches the disk; an empty
// result is ".".
std::filesystem::path normalize_lexically(const std::filesystem::path& path);
// The canonical form when the path exists and resolves, else the lexical form.
std::filesystem::path resolve_or_normalize(const std::filesystem::path& path);
// p equals base, or p continues base with a slash; on path text, case-sensitive.
bool path_within(const std::filesystem::path& p, const std::filesystem::path& base);

// HOME, USERPROFILE, CFFIXED_USER_HOME in this order, each that is set and not blank giving its
// lexical and its resolved form; no path twice. At most six paths.
std::vector<std::filesystem::path> home_roots();
// The home directory, else "no_home".
Result<std::filesystem::path> home_dir_or_error();

// The tool path argument as an absolute, lexically normalized path: "~", "~/" and "~\" name the
// home directory, a relative path lies under the home directory, and a localized standard folder
// name directly under the home directory ("Descargas") falls back to an existing standard folder
// ("Downloads") when neither the name as written nor the whole path exists.
Result<std::filesystem::path> resolve_tool_path(std::string_view argument);

// The emergency-stop text of every local mutation (the file tools, the librarian's index writes),
// under the kind "input_halted".
inline constexpr std::string_view kMutationHaltedMessage =
    "the emergency stop is engaged, so nothing may be written or deleted. Release it from the Lumivane window to "
    "continue.";

// At or under <home root>/.orrivel-studio/workspace or .../authored-run, for some home root.
bool is_protection_exempt(const std::filesystem::path& path);

// The full classifier: exact directory names, substrings, the component rules (unless exempt)
// and the home-relative prefixes under each home root, tried on the lexical and then on the
// canonical form. Never fails; an unresolvable path is classified by its lexical form.
std::optional<ProtectedPathClass> classify_protected_path(const std::filesystem::path& path);
// The component rules alone (.git, credential stores, credential file names, autostart
// directories, browser profiles, the data directory), with no home roots and no exemption.
std::optional<ProtectedPathClass> classify_protected_component(const std::filesystem::path& path);
// For the librarian and the command line: classify_protected_path, and "credential_file" for a
// final component that begins with ".env" in any ASCII case (".envrc" included).
std::optional<ProtectedPathClass> classify_credential_path(const std::filesystem::path& path);
// For operations that carry a whole directory away (move, trash, delete): the path's own class,
// else the class of a protected place that lies below it because of where it is, found from the
// paths alone without walking the tree: an existing home-relative place such as ~/.config/gh
// strictly under the path, or a substring rule that the path's own tail begins (".../.config"
// for "/.config/gh") with a matching entry below it. Entries protected by their own name (.git,
// .env, .ssh) travel with their class and do not make their ancestors protected.
std::optional<ProtectedPathClass> classify_protected_tree(const std::filesystem::path& path);

// While one is alive on a thread, the classifiers there take the home roots and the places below
// them as they stood when it was opened, instead of resolving them again for every path: one tool
// call that classifies each entry of a listing or a search opens one. Scopes nest.
class ProtectedPathScope {
 public:
  ProtectedPathScope();
  ~ProtectedPathScope();
  ProtectedPathScope(const ProtectedPathScope&) = delete;
  ProtectedPathScope& operator=(const ProtectedPathScope&) = delete;

 private:
  struct Rules;
  std::unique_ptr<Rules> rules_;
};

// The 57 home-relative places of credentials, browser profiles, keychains and the application's
// own state, as written (".ssh", ".config/gh", "Library/Keychains" ...), in their fixed order.
std::vector<std::string_view> home_protected_places();

// Consumes the next segment of a slash-separated path text from `rest`, skipping empty and "."
// segments, ASCII letters lower-cased; none when nothing is left.
std::optional<std::string> next_lowercase_path_segment(std::string_view& rest);

// "protected_path" when classify_protected_path gives a class.
Status check_protected_path(const std::filesystem::path& path);

// Inspects every prefix of the path as written (nothing normalized) without following links and
// refuses a symbolic link unless it and its parent directory are owned by root and the parent is
// writable by neither group nor others (Debian's /bin -> usr/bin passes). A missing prefix ends
// the check with success.
Status refuse_link_components(const std::filesystem::path& path);

// The no-follow, close-on-exec, read-only open of a regular single-link file whose descriptor
// the kernel reports at the requested canonical path. check_protected is false only for reads
// inside the application's own data directory. The descriptor is closed on every failure.
Result<fs::UniqueFd> open_verified_file(const std::filesystem::path& path, bool check_protected);
// The checks that follow the open, on an already open descriptor of `path`.
Status verify_opened_file(int fd, const std::filesystem::path& path, bool check_protected);
// The path the kernel reports for an open descriptor (/proc/self/fd); "path_changed" when the
// file has been deleted or replaced since.
Result<std::filesystem::path> verify_fd_identity(int fd);

// The canonical form of the longest existing ancestor followed by the missing components.
Result<std::filesystem::path> canonicalize_allowing_missing(const std::filesystem::path& path);

// A failed metadata lookup as "path_not_found" with the listing hint, else through file_io_error.
ErrorRecord path_not_found_error(const std::filesystem::path& path, std::error_code error);
// Success without an error, else file_io_error for the path.
Status io_error_to_tool_error(std::error_code error, const std::filesystem::path& path);

}  // namespace orrivel::files
