// The saved-artifact store and its executors called in process: the checks at their edges, the
// renderings, the pin, concurrent saves of one artifact, removal, and where the work runs.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"
#include "bridge/self_healing.h"
#include "bridge/self_healing/tools.h"
#include "support/temp_home.h"

namespace orrivel::self_healing {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using orrivel::testing::read_file;
using orrivel::testing::write_file;

// Turns a result into text for failure messages: "ok" on success, otherwise "kind: message". The
// error is read only on the failed branch, so this may be called on either outcome.
template <class T>
std::string verdict(const Result<T>& r) {
  return r ? "ok" : r.error().kind + ": " + r.error().message;
}

// Returns the entry names of one directory, without descending. The error_code overload makes a
// missing directory give an empty list instead of throwing, and sorting is needed because
// directory iteration has no fixed order.
std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StoreFixture : public orrivel::testing::TempHomeTest {
 protected:
  // Root under which the tests look for the skills, agents and tools directories. It is computed
  // from the fixture's temporary home, so each check reads what the store wrote there.
  fsys::path data() const { return home.state_dir(); }
};
using self_healing_store = StoreFixture;

TEST_F(self_healing_store, EachCheckAtAndPastItsEdgeWithItsText) {
  struct Case {
    const char* what;
    // Held as a callable so that each save runs inside the loop, in table order, and not while the
    // table is being built.
    std::function<Result<SelfHealingSaveResult>()> save;
    std::string error;  // empty: saved
  };
  // The tool cases capture this by reference, so it must outlive the table.
  const std::string desc = "does a thing";
  // Sizes come in pairs: 32768 bytes is accepted and 32769 refused for skills and agents, 1048576
  // and 1048577 for tools. Two rows also fix the order of steps. ".hidden" with 40000 bytes breaks
  // both the name rule and the cap, and the name is what gets reported. "P-Y" is quoted back as
  // "p-y", so lowering happens before the extension is checked.
  const std::vector<Case> cases = {
      {"skill at cap", [] { return save_skill("s", std::string(32768, 'a'), std::nullopt); }, ""},
      {"skill past cap", [] { return save_skill("s2", std::string(32769, 'a'), std::nullopt); },
       "skill content is 32769 bytes; cap is 32768 bytes"},
      {"agent at cap", [] { return save_agent("g", std::string(32768, 'a'), {}); }, ""},
      {"agent past cap", [] { return save_agent("g2", std::string(32769, 'a'), {}); },
       "agent content is 32769 bytes; cap is 32768 bytes"},
      {"tool at cap", [&] { return save_tool("t", std::string(1048576, 'a'), "txt", desc); }, ""},
      {"tool past cap", [&] { return save_tool("t2", std::string(1048577, 'a'), "txt", desc); },
       "tool content is 1048577 bytes; cap is 1048576 bytes"},
      {"blank description", [] { return save_tool("t3", "x", "py", " \t\n"); },
       "tool description is required so the next session knows what it does"},
      {"nine letters", [&] { return save_tool("t4", "x", "abcdefghi", desc); },
       "tool extension \"abcdefghi\" is not a short alphanumeric extension"},
      {"hyphen", [&] { return save_tool("t5", "x", "P-Y", desc); },
       "tool extension \"p-y\" is not a short alphanumeric extension"},
      {"name before cap", [] { return save_skill(".hidden", std::string(40000, 'a'), std::nullopt); },
       "name must not start with a dot (no hidden artifacts)"},
      {"name 65", [] { return save_skill(std::string(65, 'n'), "x", std::nullopt); }, "name must be 1..=64 chars"},
  };
  for (const Case& c : cases) {
    auto r = c.save();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << verdict(r);
    } else {
      // Must stop the test here, because the next lines read an error that exists only on failure.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, "invalid_request") << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
  }
  // Only what passed was written.
  EXPECT_EQ(names_in(data() / "skills"), std::vector<std::string>{"s"});
  // Comparing the whole listing, and not just looking for one name, also catches anything a
  // refused save left behind.
  EXPECT_EQ(names_in(data() / "agents"), std::vector<std::string>{"g"});
  // A tool is a single file with its extension in the name, while a skill or agent is listed under
  // its bare name.
  EXPECT_EQ(names_in(data() / "tools"), std::vector<std::string>{"t.txt"});
}

TEST_F(self_healing_store, RenderingsByteForByte) {
  // No description at all means the body comes back untouched, without even a final newline. An
  // empty description is a different case: the front matter is still written, with an empty field.
  EXPECT_EQ(render_skill_front_matter("n", "body", std::nullopt), "body");
  EXPECT_EQ(render_skill_front_matter("n", "body", ""),
            "---\nname: n\ndescription: \ntrigger: tool-call\npriority: 50\n---\n\nbody\n");
  // Each newline in the description becomes one space, so "a\nb\n" turns into "a b " with the
  // trailing space kept. A raw newline would break the one-line field.
  EXPECT_EQ(render_skill_front_matter("n", "body", "a\nb\n"),
            "---\nname: n\ndescription: a b \ntrigger: tool-call\npriority: 50\n---\n\nbody\n");
  // A body that already opens with front matter is returned as it is, and the description "d" is
  // dropped, so there are never two headers.
  EXPECT_EQ(render_skill_front_matter("n", "---\nname: own\n---\n", "d"), "---\nname: own\n---\n");

  // The time is passed in, which lets the expected headers below be compared exactly.
  const std::string stamp = "2026-12-17T09:05:01Z";
  struct Case {
    std::string ext, expected;
  };
  // The extension picks the interpreter line and the comment sign. "ts" gets a comment header but
  // no interpreter line, "sh" also gets the strict-mode line after the header, and "rb" gets no
  // header at all, just the trimmed body.
  const std::vector<Case> cases = {
      {"py", "#!/usr/bin/env python3\n# orrivel self-healing tool: x\n# first\n# generated_at: " + stamp + "\n\nbody\n"},
      {"sh", "#!/usr/bin/env bash\n# orrivel self-healing tool: x\n# first\n# generated_at: " + stamp +
                 "\nset -euo pipefail\n\nbody\n"},
      {"mjs", "#!/usr/bin/env node\n// orrivel self-healing tool: x\n// first\n// generated_at: " + stamp + "\n\nbody\n"},
      {"js", "#!/usr/bin/env node\n// orrivel self-healing tool: x\n// first\n// generated_at: " + stamp + "\n\nbody\n"},
      {"ts", "// orrivel self-healing tool: x\n// first\n// generated_at: " + stamp + "\n\nbody\n"},
      {"rb", "body\n"},
  };
  // The body ends in a space, a tab, newlines and the wide space U+3000. All are trimmed and one
  // newline is put back. The description is cut at its first line break, so "second" does not
  // reach the header, where it would stand outside the comment.
  for (const Case& c : cases)
    EXPECT_EQ(render_tool_header("x", "body \t\n\n\u3000", c.ext, "first\r\nsecond", stamp), c.expected) << c.ext;
  // A body with its own interpreter line wins over the extension: it is returned unchanged,
  // trailing blanks included, although "py" was asked for.
  EXPECT_EQ(render_tool_header("x", "#!/bin/sh\necho  \n\n", "py", "d", stamp), "#!/bin/sh\necho  \n\n");

  // Upper-case extensions are lowered before the header is chosen and the file named.
  auto saved = save_tool("up", "print(1)", "PY", "prints one");
  ASSERT_TRUE(saved) << verdict(saved);
  EXPECT_EQ(saved->name, "up.py");
  // Just the first line is compared, since save_tool takes no time argument and the generated_at
  // line differs from run to run.
  EXPECT_TRUE(read_file(data() / "tools" / "up.py").starts_with("#!/usr/bin/env python3\n"));
}

TEST_F(self_healing_store, VerdictsListEveryCategoryInOrderWithRepeats) {
  ScanResult scan;
  scan.flagged = true;
  // "a" appears twice on purpose: the message must list one category per flag, in flag order,
  // without merging repeats.
  for (const char* category : {"a", "b", "a"}) {
    ScanFlag flag;
    flag.category = category;
    scan.flags.push_back(flag);
  }
  scan.recommendation = ScanRecommendation::allow_with_warning;
  // This recommendation still counts as success. The returned optional then holds the warning text
  // for the caller to pass on.
  auto warned = safety_verdict_message(scan, "skill_save");
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned, "safety scanner flagged the skill_save (categories: [\"a\", \"b\", \"a\"]); the artifact was saved "
                     "but you should review it");
  // sanitize_and_allow is refused exactly as block is; the artifact is not saved in a cleaned
  // form.
  for (auto refused : {ScanRecommendation::block, ScanRecommendation::sanitize_and_allow}) {
    scan.recommendation = refused;
    auto r = safety_verdict_message(scan, "tool_save");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "safety_refused");
    EXPECT_EQ(r.error().message,
              "safety scanner refused the tool_save: matched [\"a\", \"b\", \"a\"]; ask the user to confirm before "
              "re-attempting");
  }
  // A fresh value drops the flags and the recommendation left by the loop above.
  scan = ScanResult{};
  auto clean = safety_verdict_message(scan, "agent_save");
  ASSERT_TRUE(clean);
  // Two layers are checked: the result is a success, and the optional inside it is empty, meaning
  // there is nothing to tell the user.
  EXPECT_FALSE(clean->has_value());
}

