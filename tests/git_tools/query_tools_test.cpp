#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "bridge/git_tools/tools.h"
#include "bridge/input_halt.h"
#include "bridge/runtime.h"
#include "git_fixture.h"

namespace orrivel::git_tools::testing {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// What git itself reports in its machine-readable v2 form, reduced to what the tool shows.
struct Reference {
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  std::vector<GitStatusEntry> entries;
};

Reference porcelain_v2(const fs::path& repo) {
  const std::string out = git(repo, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
  std::vector<std::string> records;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t nul = out.find('\0', start);
    records.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  auto field_skip = [](const std::string& r, int fields) {
    std::size_t pos = 0;
    for (int i = 0; i < fields; ++i) pos = r.find(' ', pos) + 1;
    return r.substr(pos);
  };
  auto letter = [](char c) { return std::string(1, c == '.' ? ' ' : c); };
  Reference ref;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    if (r.starts_with("# branch.head ")) {
      std::string head = r.substr(14);
      if (head != "(detached)") ref.branch = head;
    } else if (r.starts_with("# branch.oid ")) {
      std::string oid = r.substr(13);
      if (oid != "(initial)") ref.commit = oid;
    } else if (r.starts_with("1 ")) {
      ref.entries.push_back({letter(r[2]), letter(r[3]), field_skip(r, 8), std::nullopt});
    } else if (r.starts_with("2 ")) {
      ref.entries.push_back({letter(r[2]), letter(r[3]), field_skip(r, 9), records[++i]});
    } else if (r.starts_with("? ")) {
      ref.entries.push_back({"?", "?", r.substr(2), std::nullopt});
    }
  }
  return ref;
}

std::vector<GitStatusEntry> entries_of(const ordered_json& result) {
  std::vector<GitStatusEntry> entries;
  for (const auto& e : result["entries"]) {
    GitStatusEntry entry{e["indexStatus"], e["worktreeStatus"], e["path"], std::nullopt};
    if (e.contains("originalPath")) entry.originalPath = e["originalPath"];
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

using StatusToolTest = GitRepoTest;

TEST_F(StatusToolTest, ReportsWhatGitReportsInEachRepositoryState) {
  struct Case {
    const char* name;
    bool with_commit;
    std::function<void(GitRepoTest&, const fs::path&)> arrange;
  };
  const Case cases[] = {
      {"clean", true, [](GitRepoTest&, const fs::path&) {}},
      {"untracked directory lists each file", true,
       [](GitRepoTest& t, const fs::path& r) {
         t.write(r / "new" / "a.txt", "a");
         t.write(r / "new" / "deep" / "b.txt", "b");
       }},
      {"staged rename and a modification", true,
       [](GitRepoTest& t, const fs::path& r) {
         git(r, {"mv", "README", "RENAMED"});
         t.write(r / "RENAMED", "hello\nmore\n");
       }},
      {"detached head", true,
       [](GitRepoTest& t, const fs::path& r) {
         git(r, {"checkout", "-q", "--detach"});
         t.write(r / "loose", "x");
       }},
      {"unborn branch", false,
       [](GitRepoTest& t, const fs::path& r) {
         t.write(r / "first.txt", "x");
         git(r, {"add", "first.txt"});
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path repo = make_repo("repo" + std::to_string(n++), c.with_commit);
    c.arrange(*this, repo);
    auto result = git_status_tool(pin(), {repo.string()});
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    const Reference ref = porcelain_v2(repo);
    EXPECT_EQ(keys(*result), (std::vector<std::string>{"actionClass", "repoPath", "branch", "commit", "clean",
                                                       "entries", "output"}));
    EXPECT_EQ((*result)["actionClass"], "read");
    EXPECT_EQ((*result)["repoPath"], repo.string());
    EXPECT_EQ((*result)["branch"], ref.branch ? ordered_json(*ref.branch) : ordered_json(nullptr)) << c.name;
    EXPECT_EQ((*result)["commit"], ref.commit ? ordered_json(*ref.commit) : ordered_json(nullptr)) << c.name;
    EXPECT_EQ(entries_of(*result), ref.entries) << c.name;
    EXPECT_EQ((*result)["clean"], ref.entries.empty()) << c.name;
    EXPECT_EQ(keys((*result)["output"]), (std::vector<std::string>{"exitCode", "stdout", "stderr", "truncated",
                                                                   "timedOut", "halted", "approvalPending",
                                                                   "durationMs"}));
    EXPECT_EQ((*result)["output"]["exitCode"], 0);
  }
}

TEST_F(StatusToolTest, SubdirectoryGivesTheRootAndShownPathsAreRedacted) {
  const fs::path repo = make_repo("repo");
  fs::create_directories(repo / "sub");
  write(repo / "ghp_abcdef123", "x");
  auto result = git_status_tool(pin(), {(repo / "sub").string()});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["repoPath"], repo.string());
  EXPECT_EQ((*result)["entries"][0]["path"], "[REDACTED]");
  EXPECT_EQ((*result)["output"]["stdout"], std::string("?? [REDACTED]\0", 14));
}

TEST_F(StatusToolTest, RunsTheSameOnAPoolWorker) {
  const fs::path repo = make_repo("repo");
  write(repo / "new.txt", "n");
  auto expected = git_status_tool(pin(), {repo.string()});
  ASSERT_TRUE(expected);
  runtime::WorkerPool pool(1, "git-test-pool");
  auto future = pool.submit([&] { return git_status_tool(pin(), {repo.string()}); });
  ASSERT_TRUE(future);
  auto on_worker = future->get();
  ASSERT_TRUE(on_worker) << on_worker.error().message;
  EXPECT_EQ((*on_worker)["entries"], (*expected)["entries"]);
  pool.shutdown();
}

TEST_F(StatusToolTest, ListingsLongerThanTheShownBoundStillGiveEveryEntry) {
  const fs::path repo = make_repo("repo");
  for (int i = 0; i < 3000; ++i) write(repo / fmt::format("file-with-a-long-name-{:05}.txt", i), "x");
  auto result = git_status_tool(pin(), {repo.string()});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["entries"].size(), 3000u);
  EXPECT_EQ((*result)["entries"][2999]["path"], "file-with-a-long-name-02999.txt");
  EXPECT_TRUE((*result)["output"]["truncated"]);
  EXPECT_NE((*result)["output"]["stdout"].get<std::string>().find(" middle bytes omitted ..."), std::string::npos);
}

TEST_F(StatusToolTest, AHaltKillsAHungStatusAndFailsTheTool) {
  const fs::path repo = make_repo("repo");
  // The real git for everything but the listing itself, which hangs with a second group member.
  ScriptFile hanging(
      "for a in \"$@\"; do [ \"$a\" = status ] && { /bin/sleep 100 & echo $! > \"$0.pid\"; wait; }; done\n"
      "exec /usr/bin/git \"$@\"\n");
  ScopedGitBinary seam(hanging.path());
  std::chrono::steady_clock::time_point fired;
  std::thread trigger([&] {
    while (!fs::exists(hanging.path().string() + ".pid")) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    fired = std::chrono::steady_clock::now();
    engage_halt("test halt", false);
  });
  auto result = git_status_tool(pin(), {repo.string()});
  const auto ended = std::chrono::steady_clock::now();
  trigger.join();
  release_halt();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ErrorRecord{"input_halted", "git status was killed by the emergency stop"}));
  EXPECT_LT(ended - fired, 300ms);
  const std::string pid = orrivel::testing::read_file(hanging.path().string() + ".pid");
  const std::string stat = orrivel::testing::read_file("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
  EXPECT_TRUE(stat.empty() || stat[stat.rfind(')') + 2] == 'Z') << stat;
}

TEST(CommandOutputTest, ASignalDeathWritesANullExitCode) {
  GitCommandOutput killed;
  killed.timedOut = true;
  killed.durationMs = 20000;
  EXPECT_EQ(serialize_git_command_output(killed).dump(),
            R"({"exitCode":null,"stdout":"","stderr":"","truncated":false,"timedOut":true,"halted":false,"approvalPending":false,"durationMs":20000})");
}

TEST(PorcelainParseTest, ReadsWholeRecordsOnly) {
  using namespace std::string_literals;
  auto full = parse_porcelain_status("R  new\0old\0 M a b\0?? c\0"s);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (std::vector<GitStatusEntry>{{"R", " ", "new", "old"}, {" ", "M", "a b", std::nullopt},
                                                {"?", "?", "c", std::nullopt}}));
  // A listing cut at its bound: the unterminated record and a rename without its source go.
  auto cut = parse_porcelain_status("?? a\0?? partial-na"s, false);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (std::vector<GitStatusEntry>{{"?", "?", "a", std::nullopt}}));
  auto cut_rename = parse_porcelain_status("?? a\0R  new\0"s, false);
  ASSERT_TRUE(cut_rename);
  EXPECT_EQ(cut_rename->size(), 1u);
  for (std::string bad : {"?\0"s, "??x\0"s}) {
    auto refused = parse_porcelain_status(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "git status returned a malformed porcelain record");
  }
  auto no_source = parse_porcelain_status(" C copy\0"s);
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().message, "git status omitted the source path for a rename or copy");
  EXPECT_EQ(untracked_status_paths(*full), std::vector<std::string>{"c"});
}

