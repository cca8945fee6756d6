// The dispatcher's path-argument checks against real temporary trees with links, and the
// credential, calendar and set helpers they sit beside.
#include "bridge/local_tool_broker/dispatch_checks.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "support/temp_home.h"

namespace orrivel::local_tool_broker {
namespace {

namespace fsys = std::filesystem;

// Flattens any result to one string, so that a table row can compare a success and a refusal in
// the same way: a success gives "ok" whatever value it holds, a failure gives its kind, a colon
// and its message.
template <class T>
std::string verdict(const Result<T>& s) {
  return s ? "ok" : s.error().kind + ": " + s.error().message;
}

class PathChecks : public testing::TempHomeTest {
 protected:
  // Runs anew for each test. The directories come first, because a link can only be created inside
  // a parent that exists, and proj is the parent of tc.
  void SetUp() override {
    fsys::create_directories(home.path() / ".rustup" / "toolchains");
    fsys::create_directories(home.path() / ".ssh");
    fsys::create_directories(home.path() / "proj");
    fsys::create_directories(outside / "real");
    // The first argument is where the link leads and the second is the link itself, so ~/proj/tc
    // opens ~/.rustup/toolchains.
    fsys::create_directory_symlink(home.path() / ".rustup" / "toolchains", home.path() / "proj" / "tc");
    fsys::create_directory_symlink(home.path() / ".ssh", home.path() / "keys");
  }
  // The tool name is passed twice, as the tool and as the last argument; the refusals compared
  // below carry it in their text.
  Status check(std::string_view tool, nlohmann::json args) { return check_path_arguments(tool, args, tool); }

