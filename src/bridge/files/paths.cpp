/*
 * Turns the path text given to a tool into an absolute path, decides whether a path lies in host
 * credential, browser or authority state, and opens files so that the descriptor is shown to be
 * the file that was named. classify_protected_path takes its HomeRules from the scope open on this
 * thread or computes them afresh, then tests the lexical and the canonical form of the path
 * against the fixed tables; the first match gives the class. resolve_tool_path does not classify,
 * so a refusal needs a separate call such as check_protected_path. Opening goes from lstat to open
 * to checks on the descriptor, and that order matters.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>

#include "bridge/files.h"
#include "bridge/files/internal.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::files {
namespace stdfs = std::filesystem;
using detail::errno_code;

namespace {

// The components of a path text the way the classifiers and same_path see them: repeated and
// trailing slashes vanish, and "." is kept only at the start of a relative path.
struct Components {
  // Keeps "/a" and "a" apart, since both have the same names.
  bool root = false;
  // These are views into the text that was split, so they are valid just as long as that text is.
  std::vector<std::string_view> names;
};

// Splits without touching the file system. "/a//./b/" gives root and {a, b}; "./a/./b" gives no
// root and {., a, b}. A ".." is kept as a name, because dropping it is the work of
// normalize_lexically.
Components components_of(std::string_view text) {
  Components out;
  size_t i = 0;
  if (!text.empty() && text.front() == '/') {
    out.root = true;
    i = 1;
  }
  bool first = true;
  // The bound is inclusive so that an empty text or a trailing slash ends in one empty piece,
  // which is then dropped; substr accepts a start equal to the size.
  while (i <= text.size()) {
    size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(i, end - i);
    if (!piece.empty() && !(piece == "." && !(first && !out.root))) out.names.push_back(piece);
    // An empty piece does not count as the first one; a "." does, so "././a" keeps one dot.
    if (!piece.empty()) first = false;
    i = end + 1;
  }
  return out;
}

// A variable that is set but holds nothing except whitespace counts as unset, so it cannot
// contribute a home root.
bool is_blank_env(const char* value) { return value == nullptr || text::trim(text::lossy_utf8(value)).empty(); }

const char* const kHomeVariables[] = {"HOME", "USERPROFILE", "CFFIXED_USER_HOME"};

struct PrefixRule {
  std::string_view prefix;
  ProtectedPathClass cls;
};

// Matched against whole components at any depth of the path, not just under a home. The table's
// order decides when two rules fit: a path with both .aws and .ssh in it is classed as .ssh.
constexpr PrefixRule kSegmentRules[] = {
    {".ssh", kSshCredentials},        {".aws", kAwsCredentials},          {".gnupg", kGpgCredentials},
    {".kube", kKubernetesCredentials}, {".azure", kAzureCredentials},     {".docker", kDockerCredentials},
    {".password-store", kPasswordStore}, {".lumivane", kAuthorityState}, {".orrivel-studio", kAuthorityState},
};

// Searched for anywhere in the path text. The leading slash pins the match to the start of a
// component, while the end is open.
constexpr PrefixRule kSubstringRules[] = {
    {"/.config/gh", kGithubCredentials},
    {"/.config/gcloud", kGcloudCredentials},
    {"/.config/rclone", kRcloneCredentials},
    {"/library/keychains", kMacosKeychain},
    {"/application support/google/chrome", kBrowserProfile},
    {"/application support/chromium", kBrowserProfile},
    {"/application support/microsoft edge", kBrowserProfile},
    {"/application support/bravesoftware/brave-browser", kBrowserProfile},
    {"/appdata/local/google/chrome/user data", kBrowserProfile},
    {"/appdata/local/microsoft/edge/user data", kBrowserProfile},
    {"/appdata/roaming/microsoft/credentials", kWindowsCredentials},
};

// Places relative to a home root, compared with a component boundary at the end: ".npm" does not
// cover ".npmrc", so each has its own row. A new row must also raise the count asserted below.
constexpr PrefixRule kHomePrefixRules[] = {
    {".ssh", kSshCredentials},
    {".aws", kAwsCredentials},
    {".gnupg", kGpgCredentials},
    {".kube", kKubernetesCredentials},
    {".azure", kAzureCredentials},
    {".docker", kDockerCredentials},
    {".password-store", kPasswordStore},
    {".config/gh", kGithubCredentials},
    {".config/gcloud", kGcloudCredentials},
    {".config/rclone", kRcloneCredentials},
    {".config/pip", kPythonPackageCredentials},
    {".config/pypoetry", kPythonPackageCredentials},
    {".local/share/pypoetry", kPythonPackageCredentials},
    {".cache/pypoetry", kPythonPackageCredentials},
    {".netrc", kNetrcCredentials},
    {".git-credentials", kGitCredentials},
    {".npmrc", kNpmCredentials},
    {".npm", kNpmCredentials},
    {".pypirc", kPythonPackageCredentials},
    {".orrivel-studio", kAuthorityState},
    {".lumivane", kAuthorityState},
    {".local/share/keyrings", kDesktopKeyring},
    {"Library/Keychains", kMacosKeychain},
    {"Library/Safari", kBrowserProfile},
    {"Library/Containers/com.apple.Safari", kBrowserProfile},
    {"Library/Group Containers/group.com.apple.Safari", kBrowserProfile},
    {"Library/Application Support/Google/Chrome", kBrowserProfile},
    {"Library/Application Support/Chromium", kBrowserProfile},
    {"Library/Application Support/Microsoft Edge", kBrowserProfile},
    {"Library/Application Support/BraveSoftware/Brave-Browser", kBrowserProfile},
    {"Library/Application Support/Firefox", kBrowserProfile},
    {"Library/Application Support/Arc/User Data", kBrowserProfile},
    {"Library/Application Support/Vivaldi", kBrowserProfile},
    {"Library/Application Support/com.operasoftware.Opera", kBrowserProfile},
    {"Library/Application Support/Orrivel Studio", kAuthorityState},
    {"Library/Application Support/Lumivane", kAuthorityState},
    {".config/google-chrome", kBrowserProfile},
    {".config/chromium", kBrowserProfile},
    {".config/microsoft-edge", kBrowserProfile},
    {".config/BraveSoftware/Brave-Browser", kBrowserProfile},
    {".config/vivaldi", kBrowserProfile},
    {".config/opera", kBrowserProfile},
    {".mozilla/firefox", kBrowserProfile},
    {"AppData/Local/Google/Chrome/User Data", kBrowserProfile},
    {"AppData/Local/Chromium/User Data", kBrowserProfile},
    {"AppData/Local/Microsoft/Edge/User Data", kBrowserProfile},
    {"AppData/Local/BraveSoftware/Brave-Browser/User Data", kBrowserProfile},
    {"AppData/Local/Vivaldi/User Data", kBrowserProfile},
    {"AppData/Roaming/Opera Software/Opera Stable", kBrowserProfile},
    {"AppData/Roaming/Mozilla/Firefox/Profiles", kBrowserProfile},
    {"AppData/Roaming/Microsoft/Credentials", kWindowsCredentials},
    {"AppData/Roaming/Microsoft/Protect", kWindowsCredentials},
    {"AppData/Local/Microsoft/Credentials", kWindowsCredentials},
    {"AppData/Roaming/Orrivel Studio", kAuthorityState},
    {"AppData/Local/Orrivel Studio", kAuthorityState},
    {"AppData/Roaming/Lumivane", kAuthorityState},
    {"AppData/Local/Lumivane", kAuthorityState},
};

// Compared with segments that were lowercased first, so an entry with a capital letter would not
// match. The same holds for the four tables that follow.
constexpr std::string_view kCredentialStoreSegments[] = {".ssh", ".aws", ".gnupg", ".kube", ".azure", ".docker",
                                                         "keychains"};
constexpr std::string_view kCredentialFileNames[] = {
    ".env",    ".zshrc",     ".npmrc",     "id_rsa",      ".bashrc",       ".pypirc",
    "cookies", ".profile",   ".zprofile",  ".gitconfig",  "id_ed25519",    "login data",
    "credentials", ".bash_profile", "credentials.json"};
constexpr std::string_view kAutostartSegments[] = {"startup", "autostart", "start menu", "launchagents",
                                                   "launchdaemons"};
constexpr std::string_view kBrowserProfileTexts[] = {"google/chrome/user data", "microsoft/edge/user data",
                                                     "firefox/profiles", "library/safari"};
// Names that may directly follow .orrivel-studio without classify_protected_component calling the
// path authority state.
constexpr std::string_view kStudioPublicSegments[] = {"projects", "captures", "attachments", "workspace"};

struct FolderAlias {
  std::string_view localized;
  std::array<std::string_view, 2> standard;  // the second may be empty
};

constexpr FolderAlias kFolderAliases[] = {
    {"descargas", {"Downloads"}}, {"téléchargements", {"Downloads"}}, {"telechargements", {"Downloads"}},
    {"transferências", {"Downloads"}}, {"transferencias", {"Downloads"}}, {"scaricati", {"Downloads"}},
    {"download", {"Downloads"}}, {"hentede filer", {"Downloads"}}, {"nedlastinger", {"Downloads"}},
    {"hämtade filer", {"Downloads"}}, {"ladattut tiedostot", {"Downloads"}}, {"загрузки", {"Downloads"}},
    {"ダウンロード", {"Downloads"}}, {"下载", {"Downloads"}}, {"下載", {"Downloads"}}, {"다운로드", {"Downloads"}},
    {"pobrane", {"Downloads"}}, {"i\u0307ndirilenler", {"Downloads"}}, {"indirilenler", {"Downloads"}},

    {"escritorio", {"Desktop"}}, {"bureau", {"Desktop"}}, {"área de trabalho", {"Desktop"}},
    {"area de trabalho", {"Desktop"}}, {"schreibtisch", {"Desktop"}}, {"scrivania", {"Desktop"}},
    {"bureaublad", {"Desktop"}}, {"skrivebord", {"Desktop"}}, {"skrivbord", {"Desktop"}},
    {"työpöytä", {"Desktop"}}, {"рабочий стол", {"Desktop"}}, {"デスクトップ", {"Desktop"}}, {"桌面", {"Desktop"}},
    {"데스크탑", {"Desktop"}}, {"데스크톱", {"Desktop"}}, {"pulpit", {"Desktop"}}, {"masaüstü", {"Desktop"}},

    {"documentos", {"Documents"}}, {"documenti", {"Documents"}}, {"dokumente", {"Documents"}},
    {"documenten", {"Documents"}}, {"dokumenter", {"Documents"}}, {"dokument", {"Documents"}},
    {"tiedostot", {"Documents"}}, {"документы", {"Documents"}}, {"書類", {"Documents"}}, {"文档", {"Documents"}},
    {"文件", {"Documents"}}, {"서류", {"Documents"}}, {"문서", {"Documents"}}, {"dokumenty", {"Documents"}},
    {"belgeler", {"Documents"}},

    {"imágenes", {"Pictures"}}, {"imagenes", {"Pictures"}}, {"images", {"Pictures"}}, {"imagens", {"Pictures"}},
    {"bilder", {"Pictures"}}, {"immagini", {"Pictures"}}, {"afbeeldingen", {"Pictures"}},
    {"billeder", {"Pictures"}}, {"kuvat", {"Pictures"}}, {"изображения", {"Pictures"}}, {"ピクチャ", {"Pictures"}},
    {"图片", {"Pictures"}}, {"圖片", {"Pictures"}}, {"사진", {"Pictures"}}, {"obrazy", {"Pictures"}},
    {"resimler", {"Pictures"}},

    {"música", {"Music"}}, {"musica", {"Music"}}, {"musique", {"Music"}}, {"musik", {"Music"}},
    {"muziek", {"Music"}}, {"musikk", {"Music"}}, {"musiikki", {"Music"}}, {"музыка", {"Music"}},
    {"ミュージック", {"Music"}}, {"音乐", {"Music"}}, {"音樂", {"Music"}}, {"음악", {"Music"}}, {"muzyka", {"Music"}},
    {"müzik", {"Music"}},

    {"películas", {"Movies", "Videos"}}, {"peliculas", {"Movies", "Videos"}}, {"films", {"Movies", "Videos"}},
    {"filmes", {"Movies", "Videos"}}, {"filme", {"Movies", "Videos"}}, {"filmati", {"Movies", "Videos"}},
    {"filmer", {"Movies", "Videos"}}, {"elokuvat", {"Movies", "Videos"}}, {"фильмы", {"Movies", "Videos"}},
    {"ムービー", {"Movies", "Videos"}}, {"影片", {"Movies", "Videos"}}, {"电影", {"Movies", "Videos"}},
    {"동영상", {"Movies", "Videos"}}, {"filmy", {"Movies", "Videos"}}, {"filmler", {"Movies", "Videos"}},
    {"vídeos", {"Movies", "Videos"}}, {"videos", {"Movies", "Videos"}}, {"video", {"Movies", "Videos"}},
};
static_assert(std::size(kFolderAliases) == 99);
static_assert(std::size(kHomePrefixRules) == 57);

// The pointer refers to the static table and stays valid; null means that the name is no known
// alias.
const FolderAlias* find_folder_alias(std::string_view lowered) {
  for (const FolderAlias& row : kFolderAliases)
    if (row.localized == lowered) return &row;
  return nullptr;
}

// stat follows links, so a dangling link counts as absent here.
bool exists_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
bool is_dir_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Needs the whole path to exist; a missing component or a failed lookup gives none instead of an
// error.
std::optional<stdfs::path> canonical_of(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The slash test keeps siblings apart: "/h/.awsome" starts with "/h/.aws", but the next character
// is "o", so it is not within it. Equal texts count as within.
bool text_within(std::string_view p, std::string_view base) {
  if (p == base) return true;
  return p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/';
}

// What one classification needs of the home roots, computed once per call: the exempt
// directories and the 57 prefixes under each root, as path texts.
struct HomeRules {
  std::vector<std::string> exempt;
  std::vector<std::pair<std::string, ProtectedPathClass>> prefixes;

  // Each place is resolved on its own, since it may itself be a link. With ~/.aws linked to
  // /mnt/aws the stored prefix is /mnt/aws, which the canonical form of a path below it matches.
  // Three home variables give at most six roots, and 57 prefixes plus 2 exempt places for each
  // make up to 354 lookups, which is the cost that a ProtectedPathScope spares repeated calls.
  static HomeRules compute() {
    HomeRules rules;
    for (const stdfs::path& root : home_roots()) {
      rules.exempt.push_back(path_text(resolve_or_normalize(root / ".orrivel-studio/workspace")));
      rules.exempt.push_back(path_text(resolve_or_normalize(root / ".orrivel-studio/authored-run")));
    }
    for (const stdfs::path& root : home_roots())
      for (const PrefixRule& rule : kHomePrefixRules)
        rules.prefixes.emplace_back(path_text(resolve_or_normalize(root / rule.prefix)), rule.cls);
    return rules;
  }

  // The rules of this call: those of an open ProtectedPathScope on this thread, else fresh.
  static std::shared_ptr<const HomeRules> current();

  bool exempt_text(std::string_view t) const {
    for (const std::string& e : exempt)
      if (text_within(t, e)) return true;
    return false;
  }
};

// Set by the outermost ProtectedPathScope on this thread and empty otherwise. Other threads do not
// see it and compute their own rules.
thread_local std::shared_ptr<const HomeRules> t_scoped_rules;

std::shared_ptr<const HomeRules> HomeRules::current() {
  if (t_scoped_rules) return t_scoped_rules;
  return std::make_shared<const HomeRules>(compute());
}

// The order of the tests sets how far an exemption reaches. Inside the exempt workspace the
// segment and substring rules still apply, apart from the one for .orrivel-studio itself, so
// workspace/.ssh/key is still refused. The tests after the exempt return are skipped there, so
// workspace/.env and workspace/.git pass.
std::optional<ProtectedPathClass> classify_candidate(const stdfs::path& candidate, const HomeRules& rules) {
  const std::string t = path_text(candidate);
  const bool exempt = rules.exempt_text(t);

  const Components parts = components_of(t);
  for (const PrefixRule& rule : kSegmentRules) {
    // The exempt directories lie below .orrivel-studio, so without this skip that rule would match
    // them and the exemption would have no effect.
    if (exempt && rule.prefix == ".orrivel-studio") continue;
    for (std::string_view segment : parts.names)
      if (segment == rule.prefix) return rule.cls;
  }
  for (const PrefixRule& rule : kSubstringRules)
    if (t.find(rule.prefix) != std::string::npos) return rule.cls;
  if (exempt) return std::nullopt;
  if (auto cls = classify_protected_component(candidate)) return cls;
  for (const auto& [prefix, cls] : rules.prefixes)
    if (text_within(t, prefix)) return cls;
  return std::nullopt;
}

// The lexical form catches a protected name even where nothing exists yet; the canonical form
// catches a harmless name that is a link, such as ~/notes pointing to ~/.ssh. The canonical form
// is taken from the path as given, because a ".." after a link leads elsewhere once the text has
// been normalized.
std::vector<stdfs::path> classification_candidates(const stdfs::path& path) {
  std::vector<stdfs::path> out{normalize_lexically(path)};
  if (auto canonical = canonical_of(path)) out.push_back(std::move(*canonical));
  return out;
}

// The last name of a path as Rust's file_name sees it: none for "..", "/" and an empty path.
std::optional<std::string> final_name(const stdfs::path& path) {
  const Components parts = components_of(path_text(path));
  if (parts.names.empty()) return std::nullopt;
  std::string_view last = parts.names.back();
  if (last == ".." || last == ".") return std::nullopt;
  return std::string(last);
}

using text::ascii_lower;

// Whether anything exists at `place`, or, when its last name may continue (a substring rule
// such as "/.config/gh" also covers ".config/ghostty"), an entry of its parent that begins with
// that name. One listing at most; the tree below is never walked.
bool place_or_continuation_exists(const std::string& place) {
  struct stat st {};
  // lstat does not follow, so a dangling link in this place counts as present.
  if (::lstat(place.c_str(), &st) == 0) return true;
  const size_t slash = place.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string parent = slash == 0 ? "/" : place.substr(0, slash);
  const std::string stem = place.substr(slash + 1);
  std::error_code ec;
  stdfs::directory_iterator it(parent, ec);
  if (ec) return false;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // With no "gh" in the directory, an entry "ghostty" still starts with the stem "gh" and gives
    // true.
    if (it->path().filename().native().starts_with(stem)) return true;
  }
  return false;
}

}  // namespace

ErrorRecord file_tool_error(std::string_view kind, std::string_view message) {
  return ErrorRecord{std::string(kind), std::string(message)};
}

// Bytes that are not valid UTF-8 are replaced, so the result is for messages and may not name the
// file any more.
std::string display_path(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

// Turning backslashes into slashes lets one set of tables serve both separators. Replacing single
// bytes cannot damage a character, since UTF-8 uses no ASCII byte inside a multi-byte sequence.
std::string path_text(const stdfs::path& path) {
  std::string out = text::lossy_utf8(path.native());
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Compares spelling without asking the file system: "/a//b/" equals "/a/b", but "/a/../b" differs
// from "/b" and "./a" from "a". Links are not resolved, so a caller that cares about them has to
// pass canonical paths.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  if (a.native() == b.native()) return true;
  Components ca = components_of(a.native());
  Components cb = components_of(b.native());
  return ca.root == cb.root && ca.names == cb.names;
}

// Works on names alone and does not look at links: "/x/link/../a" becomes "/x/a", even if the
// kernel would go to the parent of the link's target.
stdfs::path normalize_lexically(const stdfs::path& path) {
  const Components parts = components_of(path.native());
  std::vector<std::string_view> names;
  for (std::string_view name : parts.names) {
    if (name == ".") continue;
    if (name == "..") {
      // At the top there is nothing left to remove and the ".." vanishes: "/../a" becomes "/a".
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string out = parts.root ? "/" : "";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '/';
    out += names[i];
  }
  // An empty path, or one that cancels out such as "a/..", becomes "." so that the result is not
  // empty.
  if (out.empty()) out = ".";
  return stdfs::path(out);
}

stdfs::path resolve_or_normalize(const stdfs::path& path) {
  // Most home-relative prefixes do not exist: one stat spares their component-by-component
  // canonicalization, which would fail anyway.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return normalize_lexically(path);
  if (auto canonical = canonical_of(path)) return *canonical;
  // Reached when the path passed stat but could not be made canonical, for instance because it
  // vanished in between.
  return normalize_lexically(path);
}

bool path_within(const stdfs::path& p, const stdfs::path& base) { return text_within(path_text(p), path_text(base)); }

// Gives the home both as spelled and as resolved. If HOME is /home/u and that links to /data/u,
// both become roots, so paths written either way are recognised. The variables are read afresh on
// each call, and an empty list results when none of them holds a value.
std::vector<stdfs::path> home_roots() {
  std::vector<stdfs::path> roots;
  // HOME and USERPROFILE often name the same place; dropping equal roots keeps the prefix list
  // from growing with copies.
  auto add = [&roots](stdfs::path p) {
    for (const stdfs::path& have : roots)
      if (same_path(have, p)) return;
    roots.push_back(std::move(p));
  };
  for (const char* name : kHomeVariables) {
    const char* value = std::getenv(name);
    if (is_blank_env(value)) continue;
    add(normalize_lexically(value));
    add(resolve_or_normalize(value));
  }
  return roots;
}

Result<stdfs::path> home_dir_or_error() {
  if (auto home = home_dir()) return *home;
  return fail("no_home",
              "neither HOME nor USERPROFILE names a directory, so a relative path cannot be resolved. Pass an "
              "absolute path.");
}

namespace {

// The localized-folder fallback of a resolved path under the home directory, or none.
std::optional<stdfs::path> localized_folder_fallback(const stdfs::path& normalized, const stdfs::path& home) {
  const Components home_parts = components_of(home.native());
  const Components path_parts = components_of(normalized.native());
  // The path must have at least one name below the home, so the home itself has no fallback and
  // the index used for the first name stays in range.
  if (home_parts.root != path_parts.root || path_parts.names.size() <= home_parts.names.size()) return std::nullopt;
  for (size_t i = 0; i < home_parts.names.size(); ++i)
    if (home_parts.names[i] != path_parts.names[i]) return std::nullopt;
  std::string_view first = path_parts.names[home_parts.names.size()];
  if (first == "." || first == "..") return std::nullopt;
  const FolderAlias* alias = find_folder_alias(text::to_lower_full(first));
  if (!alias) return std::nullopt;
  // A folder that really exists under the localized name wins over the alias.
  if (exists_following(home / first) || exists_following(normalized)) return std::nullopt;
  for (std::string_view standard : alias->standard) {
    // Rows with one standard name leave the second empty. Joined to the home it would name the
    // home directory itself, which exists, and the path would be sent there.
    if (standard.empty()) continue;
    if (!is_dir_following(home / standard)) continue;
    stdfs::path out = home / standard;
    // Only the first name below home is replaced; the deeper ones are appended as they were typed.
    for (size_t i = home_parts.names.size() + 1; i < path_parts.names.size(); ++i) out /= path_parts.names[i];
    return out;
  }
  return std::nullopt;
}

}  // namespace

// The result need not exist. It is absolute when the home is, and free of "." and ".." names, with
// the localized folder swapped in if that applies.
Result<stdfs::path> resolve_tool_path(std::string_view argument) {
  std::string_view trimmed = text::trim(argument);
  if (trimmed.empty()) return fail(invalid_args_error("path is empty"));
  // System calls stop at a NUL, so the path that was checked and the path that was opened could
  // differ.
  if (trimmed.find('\0') != std::string_view::npos) return fail(invalid_args_error("path contains a NUL byte"));

  stdfs::path path;
  if (trimmed == "~") {
    // "~" is expanded when it stands alone or is followed by a separator. "~bob/x" is taken as an
    // ordinary relative name and ends up below the home.
    path = TRY(home_dir_or_error());
  } else if (trimmed.size() >= 2 && trimmed[0] == '~' && (trimmed[1] == '/' || trimmed[1] == '\\')) {
    path = TRY(home_dir_or_error()) / std::string(trimmed.substr(2));
  } else {
    path = std::string(trimmed);
  }
  // Relative paths are based on the home directory, not on the working directory of the process:
  // "notes/a.txt" becomes /home/u/notes/a.txt.
  if (path.native().empty() || path.native().front() != '/') path = TRY(home_dir_or_error()) / path;

  stdfs::path normalized = normalize_lexically(path);
  if (auto home = home_dir())
    if (auto fallback = localized_folder_fallback(normalized, *home)) return normalize_lexically(*fallback);
  return normalized;
}

bool is_protection_exempt(const stdfs::path& path) { return HomeRules::current()->exempt_text(path_text(path)); }

std::optional<ProtectedPathClass> classify_protected_path(const stdfs::path& path) {
  // The shared pointer must stay in a local. With no scope open it is the sole owner of fresh
  // rules, and a reference taken straight from the call would dangle.
  const auto held_rules = HomeRules::current();
  const HomeRules& rules = *held_rules;
  for (const stdfs::path& candidate : classification_candidates(path))
    if (auto cls = classify_candidate(candidate, rules)) return cls;
  return std::nullopt;
}

// Moves `rest` past the segment it returns, so repeated calls walk the path: "/A//./b" gives "a",
// then "b", then none. A ".." is returned like any other name.
std::optional<std::string> next_lowercase_path_segment(std::string_view& rest) {
  while (!rest.empty()) {
    size_t end = rest.find('/');
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (piece.empty() || piece == ".") continue;
    return ascii_lower(piece);
  }
  return std::nullopt;
}

// Judges by names alone, without file system or home roots, so it applies at any depth. Earlier
// tests win: .git/credentials is Git state, and .ssh/id_rsa is a credential store, not a
// credential file.
std::optional<ProtectedPathClass> classify_protected_component(const stdfs::path& path) {
  const std::string t = path_text(path);
  std::vector<std::string> segments;
  std::string_view rest = t;
  while (auto segment = next_lowercase_path_segment(rest)) segments.push_back(std::move(*segment));
  const std::string name = segments.empty() ? std::string() : segments.back();
  auto any_segment = [&segments](std::string_view wanted) {
    for (const std::string& s : segments)
      if (s == wanted) return true;
    return false;
  };

  if (any_segment(".git")) return kGitInternalState;
  for (std::string_view store : kCredentialStoreSegments)
    if (any_segment(store)) return kCredentialStore;
  // Just the last segment is compared, so a directory called "credentials" in the middle of a path
  // does not match here.
  for (std::string_view file : kCredentialFileNames)
    if (name == file) return kCredentialFile;
  // Takes .env.local and the like. The final dot is part of the prefix, so .envrc does not match
  // here.
  if (name.size() >= 5 && name.starts_with(".env.")) return kCredentialFile;
  for (std::string_view autostart : kAutostartSegments)
    if (any_segment(autostart)) return kAutostartOrShellState;
  // Rebuilt from the segments so that doubled slashes, "." names and letter case cannot hide a
  // profile text that spans several names.
  std::string joined;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) joined += '/';
    joined += segments[i];
  }
  for (std::string_view profile : kBrowserProfileTexts)
    if (joined.find(profile) != std::string::npos) return kAuthenticatedBrowserProfile;
  // The first .orrivel-studio segment decides: followed by "projects" it gives none, followed by
  // another name or by nothing it is authority state. In classify_candidate the exact spelling was
  // already handled, so this loop matters there for other letter cases and otherwise for direct
  // callers.
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] != ".orrivel-studio") continue;
    if (i + 1 < segments.size())
      for (std::string_view open : kStudioPublicSegments)
        if (segments[i + 1] == open) return std::nullopt;
    return kAuthorityState;
  }
  return std::nullopt;
}

std::optional<ProtectedPathClass> classify_credential_path(const stdfs::path& path) {
  if (auto cls = classify_protected_path(path)) return cls;
  if (auto name = final_name(path); name && ascii_lower(*name).starts_with(".env")) return kCredentialFile;
  return std::nullopt;
}

// Meant for a whole tree: beyond the path's own class it looks for protected places underneath.
// These count when they exist, so a ~/.config without any of them gives none.
std::optional<ProtectedPathClass> classify_protected_tree(const stdfs::path& path) {
  if (auto cls = classify_protected_path(path)) return cls;
  const auto held_rules = HomeRules::current();
  const HomeRules& rules = *held_rules;
  for (const stdfs::path& candidate : classification_candidates(path)) {
    const std::string t = path_text(candidate);
    if (t == "/" || rules.exempt_text(t)) continue;
    // Home-relative places strictly below the source.
    for (const auto& [prefix, cls] : rules.prefixes) {
      // The arguments run the other way round from classify_candidate: here the protected place
      // must lie below the source. A place equal to the source was already answered by the first
      // call.
      if (prefix == t || !text_within(prefix, t)) continue;
      struct stat st {};
      // lstat, so that a protected name which is a dangling link still counts.
      if (::lstat(prefix.c_str(), &st) == 0) return cls;
    }
    // Substring rules whose text begins in the source's own tail: a source ".../.config" and the
    // rule "/.config/gh" meet in ".../.config/gh".
    for (const PrefixRule& rule : kSubstringRules) {
      // Tries each slash after the leading one as the seam. For "/.config/gh" the cut is 8: a
      // source ending in "/.config" matches the first part, and "/gh" is appended to look for the
      // rest. The whole rule need not be tried, because a source containing it was classified
      // above.
      for (size_t cut = rule.prefix.find('/', 1); cut != std::string_view::npos;
           cut = rule.prefix.find('/', cut + 1)) {
        if (!t.ends_with(rule.prefix.substr(0, cut))) continue;
        if (place_or_continuation_exists(t + std::string(rule.prefix.substr(cut)))) return rule.cls;
      }
    }
  }
  return std::nullopt;
}

// Holds nothing; a non-null rules_ marks the scope that filled the thread's rules.
struct ProtectedPathScope::Rules {};

// While the scope lives, classifications on this thread share one snapshot, so changes to the home
// variables or to links at the protected places are not noticed until it ends.
ProtectedPathScope::ProtectedPathScope() {
  if (t_scoped_rules) return;  // an outer scope already holds them
  t_scoped_rules = std::make_shared<const HomeRules>(HomeRules::compute());
  rules_ = std::make_unique<Rules>();
}

ProtectedPathScope::~ProtectedPathScope() {
  // An inner scope has no rules_ and leaves the outer one's snapshot alone. Because the snapshot
  // is thread-local, a scope has to end on the thread that began it.
  if (rules_) t_scoped_rules.reset();
}

// The views refer to the static table, so they outlive the call. They are relative to a home root
// and keep the table's spelling.
std::vector<std::string_view> home_protected_places() {
  std::vector<std::string_view> out;
  for (const PrefixRule& rule : kHomePrefixRules) out.push_back(rule.prefix);
  return out;
}

ErrorRecord detail::protected_path_error(const stdfs::path& path, std::string_view cls) {
  return {"protected_path", display_path(path) + " is protected host credential, browser, keychain, or authority state (" +
                                std::string(cls) + "); generic file tools cannot access it"};
}

Status check_protected_path(const stdfs::path& path) {
  auto cls = classify_protected_path(path);
  if (!cls) return {};
  return fail(detail::protected_path_error(path, *cls));
}

// Walks the path from the top and looks at each prefix without following it: "/a//b" is inspected
// as "/", "/a" and "/a/b". The text is used as given, with no normalizing first.
Status refuse_link_components(const stdfs::path& path) {
  const std::string& text = path.native();
  std::string prefix;
  size_t i = 0;
  if (!text.empty() && text.front() == '/') {
    prefix = "/";
    i = 1;
  }
  auto inspect = [&](const std::string& current) -> Result<bool> {  // true: stop here
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Nothing can exist below a missing component, so the walk ends with success.
      if (errno == ENOENT) return true;
      return fail(file_io_error(current, errno_code(errno)));
    }
    if (!S_ISLNK(st.st_mode)) return false;
    const stdfs::path parent = stdfs::path(current).parent_path();
    struct stat pst {};
    // Lets system links such as /bin pass: the link must belong to root, in a directory that
    // belongs to root and that neither group nor others can write (mode bits 022). A link in /tmp
    // is refused even if root made it, since others can write there. A relative path's first
    // component has an empty parent and is refused if it is a link.
    const bool trusted = st.st_uid == 0 && !parent.empty() && ::stat(parent.c_str(), &pst) == 0 &&
                         pst.st_uid == 0 && (pst.st_mode & 022) == 0;
    if (trusted) return false;
    return fail("symlink_refused", display_path(path) + " contains link or reparse-point component " +
                                       text::lossy_utf8(current));
  };
  if (!prefix.empty() && TRY(inspect(prefix))) return {};
  while (i < text.size()) {
    size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + i, end - i);
    i = end + 1;
    if (piece.empty()) continue;
    // Adds no second slash after the root and none before the first name of a relative path, which
    // would turn it into an absolute one.
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += piece;
    if (TRY(inspect(prefix))) return {};
  }
  return {};
}

namespace {
ErrorRecord is_a_directory_error(const stdfs::path& path) {
  return {"is_a_directory", display_path(path) + " is a directory. Use files.list."};
}
ErrorRecord not_regular_error(const stdfs::path& path) {
  return {"unsupported_file_type", display_path(path) + " is not a regular file"};
}
}  // namespace

// Asks the kernel through /proc which path the descriptor has now, so the answer does not depend
// on the name used to open it. The descriptor stays open and remains the caller's.
Result<stdfs::path> verify_fd_identity(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  while (true) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return fail("io_error", "resolve opened file identity: " + errno_code(errno).message());
    // readlink cuts a long target without an error, so a completely filled buffer may be
    // incomplete; it is doubled and read again.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Linux adds this ending to the link text once the opened name has been unlinked.
  if (buf.ends_with(" (deleted)")) return fail("path_changed", "the opened file was replaced or deleted during validation");
  return stdfs::path(buf);
}

// First proves that the descriptor is the file the path leads to now, then judges protection by
// the opened file's own path, then its type and link count. Judging the requested path instead
// would leave a gap if it was swapped before the open.
Status verify_opened_file(int fd, const stdfs::path& path, bool check_protected) {
  const stdfs::path opened = TRY(verify_fd_identity(fd));
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return fail(file_io_error(path, ec));
  if (!same_path(opened, canonical))
    return fail("file_identity_changed", "opened file identity " + display_path(opened) +
                                             " does not match requested target " + display_path(canonical));
  if (check_protected) TRY(check_protected_path(opened));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(file_io_error(path, errno_code(errno)));
  if (S_ISREG(st.st_mode)) {
    // A second hard link is another name for the same data, possibly in a protected place, and the
    // path of the descriptor would not reveal it.
    if (st.st_nlink == 1) return {};
    return fail("hardlink_refused", display_path(path) + " has " + std::to_string(st.st_nlink) +
                                        " hard links; generic reads require unique file identity");
  }
  if (S_ISLNK(st.st_mode))
    return fail("symlink_refused", "the opened target " + display_path(path) + " is a link or reparse point");
  if (S_ISDIR(st.st_mode)) return fail(is_a_directory_error(path));
  return fail(not_regular_error(path));
}

// The lstat refuses what should not be opened at all, but the name can change before the open, so
// verify_opened_file repeats the type check on the descriptor.
Result<fs::UniqueFd> open_verified_file(const stdfs::path& path, bool check_protected) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(file_io_error(path, errno_code(errno)));
  if (S_ISLNK(st.st_mode)) return fail("symlink_refused", "refusing to follow link or reparse point " + display_path(path));
  // Opening a device can act (a watchdog, a terminal): only a regular file is opened.
  if (S_ISDIR(st.st_mode)) return fail(is_a_directory_error(path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_error(path));
  // O_NONBLOCK keeps a FIFO swapped in from blocking the open; the type check below refuses it.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return fail(file_io_error(path, errno_code(errno)));
  // Ownership is taken before the checks, so an early return from them does not leak the
  // descriptor.
  fs::UniqueFd fd(raw);
  TRY(verify_opened_file(fd.get(), path, check_protected));
  // The flag served the open alone; later users of the descriptor get ordinary blocking mode.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Makes the deepest existing ancestor canonical and puts the missing names back. For
// /home/u/new/a.txt with only /home/u present, a.txt and then new are collected, and they are
// appended in reverse.
Result<stdfs::path> canonicalize_allowing_missing(const stdfs::path& path) {
  std::vector<stdfs::path> missing;
  stdfs::path current = path;
  while (true) {
    struct stat st {};
    // lstat stops at a dangling link as something that exists; canonical then fails on it, so the
    // link is reported and not treated as a name still to be created.
    if (::lstat(current.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(file_io_error(current, errno_code(errno)));
    stdfs::path name = current.filename();
    // A missing tail must consist of plain names. A ".." below a directory that does not exist
    // cannot be resolved, and a trailing slash leaves an empty name; both are reported as not
    // found for the whole path.
    if (name.empty() || name == "." || name == "..") return fail(file_io_error(path, errno_code(ENOENT)));
    stdfs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return fail(file_io_error(path, errno_code(ENOENT)));
    missing.push_back(std::move(name));
    current = std::move(parent);
  }
  std::error_code ec;
  stdfs::path out = stdfs::canonical(current, ec);
  if (ec) return fail(file_io_error(current, ec));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

// A missing path gets its own kind and a hint in place of the bare system error; other errors go
// through file_io_error unchanged.
ErrorRecord path_not_found_error(const stdfs::path& path, std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return {"path_not_found", list_directory_hint(path)};
  return file_io_error(path, error);
}

Status io_error_to_tool_error(std::error_code error, const stdfs::path& path) {
  // A zero error code means success, so the result of a call can be passed in without testing it
  // first.
  if (!error) return {};
  return fail(file_io_error(path, error));
}

}  // namespace orrivel::files
