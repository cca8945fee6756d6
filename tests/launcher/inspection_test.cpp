// Launch-target inspection on temporary trees and on the machine's own /usr/bin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/launcher.h"
#include "bridge/secure_random.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::launcher {
namespace {

namespace fs = std::filesystem;

const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kNoEntry = "No such file or directory";

std::string verdict(const Result<LaunchFacts>& r) { return r ? std::string("ok") : r.error().kind + ": " + r.error().message; }

class Inspection : public testing::TempHomeTest {
 protected:
  fs::path root() const { return home.path(); }
};

TEST(RefusedNames, MatchExactlyAfterTrimmingAndAsciiLowerCasing) {
  for (std::string name : {" Windows Terminal", "POWERSHELL 7", " wsl", "\t iTerm2 \xe3\x80\x80", "Script Editor", "cmd"})
    EXPECT_TRUE(is_refused_launch_app(name)) << name;
  for (std::string name : {"pwsh", "Konsole", "kitty2", "xterm-256color", "Terminal.app", "windows  terminal", ""})
    EXPECT_FALSE(is_refused_launch_app(name)) << name;
}

TEST_F(Inspection, LinksAnywhereOnThePathAreRefusedBeforeResolution) {
  testing::write_file(root() / "real" / "app", "#!/bin/sh\n");
  fs::create_symlink(root() / "real" / "app", root() / "app-link");
  fs::create_directory_symlink(root() / "real", root() / "dir-link");
  const std::string linked = "refused: application path must not contain symlink ancestors";
  EXPECT_EQ(verdict(inspect_launch_target("a", root() / "app-link")), linked);
  EXPECT_EQ(verdict(inspect_launch_target("a", root() / "dir-link" / "app")), linked);
  EXPECT_EQ(verdict(inspect_launch_target("a", root() / "missing")),
            "refused: inspect application path ancestor: " + kNoEntry);

  // A relative path's chain ends with the empty path, which never exists, even when the
  // file itself is there.
  const fs::path before = fs::current_path();
  fs::current_path(root() / "real");
  auto relative = inspect_launch_target("a", "app");
  fs::current_path(before);
  EXPECT_EQ(verdict(relative), "refused: inspect application path ancestor: " + kNoEntry);
}

TEST_F(Inspection, PlainFileIsHashedAndUnverified) {
  testing::write_file(root() / "tree" / "tool", "hello\n");
  fs::create_directories(root() / "tree" / "sub");
  auto facts = inspect_launch_target("Tool", root() / "tree" / "sub" / ".." / "tool");
  ASSERT_TRUE(facts) << facts.error().message;
  const std::string canonical = fs::canonical(root() / "tree" / "tool").string();
  EXPECT_EQ(facts->appName, "Tool");
  EXPECT_EQ(facts->canonicalLaunchPath, canonical);
  EXPECT_EQ(facts->identityPath, canonical);
  EXPECT_EQ(facts->sha256, sha256_hex("hello\n"));
  EXPECT_EQ(facts->trust, LaunchTrust::unverified);
  EXPECT_FALSE(facts->publisher);
  EXPECT_EQ(launch_facts_json(*facts).dump(),
            R"({"appName":"Tool","canonicalLaunchPath":")" + canonical + R"(","identityPath":")" + canonical +
                R"(","sha256":")" + sha256_hex("hello\n") + R"(","trust":"unverified","publisher":null})");
  EXPECT_FALSE(is_root_owned_system_path(root() / "tree" / "tool"));

  testing::write_file(root() / "empty", "");
  auto empty = inspect_launch_target("E", root() / "empty");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->sha256, kEmptySha256);
}

TEST_F(Inspection, BundlesAreIdentifiedByTheirManifestOrPropertyList) {
  const fs::path signed_app = root() / "Signed.app";
  testing::write_file(signed_app / "Contents/_CodeSignature/CodeResources", "manifest");
  testing::write_file(signed_app / "Contents/Info.plist", "plist");
  const fs::path plain_app = root() / "Plain.app";
  testing::write_file(plain_app / "Contents/Info.plist", "plist");
  // A manifest that is no regular file does not count.
  const fs::path odd_app = root() / "Odd.app";
  fs::create_directories(odd_app / "Contents/_CodeSignature/CodeResources");
  testing::write_file(odd_app / "Contents/Info.plist", "odd");
  // Links inside a bundle are followed: the target is what is hashed and recorded.
  const fs::path linked_app = root() / "Linked.app";
  testing::write_file(root() / "shared.plist", "shared");
  fs::create_directories(linked_app / "Contents");
  fs::create_symlink(root() / "shared.plist", linked_app / "Contents/Info.plist");

  struct Case {
    fs::path bundle;
    fs::path identity;
    std::string content;
  };
  for (const Case& c : std::vector<Case>{{signed_app, signed_app / "Contents/_CodeSignature/CodeResources", "manifest"},
                                         {plain_app, plain_app / "Contents/Info.plist", "plist"},
                                         {odd_app, odd_app / "Contents/Info.plist", "odd"},
                                         {linked_app, root() / "shared.plist", "shared"}}) {
    auto facts = inspect_launch_target("B", c.bundle);
    ASSERT_TRUE(facts) << c.bundle << ": " << facts.error().message;
    EXPECT_EQ(facts->canonicalLaunchPath, fs::canonical(c.bundle).string());
    EXPECT_EQ(facts->identityPath, fs::canonical(c.identity).string()) << c.bundle;
    EXPECT_EQ(facts->sha256, sha256_hex(c.content)) << c.bundle;
  }

  fs::create_directories(root() / "Empty.app" / "Contents");
  EXPECT_EQ(verdict(inspect_launch_target("B", root() / "Empty.app")),
            "refused: resolve application identity file: " + kNoEntry);
}