TEST(RepoPathsTest, RefusesPathsThatLeaveTheRepository) {
  struct Case {
    std::vector<std::string> paths;
    bool allow_empty;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {{}, true, ""},
      {{}, false, "at least one path is required"},
      {std::vector<std::string>(257, "a"), true, "257 paths exceeds the cap of 256"},
      {{"a", ""}, true, "paths cannot be empty or contain NUL bytes"},
      {{std::string("a\0b", 3)}, true, "paths cannot be empty or contain NUL bytes"},
      {{std::string(8193, 'a')}, true, "path is 8193 bytes; the cap is 8192"},
      {{"../x"}, true, "path \"../x\" must stay relative to the repository and cannot contain parent traversal"},
      {{"/etc/passwd"}, true,
       "path \"/etc/passwd\" must stay relative to the repository and cannot contain parent traversal"},
      {{"a/../b"}, true, "path \"a/../b\" must stay relative to the repository and cannot contain parent traversal"},
      {{"./"}, true, "path \"./\" does not name a scoped repository path"},
      {{"./a", "dir/", "*.txt"}, false, ""},
  };
  for (const Case& c : cases) {
    auto verdict = validate_repo_paths(c.paths, c.allow_empty);
    if (c.message.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().message;
    } else {
      ASSERT_FALSE(verdict) << c.message;
      EXPECT_EQ(verdict.error().kind, "invalid_args");
      EXPECT_EQ(verdict.error().message, c.message);
    }
  }
  // 8192 two-byte letters pass a character count of the schema and fail this byte cap.
  std::string wide;
  for (int i = 0; i < 8192; ++i) wide += "\u00e9";
  EXPECT_EQ(validate_repo_paths({wide}, true).error().message, "path is 16384 bytes; the cap is 8192");
}

