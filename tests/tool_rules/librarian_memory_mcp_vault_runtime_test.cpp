/*
 * Pins down which argument objects the local tool validator accepts for the runtime, librarian,
 * memory, MCP and vault tools. Each test hands check() a table of rows, and check() compares the
 * validator's verdict on each row's JSON with "ok" or with one fixed refusal message. A failed row
 * is reported with its tool and label, and the remaining rows still run. Rows share only const
 * base objects, so their order carries no meaning.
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

TEST(LibrarianMemoryMcpVaultRuntimeRules, ArgumentlessToolsAndRestart) {
  // Three rows for each of the seven names: {} passes, while userConfirmed is refused even as
  // true, just like the arbitrary key verbose.
  for (const auto* tool : {"runtime.status", "time.now", "runtime.selfcheck", "security.rotateDeviceIdentity",
                           "toolchains.list", "mcp.servers", "vault.lock"}) {
    check({{tool, json::object(), true, "empty"},
           {tool, {{"userConfirmed", true}}, false, "userConfirmed"},
           {tool, {{"verbose", true}}, false, "a key"}});
  }
  // The second row keeps a valid reason, so userConfirmed is the sole cause of its refusal.
  check({
      {"runtime.restart", {{"reason", "apply the update"}}, true, "reason"},
      {"runtime.restart", {{"reason", "r"}, {"userConfirmed", true}}, false, "reason and userConfirmed"},
      {"runtime.restart", {{"reason", repeat("r", 201)}}, false, "201 characters"},
      {"runtime.restart", {{"reason", " "}}, false, "blank"},
      {"runtime.restart", json::object(), false, "no reason"},
  });
  // A null userConfirmed counts as present but not boolean and gets a message of its own. check()
  // knows a single refusal text, so the whole verdict, kind and message, is compared here instead.
  EXPECT_EQ(verdict(parse(R"({"userConfirmed":null})"), "time.now"),
            "invalid_args: legacy userConfirmed compatibility input must be a boolean when present");
}

TEST(LibrarianMemoryMcpVaultRuntimeRules, LibrarianAndMemory) {
  // A base with a valid absolute root. with() takes its base by value, so each row changes one key
  // and leaves this object as it is.
  const json index = {{"root", "/home/me/notes"}};
  // Upper limits are inclusive: a search limit of 50 passes and 51 fails. The root rules differ by
  // tool: librarian.index refuses the relative "notes", while librarian.embed takes it and even
  // two spaces, but not the empty string. memory.read matches names by exact case, so "notes.md"
  // passes and "Notes.md" fails.
  check({
      {"librarian.search", {{"query", "invoices"}, {"limit", 50}}, true, "search"},
      {"librarian.search", {{"query", "x"}, {"limit", 51}}, false, "limit 51"},
      {"librarian.search", {{"query", "x"}, {"limit", 0}}, false, "limit 0"},
      {"librarian.search", {{"query", repeat("q", 201)}}, false, "query 201"},
      {"librarian.search", {{"limit", 5}}, false, "no query"},
      {"librarian.index",
       {{"root", "/r"}, {"maxFiles", 50000}, {"maxDepth", 100}, {"skipDirNames", {"node_modules"}}},
       true, "every key"},
      {"librarian.index", {{"root", "notes"}}, false, "relative root"},
      {"librarian.index", with(index, "maxFiles", 50001), false, "maxFiles 50001"},
      {"librarian.index", with(index, "maxDepth", 101), false, "maxDepth 101"},
      {"librarian.index", with(index, "skipDirNames", json(std::vector<std::string>(100, "d"))), true, "100 names"},
      {"librarian.index", with(index, "skipDirNames", json(std::vector<std::string>(101, "d"))), false, "101 names"},
      {"librarian.index", with(index, "skipDirNames", {" "}), false, "a blank name"},
      {"librarian.embed", {{"root", "notes"}, {"limit", 2000}}, true, "relative root"},
      {"librarian.embed", {{"root", "  "}}, true, "blank root"},
      {"librarian.embed", {{"root", ""}}, false, "empty root"},
      {"librarian.embed", {{"root", "/r"}, {"limit", 2001}}, false, "limit 2001"},
      {"memory.read", {{"name", "notes.md"}, {"maxChars", 24000}}, true, "read"},
      {"memory.read", json::object(), false, "no name"},
      {"memory.read", {{"name", "diary.md"}}, false, "name outside the nine"},
      {"memory.read", {{"name", "Notes.md"}}, false, "name case"},
      {"memory.read", {{"name", "self.md"}, {"maxChars", 24001}}, false, "maxChars 24001"},
      {"memory.append", {{"text", "likes tea"}}, true, "default file"},
      {"memory.append", {{"text", "x"}, {"name", "long-term.md"}}, true, "named file"},
      {"memory.append", {{"text", "x"}, {"name", "../x.md"}}, false, "other name"},
      {"memory.append", {{"text", repeat("t", 4001)}}, false, "text 4001"},
      {"memory.append", {{"text", "x"}, {"userConfirmed", true}}, false, "userConfirmed"},
  });
}

TEST(LibrarianMemoryMcpVaultRuntimeRules, Mcp) {
  // Valid as it stands, so a row that spoils one key fails for that key alone.
  const json add = {{"name", "my.server_1-a"}, {"url", "https://mcp.example.com"}};
  // For mcp.call, arguments may be absent, null or an object; even an empty array is refused.
  // mcp.add and mcp.remove accept userConfirmed, while mcp.tools and mcp.call refuse it, so the
  // key cannot be handled alike across the family. An empty description passes, but a blank
  // bearerToken does not.
  check({
      {"mcp.tools", {{"server", "docs"}}, true, "tools"},
      {"mcp.tools", {{"server", "docs"}, {"userConfirmed", true}}, false, "userConfirmed"},
      {"mcp.call", {{"server", "docs"}, {"tool", "search"}}, true, "no arguments"},
      {"mcp.call", {{"server", "docs"}, {"tool", "search"}, {"arguments", {{"q", {1, 2}}}}}, true, "object"},
      {"mcp.call", parse(R"({"server":"docs","tool":"search","arguments":null})"), true, "null arguments"},
      {"mcp.call", {{"server", "docs"}, {"tool", "search"}, {"arguments", json::array()}}, false, "array"},
      {"mcp.call", {{"server", "docs"}, {"tool", "search"}, {"arguments", "q"}}, false, "string"},
      {"mcp.call", {{"server", "docs"}, {"tool", "s"}, {"userConfirmed", true}}, false, "userConfirmed"},
      {"mcp.call", {{"server", "docs"}, {"tool", repeat("t", 257)}}, false, "tool 257"},
      {"mcp.call", {{"tool", "s"}}, false, "no server"},
      {"mcp.add", add, true, "letters, digits, dot, underscore, hyphen"},
      {"mcp.add", with(with(with(add, "description", ""), "bearerToken", "t0k"), "userConfirmed", true), true,
       "every key"},
      {"mcp.add", with(add, "name", "my server"), false, "blank inside the name"},
      {"mcp.add", with(add, "name", "caf\xc3\xa9"), false, "non-ASCII letter"},
      {"mcp.add", with(add, "name", repeat("n", 65)), false, "name 65"},
      {"mcp.add", with(add, "name", ""), false, "empty name"},
      {"mcp.add", with(add, "url", "   "), false, "url of spaces"},
      {"mcp.add", with(add, "url", "not a url"), true, "no URL form here"},
      {"mcp.add", with(add, "description", repeat("d", 513)), false, "description 513"},
      {"mcp.add", with(add, "bearerToken", " "), false, "blank token"},
      {"mcp.remove", {{"name", "docs"}, {"userConfirmed", true}}, true, "remove"},
      {"mcp.remove", {{"name", repeat("n", 65)}}, false, "name 65"},
  });
}

TEST(LibrarianMemoryMcpVaultRuntimeRules, Vault) {
  // Name and password are enough for vault.save.
  const json entry = {{"name", "lumivane-vault-test"}, {"password", "s3cret"}};
  // A label of spaces passes and an empty one fails, so that rule is about emptiness, not
  // blankness; the empty tag and the empty password are refused too. vault.get accepts
  // userConfirmed, unlike vault.save and vault.list.
  check({
      {"vault.save", entry, true, "save"},
      {"vault.save",
       {{"name", "me+work@x.io"},
        {"label", "Work"},
        {"url", "https://x.io"},
        {"username", "me"},
        {"password", "p"},
        {"totpSecretBase32", "not base32 !"},
        {"notes", "n"},
        {"tags", {"work", "mail"}}},
       true, "every key; the TOTP secret's form is not examined"},
      {"vault.save", with(entry, "name", ".."), true, "only the alphabet is examined"},
      {"vault.save", with(entry, "name", repeat("n", 128)), true, "128 bytes"},
      {"vault.save", with(entry, "name", repeat("n", 129)), false, "129 bytes"},
      {"vault.save", with(entry, "name", "caf\xc3\xa9"), false, "non-ASCII letter"},
      {"vault.save", with(entry, "name", "a b"), false, "blank"},
      {"vault.save", with(entry, "tags", json(std::vector<std::string>(16, "t"))), true, "16 tags"},
      {"vault.save", with(entry, "tags", json(std::vector<std::string>(17, "t"))), false, "17 tags"},
      {"vault.save", with(entry, "tags", {""}), false, "an empty tag"},
      {"vault.save", with(entry, "tags", {repeat("t", 41)}), false, "a tag of 41"},
      {"vault.save", with(entry, "label", "   "), true, "blank label"},
      {"vault.save", with(entry, "label", ""), false, "empty label"},
      {"vault.save", with(entry, "notes", repeat("n", 20001)), false, "notes 20001"},
      {"vault.save", with(entry, "password", ""), false, "empty password"},
      {"vault.save", with(entry, "userConfirmed", true), false, "userConfirmed"},
      {"vault.save", {{"password", "p"}}, false, "no name"},
      {"vault.list", json::object(), true, "no tag"},
      {"vault.list", {{"tag", "work"}}, true, "tag"},
      {"vault.list", {{"tag", ""}}, false, "empty tag"},
      {"vault.list", {{"userConfirmed", true}}, false, "userConfirmed"},
      {"vault.get", {{"name", "bank"}, {"purpose", "log in"}, {"userConfirmed", true}}, true, "userConfirmed true"},
      {"vault.get", {{"name", "bank"}, {"purpose", ""}}, false, "empty purpose"},
      {"vault.get", {{"name", "bank"}, {"purpose", repeat("p", 401)}}, false, "purpose 401"},
      {"vault.get", {{"name", "bank/x"}}, false, "slash in the name"},
  });
}

}  // namespace
}  // namespace orrivel::tools
