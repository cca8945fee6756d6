// The instruction-context and MCP modes of the executable, on a temporary HOME: the context mode's
// one-line answers (success and failure alike on standard output), the registry listing with its
// credentials withheld, a live `tools/list` against the reference server and the catalogue.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/operator_authorization/device_identity.h"
#include "cli/cli_run.h"
#include "mcp/mcp_support.h"
#include "support/fake_secret_tool.h"
#include "support/keyring.h"

namespace orrivel::testing {
namespace {

using Json = nlohmann::json;

// Starts the built program with one mode flag at a time and judges it by exit code, standard
// output and standard error. The context tests pass a prompt as an argument or on standard input
// and read back one JSON line; instructions.sqlite3 in the state directory shows whether a build
// took place. The MCP tests mostly plant or register entries in mcp-servers.json and then ask for
// servers or tools. Order matters there, since each run sees what earlier steps left in the same
// temporary home.
constexpr std::string_view kBlank = R"({"error":"instruction context requires a non-empty prompt","ok":false})"
                                    "\n";

// Unlike run_cli, this passes bytes on standard input and leaves the timeout at run_program's
// default. The argument list is taken by value because the program's path is put in front of it.
ProgramResult run_cli_input(std::vector<std::string> args, std::string_view input) {
  args.insert(args.begin(), ORRIVEL_APP_PATH);
  return run_program(args, input);
}

class CliContextMode : public CliTest {};

TEST_F(CliContextMode, BlankPromptsAndUnreadableInputAreRefusedOnStandardOutput) {
  // A missing value, ASCII white space and the Unicode spaces U+3000 and U+2028 all count as
  // blank. The byte 0xff can never occur in UTF-8, so the last case fails on reading and gets its
  // own message rather than the blank one.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {{"--cli-instructions-context"}, "", std::string(kBlank)},
      {{"--cli-instructions-context", " \t\n\r"}, "", std::string(kBlank)},
      {{"--cli-instructions-context", "\u3000\u2028 "}, "", std::string(kBlank)},
      {{"--cli-instructions-context", "--stdin"}, "", std::string(kBlank)},
      {{"--cli-instructions-context", "--stdin"}, " \n\n", std::string(kBlank)},
      // Standard input wins wherever --stdin stands, and the value is then ignored.
      {{"--stdin", "--cli-instructions-context", "hello"}, "\n", std::string(kBlank)},
      {{"--cli-instructions-context", "hello", "--stdin"}, "ab\xff", R"({"error":"read stdin: stream did not contain valid UTF-8","ok":false})" "\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult r = run_cli_input(c.args, c.input);
    EXPECT_EQ(r.exit_code, 2) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    // Refusals go to standard output as JSON, so a caller reads one stream whatever the outcome,
    // and the exit code 2 tells them apart from answers.
    EXPECT_EQ(r.err, "") << c.args.back();
  }
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "instructions.sqlite3")) << "refused before any build";
}

TEST_F(CliContextMode, APromptPrintsItsContextTheSameTwice) {
  const ProgramResult first = run_cli({"--cli-instructions-context", "read the notes file"});
  ASSERT_EQ(first.exit_code, 0) << first.out;
  EXPECT_EQ(first.err, "");
  ASSERT_TRUE(first.out.ends_with("}\n"));
  // The first line feed must also be the last character, so the answer is exactly one line.
  EXPECT_EQ(first.out.find('\n'), first.out.size() - 1) << "one compact line";
  const Json parsed = Json::parse(first.out);
  EXPECT_EQ(parsed["ok"], true);
  EXPECT_LE(parsed["estimatedTotalTokens"].get<int>(), 1500);

  // The second run starts with the database the first one left, and must still print the same
  // bytes.
  const ProgramResult again = run_cli({"--cli-instructions-context", "read the notes file"});
  EXPECT_EQ(again.out, first.out);

  // The prompt reaches the build untrimmed; from standard input it is the whole of it.
  const ProgramResult piped = run_cli_input({"--stdin", "--cli-instructions-context", "ignored"}, "read the notes file");
  // Equal output shows that the prompt came from standard input: had the argument "ignored" been
  // used, the context would have been built for another prompt.
  EXPECT_EQ(piped.out, first.out);
  EXPECT_TRUE(std::filesystem::is_regular_file(home.state_dir() / "instructions.sqlite3"));
}

