// The start-up containment of the legacy runtime on a fixture HOME: the retired plug-in's cull
// over both configuration files and the plug-in root, the Telegram reader switched off in both
// files, the service environment files, and what the containment reports (line, audit event,
// owner notice). The Bot API is never reached here: the fixture's bot has no owner chat, so the
// notice fails before any request and its failure line is what the test sees.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/legacy_context_plugin.h"
#include "bridge/legacy_gateway.h"
#include "bridge/telegram_remote.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::legacy_gateway::containment_testing {
namespace {

namespace stdfs = std::filesystem;
using legacy_context_plugin::PluginCullOutcome;
using nlohmann::json;

// These tests lay out a temporary home with the studio's and the legacy openclaw.json, the plug-in
// root and the service environment folder, and then run the clean-up over it. cull() runs only the
// removal of the retired plug-in and returns its outcome, while contain() runs the whole
// containment and returns what it wrote to standard error. The remaining results are read from
// disk: the rewritten files, the backups beside them, the file modes and the audit log. Several
// tests compare the tree before and after, or run a pass twice, to show that nothing more is
// written.
class LegacyContainment : public orrivel::testing::TempHomeTest {
 protected:
  stdfs::path studio_file() const { return home.state_dir() / "agent-runtime" / "openclaw.json"; }
  stdfs::path legacy_file() const { return home.path() / ".openclaw" / "openclaw.json"; }
  stdfs::path root() const { return home.state_dir() / "agent-runtime" / "plugins"; }
  stdfs::path env_dir() const { return home.path() / ".openclaw" / "service-env"; }
  std::string at_root(const std::string& rest) const { return (root() / rest).string(); }

  // Written in compact form, so a file that was rewritten in the indented form differs in its
  // bytes even where its values are the same.
  static void write(const stdfs::path& file, const json& value) { orrivel::testing::write_file(file, value.dump()); }
  static json read(const stdfs::path& file) { return json::parse(orrivel::testing::read_file(file)); }
  static void make_dir(const stdfs::path& dir) {
    stdfs::create_directories(dir);
    // The file inside makes the directory non-empty, and its presence later shows that the
    // contents survived and not just the folder.
    orrivel::testing::write_file(dir / "index.js", "module.exports = {};");
  }
  static mode_t mode_of(const stdfs::path& path) {
    struct stat st {};
    // lstat reports on the link itself and not on what it points to. A path that cannot be read
    // gives 0, which matches none of the modes expected here.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Every file below `dir` with its bytes.
  static std::map<std::string, std::string> tree(const stdfs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The iterator does not descend into linked directories, and an error such as a missing `dir`
    // ends the walk with what was collected. Empty directories leave no entry, so a comparison of
    // two trees does not notice them.
    for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_directory()) out[it->path().lexically_relative(dir).string()] = orrivel::testing::read_file(it->path());
    return out;
  }
  std::vector<std::string> backups_beside(const stdfs::path& file, std::string_view label) const {
    std::vector<std::string> out;
    // The dot after the label keeps a longer label that begins the same way from matching, as in
    // "openclaw.json.pre-reader-exclusivity." followed by the rest of the name.
    const std::string prefix = file.filename().string() + "." + std::string(label) + ".";
    for (const auto& entry : stdfs::directory_iterator(file.parent_path()))
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().string());
    return out;
  }
  std::vector<json> audit_lines() const {
    std::vector<json> lines;
    std::istringstream in(orrivel::testing::read_file(home.state_dir() / "audit.log.jsonl"));
    // Each line must be a complete JSON value; a torn or empty one makes parse throw and fails the
    // test.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  static void studio_bot(const std::string& name) {
    telegram_remote::TelegramConfig config;
    config.botUsername = name;
    config.enabled = true;
    // A fatal assertion returns only from this helper, so the calling test carries on after a
    // failed save.
    ASSERT_TRUE(telegram_remote::save_telegram_config(config));
  }

  PluginCullOutcome cull() { return legacy_context_plugin::cull_retired_context_plugin(home.path()); }
  // The containment with what it wrote to standard error.
  std::string contain() {
    ::testing::internal::CaptureStderr();
    contain_legacy_gateway(home.path());
    return ::testing::internal::GetCapturedStderr();
  }
};

