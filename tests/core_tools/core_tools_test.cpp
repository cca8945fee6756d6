// The broker's own executors called the way routing calls them: host pin first, then the typed
// parameters, on a temporary HOME with real files, a real index database and stand-ins only for
// the modules this build does not have (the authored-tool review record and the MCP client).
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "bridge/local_tool_broker/core_tools.h"
#include "bridge/local_tool_host.h"
#include "fifo_watchdog.h"
#include "support/temp_home.h"

namespace orrivel::local_tool_broker {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using orrivel::testing::write_file;

// Calls the broker's tool functions directly and compares their results, error texts and side
// effects on a temporary home. A fixture pins a copied program as the host, and each executor is
// given that pin; tests then place files, index rows or recording services and check what was
// read, changed or left alone. The pin, the process-wide review queue and the input gates are
// shared state, so tests restore or drain what they touch. This helper reduces a result to "ok" or
// "kind: message" for comparison.
template <class T>
std::string verdict(const Result<T>& r) {
  return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
}

// Uses lstat(), so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission and special bits. A path that cannot be read gives 0, which then fails
// a comparison with 0700.
mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets access and modification time alike, in whole seconds. A failed ASSERT leaves only this
// helper, so the calling test goes on with the failure recorded.
void set_mtime(const fsys::path& p, time_t secs) {
  const timeval times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0) << p;
}

class CoreToolsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = home.path() / ".host-copy";
    fsys::copy_file("/bin/true", exe);
    auto made = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
    ASSERT_TRUE(made) << made.error().message;
    pin = *made;
    // The review queue is the process's: what an earlier test queued is no business of this one.
    for (const auto& [name, origin] : pending_authored_reviews()) take_pending_authored_review(name);
  }
  fsys::path data() const { return home.state_dir(); }

  orrivel::testing::TempHome home;
  // Kept as a member so that a test can alter the pinned file after the pin was made.
  fsys::path exe;
  local_tool_host::HostPin pin;
};
using core_tools = CoreToolsFixture;

// A review record and MCP client the test controls, counting what reached them.
struct StandIns : CoreToolServices {
  // The default status is one that gets a tool queued; tests replace it to see the approved path.
  json review = json{{"status", "never_approved"}, {"tool", "t.sh"}};
  std::optional<ErrorRecord> review_error;
  McpCallFacts facts;
  std::optional<ErrorRecord> preflight_error;
  // Mutable because the overridden functions are const. Entries are in call order, so a test can
  // tell a preflight from the call that follows it.
  mutable std::vector<std::string> calls;

  Result<json> tool_source_for_review(const fsys::path& dir, std::string_view name) const override {
    // Logged before the error check, so a call that fails is counted too.
    calls.push_back("review " + dir.filename().string() + " " + std::string(name));
    if (review_error) return fail(*review_error);
    return review;
  }
  Result<McpCallFacts> preflight_mcp_call(std::string_view server, std::string_view tool,
                                          const json& arguments) const override {
    calls.push_back("preflight " + std::string(server) + " " + std::string(tool) + " " + arguments.dump());
    if (preflight_error) return fail(*preflight_error);
    // Works on a copy, so the configured facts stay as the test set them.
    McpCallFacts now = facts;
    // The argument text itself stands where a hash would be. Different arguments therefore give
    // different facts, and a test can write the expected value by hand.
    now.argumentsSha256 = "args:" + arguments.dump();
    return now;
  }
  // Always succeeds, so a failure in the reviewed-call tests comes from the checks made before it.
  Result<json> mcp_call(std::string_view server, std::string_view tool, const json& arguments) const override {
    calls.push_back("call " + std::string(server) + " " + std::string(tool) + " " + arguments.dump());
    return json{{"server", server}, {"tool", tool}, {"isError", false}};
  }
};

TEST_F(core_tools, RuntimeStatusIsExactlyThisBuild) {
  auto status = runtime_status_tool(pin);
  ASSERT_TRUE(status) << verdict(status);
  // The comparison is on the dumped text, so the version, the architecture and the absence of
  // further fields are all fixed here. A new version or another processor needs this line changed.
  EXPECT_EQ(status->dump(), R"({"appVersion":"0.2.76","architecture":"x86_64","os":"linux"})");
}