// A long prompt that cycles a few words costs what its distinct words cost, and only its first
// 256 distinct words are looked up: the user skill whose one word comes 257th is not found.
TEST_F(CliContextMode, RepeatedWordsAreLookedUpOnceAndOnlyTheFirst256) {
  // 50 skills of 40 lines each give the word lookups something to search, so that looking up
  // repeated words again would show in the timing below.
  const std::filesystem::path skills = home.state_dir() / "skills";
  for (int i = 0; i < 50; ++i) {
    std::string body = "---\nname: skill-" + std::to_string(i) + "\n---\n\n";
    for (int line = 0; line < 40; ++line)
      body += "A line of guidance for the report skill " + std::to_string(i) + ", number " + std::to_string(line) + ".\n";
    write_file(skills / ("skill-" + std::to_string(i)) / "SKILL.md", body);
  }
  // This skill has no name header, and the id expected later carries its directory name with the
  // hyphen turned into a space. Its word zebrafinch appears in none of the other skills written
  // here.
  write_file(skills / "zebra-notes" / "SKILL.md", "Feed the zebrafinch at noon");
  auto selected_ids = [](const ProgramResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Exceptions are switched off, so broken output gives a discarded value that is not an object,
    // and the function returns an empty string.
    const Json parsed = Json::parse(r.out, nullptr, false);
    return parsed.is_object() ? parsed["selectedInstructionIds"].dump() : std::string();
  };
  // Each pass adds one new word and repeats qx0. With 255 fillers the prompt has 511 words but
  // zebrafinch is only the 256th distinct one; with 256 fillers it is the 257th. The first case
  // would fail if repeats used up the limit.
  const auto zebra_after = [](int fillers) {
    std::string prompt;
    for (int i = 0; i < fillers; ++i) prompt += "qx" + std::to_string(i) + " qx0 ";
    return prompt + "zebrafinch";
  };
  EXPECT_NE(selected_ids(run_cli({"--cli-instructions-context", zebra_after(255)})).find("user-skill.zebra notes."),
            std::string::npos);
  EXPECT_EQ(selected_ids(run_cli({"--cli-instructions-context", zebra_after(256)})).find("user-skill.zebra notes."),
            std::string::npos);

  static const char* kWords[] = {"please", "summarise", "the",    "quarterly", "report", "and",   "list",
                                 "every",  "guidance", "line",   "for",       "my",     "team",  "files",
                                 "with",   "notes",    "about",  "skill",     "number", "today"};
  const auto timed = [&](int words) {
    std::string prompt;
    for (int i = 0; i < words; ++i) prompt += std::string(i ? " " : "") + kWords[i % 20];
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = run_cli({"--cli-instructions-context", prompt});
    const auto took = std::chrono::steady_clock::now() - start;
    // An empty selection would print as [], so an empty string here means that the run gave no
    // JSON object at all.
    EXPECT_NE(selected_ids(r), "") << words;
    return took;
  };
  // Beside the same words once, so that the process's own start is not counted.
  const auto once = timed(20);
  // 4000 words are the same 20 repeated 200 times. The long prompt may take at most half a second
  // more than the short one, which leaves room for splitting it but not for searching again at
  // each repeat.
  EXPECT_LT(timed(4000) - once, std::chrono::milliseconds(500));
}

class CliMcpModes : public CliTest {
 protected:
  // The tests write this file directly to set up servers, and the child process finds it because
  // both use the same temporary home.
  std::filesystem::path registry() const { return home.state_dir() / "mcp-servers.json"; }
};