// ---- The retired plug-in ----

TEST(LegacyPluginPaths, LastComponentAndWhichLoadPathsAreThePlugin) {
  struct Case {
    json element;
    // Also the expected return value: true keeps the element in the array, false drops it and
    // appends it to `removed`. Only a string whose last component is exactly the plug-in's name is
    // dropped; a number or an object stays.
    bool stays;
  };
  const Case cases[] = {
      {"/opt/x/brenic-context", false},
      {"/opt/x/brenic-context/", false},
      {"/opt/x/brenic-context//", false},
      {"C:\\Users\\me\\plugins\\brenic-context\\", false},
      {"brenic-context", false},
      {"/opt/x/brenic-context-old", true},
      {"/opt/x/brenic-context.bak", true},
      {"/opt/brenic-context/other", true},
      {"", true},
      {7, true},
      {json{{"path", "/opt/brenic-context"}}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> removed;
    EXPECT_EQ(legacy_context_plugin::collect_legacy_plugin_path(c.element, removed), c.stays) << c.element;
    EXPECT_EQ(removed.size(), c.stays ? 0u : 1u) << c.element;
  }
  // Both kinds of slash separate, and trailing ones are ignored: "a/b\c//" is first cut to
  // "a/b\c", and what follows the last separator is "c".
  EXPECT_EQ(legacy_context_plugin::last_path_component("a/b\\c//"), "c");
  EXPECT_EQ(legacy_context_plugin::last_path_component("///"), "");
  EXPECT_EQ(legacy_context_plugin::last_path_component("plain"), "plain");
}

TEST_F(LegacyContainment, NothingThereGivesAnEmptyOutcomeAndWritesNothing) {
  // The tree is taken before both calls, so a folder's new file, a backup or an audit line from
  // either of them would show.
  const auto before = tree(home.path());
  EXPECT_EQ(cull(), PluginCullOutcome{});
  EXPECT_EQ(contain(), "");
  EXPECT_EQ(tree(home.path()), before);
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "audit.log.jsonl"));
}

TEST_F(LegacyContainment, CullStripsBothFilesAfterOwnerOnlyBackupsAndDeletesEachDirectoryOnce) {
  // It has the plug-in's name but lies outside the plug-in root, so it may be deregistered but
  // must not be deleted.
  const stdfs::path outside = home.path() / "elsewhere" / "brenic-context";
  make_dir(root() / "brenic-context");
  make_dir(outside);
  // The name only begins like the plug-in's; a prefix comparison would wrongly take this directory
  // too.
  make_dir(root() / "brenic-context-old");
  const json studio = {
      {"plugins",
       {{"load", {{"paths", {at_root("brenic-context"), at_root("brenic-context-old"), 5}}}},
        {"entries", {{"brenic-context", {{"enabled", true}}}, {"other", {{"enabled", true}}}}}}},
      {"env", {{"ORRIVEL_STUDIO_BIN_SHA256", "ab"}, {"ORRIVEL_STUDIO_BIN", "/usr/bin/x"}, {"KEEP", "1"}}},
      {"zeta", 1}};
  // The first path is the studio's own with a slash added. Both spellings are reported as
  // deregistered, yet the directory they name is deleted and listed once.
  const json legacy = {{"plugins", {{"load", {{"paths", {at_root("brenic-context") + "/", outside.string()}}}}}}};
  write(studio_file(), studio);
  write(legacy_file(), legacy);
  const std::string studio_before = orrivel::testing::read_file(studio_file());

  const PluginCullOutcome got = cull();
  EXPECT_EQ(got.removed_dirs, std::vector<std::string>{at_root("brenic-context")});
  // The studio's paths come before the legacy ones, each spelled as its file had it.
  EXPECT_EQ(got.deregistered_paths,
            (std::vector<std::string>{at_root("brenic-context"), at_root("brenic-context") + "/", outside.string()}));
  EXPECT_EQ(got.cleared_pins, (std::vector<std::string>{"ORRIVEL_STUDIO_BIN", "ORRIVEL_STUDIO_BIN_SHA256"}));
  EXPECT_TRUE(got.removed_config_entry);
  EXPECT_EQ(got.config_error, std::nullopt);
  // One backup for each rewritten file, and both files had something to remove.
  ASSERT_EQ(got.backups.size(), 2u);

  EXPECT_FALSE(stdfs::exists(root() / "brenic-context"));
  EXPECT_TRUE(stdfs::exists(outside / "index.js"));  // named by a load path, but outside the root
  EXPECT_TRUE(stdfs::exists(root() / "brenic-context-old"));

  // The expected file is the original minus the removed members, so the comparison of the whole
  // text also shows that the number 5, the other entry and unrelated keys come through.
  json want = studio;
  want["plugins"]["load"]["paths"] = {at_root("brenic-context-old"), 5};
  want["plugins"]["entries"].erase("brenic-context");
  want["env"] = {{"KEEP", "1"}};
  EXPECT_EQ(orrivel::testing::read_file(studio_file()), orrivel::json::dump_pretty(want));
  // The emptied list stays as an empty array; the key is not removed with its last element.
  EXPECT_EQ(read(legacy_file())["plugins"]["load"]["paths"], json::array());
  EXPECT_EQ(mode_of(studio_file()), 0600u);

  const auto copies = backups_beside(studio_file(), "pre-context-plugin-cull");
  ASSERT_EQ(copies.size(), 1u);
  // The copy is compared as bytes, so it must have been taken before the rewrite and not produced
  // again from parsed JSON.
  EXPECT_EQ(orrivel::testing::read_file(copies[0]), studio_before);
  EXPECT_EQ(mode_of(copies[0]), 0600u);
  EXPECT_EQ(backups_beside(legacy_file(), "pre-context-plugin-cull").size(), 1u);
  // The temporary file used for the rewrite must be gone once the new text is in place.
  EXPECT_FALSE(stdfs::exists(studio_file().string() + ".cull-tmp"));

  // Once clean, a second pass changes nothing.
  const auto before = tree(home.path());
  EXPECT_EQ(cull(), PluginCullOutcome{});
  EXPECT_EQ(tree(home.path()), before);
}