TEST_F(core_tools, EveryExecutorChecksThePinFirstAndDoesNothingElse) {
  StandIns services;
  write_file(home.path() / "victim.txt", "keep");
  {
    // Appending to the pinned copy makes the pin stale. The block closes the stream, so the change
    // is on disk before the first tool runs.
    std::ofstream out(exe, std::ios::app);
    out << "changed";
  }
  // All the tools are called before any result is checked, so the side-effect checks below cover
  // the whole set. A new executor should be added to this list.
  const std::vector<std::pair<const char*, Result<json>>> results = [&] {
    std::vector<std::pair<const char*, Result<json>>> r;
    r.emplace_back("runtime.status", runtime_status_tool(pin));
    r.emplace_back("librarian.search", librarian_search_tool(pin, "x", 20));
    r.emplace_back("screen.capture", screen_capture_file_tool(pin, ""));
    r.emplace_back("skills.list", skills_list_tool(pin, services));
    r.emplace_back("tools.authored.list", tools_authored_list_tool(pin, services));
    r.emplace_back("agents.list", agents_list_tool(pin, services));
    r.emplace_back("tools.authored.review", tools_authored_review_tool(pin, "t.sh", services));
    r.emplace_back("tools.authored.approve", tools_authored_approve_tool(pin));
    r.emplace_back("files.delete", delete_path_direct_tool(pin, (home.path() / "victim.txt").string(), false));
    r.emplace_back("mcp.call", mcp_call_direct_tool(pin, "s", "t", json::object(), services));
    r.emplace_back("mcp.call reviewed", check_mcp_call_unchanged(pin, services.facts, json::object(), services));
    return r;
  }();
  for (const auto& [tool, result] : results) {
    ASSERT_FALSE(result) << tool;
    // Every tool must give this one kind, even those whose other arguments would have led to a
    // different error or to success.
    EXPECT_EQ(result.error().kind, "host_integrity_failed") << tool;
  }
  // Nothing was reviewed, preflighted or called, and the files checked next show that no deletion,
  // capture folder or index came before the pin check.
  EXPECT_TRUE(services.calls.empty());
  EXPECT_TRUE(fsys::exists(home.path() / "victim.txt"));
  EXPECT_FALSE(fsys::exists(data() / "captures"));
  EXPECT_FALSE(fsys::exists(data() / "librarian.sqlite3"));
  EXPECT_TRUE(pending_authored_reviews().empty());
}

TEST_F(core_tools, SearchBeforeAnyIndexCreatesNothing) {
  auto found = librarian_search_tool(pin, "anything", 20);
  ASSERT_TRUE(found) << verdict(found);
  // `indexed` separates "no index yet" from an index without a match; both have an empty hit list.
  EXPECT_EQ(found->dump(), R"({"hits":[],"indexed":false})");
  EXPECT_FALSE(fsys::exists(data() / "librarian.sqlite3"));
}

