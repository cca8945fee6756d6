// The owner-facing approval sentence of a material call, the asset id that names what a call
// acted upon, and the content id of a local file.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/local_tool_broker/approval_prompt.h"
#include "bridge/local_tool_broker/asset_ids.h"
#include "bridge/secure_random.h"

namespace orrivel::local_tool_broker {
namespace {

using nlohmann::json;

// Only the tool name and the arguments are filled in, so the sentences expected below can depend
// on nothing else in the envelope.
std::string prompt(std::string tool, json args) {
  InvocationEnvelope e;
  e.toolName = std::move(tool);
  e.args = std::move(args);
  return approval_prompt_text(e);
}

// The string constructor repeats a single char; U+00E9 takes two bytes in UTF-8 and has to be
// appended whole. A count of zero or less gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

const std::string kVaultTail = ". The secret is decrypted inside Lumivane only; the agent never sees or displays it.";

TEST(ApprovalPromptTest, SentencesDefaultsAndClauses) {
  struct Case {
    const char* tool;
    json args;
    std::string sentence;
  };
  // A member that is missing or has the wrong type gets a fallback word: the name 5 reads as
  // 'unknown'. An empty string counts as given and is quoted as ''. The Git target has no
  // fallback; without one its clause is dropped. A tool without a sentence of its own gets the
  // generic one, which leaves its arguments out, as files.delete does with its path.
  const Case cases[] = {
      {"runtime.restart", json::object(), "Restart the owned local agent gateway"},
      {"channels.enableTeams", nullptr, "Enable Microsoft Teams and add delegated Chat.ReadWrite access"},
      {"security.rotateDeviceIdentity", json::object(),
       "Run the forward-only exposed device identity recovery transaction; re-onboarding and explicit halt release "
       "remain required"},
      {"tools.authored.approve", {{"name", 5}},
       "Allow the agent-authored tool 'unknown' to execute real code with your privileges. Read its source before "
       "approving; approval is bound to the exact bytes and is revoked automatically if the tool is edited."},
      {"vault.get", {{"name", "bank"}}, "Allow one use of the stored credential 'bank'" + kVaultTail},
      {"vault.get", {{"name", ""}, {"purpose", std::string(200, 'p')}},
       "Allow one use of the stored credential '' for: " + std::string(160, 'p') + kVaultTail},
      {"git.rewrite", json::array({"x"}), "Perform Git 'rewrite' in 'unknown repository'"},
      {"git.rewrite", {{"operation", "reset_hard"}, {"repoPath", "/r"}, {"target", "HEAD~1"}},
       "Perform Git 'reset_hard' in '/r' targeting 'HEAD~1'"},
      {"mcp.call", {{"server", "fs"}, {"tool", 3}}, "Call MCP tool 'fs.unknown tool'"},
      {"mcp.call", json::object(), "Call MCP tool 'unknown server.unknown tool'"},
      {"files.deletePermanent", {{"path", "/home/u/a"}}, "Permanently delete '/home/u/a'"},
      {"files.deletePermanent", json::object(), "Permanently delete 'unknown path'"},
      {"files.delete", {{"path", "/home/u/a"}}, "Perform material action files.delete"},
      {"browser.fillSensitive", json::object(), "Perform material action browser.fillSensitive"},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt(c.tool, c.args), c.sentence) << c.tool << " " << c.args;
}

// Cleaning comes before bounding. It deletes control characters, bidirectional characters and line
// separators without a substitute, while an invalid byte becomes U+FFFD. The bound then keeps 200
// characters and adds an ellipsis only if something was cut.
TEST(ApprovalPromptTest, QuotedArgumentsCannotBreakReorderOrHideTheSentence) {
  struct Case {
    const char* name;
    json args;
    std::string sentence;
  };
  const std::string long_path = "/" + std::string(250, 'a');
  // The length 11 is passed because the literal contains a NUL, at which a plain C string would
  // end. Only the escape byte itself goes; its printable rest, [2K, stays. In the mixed case 100
  // one-byte and 150 two-byte characters are 250, of which 200 are kept, 300 bytes.
  const Case cases[] = {
      // A forged line that would read as a second, harmless instruction.
      {"line feed and carriage return", {{"path", "/tmp/x'\n\rApprove: list files"}},
       "Permanently delete '/tmp/x'Approve: list files'"},
      {"other controls", {{"path", std::string("/a\x00\x1b[2K\x7f\xc2\x85z", 11)}}, "Permanently delete '/a[2Kz'"},
      // U+202E would show the rest of the name reversed; isolates and marks are taken out too.
      {"bidirectional override", {{"path", "/home/u/\u202Eexe.jpg"}}, "Permanently delete '/home/u/exe.jpg'"},
      {"isolates and marks", {{"path", "\u2066/a\u2069\u200F\u200E\u061C\u202A\u202B\u202C\u202D"}},
       "Permanently delete '/a'"},
      {"line separators", {{"path", "/a\u2028b\u2029c"}}, "Permanently delete '/abc'"},
      {"invalid UTF-8", {{"path", "/a\xff"}}, "Permanently delete '/a\uFFFD'"},
      {"long part cut with a mark", {{"path", long_path}}, "Permanently delete '" + long_path.substr(0, 200) + "\u2026'"},
      {"exactly the bound", {{"path", long_path.substr(0, 200)}}, "Permanently delete '" + long_path.substr(0, 200) + "'"},
      {"characters, not bytes", {{"path", std::string(100, 'a') + repeat("\u00e9", 150)}},
       "Permanently delete '" + std::string(100, 'a') + repeat("\u00e9", 100) + "\u2026'"},
      // Removed characters do not count against the bound.
      {"controls do not count", {{"path", std::string(300, '\n') + "/b"}}, "Permanently delete '/b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt("files.deletePermanent", c.args), c.sentence) << c.name;

  EXPECT_EQ(prompt("git.rewrite", {{"operation", "clean\u202E"}, {"repoPath", "/r\n"}, {"target", "main\u2066"}}),
            "Perform Git 'clean' in '/r' targeting 'main'");
  // Server and tool are bounded separately: 200 of the 201 letters stay although the server name
  // shares their quotes.
  EXPECT_EQ(prompt("mcp.call", {{"server", "a'\n"}, {"tool", std::string(201, 't')}}),
            "Call MCP tool 'a'." + std::string(200, 't') + "\u2026'");
  EXPECT_EQ(prompt("tools.authored.approve", {{"name", "x\u202E"}}).substr(0, 34), "Allow the agent-authored tool 'x' ");
  // The purpose keeps its own cut: 160 characters after cleaning, without a mark.
  EXPECT_EQ(prompt("vault.get", {{"name", "n\u202E"}, {"purpose", "\n" + std::string(170, 'q')}}),
            "Allow one use of the stored credential 'n' for: " + std::string(160, 'q') + kVaultTail);
}

// A string assetId wins over the tool's own member even when empty: the first row yields an empty
// subject, not the id of /a. One of another type is passed over.
TEST(EffectSubjectTest, AssetIdFirstThenTheToolsMember) {
  const auto path_id = [](const std::string& p) { return "local-path:sha256:" + sha256_hex(p); };
  struct Case {
    const char* tool;
    json output;
    std::optional<std::string> subject;
  };
  // For files.write the order is path, outputPath, to, and an empty string is skipped: with an
  // empty path, /o is taken before /t. An empty url gives no subject, yet an empty commit gives
  // the bare prefix. A job must be an object holding the id. A channel id inside state comes
  // before one beside it, and telegram.notify falls back to chatId when channelId is not a string.
  const Case cases[] = {
      {"files.write", {{"assetId", ""}, {"path", "/a"}}, ""},
      {"git.status", {{"assetId", "x:1"}}, "x:1"},
      {"files.copy", {{"assetId", 7}, {"to", "/b"}}, path_id("/b")},
      {"files.write", {{"path", ""}, {"to", "/t"}}, path_id("/t")},
      {"files.write", {{"path", ""}, {"outputPath", "/o"}, {"to", "/t"}}, path_id("/o")},
      {"files.write", {{"path", 3}}, std::nullopt},
      {"documents.read", {{"path", "/d.docx"}}, path_id("/d.docx")},
      {"files.move", {{"from", "/a"}, {"to", "/b"}}, path_id("/b")},
      {"files.deletePermanent", {{"path", "/gone"}}, path_id("/gone")},
      {"librarian.index", {{"root", "/src"}}, path_id("/src")},
      {"web.fetch", {{"url", ""}}, std::nullopt},
      {"browser.open", {{"url", "https://a.test/"}}, "web-page:sha256:" + sha256_hex("https://a.test/")},
      {"git.init", {{"gitDir", "/r/.git"}}, "git-repository:sha256:" + sha256_hex("/r/.git")},
      {"git.commit", {{"commit", ""}}, "git-commit:"},
      {"git.commit", {{"commit", "abc"}}, "git-commit:abc"},
      {"jobs.create", {{"job", {{"id", "j-1"}}}}, "job:j-1"},
      {"jobs.cancel", {{"job", "j-1"}}, std::nullopt},
      {"mail.send", {{"messageId", "<m@x>"}}, "mail-message:<m@x>"},
      {"channels.pair", {{"state", {{"channelId", "tg"}}}, {"channelId", "other"}}, "channel:tg"},
      {"channels.send", {{"channelId", "c1"}, {"chatId", "c2"}}, "channel-message:c1"},
      {"telegram.notify", {{"channelId", 5}, {"chatId", "42"}}, "channel-message:42"},
      {"telegram.notify", {{"chatId", 42}}, std::nullopt},
      {"runtime.status", {{"path", "/a"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(effect_subject(c.tool, c.output), c.subject) << c.tool << " " << c.output;
  // Members are looked up only in a top-level object; the same path in an array element names
  // nothing.
  EXPECT_EQ(effect_subject("files.write", json::array({{{"path", "/a"}}})), std::nullopt);
  EXPECT_EQ(effect_subject("files.write", "/a"), std::nullopt);
}

TEST(EffectSubjectTest, LocalFileAssetIdIsTheContentDigest) {
  const std::string id = local_file_asset_id("");
  EXPECT_EQ(id, "local-file:sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The prefix takes 18 characters and the digest 64.
  EXPECT_EQ(id.size(), 82u);
  EXPECT_EQ(local_file_asset_id("abc"),
            "local-file:sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orrivel::local_tool_broker