// A load path comes from a file the legacy runtime writes: it must not choose what is deleted.
TEST_F(LegacyContainment, DotSegmentsAndLinksNeverDeleteOutsideThePluginRoot) {
  const stdfs::path documents = home.path() / "Documents" / "brenic-context";
  make_dir(documents);
  const stdfs::path linked = home.path() / "linked" / "brenic-context";
  make_dir(linked);
  // The folder has to exist for "sub/../brenic-context" to lead anywhere on disk; otherwise that
  // path would be harmless for the wrong reason.
  stdfs::create_directories(root() / "sub");
  // Here the plug-in's own place in the root is a link, so deleting it must remove the link and
  // not walk into its target.
  stdfs::create_symlink(linked, root() / "brenic-context");
  // Through this link, "escape/brenic-context" looks as if it were below the root but really names
  // the folder in Documents.
  stdfs::create_symlink(home.path() / "Documents", root() / "escape");
  const std::vector<std::string> paths = {
      at_root("../../../Documents/brenic-context"), at_root("sub/../brenic-context"),
      at_root("./brenic-context"), at_root("escape/brenic-context"), "relative/brenic-context"};
  write(legacy_file(), {{"plugins", {{"load", {{"paths", paths}}}}}});

  const PluginCullOutcome got = cull();
  // Only the link itself goes; what it leads to stays.
  EXPECT_EQ(got.removed_dirs, std::vector<std::string>{at_root("brenic-context")});
  // symlink_status examines the link itself. A plain exists() would also be false for a link left
  // behind with its target deleted, which is the opposite of what is wanted.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root() / "brenic-context")));
  EXPECT_TRUE(stdfs::exists(linked / "index.js"));
  EXPECT_TRUE(stdfs::exists(documents / "index.js"));
  // Every spelling leaves the configuration, because deregistering goes by the last component
  // alone. Deleting from disk has the stricter rule.
  EXPECT_EQ(got.deregistered_paths, paths);
  EXPECT_EQ(read(legacy_file())["plugins"]["load"]["paths"], json::array());
}