using DiffToolTest = GitRepoTest;

TEST_F(DiffToolTest, DiffsTheWorkTreeOrTheIndexForChosenPaths) {
  const fs::path repo = make_repo("repo");
  write(repo / "--cached", "option-like name\n");
  git(repo, {"add", "--", "--cached"});
  git(repo, {"commit", "-q", "-m", "second"});
  write(repo / "README", "hello\nworking\n");
  write(repo / "--cached", "changed\n");
  git(repo, {"add", "--", "--cached"});

  auto unstaged = git_diff_tool(pin(), {repo.string(), false, {}});
  ASSERT_TRUE(unstaged) << unstaged.error().message;
  EXPECT_EQ(keys(*unstaged),
            (std::vector<std::string>{"actionClass", "repoPath", "branch", "commit", "staged", "paths", "output"}));
  const std::string unstaged_text = (*unstaged)["output"]["stdout"];
  EXPECT_NE(unstaged_text.find("+working"), std::string::npos);
  EXPECT_EQ(unstaged_text.find("+changed"), std::string::npos);

  // The path that looks like an option is a path: "--" always precedes the list.
  auto staged = git_diff_tool(pin(), {(repo / ".").string(), true, {"--cached"}});
  ASSERT_TRUE(staged) << staged.error().message;
  const std::string staged_text = (*staged)["output"]["stdout"];
  EXPECT_NE(staged_text.find("+changed"), std::string::npos);
  EXPECT_EQ(staged_text.find("working"), std::string::npos);
  EXPECT_EQ((*staged)["staged"], true);
  EXPECT_EQ((*staged)["paths"], ordered_json::array({"--cached"}));
  EXPECT_EQ((*staged)["branch"], "main");

  auto refused = git_diff_tool(pin(), {repo.string(), false, {"../outside"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "invalid_args");
}

TEST_F(DiffToolTest, AChangedHostPinRunsNothing) {
  const fs::path repo = make_repo("repo");
  const auto& p = pin();
  write(pinned_file(), "replaced executable");
  auto refused = git_diff_tool(p, {repo.string(), false, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "host_integrity_failed");
}

}  // namespace
}  // namespace orrivel::git_tools::testing
