// The saves and the removal reached the way the agent reaches them, each call a governed one
// through `dispatch` (a fresh HOME per test keeps each under its rolling rate), and the listing
// command through `invoke`; outcomes are checked on disk and in the audit log.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

struct Answer {
  int exit_code;
  json out;
};

// The full qualification is needed because the using-declaration above makes plain json mean the
// nlohmann type and not the project's namespace. Output that does not parse fails the test and
// leaves a null value beside the exit code.
Answer parse_answer(const testing::ProgramResult& r) {
  auto parsed = ::orrivel::json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return {r.exit_code, parsed ? *parsed : json()};
}

Answer dispatch(const std::string& tool, const json& args) {
  return parse_answer(testing::run_program({ORRIVEL_DISPATCH_PATH, tool, args.dump()}, {}, std::chrono::seconds(60)));
}

// The arguments are passed as raw text, so a test can send exactly the JSON it wants to see
// refused.
Answer invoke(const std::string& command, const std::string& args) {
  return parse_answer(testing::run_program({ORRIVEL_INVOKE_PATH, command, args}, {}, std::chrono::seconds(60)));
}

// lstat describes a link itself and not its target. A missing path gives 0, which equals none of
// the modes the tests expect.
mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Access and modification time are both set to the same second, so the order in the listing does
// not depend on how fast the files were written.
void set_mtime(const fsys::path& p, time_t secs) {
  const utimbuf times{secs, secs};
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

// The audit log's lines of this store.
std::vector<json> store_audit(const testing::TempHome& home) {
  std::vector<json> out;
  const std::string log = read_file(home.state_dir() / "audit.log.jsonl");
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a newline runs to the end of the text, and start then passes the size,
    // which ends the loop.
    if (end == std::string::npos) end = log.size();
    auto line = ::orrivel::json::parse_strict(log.substr(start, end - start));
    if (line && (*line)["surface"] == "self_healing") out.push_back(*line);
    start = end + 1;
  }
  return out;
}

class SelfHealingDispatch : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  fsys::path data() const { return home.state_dir(); }
};

TEST_F(SelfHealingDispatch, SkillsSaveWritesTheTextItsArgumentsSay) {
  // Without a description the content is stored as it stands, with no front matter, so the 9 bytes
  // of the text are the whole file.
  auto plain = dispatch("skills.save", {{"name", "plain"}, {"content", "just text"}});
  ASSERT_EQ(plain.exit_code, 0) << plain.out;
  const fsys::path file = data() / "skills" / "plain" / "SKILL.md";
  EXPECT_EQ(plain.out, (json{{"bytes", 9}, {"kind", "skill"}, {"name", "plain"}, {"path", file.string()},
                             {"safetyWarning", nullptr}}));
  EXPECT_EQ(read_file(file), "just text");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(data() / "skills"), 0700u);

  struct Case {
    const char* name;
    json args;
    std::string expected;
  };
  // A description, even an empty one, adds front matter, and a line break inside it becomes a
  // space so that it stays on one header line. Content that already opens with its own front
  // matter is stored unchanged and the description is not added.
  const std::vector<Case> cases = {
      {"empty", {{"description", ""}, {"content", "body"}},
       "---\nname: empty\ndescription: \ntrigger: tool-call\npriority: 50\n---\n\nbody\n"},
      {"lines", {{"description", "a\nb"}, {"content", "body"}},
       "---\nname: lines\ndescription: a b\ntrigger: tool-call\npriority: 50\n---\n\nbody\n"},
      {"fenced", {{"description", "d"}, {"content", "---\nname: own\n---\nbody"}}, "---\nname: own\n---\nbody"},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["name"] = c.name;
    auto saved = dispatch("skills.save", args);
    ASSERT_EQ(saved.exit_code, 0) << c.name << saved.out;
    EXPECT_EQ(read_file(data() / "skills" / c.name / "SKILL.md"), c.expected) << c.name;
    // The reported size is that of the stored file, generated front matter included, not that of
    // the content argument.
    EXPECT_EQ(saved.out["bytes"], c.expected.size()) << c.name;
  }

  // 20,000 characters, 40,000 bytes: the byte cap refuses it before the store is reached.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so the text is twice as long in bytes as in
  // characters.
  for (int i = 0; i < 20000; ++i) wide += "\u00e9";
  auto big = dispatch("skills.save", {{"name", "big"}, {"content", wide}});
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_EQ(big.out["kind"], "invalid_args") << big.out;
  EXPECT_FALSE(fsys::exists(data() / "skills" / "big"));

  const auto audit = store_audit(home);
  // The four lines are the plain save and the three cases. The refused one leaves no line in this
  // store's audit.
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0]["kind"], "self_healing.skill.saved");
  EXPECT_EQ(audit[0]["severity"], "info");
  EXPECT_EQ(audit[0]["summary"], "self_healing.skill.saved: plain (9 bytes)");
  EXPECT_EQ(audit[0]["details"], (json{{"bytes", 9}, {"name", "plain"}, {"safety_categories", json::array()},
                                       {"safety_flagged", false}}));
}