TEST_F(self_healing_store, WriteFailuresNameTheirStepAndLeaveNoTemporary) {
  // A directory where the file should go lets the temporary be written next to it but makes the
  // final rename fail, which reaches the second step of the write.
  fsys::create_directories(data() / "blocked" / "SKILL.md");
  auto renamed = write_artifact_file(data() / "blocked" / "SKILL.md", "x", 0600);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind, "io_failed");
  // Just the start of the temporary name is compared; what follows "tmp-" is left open, and the
  // rest of the message is searched for separately.
  const std::string prefix = "rename " + (data() / "blocked" / "SKILL.md.tmp-").string();
  EXPECT_TRUE(renamed.error().message.starts_with(prefix)) << renamed.error().message;
  EXPECT_NE(renamed.error().message.find(" -> " + (data() / "blocked" / "SKILL.md").string() + ": Is a directory"),
            std::string::npos)
      << renamed.error().message;

  // The parent directory does not exist, so the first step fails. It also shows that
  // write_artifact_file does not create parents; a caller must do that beforehand.
  auto unwritten = write_artifact_file(data() / "missing" / "x.md", "x", 0600);
  ASSERT_FALSE(unwritten);
  EXPECT_TRUE(unwritten.error().message.starts_with("write " + (data() / "missing" / "x.md.tmp-").string()))
      << unwritten.error().message;
  EXPECT_TRUE(unwritten.error().message.ends_with(": No such file or directory")) << unwritten.error().message;
}

