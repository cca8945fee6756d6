#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/files.h"
#include "support/temp_home.h"

namespace orrivel::files {
namespace {

namespace stdfs = std::filesystem;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHome;
using orrivel::testing::write_file;

std::string verdict(const Status& s) { return s ? "ok" : s.error().kind + ": " + s.error().message; }
template <class T>
std::string kind_of(const Result<T>& r) {
  return r ? "ok" : r.error().kind;
}
std::string cls(std::optional<ProtectedPathClass> c) { return c ? std::string(*c) : "none"; }

class ToolPathsTest : public ::testing::Test {
 protected:
  TempHome home;
  ScopedEnv no_fixed_home{"CFFIXED_USER_HOME", std::nullopt};
  stdfs::path h() const { return home.path(); }
};

TEST_F(ToolPathsTest, ResolvesToolPathArguments) {
  struct Case {
    std::string argument;
    std::string expected;  // absolute path, or "!" + kind + ": " + message
  };
  const std::vector<Case> cases = {
      {"  \t ", "!invalid_args: path is empty"},
      {std::string("a\0b", 3), "!invalid_args: path contains a NUL byte"},
      {"~", h().string()},
      {" ~/notes/a.txt ", (h() / "notes/a.txt").string()},
      {"~\\notes", (h() / "notes").string()},
      {"~bob/x", (h() / "~bob/x").string()},
      {"notes/../a.txt", (h() / "a.txt").string()},
      {"/../etc", "/etc"},
      {"/a/./b//c/", "/a/b/c"},
  };
  for (const Case& c : cases) {
    auto r = resolve_tool_path(c.argument);
    std::string got = r ? r->string() : "!" + r.error().kind + ": " + r.error().message;
    EXPECT_EQ(got, c.expected) << c.argument;
  }

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(kind_of(resolve_tool_path("notes")), "no_home");
  EXPECT_EQ(kind_of(resolve_tool_path("~")), "no_home");
  EXPECT_EQ(*resolve_tool_path("/tmp/x"), "/tmp/x");
}

TEST_F(ToolPathsTest, LocalizedFolderNamesFallBackToExistingStandardFolders) {
  stdfs::create_directories(h() / "Downloads");
  stdfs::create_directories(h() / "Videos");
  EXPECT_EQ(*resolve_tool_path("Descargas/x.pdf"), h() / "Downloads/x.pdf");
  EXPECT_EQ(*resolve_tool_path("~/TÉLÉCHARGEMENTS"), h() / "Downloads");
  // A dotted capital I lower-cases to "i" and a combining dot, the row's own spelling.
  EXPECT_EQ(*resolve_tool_path("\xc4\xb0ndirilenler/a"), h() / "Downloads/a");
  // Movies is tried first; with only Videos present the fallback lands there.
  EXPECT_EQ(*resolve_tool_path("Películas/clip.mp4"), h() / "Videos/clip.mp4");
  // No standard folder present: the path stays as written.
  EXPECT_EQ(*resolve_tool_path("Música/song.mp3"), h() / "Música/song.mp3");
  // Only directly below the home directory.
  EXPECT_EQ(*resolve_tool_path("work/Descargas/x"), h() / "work/Descargas/x");

  stdfs::create_directories(h() / "Descargas");
  EXPECT_EQ(*resolve_tool_path("Descargas/x.pdf"), h() / "Descargas/x.pdf");
}

TEST_F(ToolPathsTest, ClassifiesProtectedPaths) {
  const stdfs::path s = h() / ".orrivel-studio";
  stdfs::create_directories(s / "workspace");
  struct Case {
    stdfs::path path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Directory names anywhere, case kept.
      {"/srv/x/.ssh/id", "ssh_credentials"},
      {"/srv/.aws/config", "aws_credentials"},
      {"/srv/.gnupg", "gpg_credentials"},
      {"/srv/.kube/config", "kubernetes_credentials"},
      {"/srv/.azure/a", "azure_credentials"},
      {"/srv/.docker/config.json", "docker_credentials"},
      {"/srv/.password-store/x.gpg", "password_store"},
      {"/srv/.lumivane/state", "lumivane_authority_state"},
      {"/srv/.orrivel-studio/x", "lumivane_authority_state"},
      {"/srv/.SSH/id", "credential_store"},  // the exact rule keeps case; the component rule lowers it
      // Substrings, case-sensitive.
      {h() / ".config/gh/hosts.yml", "github_credentials"},
      {h() / ".config/ghostty/config", "github_credentials"},
      {"/srv/.config/gcloud/x", "gcloud_credentials"},
      {"/srv/.config/rclone/rclone.conf", "rclone_credentials"},
      {"/Users/a/library/keychains/login", "macos_keychain"},
      {"/x/application support/google/chrome/Default", "browser_profile"},
      {"/x/appdata/roaming/microsoft/credentials/a", "windows_credentials"},
      // Component rules.
      {"/srv/repo/.git/config", "git_internal_state"},
      {"/srv/repo/.GIT", "git_internal_state"},
      {"/srv/Keychains/x", "credential_store"},
      {"/srv/app/.env", "credential_file"},
      {"/srv/app/.env.local", "credential_file"},
      {"/srv/app/.ENV.production", "credential_file"},
      {"/srv/app/.envrc", "none"},
      {"/srv/app/.env.", "credential_file"},
      {"/srv/u/.bashrc", "credential_file"},
      {"/srv/u/id_ed25519", "credential_file"},
      {"/srv/u/Login Data", "credential_file"},
      {"/srv/u/credentials.json", "credential_file"},
      {"/srv/u/Cookies", "credential_file"},
      {"/etc/xdg/autostart/x.desktop", "host_autostart_or_shell_state"},
      {"/srv/LaunchAgents/p.plist", "host_autostart_or_shell_state"},
      {"/srv/p/Google/Chrome/User Data/Default", "authenticated_browser_profile"},
      {"/srv/p/Firefox/Profiles/a", "authenticated_browser_profile"},
      {"/srv/.orrivel-studio-not/x", "none"},
      // Home-relative prefixes.
      {h() / ".netrc", "netrc_credentials"},
      {h() / ".git-credentials", "git_credentials"},
      {h() / ".npm/_cacache", "npm_credentials"},
      {h() / ".npmrc", "credential_file"},  // the component rule comes first
      {h() / ".pypirc", "credential_file"},
      {h() / ".config/pip/pip.conf", "python_package_credentials"},
      {h() / ".cache/pypoetry/x", "python_package_credentials"},
      {h() / ".local/share/keyrings/login.keyring", "desktop_keyring"},
      {h() / ".config/google-chrome/Default", "browser_profile"},
      {h() / ".config/BraveSoftware/Brave-Browser/x", "browser_profile"},
      {h() / ".mozilla/firefox/abc.default", "browser_profile"},
      {h() / "Library/Safari/History.db", "authenticated_browser_profile"},  // component rule first
      {h() / "AppData/Roaming/Microsoft/Protect/x", "windows_credentials"},
      {h() / "AppData/Local/Lumivane/x", "lumivane_authority_state"},
      {h() / ".config/chromiumish", "none"},  // a prefix is a whole component
      {h() / ".npmish", "none"},
      // The data directory, its workspace and its public parts.
      {s / "profile.json", "lumivane_authority_state"},
      {s / "workspace/notes.txt", "none"},
      {s / "workspace", "none"},
      {s / "workspace/.ssh/id", "ssh_credentials"},
      {s / "workspace/.env", "none"},
      {s / "workspace/.git/config", "none"},
      {s / "authored-run/out.txt", "none"},
      {s / "workspacefoo/x", "lumivane_authority_state"},
      {"/srv/.orrivel-studio/projects/p.json", "lumivane_authority_state"},  // the exact-name rule
      // Ordinary places.
      {h() / "Documents/report.docx", "none"},
      {"/srv/project/src/main.cpp", "none"},
      {h() / "notes/../.ssh/id", "ssh_credentials"},
  };
  for (const Case& c : cases) EXPECT_EQ(cls(classify_protected_path(c.path)), c.expected) << c.path;
}

TEST_F(ToolPathsTest, ComponentRulesAloneAndTheCredentialClassifier) {
  EXPECT_EQ(cls(classify_protected_component("/a/.orrivel-studio/attachments/x")), "none");
  EXPECT_EQ(cls(classify_protected_component("/a/.orrivel-studio/jobs/x")), "lumivane_authority_state");
  EXPECT_EQ(cls(classify_protected_component("/a/.orrivel-studio")), "lumivane_authority_state");
  EXPECT_EQ(cls(classify_protected_component(h() / ".netrc")), "none");  // home prefixes are not component rules

  const stdfs::path ws = home.state_dir() / "workspace";
  stdfs::create_directories(ws);
  EXPECT_EQ(cls(classify_credential_path("/srv/app/.envrc")), "credential_file");
  EXPECT_EQ(cls(classify_credential_path(ws / ".env")), "credential_file");
  EXPECT_EQ(cls(classify_credential_path(ws / ".ENVIRONMENT")), "credential_file");
  EXPECT_EQ(cls(classify_credential_path(ws / "env.txt")), "none");
  EXPECT_EQ(cls(classify_credential_path(h() / ".ssh")), "ssh_credentials");

  std::string_view rest = "//A/./B c//";
  EXPECT_EQ(next_lowercase_path_segment(rest), "a");
  EXPECT_EQ(next_lowercase_path_segment(rest), "b c");
  EXPECT_EQ(next_lowercase_path_segment(rest), std::nullopt);
}

TEST_F(ToolPathsTest, ClassifiesThroughTheCanonicalFormAndEveryHomeRoot) {
  write_file(h() / ".ssh/id_x", "k");
  stdfs::create_directories(h() / "code");
  stdfs::create_symlink(h() / ".ssh", h() / "code/keys");
  EXPECT_EQ(cls(classify_protected_path(h() / "code/keys/id_x")), "ssh_credentials");

  TempHome other;  // the second root arrives through USERPROFILE
  ScopedEnv home_var("HOME", h().string());
  ScopedEnv profile("USERPROFILE", other.path().string());
  EXPECT_EQ(cls(classify_protected_path(other.path() / ".netrc")), "netrc_credentials");
  ScopedEnv fixed("CFFIXED_USER_HOME", "/srv/fixed");
  EXPECT_EQ(cls(classify_protected_path("/srv/fixed/.git-credentials")), "git_credentials");
  EXPECT_EQ(home_roots().size(), 3u);  // each lexical form already is canonical
}

TEST_F(ToolPathsTest, ParentDirectoriesOfPlacesProtectedByWhereTheyLie) {
  write_file(h() / ".config/gh/hosts.yml", "token");
  write_file(h() / ".mozilla/firefox/p/logins.json", "{}");
  write_file(h() / "proj/.git/config", "[core]");
  write_file(h() / "proj/.env", "K=V");
  write_file(h() / "proj/.ssh/id", "k");
  write_file(h() / "elsewhere/.config/ghostty/config", "x");
  write_file(h() / "other/.config/nvim/init.lua", "x");
  struct Case {
    stdfs::path path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {h() / ".config", "github_credentials"},   // ~/.config/gh lies below
      {h() / ".mozilla", "browser_profile"},     // ~/.mozilla/firefox lies below
      {h(), "github_credentials"},               // the home directory holds them all
      {h() / ".config/gh", "github_credentials"},  // the place itself
      {h() / "elsewhere/.config", "github_credentials"},  // ".config/ghostty" meets "/.config/gh"
      {h() / "other/.config", "none"},           // nothing below continues the rule
      {h() / "proj", "none"},                    // .git, .env, .ssh keep their own class
      {h() / "proj/.git", "git_internal_state"},
      {h() / "Documents", "none"},
      {h() / ".aws", "aws_credentials"},         // the place itself, whether or not it exists
  };
  for (const Case& c : cases) EXPECT_EQ(cls(classify_protected_tree(c.path)), c.expected) << c.path;
  // A home-relative place that does not exist protects nothing above it.
  EXPECT_EQ(cls(classify_protected_tree(h() / ".local")), "none");
  write_file(h() / ".local/share/keyrings/login.keyring", "k");
  EXPECT_EQ(cls(classify_protected_tree(h() / ".local")), "desktop_keyring");
}

TEST_F(ToolPathsTest, RefusesLinkComponentsExceptRootOwnedSystemLinks) {
  struct stat st {};
  if (::lstat("/bin", &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == 0) {
    EXPECT_EQ(verdict(refuse_link_components("/bin/sh")), "ok");  // merged /usr
  }
  // Links a test makes as root are root-owned and so tolerated in a private root-owned directory.
  if (::geteuid() == 0) GTEST_SKIP() << "needs the unprivileged test user";
  stdfs::create_directories(h() / "real/sub");
  stdfs::create_symlink(h() / "real", h() / "link");
  EXPECT_EQ(verdict(refuse_link_components(h() / "real/sub/file")), "ok");
  EXPECT_EQ(verdict(refuse_link_components(h() / "link/sub/file")),
            "symlink_refused: " + (h() / "link/sub/file").string() + " contains link or reparse-point component " +
                (h() / "link").string());
  // The final component counts too, and so does a dangling link.
  stdfs::create_symlink(h() / "nowhere", h() / "real/dangling");
  EXPECT_EQ(kind_of(refuse_link_components(h() / "real/dangling")), "symlink_refused");
  // A missing prefix ends the check: nothing below it exists yet.
  EXPECT_EQ(verdict(refuse_link_components(h() / "missing/link/x")), "ok");
  // ".." is inspected as written, so a link before it is still seen.
  EXPECT_EQ(kind_of(refuse_link_components(h() / "link/../real")), "symlink_refused");

}

TEST_F(ToolPathsTest, VerifiedOpenGivesTheExactKinds) {
  const stdfs::path file = h() / "a.txt";
  write_file(file, "hello");
  write_file(h() / "b.txt", "b");
  stdfs::create_hard_link(h() / "b.txt", h() / "b2.txt");
  stdfs::create_symlink(file, h() / "to-a");
  ::mkfifo((h() / "fifo").c_str(), 0600);
  write_file(h() / ".ssh/id_rsa", "key");

  auto ok = open_verified_file(file, true);
  ASSERT_TRUE(ok) << ok.error().message;
  char buf[8] = {};
  EXPECT_EQ(::read(ok->get(), buf, sizeof buf), 5);
  EXPECT_NE(::fcntl(ok->get(), F_GETFD) & FD_CLOEXEC, 0);

  struct Case {
    stdfs::path path;
    bool check_protected;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {h() / "b.txt", true,
       "hardlink_refused: " + (h() / "b.txt").string() + " has 2 hard links; generic reads require unique file identity"},
      {h() / "to-a", true, "symlink_refused: refusing to follow link or reparse point " + (h() / "to-a").string()},
      {h(), true, "is_a_directory: " + h().string() + " is a directory. Use files.list."},
      {h() / "fifo", true, "unsupported_file_type: " + (h() / "fifo").string() + " is not a regular file"},
      {h() / ".ssh/id_rsa", true,
       "protected_path: " + (h() / ".ssh/id_rsa").string() +
           " is protected host credential, browser, keychain, or authority state (ssh_credentials); generic file "
           "tools cannot access it"},
      {h() / ".ssh/id_rsa", false, "ok"},
  };
  for (const Case& c : cases) {
    auto r = open_verified_file(c.path, c.check_protected);
    EXPECT_EQ(r ? "ok" : r.error().kind + ": " + r.error().message, c.expected) << c.path;
  }
  EXPECT_EQ(kind_of(open_verified_file(h() / "missing.txt", true)), "path_not_found");
}

TEST_F(ToolPathsTest, SwappedOrDeletedDescriptorsAreRefused) {
  const stdfs::path file = h() / "a.txt";
  write_file(file, "old");
  {
    fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    stdfs::rename(file, h() / "moved.txt");
    write_file(file, "new");  // the name now means another file
    auto r = verify_opened_file(fd.get(), file, true);
    EXPECT_EQ(verdict(r), "file_identity_changed: opened file identity " + (h() / "moved.txt").string() +
                              " does not match requested target " + file.string());
  }
  {
    fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    stdfs::remove(file);
    EXPECT_EQ(verdict(verify_opened_file(fd.get(), file, true)),
              "path_changed: the opened file was replaced or deleted during validation");
  }
}

TEST_F(ToolPathsTest, CanonicalizesPathsThatDoNotExistYet) {
  stdfs::create_directories(h() / "real");
  stdfs::create_symlink(h() / "real", h() / "link");
  EXPECT_EQ(*canonicalize_allowing_missing(h() / "link/new/file.txt"), h() / "real/new/file.txt");
  EXPECT_EQ(*canonicalize_allowing_missing(h() / "real"), h() / "real");
  EXPECT_EQ(kind_of(canonicalize_allowing_missing(h() / "real/missing/..")), "path_not_found");
}

}  // namespace
}  // namespace orrivel::files