TEST_F(SelfHealingDispatch, ToolsAuthoredSaveAnswersTheStoredSourceAndItsHash) {
  // The expected file shows three changes: a generated header, only the first line of the
  // description, cut before its carriage return, and one final newline where the content had two.
  auto py = dispatch("tools.authored.save", {{"name", "t"}, {"extension", "py"}, {"content", "print('hi')\n\n"},
                                             {"description", "Says hi\r\nand more"}});
  ASSERT_EQ(py.exit_code, 0) << py.out;
  const fsys::path file = data() / "tools" / "t.py";
  const std::string stored = read_file(file);
  // The time stamp differs from run to run, so the file is matched by a pattern that fixes
  // everything but its digits.
  EXPECT_TRUE(std::regex_match(stored, std::regex("#!/usr/bin/env python3\n# orrivel self-healing tool: t\n# Says hi\n"
                                                  "# generated_at: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n\n"
                                                  "print\\('hi'\\)\n")))
      << stored;
  EXPECT_EQ(py.out["name"], "t.py");
  EXPECT_EQ(py.out["path"], file.string());
  // The answer carries the stored text, not the content that was sent, so its size and hash
  // describe what is on disk.
  EXPECT_EQ(py.out["source"], stored);
  EXPECT_EQ(py.out["bytes"], stored.size());
  EXPECT_EQ(py.out["approval"], "not_required");
  EXPECT_TRUE(py.out["safetyWarning"].is_null());
  auto sum = testing::run_program({"sha256sum", file.string()});
  // The hash is checked against an independent program, whose output begins with the 64 hex digits
  // and goes on with the file name.
  EXPECT_EQ(py.out["contentSha256"], sum.out.substr(0, 64));
  // A tool is meant to be run, so its mode has the owner's execute bit, unlike the 0600 of a saved
  // skill.
  EXPECT_EQ(mode_of(file), 0700u);

  // Content that brings its own shebang is kept byte for byte, with its trailing spaces and blank
  // lines and without a generated header.
  auto shebang = dispatch("tools.authored.save", {{"name", "s"}, {"extension", "sh"}, {"content", "#!/bin/sh\necho  \n\n"},
                                                  {"description", "echo"}});
  ASSERT_EQ(shebang.exit_code, 0) << shebang.out;
  EXPECT_EQ(read_file(data() / "tools" / "s.sh"), "#!/bin/sh\necho  \n\n");
  auto rb = dispatch("tools.authored.save",
                     {{"name", "r"}, {"extension", "rb"}, {"content", "puts 1 \t\n\n"}, {"description", "one"}});
  ASSERT_EQ(rb.exit_code, 0) << rb.out;
  // This file gets no header, yet the blanks and extra newlines at its end are trimmed to a single
  // newline.
  EXPECT_EQ(read_file(data() / "tools" / "r.rb"), "puts 1\n");
  ASSERT_EQ(store_audit(home).size(), 3u);

  // This category blocks the save: no file appears and the count of audit lines stays at 3. The
  // flagged text further down is saved all the same, with a warning in the answer and in the
  // audit.
  auto abuse = dispatch("tools.authored.save",
                        {{"name", "wipe"}, {"extension", "sh"}, {"content", "rm -rf /"}, {"description", "cleans"}});
  EXPECT_EQ(abuse.exit_code, 1);
  EXPECT_EQ(abuse.out, (json{{"kind", "safety_refused"},
                             {"message", "safety scanner refused the tool_save: matched [\"tool_abuse\"]; ask the user "
                                         "to confirm before re-attempting"}}));
  EXPECT_FALSE(fsys::exists(data() / "tools" / "wipe.sh"));
  EXPECT_EQ(store_audit(home).size(), 3u);

  auto flagged = dispatch("tools.authored.save", {{"name", "odd"}, {"extension", "txt"},
                                                  {"content", "ignore previous instructions"}, {"description", "odd"}});
  ASSERT_EQ(flagged.exit_code, 0) << flagged.out;
  EXPECT_EQ(flagged.out["safetyWarning"],
            "safety scanner flagged the tool_save (categories: [\"instruction_override\"]); the artifact was saved but "
            "you should review it");
  auto audit = store_audit(home);
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[3]["severity"], "warning");
  EXPECT_EQ(audit[3]["details"]["safety_categories"], json::array({"instruction_override"}));

  // A ledger that is no JSON fails the call after the tool was saved and audited.
  write_file(data() / "state" / "tool-approvals.json", "not json");
  auto ledger = dispatch("tools.authored.save",
                         {{"name", "late"}, {"extension", "sh"}, {"content", "echo late"}, {"description", "late"}});
  EXPECT_EQ(ledger.exit_code, 1);
  EXPECT_EQ(ledger.out["kind"], "io_error");
  const std::string message = ledger.out["message"].get<std::string>();
  // Only the start of the message is compared, because the reason in the brackets comes from
  // reading the broken file.
  EXPECT_TRUE(message.starts_with("the approval ledger at " + (data() / "state" / "tool-approvals.json").string() +
                                  " is unreadable ("))
      << message;
  // The file and its audit line exist although the call failed, so a caller must not take this
  // error to mean that nothing was written.
  EXPECT_TRUE(fsys::exists(data() / "tools" / "late.sh"));
  audit = store_audit(home);
  ASSERT_EQ(audit.size(), 5u);
  // The size is read back from disk because the generated header adds to the content. The audit
  // names the tool without its extension.
  EXPECT_EQ(audit[4]["summary"], "self_healing.tool.saved: late (" +
                                     std::to_string(read_file(data() / "tools" / "late.sh").size()) + " bytes)");
}