TEST_F(Inspection, OnlyBoundedRegularFilesAreHashed) {
  const std::string bounded = "refused: application identity must be a bounded regular file";
  const fs::path fifo_app = root() / "Fifo.app";
  fs::create_directories(fifo_app / "Contents");
  ASSERT_EQ(::mkfifo((fifo_app / "Contents/Info.plist").c_str(), 0600), 0);
  const fs::path dir_app = root() / "Dir.app";
  fs::create_directories(dir_app / "Contents/Info.plist");
  EXPECT_EQ(verdict(inspect_launch_target("F", fifo_app)), bounded);
  EXPECT_EQ(verdict(inspect_launch_target("D", dir_app)), bounded);
  EXPECT_EQ(verdict(inspect_launch_target("N", "/dev/null")), bounded);

  // Sparse files: the bound itself is hashed, one byte more is refused.
  const fs::path at_bound = root() / "at-bound";
  const fs::path over = root() / "over";
  testing::write_file(at_bound, "");
  testing::write_file(over, "");
  fs::resize_file(at_bound, kMaxIdentityBytes);
  fs::resize_file(over, kMaxIdentityBytes + 1);
  auto facts = inspect_launch_target("Big", at_bound);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->sha256, sha256_hex(std::string(kMaxIdentityBytes, '\0')));
  EXPECT_EQ(verdict(inspect_launch_target("Big", over)), bounded);
}

TEST_F(Inspection, AnUnreadableIdentityFailsAtOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  testing::write_file(root() / "secret", "x");
  fs::permissions(root() / "secret", fs::perms::none);
  EXPECT_EQ(verdict(inspect_launch_target("S", root() / "secret")),
            "refused: open application identity: Permission denied");
}

TEST_F(Inspection, RepeatedInspectionsAgreeUntilTheContentChanges) {
  testing::write_file(root() / "app", "one");
  auto first = inspect_launch_target("A", root() / "app");
  auto second = check_launch_target("A", root() / "app");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  testing::write_file(root() / "app", "two");
  auto changed = check_launch_target("A", root() / "app");
  ASSERT_TRUE(changed);
  EXPECT_NE(*first, *changed);
  EXPECT_EQ(changed->canonicalLaunchPath, first->canonicalLaunchPath);
}

TEST(SystemInspection, ARootOwnedUsrBinProgramIsASystemPackage) {
  const fs::path env = "/usr/bin/env";
  struct stat st {};
  ASSERT_EQ(::lstat(env.c_str(), &st), 0);
  if (S_ISLNK(st.st_mode)) GTEST_SKIP() << "/usr/bin/env is a link on this machine";
  auto facts = inspect_launch_target("env", env);
  ASSERT_TRUE(facts) << facts.error().message;
  auto summed = testing::run_program({"sha256sum", env.string()});
  ASSERT_EQ(summed.exit_code, 0) << summed.err;
  EXPECT_EQ(facts->sha256, summed.out.substr(0, 64));
  EXPECT_EQ(facts->trust, LaunchTrust::protected_signed);
  EXPECT_EQ(facts->publisher, std::optional<std::string>("root_owned_system_package"));
  EXPECT_TRUE(is_root_owned_system_path(env));
  EXPECT_TRUE(is_root_owned_system_path("/usr/bin"));
  EXPECT_FALSE(is_root_owned_system_path("/tmp")) << "others may write there";
  EXPECT_FALSE(is_root_owned_system_path("usr/bin")) << "a relative chain ends with the empty path";

  // Through a merged /bin the same program is refused, even though the link leads to /usr/bin.
  if (::lstat("/bin", &st) == 0 && S_ISLNK(st.st_mode)) {
    EXPECT_EQ(verdict(inspect_launch_target("env", "/bin/env")),
              "refused: application path must not contain symlink ancestors");
  }
}

}  // namespace
}  // namespace orrivel::launcher