TEST_F(LegacyContainment, APinKeyAloneIsClearedAndTheFileRewritten) {
  write(legacy_file(), {{"env", {{"ORRIVEL_STUDIO_BIN", "/x"}}}});
  const PluginCullOutcome got = cull();
  EXPECT_EQ(got.cleared_pins, std::vector<std::string>{"ORRIVEL_STUDIO_BIN"});
  // Clearing a pin is reported only in cleared_pins and does not count as removing a plug-in
  // entry.
  EXPECT_FALSE(got.removed_config_entry);
  // The pin's parent object remains, empty, and the text has two-space indentation with no newline
  // at the end.
  EXPECT_EQ(orrivel::testing::read_file(legacy_file()), "{\n  \"env\": {}\n}");
  // The outcome names the backup by the same full path that is found on disk.
  EXPECT_EQ(got.backups, backups_beside(legacy_file(), "pre-context-plugin-cull"));
}

TEST_F(LegacyContainment, TheLastFileErrorIsKeptAndABrokenFileIsLeftAsItIs) {
  orrivel::testing::write_file(studio_file(), "{not json");
  write(legacy_file(), {{"env", {{"ORRIVEL_STUDIO_BIN", "/x"}}}});
  // The studio file cannot be parsed, yet the legacy file must still be cleaned in the same pass.
  PluginCullOutcome got = cull();
  ASSERT_TRUE(got.config_error);
  EXPECT_TRUE(got.config_error->starts_with(studio_file().string() + ": openclaw.json is not JSON: "))
      << *got.config_error;
  EXPECT_EQ(got.cleared_pins, std::vector<std::string>{"ORRIVEL_STUDIO_BIN"});
  EXPECT_EQ(orrivel::testing::read_file(studio_file()), "{not json");

  // Now both files are broken. The outcome has room for one error, and the legacy file is handled
  // last, so its message replaces the studio's.
  orrivel::testing::write_file(legacy_file(), "[1,");
  got = cull();
  ASSERT_TRUE(got.config_error);
  EXPECT_TRUE(got.config_error->starts_with(legacy_file().string() + ": openclaw.json is not JSON: "));
}

// The file is never rewritten without its backup, and a failed rewrite records nothing.
TEST_F(LegacyContainment, AFailedBackupLeavesTheFileAndRecordsNone) {
  if (::geteuid() == 0) GTEST_SKIP() << "a read-only directory does not stop root";
  const json legacy = {{"plugins", {{"entries", {{"brenic-context", json::object()}}}}},
                       {"env", {{"ORRIVEL_STUDIO_BIN", "/x"}}}};
  write(legacy_file(), legacy);
  ::chmod(legacy_file().parent_path().c_str(), 0500);
  // Mode 0500 still lets the file be read but allows no new file beside it, so the backup is the
  // step that fails. The mode is put back before the assertions, so an early return cannot leave a
  // folder that resists clean-up.
  const PluginCullOutcome got = cull();
  ::chmod(legacy_file().parent_path().c_str(), 0700);
  ASSERT_TRUE(got.config_error);
  EXPECT_TRUE(got.config_error->starts_with(legacy_file().string() + ": backup: ")) << *got.config_error;
  // The entry and the pin were both found, but the outcome may list only what reached the disk.
  EXPECT_FALSE(got.removed_config_entry);
  EXPECT_TRUE(got.cleared_pins.empty());
  EXPECT_TRUE(got.backups.empty());
  EXPECT_EQ(read(legacy_file()), legacy);
}

// ---- The Telegram reader ----

struct ReaderCase {
  const char* name;
  json section;           // "/channels/telegram" in both files
  json want_studio;       // the section afterwards, null: file untouched
  // Kept apart from the studio's result because a section without accounts is switched off in the
  // studio file and left on in the legacy one.
  json want_legacy;
};