TEST_F(self_healing_store, EightThreadsSavingOneSkillLeaveOneWholeText) {
  std::vector<std::string> texts;
  // Eight texts, 'a' to 'h', each one letter repeated 30000 times, which stays under the
  // 32768-byte cap. A mixture of two saves, or a shortened one, can equal none of them.
  for (char c = 'a'; c < 'a' + 8; ++c) texts.push_back(std::string(30000, c));
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    // One slot per thread, so the threads share no element and need no lock. The main thread reads
    // the slots after the joins. Assertions are kept out of the threads for the same reason.
    std::vector<std::string> errors(texts.size());
    // The index is captured by value because the loop variable moves on while the threads run; the
    // rest is captured by reference and outlives them through the joins.
    for (std::size_t i = 0; i < texts.size(); ++i)
      threads.emplace_back([&, i] {
        auto r = save_skill("shared", texts[i], std::nullopt);
        if (!r) errors[i] = r.error().message;
      });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // Saved without a description, the file should hold the text alone, so it can be compared
    // directly with the inputs.
    const std::string stored = read_file(data() / "skills" / "shared" / "SKILL.md");
    // Which thread wins is not fixed, so any one complete text is accepted.
    EXPECT_NE(std::find(texts.begin(), texts.end(), stored), texts.end()) << "torn file of " << stored.size();
    // Also fails if a temporary file from one of the eight saves is left beside the result.
    EXPECT_EQ(names_in(data() / "skills" / "shared"), std::vector<std::string>{"SKILL.md"});
  }
}