TEST_F(core_tools, SearchRanksPhraseMatchesAndHidesProtectedFiles) {
  auto path = librarian::librarian_db_path();
  ASSERT_TRUE(path) << path.error().message;
  {
    // The handle lives only in this block, so the rows are written and the handle is gone before
    // the search opens the database for itself.
    auto db = librarian::open_librarian_db(*path);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(librarian::init_librarian_schema(*db));
    struct Row {
      int id;
      std::string path, content;
    };
    const std::string h = home.path().string();
    // Each row has one job: a single phrase in a longer text, a dense repetition, a protected
    // path, the same words out of order, and the phrase inside quotation marks.
    const Row rows[] = {
        {1, h + "/notes/plan.md", "the quarterly plan mentions the budget review once"},
        {2, h + "/notes/budget.txt", "budget review budget review budget review and more budget review"},
        {3, h + "/.ssh/config", "budget review for the servers"},
        {4, h + "/notes/other.txt", "review of the budget in another order"},
        {5, h + "/notes/quote.txt", "he said \"budget review\" out loud"},
    };
    for (const Row& row : rows) {
      const std::string name = fsys::path(row.path).filename().string();
      const std::string dotted = fsys::path(row.path).extension().string();
      // The leading dot is cut off. The check for an empty extension matters, because substr(1) on
      // an empty string throws, and `config` has no extension.
      const std::string ext = dotted.empty() ? "" : dotted.substr(1);
      // Size and time are derived from the id so that a hit can be traced to its row: id 2 has 102
      // bytes and the time 1,700,000,002.
      ASSERT_TRUE(db->execute("INSERT INTO files (id, path, display_name, extension, size_bytes, mtime_unix, "
                              "indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)",
                              {std::int64_t{row.id}, row.path, name, ext, std::int64_t{100 + row.id},
                               std::int64_t{1'700'000'000 + row.id}}));
      // The full-text row takes the file's id as its rowid, which ties the text to the path; with
      // differing numbers a hit would describe the wrong file.
      ASSERT_TRUE(db->execute("INSERT INTO files_fts (rowid, content, display_name) VALUES (?1, ?2, ?3)",
                              {std::int64_t{row.id}, row.content, name}));
    }
  }

  auto found = librarian_search_tool(pin, "budget review", 20);
  ASSERT_TRUE(found) << verdict(found);
  EXPECT_TRUE((*found)["indexed"].get<bool>());
  const json& hits = (*found)["hits"];
  std::vector<std::string> names;
  for (const json& hit : hits) names.push_back(hit["display_name"].get<std::string>());
  // The phrase only: "review of the budget" does not match; the protected ~/.ssh file is gone,
  // even from an index that held it; the densest match ranks first.
  ASSERT_EQ(names.size(), 3u) << found->dump();
  EXPECT_EQ(names.front(), "budget.txt");
  EXPECT_EQ(std::count(names.begin(), names.end(), "other.txt"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "config"), 0);
  const json& best = hits.front();
  EXPECT_EQ(best["path"], home.path().string() + "/notes/budget.txt");
  EXPECT_EQ(best["extension"], "txt");
  EXPECT_EQ(best["size_bytes"], 102);
  EXPECT_EQ(best["mtime_unix"], 1'700'000'002);
  EXPECT_TRUE(best["rank"].is_number());
  // The matched phrase is marked with guillemets inside the snippet.
  EXPECT_NE(best["snippet"].get<std::string>().find("\u00abbudget review\u00bb"), std::string::npos) << best["snippet"];
  std::vector<std::string> keys;
  // The JSON object iterates its keys in sorted order, so the list can be compared directly and an
  // extra field would show.
  for (auto it = best.begin(); it != best.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"display_name", "extension", "mtime_unix", "path", "rank", "size_bytes",
                                            "snippet"}));
  // Hits come in ascending rank: a smaller number is a better match.
  for (std::size_t i = 1; i < hits.size(); ++i)
    EXPECT_LE(hits[i - 1]["rank"].get<double>(), hits[i]["rank"].get<double>());

  // Three files match, so a limit of 1 shows that the cap is applied.
  auto one = librarian_search_tool(pin, "budget review", 1);
  ASSERT_TRUE(one) << verdict(one);
  EXPECT_EQ((*one)["hits"].size(), 1u);
  // Full-text syntax in the query is text: quotes, operators and column filters match literally,
  // so only the quoted phrase finds anything (read as syntax, each of the others would match).
  const std::pair<const char*, std::size_t> literal[] = {
      {"\"budget review\"", 3}, {"budget OR nothing", 0}, {"content: budget", 0}, {"NEAR(budget review)", 0},
      {"budget\" OR \"review", 0}, {"{content display_name}: budget", 0}};
  for (const auto& [query, count] : literal) {
    auto odd = librarian_search_tool(pin, query, 20);
    ASSERT_TRUE(odd) << query << ": " << verdict(odd);
    EXPECT_EQ((*odd)["hits"].size(), count) << query;
  }
}

// The function is given the folder, the wanted path and the nonce, and does not need the pin. It
// keeps a fitting path exactly as written and otherwise falls back to a name built from the nonce,
// without an error.
TEST(core_tools_capture, TargetIsTheCallersPngDirectlyInCapturesOrAFreshName) {
  orrivel::testing::TempHome home;
  const fsys::path captures = home.path() / ".orrivel-studio" / "captures";
  fsys::create_directories(captures);
  const std::string c = captures.string();
  const std::string nonce = "0a1b2c3d-0000-4000-8000-00000000abcd";
  const std::string fresh = c + "/capture-" + nonce + ".png";
  write_file(captures / "taken.png", "png");
  // The link points at nothing, so a check that follows links would call the name free although
  // the directory entry is there.
  fsys::create_symlink("/nonexistent", captures / "dangling.png");
  // A doubled slash and "." still name a file directly in the folder, and the text comes back
  // unchanged. ".." is turned down even where it leads back to the same folder, as are a capital
  // suffix, a bare ".png" and a name already taken.
  const std::pair<std::string, std::string> cases[] = {
      {c + "/shot.png", c + "/shot.png"},
      {c + "//./shot.png", c + "//./shot.png"},
      {"", fresh},
      {"shot.png", fresh},
      {"/tmp/shot.png", fresh},
      {c + "/shot.PNG", fresh},
      {c + "/sub/shot.png", fresh},
      {c + "/.png", fresh},
      {c + "/../captures/shot.png", fresh},
      {c + "/taken.png", fresh},
      {c + "/dangling.png", fresh},
  };
  for (const auto& [given, expected] : cases) {
    auto target = choose_capture_target(captures, given, nonce);
    ASSERT_TRUE(target) << given << ": " << verdict(target);
    EXPECT_EQ(target->string(), expected) << given;
  }
  // The nonce becomes part of a file name, so an empty one, a separator or a blank is an error and
  // not something to fall back from.
  for (const char* bad : {"", "../x", "a/b", "a b"})
    EXPECT_EQ(verdict(choose_capture_target(captures, "", bad)), "invalid_path: capture nonce is invalid") << bad;
  // A fitting caller path needs no nonce at all.
  EXPECT_TRUE(choose_capture_target(captures, c + "/mine.png", ""));
}

TEST_F(core_tools, CapturePreparesAPrivateDirectoryThenFailsOnThisPlatform) {
  auto shot = screen_capture_file_tool(pin, "");
  EXPECT_EQ(verdict(shot), "platform_unsupported: screen_capture_to_file is macOS-only in v0");
  // The folder is made before the platform refusal, so a failed capture still leaves an empty
  // private directory behind.
  EXPECT_EQ(mode_of(data() / "captures"), 0700u);
  EXPECT_TRUE(fsys::is_empty(data() / "captures"));

  // An existing captures directory that others could read is made private again.
  ::chmod((data() / "captures").c_str(), 0755);
  EXPECT_FALSE(screen_capture_file_tool(pin, ""));
  EXPECT_EQ(mode_of(data() / "captures"), 0700u);

  // The effect gate speaks first.
  engage_halt("test halt", false);
  auto halted = screen_capture_file_tool(pin, "");
  release_halt();
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().kind, "input_halted");

  // So does an open approval review, and the directory stays empty.
  open_approval_input_latch();
  auto reviewing = screen_capture_file_tool(pin, "");
  close_approval_input_latch();
  EXPECT_EQ(verdict(reviewing),
            "approval_pending: Synthetic input is disabled while the user is being asked to approve something. Do not "
            "retry, and do not attempt to answer the prompt yourself \xe2\x80\x94 wait for the user to decide.");
  EXPECT_TRUE(fsys::is_empty(data() / "captures"));
}

// Tries a link in place of the captures folder, then in place of the data folder above it, then a
// plain file there. `elsewhere` has to stay empty, which shows that nothing was created through a
// link.
TEST_F(core_tools, CaptureRefusesLinkedDirectories) {
  const fsys::path elsewhere = home.path() / "elsewhere";
  fsys::create_directories(elsewhere);
  fsys::create_directories(data());
  fsys::create_directory_symlink(elsewhere, data() / "captures");
  EXPECT_EQ(verdict(screen_capture_file_tool(pin, "")), "invalid_path: capture directory must not be a symbolic link");
  EXPECT_TRUE(fsys::is_empty(elsewhere));

  // remove() deletes the link and not its target. It also has to come before the next line,
  // because a directory can be removed this way only when it is empty.
  fsys::remove(data() / "captures");
  fsys::remove(data());
  fsys::create_directory_symlink(elsewhere, data());
  EXPECT_EQ(verdict(screen_capture_file_tool(pin, "")), "invalid_path: capture directory must not be a symbolic link");
  EXPECT_TRUE(fsys::is_empty(elsewhere));

  fsys::remove(data());
  write_file(data(), "a file where the data directory belongs");
  auto blocked = screen_capture_file_tool(pin, "");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, "invalid_path");
  // Only the start of the message is compared, since the rest depends on the error met while
  // creating the folder.
  EXPECT_TRUE(blocked.error().message.starts_with("create studio root: ")) << blocked.error().message;
}

TEST_F(core_tools, ListingsReadTheSavedArtifactsNewestFirst) {
  // Beside the entries that should be listed there is a hidden folder, a loose file, a bundled
  // skill with the same name as a user's, a subfolder among the tools and an agent folder without
  // its file. Those must be left out.
  write_file(data() / "skills" / "summarize" / "SKILL.md", "---\nname: summarize\ndescription: Sums up a file\n---\n");
  write_file(data() / "skills" / "tidy" / "SKILL.md", "# Tidy\n\nPuts the desk in order.\n");
  write_file(data() / "skills" / ".hidden" / "SKILL.md", "hidden");
  write_file(data() / "skills" / "stray.md", "a file, not a skill");
  write_file(data() / "agent-runtime" / "workspace" / "skills" / "tidy" / "SKILL.md", "bundled tidy");
  write_file(data() / "agent-runtime" / "workspace" / "skills" / "weather" / "SKILL.md", "Looks at the sky.");
  write_file(data() / "tools" / "count.sh", "#!/bin/sh\n# counts lines\nwc -l\n");
  fsys::create_directories(data() / "tools" / "subdir");
  write_file(data() / "agents" / "critic" / "AGENT.md", "You review drafts harshly.");
  fsys::create_directories(data() / "agents" / "empty");
  // Fixed times make the order certain: tidy at 3000, weather at 2000, summarize at 1000. Left
  // alone, files written this close together could have equal times.
  set_mtime(data() / "skills" / "summarize" / "SKILL.md", 1'000);
  set_mtime(data() / "skills" / "tidy" / "SKILL.md", 3'000);
  set_mtime(data() / "agent-runtime" / "workspace" / "skills" / "weather" / "SKILL.md", 2'000);

  auto skills = skills_list_tool(pin);
  ASSERT_TRUE(skills) << verdict(skills);
  const json& artifacts = (*skills)["artifacts"];
  // Three and not four, because the user's tidy hides the bundled one.
  ASSERT_EQ(artifacts.size(), 3u) << skills->dump();
  // 32 bytes are 7 for the heading line, 1 for the blank line and 24 for the sentence with its
  // newline. The headline skips the heading and takes the sentence.
  EXPECT_EQ(artifacts[0], (json{{"bytes", 32},
                                {"headline", "Puts the desk in order."},
                                {"kind", "skill"},
                                {"modifiedUnix", 3000},
                                {"name", "tidy"},
                                {"path", (data() / "skills" / "tidy" / "SKILL.md").string()},
                                {"source", "user"}}));
  EXPECT_EQ(artifacts[1]["name"], "weather");
  EXPECT_EQ(artifacts[1]["source"], "bundled");
  // This one comes from the description in the front matter, with the key removed.
  EXPECT_EQ(artifacts[2]["headline"], "Sums up a file");

  auto tools = tools_authored_list_tool(pin);
  ASSERT_TRUE(tools) << verdict(tools);
  ASSERT_EQ((*tools)["artifacts"].size(), 1u);
  EXPECT_EQ((*tools)["artifacts"][0]["name"], "count.sh");
  // "# " lines are headings, passed over like the "#!" line.
  EXPECT_EQ((*tools)["artifacts"][0]["headline"], "wc -l");

  auto agents = agents_list_tool(pin);
  ASSERT_TRUE(agents) << verdict(agents);
  ASSERT_EQ((*agents)["agents"].size(), 1u);
  const json& critic = (*agents)["agents"][0];
  EXPECT_EQ(critic["headline"], "You review drafts harshly.");
  EXPECT_FALSE(critic.contains("kind"));
  EXPECT_FALSE(critic.contains("source"));
  // The exact count makes the test fail if an agent entry gains a field, not only if one of the
  // two named above appears.
  EXPECT_EQ(critic.size(), 5u);
}

// A FIFO stands where the listing expects a readable file, and opening one for reading normally
// blocks until a writer comes. Both listings must succeed as a whole without the watchdog firing;
// what they say about that entry is not checked.
TEST_F(core_tools, ListingsNeverWaitOnAFifo) {
  {
    orrivel::testing::FifoWatchdog fifo(data() / "skills" / "piped" / "SKILL.md");
    auto skills = skills_list_tool(pin);
    ASSERT_TRUE(skills) << verdict(skills);
    EXPECT_FALSE(fifo.fired());
  }
  {
    orrivel::testing::FifoWatchdog fifo(data() / "agents" / "stuck" / "AGENT.md");
    auto agents = agents_list_tool(pin);
    ASSERT_TRUE(agents) << verdict(agents);
    EXPECT_FALSE(fifo.fired());
  }
}

TEST(core_tools_headline, OneDescribingLine) {
  // A repeated "description:" prefix is removed each time, and an empty description gives an empty
  // headline, not "(no body)". "key_1: v" is skipped as a key line, while a blank before the colon
  // or nothing in front of it makes the line ordinary text. The limit is 120 characters, not
  // bytes: é with 119 x is 121 bytes and is kept whole.
  const std::pair<std::string, std::string> cases[] = {
      {"", "(no body)"},
      {"---\nname: x\n---\n", "(no body)"},
      {"description:description: twice  ", "twice"},
      {"  description:\n", ""},
      {"#!/bin/sh\n# Title\nkey_1: v\n  first real line\r\n", "first real line"},
      {"not-a key: because of the blank", "not-a key: because of the blank"},
      {":leading colon", ":leading colon"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {std::string(121, 'x').replace(0, 2, "\u00e9"), "\u00e9" + std::string(119, 'x')},
      {"\xff\xfe", "(no body)"},
  };
  for (const auto& [content, expected] : cases)
    EXPECT_EQ(self_healing::entry_headline(content), expected) << content;
}

TEST_F(core_tools, ReviewQueuesToolsThatAreNotApprovedOnce) {
  StandIns services;
  auto reviewed = tools_authored_review_tool(pin, "t.sh", services);
  ASSERT_TRUE(reviewed) << verdict(reviewed);
  EXPECT_EQ(*reviewed, services.review);
  ASSERT_TRUE(tools_authored_review_tool(pin, "t.sh", services));
  // The second review asks the service again and reuses no earlier answer, yet the queue below
  // holds the tool once.
  EXPECT_EQ(services.calls, (std::vector<std::string>{"review .orrivel-studio t.sh", "review .orrivel-studio t.sh"}));
  EXPECT_EQ(pending_authored_reviews(), (std::map<std::string, std::string>{{"t.sh", "agent-authored"}}));

  // Neither the approved tool nor the failed review that follows adds an entry, so the size stays
  // 1.
  services.review = {{"status", "approved"}, {"tool", "ok.sh"}};
  ASSERT_TRUE(tools_authored_review_tool(pin, "ok.sh", services));
  services.review_error = ErrorRecord{"invalid_argument", "tool source is not valid UTF-8 and cannot be displayed "
                                                          "exactly for approval"};
  EXPECT_EQ(verdict(tools_authored_review_tool(pin, "bad.sh", services)),
            "invalid_argument: tool source is not valid UTF-8 and cannot be displayed exactly for approval");
  EXPECT_EQ(pending_authored_reviews().size(), 1u);
  // Taking an entry removes it and tells whether it was there, so the second attempt returns
  // false.
  EXPECT_TRUE(take_pending_authored_review("t.sh"));
  EXPECT_FALSE(take_pending_authored_review("t.sh"));

  // Without a home directory nothing is asked.
  orrivel::testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(verdict(tools_authored_review_tool(pin, "t.sh", services)),
            "io_error: no HOME/USERPROFILE in the environment");
}

TEST_F(core_tools, ApproveIsAlwaysTheOwnersStep) {
  // The call takes only the pin and no tool name, so there is nothing it could approve; it answers
  // with an error that points to the owner's own step.
  auto approved = tools_authored_approve_tool(pin);
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().kind, "approval_required");
  EXPECT_NE(approved.error().message.find("interactive terminal approval flow"), std::string::npos);
}

TEST_F(core_tools, DirectDeletionAnswersTheRemoval) {
  write_file(home.path() / "gone.txt", "x");
  auto removed = delete_path_direct_tool(pin, (home.path() / "gone.txt").string(), false);
  ASSERT_TRUE(removed) << verdict(removed);
  // The path is pasted into the expected JSON unescaped, which works as long as the temporary
  // folder's name has no quote or backslash. The whole answer is compared, field order included.
  EXPECT_EQ(removed->dump(),
            R"({"entriesRemoved":1,"kind":"file","path":")" + (home.path() / "gone.txt").string() + "\"}");
  EXPECT_FALSE(fsys::exists(home.path() / "gone.txt"));

  write_file(home.path() / "dir" / "a.txt", "x");
  // With the last argument false, a folder that still holds a file is refused, and the file must
  // survive the attempt.
  auto refused = delete_path_direct_tool(pin, (home.path() / "dir").string(), false);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(fsys::exists(home.path() / "dir" / "a.txt"));
}

TEST_F(core_tools, ReviewedMcpCallRunsOnlyUnchanged) {
  StandIns services;
  // The values are given by position, so reordering the fields of McpCallFacts would shift them
  // here, in places without a compile error.
  services.facts = {"docs", "streamable_http", "https://mcp.example/api", true, std::nullopt, "search", ""};
  McpCallFacts reviewed = services.facts;
  reviewed.argumentsSha256 = "args:" + json{{"q", "a"}}.dump();

  auto same = check_mcp_call_unchanged(pin, reviewed, json{{"q", "a"}}, services);
  ASSERT_TRUE(same) << verdict(same);
  // The last entry is the call itself, so matching facts let it go through with the reviewed
  // arguments.
  EXPECT_EQ(services.calls.back(), R"(call docs search {"q":"a"})");

  services.calls.clear();
  auto changed = check_mcp_call_unchanged(pin, reviewed, json{{"q", "b"}}, services);
  EXPECT_EQ(verdict(changed), "config_failed: " + std::string(kMcpChangedAfterReview));
  // A single entry, and that one the preflight: the changed arguments were noticed before the
  // server was called.
  ASSERT_EQ(services.calls.size(), 1u);
  EXPECT_TRUE(services.calls[0].starts_with("preflight docs search"));

  // Each edit changes one fact of the connection: address, authorisation, transport or local
  // configuration. Lambdas without captures convert to plain function pointers, which lets them
  // share one list. Only the reviewed copy is edited, so the facts found at call time are the ones
  // that differ from it.
  for (auto edit : std::initializer_list<void (*)(McpCallFacts&)>{
           [](McpCallFacts& f) { f.canonicalUrl += "/"; }, [](McpCallFacts& f) { f.hasAuth = false; },
           [](McpCallFacts& f) { f.transport = "sse"; }, [](McpCallFacts& f) { f.loopbackConfigSha256 = "x"; }}) {
    McpCallFacts drifted = reviewed;
    edit(drifted);
    services.calls.clear();
    EXPECT_EQ(verdict(check_mcp_call_unchanged(pin, drifted, json{{"q", "a"}}, services)),
              "config_failed: " + std::string(kMcpChangedAfterReview));
    EXPECT_EQ(services.calls.size(), 1u);
  }

  // When the preflight itself fails, its own error is passed on and not replaced by the message
  // about a change.
  services.preflight_error = ErrorRecord{"config_failed", "MCP server 'docs' is not registered"};
  EXPECT_EQ(verdict(check_mcp_call_unchanged(pin, reviewed, json{{"q", "a"}}, services)),
            "config_failed: MCP server 'docs' is not registered");

  // preflight_error is still set here and the call succeeds all the same: the direct path does not
  // depend on the preflight.
  auto direct = mcp_call_direct_tool(pin, "docs", "search", json::object(), services);
  ASSERT_TRUE(direct) << verdict(direct);
  EXPECT_EQ(services.calls.back(), "call docs search {}");
  EXPECT_EQ(verdict(mcp_call_direct_tool(pin, "docs", "search", json::object())),
            "unknown_server: no server named docs in mcp-servers.json \u2014 run --cli-mcp-list to see what's configured");
}

}  // namespace
}  // namespace orrivel::local_tool_broker