  fsys::path outside = home.path() / "outside";
};

// Builds the refusal in the shape verdict() returns, kind included, so it can stand directly in
// the expected column. Changing the dispatcher's wording means changing it here too.
std::string toolchain_refusal(std::string_view tool, std::string_view arg) {
  return "protected_path: " + std::string(tool) + " cannot modify " + std::string(arg) +
         " (toolchain_root): interpreters and build tools the sandbox attests are not writable through generic file "
         "tools";
}

TEST_F(PathChecks, OnlyTheReadingToolsReachTheKeptCommandOutput) {
  fsys::create_directories(home.path() / ".orrivel-studio/shell-output/run-1");
  // A link planted inside the readable directory, so that the last check can tell a test on the
  // written path from one on the resolved path.
  fsys::create_directory_symlink(home.path() / ".ssh", home.path() / ".orrivel-studio/shell-output/run-1/keys");
  // Only the run-1 directory is created, not this file, so the read passes for a path whose last
  // component is missing.
  const std::string kept = "~/.orrivel-studio/shell-output/run-1/stdout.log";
  EXPECT_EQ(verdict(check("files.read", {{"path", kept}})), "ok");
  EXPECT_EQ(verdict(check("files.search", {{"query", "x"}, {"path", "~/.orrivel-studio/shell-output"}})), "ok");
  for (const char* tool : {"files.write", "files.delete", "files.trash"})
    EXPECT_EQ(check(tool, {{"path", kept}}).error().kind, "protected_path") << tool;
  // The exception covers the shell-output directory, not the state directory around it.
  EXPECT_EQ(check("files.read", {{"path", "~/.orrivel-studio/device.json"}}).error().kind, "protected_path");
  // As written this lies under shell-output, but the link takes it to ~/.ssh, and the place it
  // leads to decides.
  EXPECT_EQ(check("files.read", {{"path", "~/.orrivel-studio/shell-output/run-1/keys/id_rsa"}}).error().kind,
            "protected_path");
}

TEST_F(PathChecks, ToolchainRootsAndProtectedPlacesAfterLinksAreResolved) {
  struct Case {
    const char* tool;
    nlohmann::json args;
    std::string expected;  // "ok", or the refusal
  };
  const std::vector<Case> cases = {
      // A file that does not exist yet under .cargo: a write is refused, a read passes.
      {"files.write", {{"path", "~/.cargo/bin/new-tool"}, {"content", "x"}}, toolchain_refusal("files.write", "path")},
      {"files.read", {{"path", "~/.cargo/bin/new-tool"}}, "ok"},
      // Through a link into .rustup, and relative to home the way the file tools resolve it.
      {"files.write", {{"path", "~/proj/tc/stable/x"}}, toolchain_refusal("files.write", "path")},
      {"files.write", {{"path", "proj/tc/stable/x"}}, toolchain_refusal("files.write", "path")},
      // Any case, and .local/share/uv but not uvx.
      {"files.mkdir", {{"path", "~/.RUSTUP/x"}}, toolchain_refusal("files.mkdir", "path")},
      {"files.mkdir", {{"path", "~/.local/share/uv/python"}}, toolchain_refusal("files.mkdir", "path")},
      {"files.mkdir", {{"path", "~/.local/share/uvx/python"}}, "ok"},
      // A ".." in a missing tail is normalised away by the file tools' rule before the walk.
      {"files.write", {{"path", "~/proj/missing/../../.pyenv/shims/python"}}, toolchain_refusal("files.write", "path")},
      {"files.write", {{"path", "~/.pyenv/../proj/notes.txt"}}, "ok"},
      // Only the argument that is written to is held to the toolchain rule.
      {"files.copy", {{"from", "~/.pyenv/version"}, {"to", "~/proj/version"}}, "ok"},
      {"files.copy", {{"from", "~/proj/version"}, {"to", "~/.pyenv/version"}}, toolchain_refusal("files.copy", "to")},
      {"image.edit", {{"inputPath", "~/.nvm/a.png"}, {"outputPath", "~/proj/b.png"}}, "ok"},
      {"image.edit", {{"inputPath", "~/proj/a.png"}, {"outputPath", "~/.nvm/b.png"}},
       toolchain_refusal("image.edit", "outputPath")},
      // A link into a protected place is classified where it leads.
      {"files.read", {{"path", "~/keys/config"}},
       "protected_path: files.read cannot access path through a generic tool (credential_store); use the dedicated "
       "credential or Lumivane-state capability"},
      {"git.status", {{"repoPath", "~/proj/.git"}}, "protected_path: git.status cannot access repoPath through a generic "
                                                    "tool (git_internal_state); use the dedicated credential or Lumivane-state "
                                                    "capability"},
      // A tool without path arguments, and arguments that are not text, are not examined.
      {"time.now", {{"path", "~/.ssh/id_rsa"}}, "ok"},
      {"files.read", {{"path", 7}}, "ok"},
  };
  for (const auto& c : cases) {
    // Names the tool and its arguments in a failure, since every row fails on the same two lines.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    auto got = verdict(check(c.tool, c.args));
    // "ok" must match whole, while a refusal is compared only over the length of the expected
    // text, so a message may go on after it. A verdict shorter than expected still fails, because
    // substr then returns all of it.
    if (c.expected == "ok") EXPECT_EQ(got, "ok");
    else EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
  }
}

TEST_F(PathChecks, TheResolvedPathKeepsAMissingTailAsWritten) {
  // The part that exists is resolved and the rest is appended: ~/proj/tc becomes the real
  // toolchains directory, then stable/bin follows although neither exists. The expected side is
  // canonical as well, since the temporary home may itself be reached through a link.
  EXPECT_EQ(resolve_checked_path("~/proj/tc/stable/bin"), fsys::canonical(home.path() / ".rustup" / "toolchains") /
                                                              "stable" / "bin");
  EXPECT_EQ(resolve_checked_path("~"), fsys::canonical(home.path()));
}

TEST(ToolchainRoots, ComponentRules) {
  // A true result means that a toolchain root was found. Backslashes separate components here and
  // letter case is ignored, so .Cargo counts as .cargo.
  EXPECT_TRUE(check_toolchain_roots("C:\\Users\\me\\.Cargo\\bin"));
  // Components that are "." or empty do not hide the root between them.
  EXPECT_TRUE(check_toolchain_roots("/h/./.volta//x"));
  // This is only the beginning of the .local/share/uv root; without the last component there is no
  // match.
  EXPECT_FALSE(check_toolchain_roots("/h/.local/share"));
  // Components are compared whole: cargo lacks the dot and .rustupx has a letter too many.
  EXPECT_FALSE(check_toolchain_roots("/h/cargo/.rustupx"));
}

TEST(CredentialProvenance, CredentialsMustOccurExactlyInTheSource) {
  const std::string source = "connect with token abc123XYZ please";
  auto args = nlohmann::json{{"channelId", "slack"}, {"secret", "abc123XYZ"}};
  // Only the value of secret is picked out; channelId is text as well but is not treated as a
  // credential.
  auto creds = credential_arguments("channels.connect", args);
  ASSERT_EQ(creds, std::vector<std::string>{"abc123XYZ"});
  EXPECT_FALSE(credential_missing_from_source(creds, source));
  // Differs from the source only in its last letter, z for Z, which is enough to count as missing.
  EXPECT_TRUE(credential_missing_from_source(std::vector<std::string>{"abc123XYz"}, source));
  EXPECT_TRUE(credential_missing_from_source(std::vector<std::string>{""}, source));
  // The entry with X alone is not a pair, so the JSON library builds these headers as an array of
  // arrays, not as an object. The text in second position is taken from each entry: X has none, 5
  // is not text, and "extra" stands third, which leaves "Bearer s1" and "s2", send before receive.
  auto adapter = nlohmann::json{
      {"spec",
       {{"id", "a"},
        {"send", {{"headers", {{"Authorization", "Bearer s1"}, {"X"}, {"Y", 5}}}}},
        {"receive", {{"headers", {{"K", "s2", "extra"}}}}}}}};
  EXPECT_EQ(credential_arguments("channels.adapter.save", adapter), (std::vector<std::string>{"Bearer s1", "s2"}));
  // The same arguments, secret included, yield nothing for a tool that takes no credentials.
  EXPECT_TRUE(credential_arguments("files.read", args).empty());

  std::vector<uint8_t> key(32, 7);
  const std::vector<std::string> digests{"d1"};
  auto a = credential_owner_binding_digest(key, "owner", "1", std::string(64, 'a'), digests);
  EXPECT_EQ(a.size(), 64u);
  // Only the third argument differs from the call above, so the digest must depend on it.
  EXPECT_NE(a, credential_owner_binding_digest(key, "owner", "2", std::string(64, 'a'), digests));
}

TEST(CalendarWindow, Bounds) {
  const std::int64_t now = static_cast<std::int64_t>(now_ms() / 1000);
  // Formats an instant as local time without a zone, the shape the policy demands of start and
  // end.
  auto at = [](std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf);
  };
  auto window = [&](std::int64_t start, std::int64_t end) {
    return verdict(routine_effect_policy("calendar.create", {{"start", at(start)}, {"end", at(end)}}, now));
  };
  const std::int64_t start = now + 3600;
  EXPECT_EQ(window(start, start + 14 * 86'400), "ok");
  // The limit of fourteen days, 1,209,600 seconds, is inclusive: the line above sits exactly on it
  // and this one is a single second over.
  EXPECT_NE(window(start, start + 14 * 86'400 + 1), "ok");
  EXPECT_NE(window(start, start), "ok");
  // An event that began a day ago is still accepted when it ends at this very second.
  EXPECT_EQ(window(now - 86'400, now), "ok");
  EXPECT_EQ(verdict(routine_effect_policy("calendar.create", {{"start", "tomorrow"}, {"end", at(start)}}, now)),
            "invalid_event_window: start and end must be local times shaped yyyy-MM-ddTHH:mm:ss");
  // The shape is right but the day does not exist; it must be refused and not carried over into
  // March, as mktime would do.
  EXPECT_FALSE(parse_local_datetime("2030-02-31T10:00:00"));
}

TEST(StringSets, SetOperations) {
  // Both lists are in ascending order, which sorted_name_contains() expects of its input by its
  // name and which must hold when names are added here.
  const std::vector<std::string> granted{"a", "b", "c"}, needed{"a", "c"};
  // The needed set comes first and the granted set second; swapping them, as the next line does,
  // asks for "b", which is not there.
  EXPECT_TRUE(capabilities_granted(needed, granted));
  EXPECT_FALSE(capabilities_granted(granted, needed));
  EXPECT_TRUE(same_string_set(needed, needed));
  EXPECT_FALSE(same_string_set(needed, granted));
  EXPECT_TRUE(sorted_name_contains(granted, "b"));
  EXPECT_FALSE(sorted_name_contains(granted, "B"));
}

TEST(McpRegistry, NameRegistered) {
  // Only an object whose name is text can match. The bare string "b" and the numeric name are
  // there to show that malformed entries are passed over without an error.
  auto servers = nlohmann::json::array({{{"name", "a"}}, "b", {{"name", 3}}});
  EXPECT_TRUE(mcp_server_name_registered(servers, "a"));
  EXPECT_FALSE(mcp_server_name_registered(servers, "b"));
  EXPECT_FALSE(mcp_server_name_registered(nlohmann::json::object(), "a"));
}

}  // namespace
}  // namespace orrivel::local_tool_broker