TEST_F(LegacyContainment, TheReaderOfTheStudiosBotIsSwitchedOffInBothFiles) {
  const json a_on = {{"name", "house_bot"}, {"enabled", true}};
  const json a_off = {{"name", "house_bot"}, {"enabled", false}};
  const json b_on = {{"name", "other_bot"}, {"enabled", true}};
  const json a_unset = {{"name", "house_bot"}};
  // The text "true" is not the boolean, so this account does not count as an active reader.
  const json a_text = {{"name", "house_bot"}, {"enabled", "true"}};
  const ReaderCase cases[] = {
      {"another reader keeps the section on",
       {{"enabled", true}, {"accounts", {{"a", a_on}, {"b", b_on}}}},
       {{"enabled", true}, {"accounts", {{"a", a_off}, {"b", b_on}}}},
       {{"enabled", true}, {"accounts", {{"a", a_off}, {"b", b_on}}}}},
      {"the only reader takes the section with it",
       {{"enabled", true}, {"accounts", {{"a", a_on}}}},
       {{"enabled", false}, {"accounts", {{"a", a_off}}}},
       {{"enabled", false}, {"accounts", {{"a", a_off}}}}},
      {"a matching account without enabled is no reader",
       {{"enabled", true}, {"accounts", {{"a", a_unset}, {"b", b_on}}}},
       nullptr, nullptr},
      {"enabled must be JSON true",
       {{"enabled", true}, {"accounts", {{"a", a_text}}}},
       nullptr, nullptr},
      {"without accounts only the studio copy is switched off",
       {{"enabled", true}, {"botToken", "1:x"}},
       {{"enabled", false}, {"botToken", "1:x"}},
       nullptr},
      {"a section that is off is left alone", {{"enabled", false}, {"accounts", {{"a", a_on}}}}, nullptr, nullptr},
      {"a section that is no object", json::array({1}), nullptr, nullptr},
  };
  // Saved with capitals while the accounts use lower case, so the two names have to match without
  // regard to case.
  studio_bot("House_Bot");
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const json studio = {{"channels", {{"telegram", c.section}}}};
    const json legacy = {{"channels", {{"telegram", c.section}}}, {"hooks", {{"gmail", nullptr}}}};
    write(studio_file(), studio);
    write(legacy_file(), legacy);
    // The log is removed so that the count of one event below holds for each case alone.
    stdfs::remove(home.state_dir() / "audit.log.jsonl");
    const std::string err = contain();

    std::vector<std::string> disabled;
    // The expected list is built studio first, then legacy, because the audit event is compared
    // with it as an ordered array.
    if (!c.want_studio.is_null()) disabled.push_back(studio_file().string());
    if (!c.want_legacy.is_null()) disabled.push_back(legacy_file().string());
    EXPECT_EQ(read(studio_file())["channels"]["telegram"], c.want_studio.is_null() ? c.section : c.want_studio);
    EXPECT_EQ(read(legacy_file())["channels"]["telegram"], c.want_legacy.is_null() ? c.section : c.want_legacy);
    EXPECT_EQ(backups_beside(studio_file(), "pre-reader-exclusivity").empty(), c.want_studio.is_null());
    const auto audit = audit_lines();
    // When no reader was switched off there was nothing else to contain either, so neither a line
    // nor an event may appear.
    if (disabled.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(audit.empty());
      continue;
    }
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["details"]["readersDisabled"], json(disabled));
    // "/hooks/gmail" is present but null: no Gmail paragraph, and the notice fails unpaired.
    EXPECT_EQ(audit[0]["details"]["gmailHookPresent"], false);
    EXPECT_NE(err.find("; restart: not supervised here\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[legacy-gateway] could not notify the owner: TelegramError { kind: \"not_paired\", message: "
                       "\"Telegram is not paired."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("retry_after: None }\n"), std::string::npos) << err;
    // Backups from this case would otherwise still be there when the next one checks that an
    // untouched file has none.
    for (const auto& copy : backups_beside(studio_file(), "pre-reader-exclusivity")) stdfs::remove(copy);
    for (const auto& copy : backups_beside(legacy_file(), "pre-reader-exclusivity")) stdfs::remove(copy);
  }
}