TEST_F(CliMcpModes, AFreshListWritesTheDefaultFile) {
  const ProgramResult r = run_cli({"--cli-mcp-list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole output is compared, so indentation, member order and the final line feed are all
  // fixed.
  EXPECT_EQ(r.out, "{\n  \"config_path\": \"" + registry().string() + "\",\n  \"servers\": []\n}\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(registry()));
}

TEST_F(CliMcpModes, TheListWithholdsSecretsAndKeepsTheRest) {
  // The entries cover four forms of value_ref: a literal, an environment variable, a keychain name
  // and a bare value with no known prefix. References only say where a secret is kept and are
  // printed as they are. A literal keeps its prefix alone, and a bare value is hidden entirely, as
  // it may be the secret itself.
  write_file(registry(), R"({"servers": [
    {"name": "lit", "transport": "http", "url": "https://a.example/",
     "auth": {"kind": "bearer", "value_ref": "literal:sk-live-123"}, "headers": {"b": "2", "Authorization": "Bearer t", "a": "1",
     "X-Auth-Key": "xk-1", "Ocp-Apim-Subscription-Key": "sub-1", "content-TYPE": "application/json", "Accept": "*/*"}},
    {"name": "env", "transport": "http", "url": "https://b.example/", "description": "B",
     "auth": {"kind": "header", "value_ref": "env:B_TOKEN", "header_name": "X-Key"}},
    {"name": "kc", "transport": "http", "url": "https://c.example/", "auth": {"kind": "bearer", "value_ref": "keychain:orrivel/mcp/kc"}},
    {"name": "odd", "transport": "ws", "url": "u", "auth": {"kind": "bearer", "value_ref": "sk-plain-secret"},
     "loopback": {"registeredAtMs": 7, "ip": "127.0.0.1", "port": 4000, "configSha256": "c", "signature": "s"}},
    {"name": "pinned", "transport": "loopback_http", "url": "http://127.0.0.1:4001/",
     "loopback": {"signature": "s", "port": 4001, "ip": "127.0.0.1", "listenerExecutableSha256": "e",
                  "listenerScriptSha256": "f", "configSha256": "c", "registeredAtMs": 8}}]})");
  const ProgramResult r = run_cli({"--cli-mcp-list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both planted keys start with sk-, so one search covers the literal and the bare value.
  EXPECT_EQ(r.out.find("sk-"), std::string::npos) << r.out;
  for (const char* secret : {"Bearer t", "xk-1", "sub-1"}) EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  // Parsing sorts the members by key, so checks on values use this object, while checks on order
  // have to search the raw output.
  const Json out = Json::parse(r.out);
  const Json& s = out["servers"];
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0]["auth"], (Json{{"header_name", nullptr}, {"kind", "bearer"}, {"value_ref", "literal:[redacted]"}}));
  // Only the headers that describe the request print their values, in any letter case.
  EXPECT_NE(r.out.find("\"headers\": {\n        \"Accept\": \"*/*\",\n        \"Authorization\": \"[redacted]\",\n"
                       "        \"Ocp-Apim-Subscription-Key\": \"[redacted]\",\n        \"X-Auth-Key\": \"[redacted]\",\n"
                       "        \"a\": \"[redacted]\",\n        \"b\": \"[redacted]\",\n"
                       "        \"content-TYPE\": \"application/json\"\n      }"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(s[1]["auth"]["value_ref"], "env:B_TOKEN");
  EXPECT_EQ(s[1]["auth"]["header_name"], "X-Key");
  EXPECT_EQ(s[1]["description"], "B");
  // Absent members follow two conventions: headers and description print as null, but loopback is
  // left out altogether.
  EXPECT_EQ(s[1]["headers"], nullptr);
  EXPECT_FALSE(s[1].contains("loopback"));
  EXPECT_EQ(s[2]["auth"]["value_ref"], "keychain:orrivel/mcp/kc");
  EXPECT_EQ(s[3]["auth"]["value_ref"], "[redacted]");
  // The list shows an entry as the file has it, so this transport is passed on unchanged rather
  // than refused.
  EXPECT_EQ(s[3]["transport"], "ws");
  // Member order as declared, the executable digest only where the file has one.
  EXPECT_NE(r.out.find("\"loopback\": {\n        \"registeredAtMs\": 7,\n        \"ip\": \"127.0.0.1\",\n        \"port\": "
                       "4000,\n        \"configSha256\": \"c\",\n        \"signature\": \"s\"\n      }"),
            std::string::npos)
      << r.out;
  // The file gives signature first and registeredAtMs last. The output must still follow the fixed
  // order, which shows that it does not copy the order of the input.
  EXPECT_NE(r.out.find("\"configSha256\": \"c\",\n        \"listenerExecutableSha256\": \"e\",\n        "
                       "\"listenerScriptSha256\": \"f\",\n        \"signature\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"name\": \"kc\",\n      \"transport\": \"http\",\n      \"url\": \"https://c.example/\",\n      "
                       "\"auth\": {\n        \"kind\": \"bearer\",\n        \"value_ref\": \"keychain:orrivel/mcp/kc\",\n"
                       "        \"header_name\": null\n      },\n      \"description\": null,\n      \"headers\": null\n    }"),
            std::string::npos)
      << r.out;

  write_file(registry(), "{not json");
  const ProgramResult bad = run_cli({"--cli-mcp-list"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  // Only the start and the end are fixed, because the parser's own wording stands between them.
  // Unlike the context mode, this mode reports on standard error and leaves standard output empty.
  EXPECT_TRUE(bad.err.starts_with("mcp_list_servers failed: parse mcp-servers.json: ")) << bad.err;
  EXPECT_TRUE(bad.err.ends_with(" (config_failed)\n")) << bad.err;
}

TEST_F(CliMcpModes, ToolsUsageAndNamesThatMatchNothing) {
  const ProgramResult usage = run_cli({"--cli-mcp-tools"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: --cli-mcp-tools SERVER\n");
  // This has to come before the registry is written below, which creates the state directory
  // itself.
  EXPECT_FALSE(std::filesystem::exists(home.state_dir())) << "a usage error touches nothing";

  write_file(registry(), R"({"servers": [{"name": "docs", "transport": "http", "url": "https://docs.example/"}]})");
  // An empty name is an argument that was given, so it fails as an unknown server with exit code
  // 1, not as a usage error with 2. "Docs" shows that names are matched by exact letter case.
  for (const std::string name : {"", "Docs"}) {
    const ProgramResult r = run_cli({"--cli-mcp-tools", name});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mcp_list_tools failed: no server named " + name +
                         " in mcp-servers.json — run --cli-mcp-list to see what's configured (unknown_server)\n");
  }
}

TEST_F(CliMcpModes, ToolsOfTheReferenceServerThenItsAbsence) {
  ORRIVEL_REQUIRE_MCP_REFERENCE();
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  ASSERT_TRUE(orrivel::ensure_device_identity());
  std::string url;
  {
    // The server lives as long as this block. After the closing brace its entry is still in the
    // registry, which gives the last run a known server that no longer answers.
    mcp_test::ReferenceServer server;
    ASSERT_NE(server.port(), 0);
    url = server.url("/mcp");
    // Registration writes the entry to the registry file, which is how the separate process
    // started next learns of the server. It is the only entry, so the later edit can address it as
    // index 0.
    mcp_test::invoke("mcp_register_loopback_server", {{"name", "ev"}, {"url", url}}, 0);

    const ProgramResult r = run_cli({"--cli-mcp-tools", "ev"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json out = Json::parse(r.out);
    EXPECT_EQ(out["server"], "ev");
    // Points into out, which outlives it, and stays null if no tool is called echo. Searching by
    // name keeps the test free of the order in which the server lists its tools.
    const Json* echo = nullptr;
    for (const Json& t : out["tools"])
      if (t["name"] == "echo") echo = &t;
    ASSERT_TRUE(echo) << r.out;
    EXPECT_EQ((*echo)["description"], "Echoes back the input string");
    // The schema prints with its members in byte order.
    EXPECT_NE(r.out.find("\"input_schema\": {\n        \"$schema\": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"properties\": {\n          \"message\": {\n            \"description\": \"Message to echo\",\n"
                         "            \"type\": \"string\"\n          }\n        },\n        \"required\": [\n"
                         "          \"message\"\n        ],\n        \"type\": \"object\"\n      }"),
              std::string::npos)
        << r.out;

    // A keychain reference whose secret is not stored (the credential is outside the signed
    // digest, so the binding still holds).
    nlohmann::ordered_json file = nlohmann::ordered_json::parse(read_file(registry()));
    // The file was parsed as ordered JSON, so the other members keep their order and only the
    // credential changes.
    file["servers"][0]["auth"] = {{"kind", "bearer"}, {"value_ref", "keychain:orrivel/mcp/ev"}};
    write_file(registry(), file.dump());
    FakeSecretTool keyring;
    const ProgramResult missing = run_cli({"--cli-mcp-tools", "ev"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    // The server is still running at this point, so the failure comes from the missing secret and
    // not from the connection.
    EXPECT_EQ(missing.err, "mcp_list_tools failed: secret orrivel/mcp/ev not found in the login keyring; re-run "
                           "the connect step to store the token again (auth_resolution_failed)\n");
  }
  const ProgramResult gone = run_cli({"--cli-mcp-tools", "ev"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_TRUE(gone.err.starts_with("mcp_list_tools failed: ")) << gone.err;
  // The entry still names the secret that was not stored, yet the failure expected is one of
  // transport, not of authentication.
  EXPECT_TRUE(gone.err.ends_with(" (transport_failed)\n")) << gone.err;
}

TEST_F(CliMcpModes, ProvidersAreTheCatalogueCommandPrettyPrinted) {
  const ProgramResult r = run_cli({"--cli-mcp-providers"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ProgramResult listed = run_program({ORRIVEL_INVOKE_PATH, "provider_catalog_list", "{}"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  // The same catalogue is fetched through the invoke program and printed again with an indent of
  // two. Ordered JSON is needed here, because the default type would sort the members and the
  // texts could differ.
  EXPECT_EQ(r.out, nlohmann::ordered_json::parse(listed.out).dump(2) + "\n");
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"key\": ")) << r.out.substr(0, 80);
}

}  // namespace
}  // namespace orrivel::testing