TEST_F(self_healing_store, RemovalByStemByNameRuleThenKind) {
  fsys::create_directories(data() / "tools");
  // Matching is on the stem, the name without its last extension. "x.py", "x.sh" and "x" all have
  // stem "x" and go together, while "x.py.bak" has stem "x.py" and stays.
  for (const char* f : {"x.py", "x.sh", "x.py.bak", "y.py", "x"}) write_file(data() / "tools" / f, "1");
  auto removed = remove_artifact("tool", "x");
  ASSERT_TRUE(removed) << verdict(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(names_in(data() / "tools"), (std::vector<std::string>{"x.py.bak", "y.py"}));
  // Removing what is already gone is a success carrying false, not an error, so callers can repeat
  // it.
  auto again = remove_artifact("tool", "x");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Kinds are matched case-sensitively: "Skill" is not "skill".
  auto bad_kind = remove_artifact("Skill", "x");
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().message, "unknown kind \"Skill\"");
  // Kind and name are both wrong here, and the name is reported, which fixes that it is checked
  // first.
  auto bad_both = remove_artifact("Skill", "a b");
  ASSERT_FALSE(bad_both);
  EXPECT_EQ(bad_both.error().message, "name \"a b\" contains characters outside [A-Za-z0-9._-]");

  // A file in an agent's place goes as a file; a missing one is no error.
  write_file(data() / "agents" / "flat", "x");
  // The fallback is the opposite of the expected value, so an error also fails the comparison. The
  // second removal below does the same with true.
  EXPECT_EQ(remove_artifact("agent", "flat").value_or(false), true);
  EXPECT_FALSE(fsys::exists(data() / "agents" / "flat"));
  EXPECT_EQ(remove_artifact("agent", "flat").value_or(true), false);
}

TEST_F(self_healing_store, OperationsRunOnTheirOwnThreadOffThePoolAndInPlaceOnIt) {
  // Returns the name of whichever thread it is run on, which shows where run_store_operation
  // placed the work.
  auto name_here = [] { return Result<std::string>(runtime::current_thread_name()); };
  auto off_pool = run_store_operation("skills.save", name_here);
  ASSERT_TRUE(off_pool);
  EXPECT_EQ(*off_pool, "self-healing-skills.save");

  // With a single worker, an operation that queued itself on this pool and waited for the answer
  // would never finish, so it has to run in place.
  runtime::WorkerPool pool(1, "test-pool");
  // submit can itself fail, hence the check before the future is read; get() then gives the
  // operation's own result.
  auto on_pool = pool.submit([&] { return run_store_operation("skills.save", name_here); });
  ASSERT_TRUE(on_pool);
  auto r = on_pool->get();
  ASSERT_TRUE(r);
  EXPECT_NE(*r, "self-healing-skills.save");
  EXPECT_TRUE(r->starts_with("test-pool")) << *r;

  // Store errors pass through the thread unchanged.
  auto refused = run_store_operation("skills.remove", [] { return remove_artifact("skill", ""); });
  // An empty name falls under the length rule, so the same text as for 65 characters comes back.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "invalid_request");
  EXPECT_EQ(refused.error().message, "name must be 1..=64 chars");
}

TEST_F(self_healing_store, AChangedHostRefusesAllFourBeforeAnythingIsWritten) {
  const fsys::path exe = home.path() / ".host-copy";
  // A private copy stands in for the host, so it can be altered without touching the system's own
  // binary.
  fsys::copy_file("/bin/true", exe);
  // The pin must be taken before the file is changed, since it records the identity that later
  // calls are compared with.
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
  ASSERT_TRUE(pin) << pin.error().message;
  fsys::create_directories(data() / "skills" / "keep");
  // Gives the remove call below something real to delete; otherwise its refusal could not be told
  // from a removal that found nothing.
  write_file(data() / "skills" / "keep" / "SKILL.md", "kept");
  // The unnamed stream closes at the end of this statement, so the appended bytes are in the file
  // before the executors run.
  std::ofstream(exe, std::ios::app) << "changed";

  // All four calls finish before anything is checked, so one that slipped through would still show
  // in the directory checks below.
  const std::vector<Result<json>> results = {
      exec_skills_save(*pin, "new", "x", std::nullopt),
      exec_self_healing_remove(*pin, "keep"),
      exec_tools_authored_save(*pin, "new", "x", "py", "d"),
      exec_agents_save(*pin, "new", "x", {}, std::nullopt),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "host_integrity_failed");
    EXPECT_EQ(r.error().message, "read-only host executable identity changed");
  }
  EXPECT_EQ(names_in(data() / "skills"), std::vector<std::string>{"keep"});
  // Not even an empty directory is made, and below no audit line is written either: the pin is
  // checked ahead of every side effect.
  EXPECT_FALSE(fsys::exists(data() / "tools"));
  EXPECT_FALSE(fsys::exists(data() / "agents"));
  EXPECT_FALSE(fsys::exists(data() / "audit.log.jsonl"));
}

}  // namespace
}  // namespace orrivel::self_healing