TEST_F(LegacyContainment, ABrokenFileIsReportedAndTheOtherStillHandled) {
  studio_bot("house_bot");
  orrivel::testing::write_file(studio_file(), "{");
  write(legacy_file(), {{"channels", {{"telegram", {{"enabled", true}, {"accounts", {{"a", {{"name", "house_bot"}, {"enabled", true}}}}}}}}},
                        {"hooks", {{"gmail", {{"account", "me@example.com"}}}}}});
  const std::string err = contain();
  // The reader step prints the parse error as a line of its own and then goes on to the legacy
  // file.
  EXPECT_NE(err.find("[legacy-gateway] " + studio_file().string() + ": not JSON: "), std::string::npos) << err;
  const auto audit = audit_lines();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["details"]["readersDisabled"], json::array({legacy_file().string()}));
  // The hook is an object here, so it counts as present, unlike the null in the test above.
  EXPECT_EQ(audit[0]["details"]["gmailHookPresent"], true);
  // The cull saw the same broken file.
  EXPECT_TRUE(audit[0]["details"]["configError"].get<std::string>().starts_with(studio_file().string() + ": "));
  EXPECT_EQ(mode_of(legacy_file()), 0600u);
  // at(0) throws when there is no backup, so a missing copy fails the test and does not read past
  // the end.
  EXPECT_EQ(mode_of(backups_beside(legacy_file(), "pre-reader-exclusivity").at(0)), 0600u);
}

// ---- Service environment files ----

TEST_F(LegacyContainment, SuffixedCopiesAreDeletedAndTheOthersNarrowedWithoutFollowingLinks) {
  // Target of a link named like an environment file. Its mode is wider than 0600, so a chmod that
  // followed the link would change it.
  const stdfs::path outside = home.path() / "shared.conf";
  orrivel::testing::write_file(outside, "X=1");
  ::chmod(outside.c_str(), 0644);
  // Target of a link whose name marks it as a suffixed copy: the link is to be deleted and this
  // file kept.
  const stdfs::path kept_target = home.path() / "kept.env.target";
  orrivel::testing::write_file(kept_target, "Y=1");
  struct File {
    const char* name;
    mode_t mode;
  };
  // The name decides what happens: text after ".env" means a copy to delete, a name ending in
  // ".env" is narrowed if needed, and notes.txt is neither. The first file already has its narrow
  // mode and must not be reported.
  for (const File& f : {File{".env", 0600}, File{"gateway.env", 0644}, File{"gateway.env.1700000000", 0600},
                        File{"prod.env.local", 0640}, File{"notes.txt", 0666}, File{"worker.env", 0750}}) {
    orrivel::testing::write_file(env_dir() / f.name, "SECRET=1");
    ::chmod((env_dir() / f.name).c_str(), f.mode);
  }
  stdfs::create_symlink(outside, env_dir() / "x.env");
  stdfs::create_symlink(kept_target, env_dir() / "y.env.bak");
  stdfs::create_symlink(home.path() / "missing", env_dir() / "dangling.env.1");

  const std::string err = contain();
  const auto audit = audit_lines();
  ASSERT_EQ(audit.size(), 1u) << err;
  const json& details = audit[0]["details"];
  std::vector<std::string> deleted = details["secretsDeleted"];
  std::vector<std::string> narrowed = details["permissionsTightened"];
  // Directory order is not specified, so both lists are sorted before they are compared.
  std::sort(deleted.begin(), deleted.end());
  std::sort(narrowed.begin(), narrowed.end());
  const auto in_env = [&](const char* name) { return (env_dir() / name).string(); };
  EXPECT_EQ(deleted, (std::vector<std::string>{in_env("gateway.env.1700000000"), in_env("prod.env.local"),
                                               in_env("y.env.bak")}));
  EXPECT_EQ(narrowed, (std::vector<std::string>{in_env("gateway.env"), in_env("worker.env")}));
  EXPECT_EQ(mode_of(env_dir() / "gateway.env"), 0600u);
  // Only the bits of group and others are taken away, 0750 becoming 0700; the owner's execute bit
  // stays, so this is not a fixed 0600.
  EXPECT_EQ(mode_of(env_dir() / "worker.env"), 0700u);
  EXPECT_EQ(mode_of(env_dir() / ".env"), 0600u);
  // Readable and writable by everyone, but the name does not match, so the mode is left as it is.
  EXPECT_EQ(mode_of(env_dir() / "notes.txt"), 0666u);
  EXPECT_EQ(mode_of(outside), 0644u);  // the link's target keeps its mode
  EXPECT_TRUE(stdfs::exists(kept_target));
  EXPECT_TRUE(stdfs::is_symlink(env_dir() / "dangling.env.1"));  // does not exist: skipped

  EXPECT_EQ(err, "[legacy-gateway] contained the legacy runtime (plugin dirs=0, deregistered=0, readers disabled=0, "
                 "secrets deleted=3, permissions tightened=2); restart: not supervised here\n");
  // No Telegram bot: the files were not looked at for a reader, and no notice went out.
  EXPECT_EQ(audit[0]["kind"], "runtime.legacy_gateway_contained");
  EXPECT_EQ(audit[0]["severity"], "warning");
  EXPECT_EQ(audit[0]["surface"], "startup");
  EXPECT_EQ(audit[0]["summary"], "Contained the legacy gateway: plugin, bot exclusivity, credentials");
  // Fixes the number of members in the event's details, so an added or dropped one has to be
  // changed here too.
  EXPECT_EQ(details.size(), 10u);
  EXPECT_EQ(details["configError"], nullptr);
  EXPECT_EQ(details["gatewayRestart"], nullptr);
  EXPECT_EQ(details["readersDisabled"], json::array());

  // A second start finds nothing left to do.
  EXPECT_EQ(contain(), "");
  EXPECT_EQ(audit_lines().size(), 1u);
}