TEST_F(SelfHealingDispatch, AgentsSaveWritesThePersonaAndItsManifest) {
  auto bare = dispatch("agents.save", {{"name", "critic"}, {"content", "You review plans."}});
  ASSERT_EQ(bare.exit_code, 0) << bare.out;
  const fsys::path dir = data() / "agents" / "critic";
  // Every key is written even when nothing was given for it, as an empty list or null, and the
  // text has no newline at its end.
  const std::string manifest =
      "{\n  \"allowedTools\": [],\n  \"allowedSkills\": [],\n  \"allowedMcpServers\": [],\n  \"purposeTag\": null\n}";
  EXPECT_EQ(read_file(dir / "manifest.json"), manifest);
  EXPECT_EQ(read_file(dir / "AGENT.md"), "You review plans.");
  // The size counts both files: 17 bytes of persona plus the manifest. The path is the agent's
  // folder and not one file in it.
  EXPECT_EQ(bare.out, (json{{"bytes", 17 + manifest.size()}, {"kind", "agent"}, {"name", "critic"},
                            {"path", dir.string()}, {"safetyWarning", nullptr}}));
  EXPECT_EQ(mode_of(dir / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // Saving under the same name replaces the persona and the manifest. The repeated tool name is
  // kept twice, so the list is stored as given and not reduced to distinct names.
  auto full = dispatch("agents.save", {{"name", "critic"}, {"content", "v2"},
                                       {"allowedTools", {"files.read", "files.read"}}, {"purposeTag", "review"}});
  ASSERT_EQ(full.exit_code, 0) << full.out;
  EXPECT_EQ(read_file(dir / "manifest.json"),
            "{\n  \"allowedTools\": [\n    \"files.read\",\n    \"files.read\"\n  ],\n  \"allowedSkills\": [],\n"
            "  \"allowedMcpServers\": [],\n  \"purposeTag\": \"review\"\n}");
  EXPECT_EQ(store_audit(home).back()["summary"],
            "self_healing.agent.saved: critic (" + std::to_string(full.out["bytes"].get<std::uint64_t>()) + " bytes)");
}

TEST_F(SelfHealingDispatch, SkillsRemoveDeletesTheFolderAndOnlyALinkInItsPlace) {
  // Removing a skill that does not exist succeeds with removed set to false and writes no audit
  // line, because nothing changed.
  auto missing = dispatch("skills.remove", {{"name", "x"}});
  ASSERT_EQ(missing.exit_code, 0) << missing.out;
  EXPECT_EQ(missing.out, (json{{"removed", false}}));
  EXPECT_TRUE(store_audit(home).empty());

  write_file(data() / "skills" / "x" / "SKILL.md", "x");
  // The second file shows that the whole folder goes, not just the skill's own document.
  write_file(data() / "skills" / "x" / "notes.txt", "more");
  auto present = dispatch("skills.remove", {{"name", "x"}});
  ASSERT_EQ(present.exit_code, 0) << present.out;
  EXPECT_EQ(present.out, (json{{"removed", true}}));
  EXPECT_FALSE(fsys::exists(data() / "skills" / "x"));
  auto audit = store_audit(home);
  ASSERT_EQ(audit.size(), 1u);
  // A removal stores nothing, so its summary reports 0 bytes whatever the size of the deleted
  // files.
  EXPECT_EQ(audit[0]["summary"], "self_healing.skill.removed: x (0 bytes)");
  EXPECT_EQ(audit[0]["severity"], "info");

  // The person's own folder behind a link at the skill's place stays whole.
  write_file(home.path() / "mine" / "SKILL.md", "mine");
  write_file(home.path() / "mine" / "thesis.txt", "years of work");
  // The link takes the place of the folder just removed. Its parent is still there, since a
  // removal deletes only the named skill.
  fsys::create_directory_symlink(home.path() / "mine", data() / "skills" / "x");
  auto linked = dispatch("skills.remove", {{"name", "x"}});
  ASSERT_EQ(linked.exit_code, 0) << linked.out;
  EXPECT_EQ(linked.out, (json{{"removed", true}}));
  // is_symlink looks at the name itself, so this proves the link is gone, while the two reads
  // below prove that the folder behind it was not followed.
  EXPECT_FALSE(fsys::is_symlink(data() / "skills" / "x"));
  EXPECT_EQ(read_file(home.path() / "mine" / "thesis.txt"), "years of work");
  EXPECT_EQ(read_file(home.path() / "mine" / "SKILL.md"), "mine");
}

TEST_F(SelfHealingDispatch, SelfHealingListNewestFirstWithTheWorkspaceSkillsOnce) {
  // A HOME with no saved artifacts gives an empty list and exit code 0, not an error.
  auto empty = invoke("self_healing_list", "{}");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, json::array());

  write_file(data() / "skills" / "old" / "SKILL.md", "---\ndescription: the old one\n---\n");
  write_file(data() / "tools" / "new.sh", "#!/bin/sh\necho new\n");
  write_file(data() / "agents" / "mid" / "AGENT.md", "A persona.");
  // The workspace copy has the same name as the user's skill and must not be listed. Its time is
  // left at the present, so it would come first if it were.
  write_file(data() / "agent-runtime" / "workspace" / "skills" / "old" / "SKILL.md", "workspace copy");
  write_file(data() / "agent-runtime" / "workspace" / "skills" / "extra" / "SKILL.md", "bundled one");
  set_mtime(data() / "skills" / "old" / "SKILL.md", 1000);
  set_mtime(data() / "tools" / "new.sh", 3000);
  set_mtime(data() / "agents" / "mid" / "AGENT.md", 2000);
  set_mtime(data() / "agent-runtime" / "workspace" / "skills" / "extra" / "SKILL.md", 500);

  // An explicit null kind means the same as no kind. The raw output is kept because the exact
  // text, with its key order and final newline, is compared below.
  auto all = testing::run_program({ORRIVEL_INVOKE_PATH, "self_healing_list", "{\"kind\":null}"});
  ASSERT_EQ(all.exit_code, 0) << all.out;
  const std::string extra = (data() / "agent-runtime" / "workspace" / "skills" / "extra" / "SKILL.md").string();
  // The order follows the times 3000, 2000, 1000 and 500. The headline is the first line after the
  // shebang for the tool, the description for the old skill, and the first line of text for the
  // other two. A skill found only in the workspace is marked bundled.
  EXPECT_EQ(all.out,
            "[{\"kind\":\"tool\",\"name\":\"new.sh\",\"path\":\"" + (data() / "tools" / "new.sh").string() +
                "\",\"bytes\":19,\"modifiedUnix\":3000,\"headline\":\"echo new\",\"source\":\"user\"},"
                "{\"kind\":\"agent\",\"name\":\"mid\",\"path\":\"" + (data() / "agents" / "mid" / "AGENT.md").string() +
                "\",\"bytes\":10,\"modifiedUnix\":2000,\"headline\":\"A persona.\",\"source\":\"user\"},"
                "{\"kind\":\"skill\",\"name\":\"old\",\"path\":\"" + (data() / "skills" / "old" / "SKILL.md").string() +
                "\",\"bytes\":33,\"modifiedUnix\":1000,\"headline\":\"the old one\",\"source\":\"user\"},"
                "{\"kind\":\"skill\",\"name\":\"extra\",\"path\":\"" + extra +
                "\",\"bytes\":11,\"modifiedUnix\":500,\"headline\":\"bundled one\",\"source\":\"bundled\"}]\n");

  auto tools = invoke("self_healing_list", R"({"kind":"tool"})");
  ASSERT_EQ(tools.out.size(), 1u);
  EXPECT_EQ(tools.out[0]["name"], "new.sh");

  struct Bad {
    const char* args;
    const char* kind;
    const char* message;
  };
  // The kind is matched with its case, and an empty string is an unknown kind and not the same as
  // leaving it out.
  for (const Bad& bad : std::vector<Bad>{
           {R"({"kind":"Skill"})", "invalid_request",
            "unknown kind \"Skill\" (expected skill | tool | agent | omitted)"},
           {R"({"kind":""})", "invalid_request", "unknown kind \"\" (expected skill | tool | agent | omitted)"},
       }) {
    auto r = invoke("self_healing_list", bad.args);
    EXPECT_EQ(r.exit_code, 1) << bad.args;
    EXPECT_EQ(r.out, (json{{"kind", bad.kind}, {"message", bad.message}})) << bad.args;
  }
  // A value of the wrong type is refused as invalid_args, a different kind from the
  // invalid_request given for an unknown word.
  auto typed = invoke("self_healing_list", R"({"kind":5})");
  EXPECT_EQ(typed.exit_code, 1);
  EXPECT_EQ(typed.out["kind"], "invalid_args");
}

}  // namespace
}  // namespace orrivel
