/*
 * Checks which arguments the shell, git, skill, authored tool and agent tools accept and which
 * they refuse. Most tests build a small valid object and derive rows from it by adding or
 * replacing one key, then pass the table to check. The git test also compares one refusal's full
 * text through verdict, because there the order of the checks matters. Limits and the treatment of
 * userConfirmed differ from tool to tool, even within one family, so a rule seen in one table
 * cannot be carried over to the next.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/tools/validation.h"
#include "tool_rules/rule_cases.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;
using namespace rule_cases;

TEST(GitShellSkillAgentRules, ShellRun) {
  // command is the one required key, so this is the smallest valid call. It is const, so every row
  // below starts from the same base.
  const json cmd = {{"command", "ls -la | wc -l"}};
  // Holds each key the tool takes. Its stdin of 70000 bytes is longer than a command may be, which
  // shows that the command's limit does not apply to it. The empty cwd and the empty string among
  // the args are accepted as well.
  const json full = {{"command", "git"},         {"args", {"status", ""}},     {"cwd", ""},
                     {"timeoutMs", 60000},       {"stdin", repeat("x", 70000)}, {"loginShell", true},
                     {"allowNetwork", false},    {"allowedHosts", {"a.b"}},     {"applyChanges", true},
                     {"userConfirmed", true}};
  // The command limit counts bytes: 21846 three-byte characters are 65538 bytes and fail although
  // they are far fewer than 65536 characters. timeoutMs runs from 1000 to 7200000, both included,
  // and must be an integer, so 1000.0 fails. Strings with a NUL are built with an explicit length,
  // as a plain literal would end at the NUL and the row would test a harmless text.
  check({
      {"shell.run", cmd, true, "shell line"},
      {"shell.run", full, true, "every key"},
      {"shell.run", json::object(), false, "no command"},
      {"shell.run", {{"command", "   "}}, false, "blank command"},
      {"shell.run", {{"command", repeat("a", 65536)}}, true, "65536 bytes"},
      {"shell.run", {{"command", repeat("a", 65537)}}, false, "65537 bytes"},
      {"shell.run", {{"command", repeat(kEuro, 21846)}}, false, "21846 three-byte characters"},
      {"shell.run", {{"command", std::string("ls\0x", 4)}}, false, "NUL in command"},
      {"shell.run", with(cmd, "timeoutMs", 999), false, "timeout 999"},
      {"shell.run", with(cmd, "timeoutMs", 1000), true, "timeout 1000"},
      {"shell.run", with(cmd, "timeoutMs", 7200000), true, "timeout max"},
      {"shell.run", with(cmd, "timeoutMs", 7200001), false, "timeout max + 1"},
      {"shell.run", with(cmd, "timeoutMs", 1000.0), false, "timeout as float"},
      {"shell.run", with(cmd, "args", "-la"), false, "args a string"},
      {"shell.run", with(cmd, "args", {"-l", 1}), false, "args holding a number"},
      {"shell.run", with(cmd, "args", {std::string("a\0b", 3)}), false, "NUL in an arg"},
      {"shell.run", with(cmd, "args", json::array()), true, "empty args"},
      {"shell.run", with(cmd, "allowedHosts", {1}), false, "allowedHosts holding a number"},
      {"shell.run", with(cmd, "cwd", repeat("d", 4097)), false, "cwd 4097 bytes"},
      {"shell.run", with(cmd, "cwd", std::string("/t\0", 3)), false, "NUL in cwd"},
      {"shell.run", with(cmd, "stdin", 1), false, "stdin a number"},
      {"shell.run", with(cmd, "loginShell", "yes"), false, "loginShell a string"},
      {"shell.run", with(cmd, "env", json::object()), false, "unknown key"},
  });
}

// userConfirmed is allowed here although the status record's own reader refuses it as an unknown
// field, so the tool rules have to deal with that key apart from the record. A null userConfirmed
// must therefore give the invalid_args text compared at the end and not an error from the record.
TEST(GitShellSkillAgentRules, GitToolsJudgedByTheirRequestRecords) {
  const json repo = {{"repoPath", "/r"}};
  // The allowance covers that one key: staged beside it is still refused for git.status, though
  // git.diff takes it. An empty repoPath passes, as the record asks for a string and not for a
  // length. Operation names are matched by case, so RESET_HARD fails.
  check({
      {"git.status", repo, true, "repoPath"},
      {"git.status", with(repo, "userConfirmed", true), true, "userConfirmed tolerated"},
      {"git.status", with(with(repo, "userConfirmed", true), "staged", true), false, "a further key"},
      {"git.status", {{"repoPath", ""}}, true, "no length bound here"},
      {"git.status", json::object(), false, "no repoPath"},
      {"git.status", {{"repoPath", 1}}, false, "repoPath a number"},
      {"git.diff", {{"repoPath", "/r"}, {"staged", true}, {"paths", {"a", "b"}}}, true, "every field"},
      {"git.diff", with(repo, "paths", "a"), false, "paths a string"},
      {"git.diff", with(repo, "staged", nullptr), false, "staged null"},
      {"git.init", {{"repoPath", "/r"}, {"initialBranch", "main"}, {"userConfirmed", false}}, true, "every field"},
      {"git.init", with(repo, "bare", true), false, "unknown key"},
      {"git.commit", {{"repoPath", "/r"}, {"message", "m"}, {"paths", {"a"}}, {"all", false}}, true, "every field"},
      {"git.commit", repo, false, "no message"},
      {"git.commit", {{"repoPath", "/r"}, {"message", "m"}, {"all", 1}}, false, "all a number"},
      {"git.push", with(repo, "remote", "origin"), true, "remote"},
      {"git.push", with(repo, "remote", 1), false, "remote a number"},
      {"git.push", with(repo, "force", true), false, "unknown key"},
      {"git.rewrite", {{"repoPath", "/r"}, {"operation", "reset_hard"}, {"target", "HEAD~1"}}, true, "reset"},
      {"git.rewrite", {{"repoPath", "/r"}, {"operation", "force_push_with_lease"}, {"remote", "o"}, {"userConfirmed", true}},
       true, "userConfirmed tolerated"},
      {"git.rewrite", {{"repoPath", "/r"}, {"operation", "rebase"}}, false, "operation outside the four"},
      {"git.rewrite", {{"repoPath", "/r"}, {"operation", "RESET_HARD"}}, false, "operation case"},
      {"git.rewrite", repo, false, "no operation"},
  });
  // The legacy key's own test comes first, even for the git tools.
  EXPECT_EQ(verdict(with(repo, "userConfirmed", nullptr), "git.status"),
            "invalid_args: legacy userConfirmed compatibility input must be a boolean when present");
}

// The tools split over userConfirmed: saving and running an authored tool accept it, while the
// skill tools and the listing, review and approval of authored tools refuse it.
TEST(GitShellSkillAgentRules, SkillsAndAuthoredTools) {
  const json skill = {{"name", "notes"}, {"content", "# Notes"}};
  // All four keys are required for an authored tool, whereas a skill needs just name and content
  // and may have an empty description.
  const json authored = {{"name", "tidy"}, {"content", "print(1)"}, {"extension", "py"}, {"description", "Tidies."}};
  // Name limits count differently. A skill name of 64 three-byte characters passes at 192 bytes
  // and 65 ASCII characters fail, so characters count; an authored name of 42 such characters
  // passes at 126 bytes and 43 fail at 129, so bytes count. An extension with capitals, a hyphen
  // or nine characters is refused. The args lists of 128 and 129 are built from a vector in
  // parentheses, where braces would list the count as an element.
  check({
      {"skills.list", json::object(), true, "empty"},
      {"skills.list", {{"userConfirmed", true}}, false, "userConfirmed"},
      {"skills.save", skill, true, "name and content"},
      {"skills.save", with(skill, "description", ""), true, "empty description"},
      {"skills.save", with(skill, "description", repeat("d", 301)), false, "description 301"},
      {"skills.save", with(skill, "content", " "), true, "blank content"},
      {"skills.save", with(skill, "content", ""), false, "empty content"},
      {"skills.save", with(skill, "content", repeat("c", 32769)), false, "content 32769 bytes"},
      {"skills.save", with(skill, "name", "  "), false, "blank name"},
      {"skills.save", {{"name", "notes"}}, false, "no content"},
      {"skills.save", with(skill, "userConfirmed", true), false, "userConfirmed"},
      {"skills.remove", {{"name", "notes"}}, true, "name"},
      {"skills.remove", {{"name", repeat(kEuro, 64)}}, true, "64 three-byte characters"},
      {"skills.remove", {{"name", repeat("a", 65)}}, false, "65 characters"},
      {"skills.remove", {{"name", "notes"}, {"userConfirmed", true}}, false, "userConfirmed"},
      {"tools.authored.list", json::object(), true, "empty"},
      {"tools.authored.list", {{"name", "x"}}, false, "a key"},
      {"tools.authored.save", authored, true, "every required key"},
      {"tools.authored.save", with(with(authored, "extension", "ps1"), "userConfirmed", true), true, "ps1"},
      {"tools.authored.save", with(authored, "extension", "PY"), false, "upper case"},
      {"tools.authored.save", with(authored, "extension", "p-y"), false, "hyphen"},
      {"tools.authored.save", with(authored, "extension", "abcdefghi"), false, "nine characters"},
      {"tools.authored.save", with(authored, "extension", ""), false, "empty extension"},
      {"tools.authored.save", with(authored, "description", " "), false, "blank description"},
      {"tools.authored.save", with(authored, "description", repeat("d", 501)), false, "description 501"},
      {"tools.authored.save", with(authored, "content", repeat("c", 1048577)), false, "content over 1 MiB"},
      {"tools.authored.save", {{"name", "t"}, {"content", "x"}, {"extension", "sh"}}, false, "no description"},
      {"tools.authored.review", {{"name", repeat(kEuro, 42)}}, true, "126 bytes"},
      {"tools.authored.review", {{"name", repeat(kEuro, 43)}}, false, "129 bytes"},
      {"tools.authored.review", {{"name", "t"}, {"userConfirmed", true}}, false, "userConfirmed"},
      {"tools.authored.run", {{"name", "t"}, {"args", {"", "b"}}, {"userConfirmed", true}}, true, "args"},
      {"tools.authored.run", {{"name", "t"}, {"args", json(std::vector<std::string>(128, "a"))}}, true, "128 args"},
      {"tools.authored.run", {{"name", "t"}, {"args", json(std::vector<std::string>(129, "a"))}}, false, "129 args"},
      {"tools.authored.run", {{"name", "t"}, {"args", {repeat("a", 16385)}}}, false, "an arg of 16385 bytes"},
      {"tools.authored.run", {{"name", "t"}, {"args", {1}}}, false, "a number arg"},
      {"tools.authored.run", json::object(), false, "no name"},
      {"tools.authored.approve", {{"name", "t"}}, true, "name"},
      {"tools.authored.approve", {{"name", "t"}, {"origin", "imported"}}, true, "imported"},
      {"tools.authored.approve", {{"name", "t"}, {"origin", "remote"}}, false, "other origin"},
      {"tools.authored.approve", {{"name", "t"}, {"userConfirmed", true}}, false, "userConfirmed"},
  });
}

// agents.run accepts userConfirmed, while agents.list and agents.save refuse it, and for
// agents.list even false is refused, so it is the key and not its value that matters.
TEST(GitShellSkillAgentRules, Agents) {
  // The name mixes capitals, a digit and a hyphen, so the base row already covers most of the
  // characters a name may hold.
  const json persona = {{"name", "Researcher-2"}, {"content", "You research."}};
  // A name starts with a letter or a digit; underscore and hyphen are accepted after that, so a_
  // passes and _a fails. It may have 64 bytes. Blank content is refused here, although skills.save
  // accepts it. allowedTools is limited both in its entries, which may be neither empty nor 65
  // bytes long, and in its length, where 65 entries are too many. purposeTag may be empty but not
  // 121 bytes long.
  check({
      {"agents.run", {{"name", "r"}, {"request", "Find it."}, {"userConfirmed", true}}, true, "run"},
      {"agents.run", {{"name", "r"}, {"request", repeat("q", 8001)}}, false, "request 8001 bytes"},
      {"agents.run", {{"name", "r"}}, false, "no request"},
      {"agents.list", json::object(), true, "empty"},
      {"agents.list", {{"userConfirmed", false}}, false, "userConfirmed"},
      {"agents.save", persona, true, "capitals, digit and hyphen after a letter"},
      {"agents.save", with(persona, "name", "a_"), true, "ends with underscore"},
      {"agents.save", with(persona, "name", "9lives"), true, "starts with a digit"},
      {"agents.save", with(persona, "name", "_a"), false, "starts with underscore"},
      {"agents.save", with(persona, "name", "-a"), false, "starts with hyphen"},
      {"agents.save", with(persona, "name", "a b"), false, "blank inside"},
      {"agents.save", with(persona, "name", repeat("a", 64)), true, "64 bytes"},
      {"agents.save", with(persona, "name", repeat("a", 65)), false, "65 bytes"},
      {"agents.save", with(persona, "content", "  "), false, "blank content"},
      {"agents.save", with(persona, "allowedTools", {"files.read"}), true, "allowedTools"},
      {"agents.save", with(persona, "allowedTools", {repeat("t", 65)}), false, "a tool name of 65 bytes"},
      {"agents.save", with(persona, "allowedTools", {""}), false, "an empty tool name"},
      {"agents.save", with(persona, "allowedTools", json(std::vector<std::string>(65, "t"))), false, "65 tools"},
      {"agents.save", with(persona, "purposeTag", ""), true, "empty purposeTag"},
      {"agents.save", with(persona, "purposeTag", repeat("p", 121)), false, "purposeTag 121 bytes"},
      {"agents.save", with(persona, "userConfirmed", true), false, "userConfirmed"},
  });
}

}  // namespace
}  // namespace orrivel::tools