// A service environment folder that is a link leads somewhere else (a project folder): nothing
// there is deleted or narrowed, at the start as the start-up task runs it.
TEST_F(LegacyContainment, ALinkedServiceEnvironmentFolderIsLeftAloneWithALine) {
  const stdfs::path project = home.path() / "project";
  // In a real service folder this name would be deleted as a suffixed copy and app.env narrowed
  // from 0644 to 0600, so either file would reveal that the link was followed.
  orrivel::testing::write_file(project / ".env.production", "DB=prod");
  orrivel::testing::write_file(project / "app.env", "KEY=1");
  ::chmod((project / "app.env").c_str(), 0644);
  // Only the parent is created, because the link itself has to take the folder's place.
  stdfs::create_directories(env_dir().parent_path());
  stdfs::create_symlink(project, env_dir());

  const orrivel::testing::ScopedEnv commands("ORRIVEL_INVOKE_TEST_COMMANDS", "1");
  // The containment runs in a separate process here, so its standard error comes from the
  // program's result and not from contain().
  const orrivel::testing::ProgramResult run = orrivel::testing::run_program(
      {ORRIVEL_INVOKE_PATH, "test_startup_containment", "{}"}, {}, std::chrono::seconds(60));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("[legacy-gateway] " + env_dir().string() + ": a link, left alone\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(orrivel::testing::read_file(project / ".env.production"), "DB=prod");
  EXPECT_EQ(mode_of(project / "app.env"), 0644u);
  EXPECT_TRUE(stdfs::is_symlink(env_dir()));
  // The refusal prints a line but changes nothing, and without a change no event is recorded.
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "audit.log.jsonl"));
}

// A legacy configuration file kept in a dotfiles folder and linked into place stays linked: its
// target is rewritten beside itself, the backups go beside the link. A link to anything else is
// that file's error, with nothing written; a dangling one is no file at all.
TEST_F(LegacyContainment, ALinkedConfigurationFileIsWrittenThroughOnlyToAFileOfTheUser) {
  // Holds both a plug-in entry and an active reader, so the cull and the reader step each have a
  // reason to rewrite the same file.
  const json config = {
      {"plugins", {{"entries", {{"brenic-context", json::object()}, {"other", json::object()}}}}},
      {"channels", {{"telegram", {{"enabled", true}, {"accounts", {{"a", {{"name", "house_bot"}, {"enabled", true}}}}}}}}}};
  const stdfs::path dotfiles = home.path() / "dotfiles";
  struct Case {
    const char* name;
    stdfs::path target;
    bool rewritten;
    bool reported;  // one line and the cull's configError for the file
  };
  const std::vector<Case> cases = {
      {"a file of the user", dotfiles / "openclaw.json", true, false},
      {"a folder", dotfiles / "folder", false, true},
      {"another user's file", dotfiles / "theirs.json", false, true},
      {"nothing", dotfiles / "missing.json", false, false},
  };
  studio_bot("house_bot");
  stdfs::create_directories(dotfiles / "folder");
  stdfs::create_directories(legacy_file().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool foreign = c.target.filename() == "theirs.json";
    if (foreign && ::geteuid() != 0) continue;  // giving a file away needs root
    // Only the targets that should be regular files are written: the folder has no .json
    // extension, and the missing target has to stay missing so that the link dangles.
    if (c.target.extension() == ".json" && c.target.filename() != "missing.json") write(c.target, config);
    if (foreign) {
      ASSERT_EQ(::chown(c.target.c_str(), 65534, 65534), 0);
    }
    // remove() takes away the link from the case before, not its target, and makes room for the
    // new one.
    stdfs::remove(legacy_file());
    stdfs::create_symlink(c.target, legacy_file());
    // Taken after the target is in place, so any later difference comes from the containment.
    const auto before = tree(dotfiles);
    stdfs::remove(home.state_dir() / "audit.log.jsonl");

    const std::string err = contain();
    ASSERT_TRUE(stdfs::is_symlink(legacy_file()));
    // Renaming a new file over the link would turn it into a regular file; the link must remain
    // and still point to the same target.
    EXPECT_EQ(stdfs::read_symlink(legacy_file()), c.target);
    const auto after = tree(dotfiles);
    const std::string line = "[legacy-gateway] " + legacy_file().string() + ": ";
    std::size_t lines = 0;
    // Counts how often the file's prefix occurs, starting each search one character after the last
    // match.
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
    if (c.rewritten) {
      json want = config;
      want["plugins"]["entries"].erase("brenic-context");
      want["channels"]["telegram"] = {{"enabled", false}, {"accounts", {{"a", {{"name", "house_bot"}, {"enabled", false}}}}}};
      EXPECT_EQ(read(c.target), want);
      // A file left beside the target would raise the count, so the equal size stands for a clean
      // folder while the contents are compared separately.
      EXPECT_EQ(after.size(), before.size());  // no temporary or backup left beside the target
      // Each of the two steps makes its own backup before its rewrite, so there is one for each
      // label.
      EXPECT_EQ(backups_beside(legacy_file(), "pre-context-plugin-cull").size(), 1u);
      EXPECT_EQ(backups_beside(legacy_file(), "pre-reader-exclusivity").size(), 1u);
      EXPECT_EQ(lines, 0u) << err;
      // The cases that follow expect no backups at all, so those of this case are removed here.
      for (const char* label : {"pre-context-plugin-cull", "pre-reader-exclusivity"})
        for (const auto& copy : backups_beside(legacy_file(), label)) stdfs::remove(copy);
      continue;
    }
    EXPECT_EQ(after, before);
    EXPECT_TRUE(backups_beside(legacy_file(), "pre-context-plugin-cull").empty());
    EXPECT_TRUE(backups_beside(legacy_file(), "pre-reader-exclusivity").empty());
    // A refused target gives exactly one line, although both steps met the file; a dangling link
    // gives none.
    EXPECT_EQ(lines, c.reported ? 1u : 0u) << err;
    if (!c.reported) continue;
    // The cull records the same words in the containment's event.
    const std::size_t at = err.find(line);
    // Cuts out the message between the prefix and the end of its line. With the prefix at 0, 50
    // characters long, and the newline at 70, that is 20 characters from position 50.
    const std::string words = err.substr(at + line.size(), err.find('\n', at) - at - line.size());
    // The refused file was not changed, so running the cull again meets the same error and its
    // words can be compared.
    const PluginCullOutcome culled = cull();
    EXPECT_EQ(culled.config_error, legacy_file().string() + ": " + words);
  }
}

TEST_F(LegacyContainment, AConfigErrorAloneIsSilent) {
  orrivel::testing::write_file(legacy_file(), "not json");
  // A Gmail hook is present too, but neither it nor the broken legacy file is something that was
  // contained, so no event is due.
  orrivel::testing::write_file(studio_file(), R"({"hooks":{"gmail":{"on":true}}})");
  // No bot is saved in this test, so the reader step does not look at the files and prints no
  // parse error, unlike the test with a broken studio file.
  EXPECT_EQ(contain(), "");
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "audit.log.jsonl"));
}

}  // namespace
}  // namespace orrivel::legacy_gateway::containment_testing
