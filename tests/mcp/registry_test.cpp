/*
 * Exercises the MCP server registry, a JSON file under a temporary home, from its first creation
 * through parsing, writing, rebinding of loopback entries and writers running at once. Two routes
 * lead to the same file: invoke runs a named command, with 0 passed where it should succeed and 1
 * where an error object with kind and message is expected, while the other calls use the library
 * functions directly. Tests often write by one route and check by the other. Registering a
 * loopback server, or rebinding an old entry, needs a device identity first, so the order of those
 * calls matters.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/mcp.h"
#include "bridge/operator_authorization/device_identity.h"
#include "mcp/mcp_support.h"
#include "support/temp_home.h"

namespace orrivel::mcp {
namespace {

using mcp_test::invoke;
using mcp_test::registry_path;
using nlohmann::json;
using testing::read_file;
using testing::TempHomeTest;
using testing::write_file;

// Both helpers work on the home of the running test. GoogleTest builds a new fixture object for
// each test.
class McpRegistry : public TempHomeTest {
 protected:
  std::filesystem::path path() const { return registry_path(home); }
  // Goes through the command and not the plain reader, so a call can also change the disk: it
  // creates the file on a fresh home and rebinds old loopback entries once there is a device
  // identity.
  json list() { return invoke("mcp_list_servers", json::object(), 0); }
};

// Masks away the file type, so a regular file with st_mode 0100600 gives 0600, while setuid,
// setgid and sticky bits stay visible. If stat fails, the zeroed struct gives 0, which matches
// neither mode expected below.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(McpRegistry, FreshHomeGetsTheDefaultFile) {
  EXPECT_EQ(list(), json({{"config_path", path().string()}, {"servers", json::array()}}));
  // Compared byte for byte, with two levels of escaping: a doubled backslash before n here is one
  // backslash and n in the file, which JSON reads as a line break inside _help. The file ends at
  // the closing brace without a newline.
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"_help\": \"Add MCP servers here. Example entry:\\n{\\n  \\\"name\\\": \\\"orrivel\\\",\\n  "
            "\\\"transport\\\": \\\"http\\\",\\n  \\\"url\\\": \\\"https://mcp.orrivel.studio/v1\\\",\\n  "
            "\\\"auth\\\": { \\\"kind\\\": \\\"bearer\\\", \\\"value_ref\\\": \\\"keychain:orrivel/api-key\\\" }\\n}\",\n"
            "  \"servers\": []\n"
            "}");
  // Exact modes, so a bit for group or others left over from the umask fails the test.
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(mode_of(home.state_dir()), 0700u);
  // The default file reads back as a registry without servers, and is not written again.
  const std::string before = read_file(path());
  EXPECT_EQ(list()["servers"], json::array());
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(McpRegistry, PageSeesParseFailuresAndUnknownKeysGoOnTheNextWrite) {
  ASSERT_TRUE(ensure_mcp_registry());
  // An object without servers reads as an empty registry. A servers key holding null is an error
  // instead, as ReadingRules shows.
  write_file(path(), "{}");
  EXPECT_EQ(list()["servers"], json::array());

  // Comments are not accepted as JSON here. Only the prefix is compared, which leaves the rest of
  // the message to the parser.
  write_file(path(), "// my servers\n{}");
  json error = invoke("mcp_list_servers", json::object(), 1);
  EXPECT_EQ(error["kind"], "config_failed");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("parse mcp-servers.json: ")) << error;

  // The entry lacks url. One bad entry fails the whole listing, and nothing is returned for the
  // servers.
  write_file(path(), R"({"servers": [{"name": "a", "transport": "http"}]})");
  EXPECT_EQ(invoke("mcp_list_servers", json::object(), 1),
            json({{"kind", "config_failed"}, {"message", "parse mcp-servers.json: missing field `url`"}}));

  // Unknown keys at three depths: extra in the file object, x in the entry and more inside auth.
  // Reading passes over them without an error.
  write_file(path(), R"({"extra": 1, "servers": [{"name": "a", "transport": "http", "url": "https://a.example/",
                          "auth": {"kind": "bearer", "value_ref": "env:A", "more": true}, "x": [1]}]})");
  // header_name is not in the file, yet the listing carries it as null, so the page can rely on
  // the key being there.
  EXPECT_EQ(list()["servers"][0]["auth"], json({{"kind", "bearer"}, {"value_ref", "env:A"}, {"header_name", nullptr}}));
  // The same registration fails before the device identity exists and succeeds after it, which
  // makes the identity a precondition of registering.
  ASSERT_TRUE(mcp_register_loopback_server("b", "http://127.0.0.1:9999/", std::nullopt).error().kind == "config_failed");
  ASSERT_TRUE(ensure_device_identity());
  ASSERT_TRUE(mcp_register_loopback_server("b", "http://127.0.0.1:9999/", std::nullopt));
  // A write is built from the parsed entries and not by patching the old text, so keys that
  // parsing dropped are gone from the file. The _help text is replaced as well, by the one with
  // the specification link.
  const std::string text = read_file(path());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("more"), std::string::npos);
  EXPECT_NE(text.find("modelcontextprotocol.io/specification"), std::string::npos);
  // The hand-written entry a survives next to the new b, so registering adds to what was read.
  EXPECT_EQ(list()["servers"].size(), 2u);
}

TEST_F(McpRegistry, ReadingRules) {
  // Members without their braces, so a case can splice more members after them, into the entry
  // itself or into its loopback object.
  const std::string entry = R"("name": "a", "transport": "http", "url": "u")";
  const std::string binding = R"("ip": "127.0.0.1", "configSha256": "c", "signature": "s")";
  // The cases draw the line between maps and declared fields: a repeated key is accepted in
  // headers but refused for name, kind and servers. Null is fine for the four optional members of
  // an entry but not for servers. Numbers must fit their type, so port 65536, one above the 16-bit
  // maximum of 65535, is refused, as are -1 and 1.5 for registeredAtMs. A byte that cannot be
  // UTF-8 fails while reading, before parsing, hence the different prefix.
  const struct {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"servers": [{)" + entry + R"(, "headers": {"X": "1", "X": "2"}}]})", ""},
      {R"({"servers": [{)" + entry + R"(, "auth": null, "description": null, "headers": null, "loopback": null}]})", ""},
      {R"({"servers": [{)" + entry + R"(, "name": "b"}]})", "parse mcp-servers.json: duplicate field `name` at line 1"},
      {R"({"servers": [{)" + entry + R"(, "auth": {"kind": "k", "kind": "k", "value_ref": "v"}}]})",
       "parse mcp-servers.json: duplicate field `kind` at line 1"},
      {R"({"servers": [], "servers": []})", "parse mcp-servers.json: duplicate field `servers` at line 1"},
      {R"({"servers": [{)" + entry + R"(, "loopback": {"registeredAtMs": -1, "port": 1, )" + binding + "}}]}",
       "parse mcp-servers.json: invalid value: integer `-1`, expected u64"},
      {R"({"servers": [{)" + entry + R"(, "loopback": {"registeredAtMs": 1.5, "port": 1, )" + binding + "}}]}",
       "parse mcp-servers.json: invalid type: floating point `1.5`, expected u64"},
      {R"({"servers": [{)" + entry + R"(, "loopback": {"registeredAtMs": 1, "port": 65536, )" + binding + "}}]}",
       "parse mcp-servers.json: invalid value: integer `65536`, expected u16"},
      {R"({"servers": [{)" + entry + R"(, "headers": {"X": 1}}]})",
       "parse mcp-servers.json: invalid type: integer `1`, expected a string"},
      {R"({"servers": null})", "parse mcp-servers.json: invalid type: null, expected a sequence"},
      {R"({"servers": [{)" + entry + R"(, "auth": {"kind": "bearer"}}]})",
       "parse mcp-servers.json: missing field `value_ref`"},
      {"[]", "parse mcp-servers.json: invalid type: sequence, expected struct McpRegistryFile"},
      {"{\"servers\": [{\"name\": \"\xff\"}]}", "read " + path().string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(path(), c.text);
    auto read = read_mcp_registry(path());
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().message;
    } else {
      // ASSERT and not EXPECT, because the lines after it call error(), which needs a failed
      // result.
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().kind, "config_failed");
      EXPECT_TRUE(read.error().message.starts_with(c.error)) << read.error().message;
    }
  }
  // Acceptance alone does not say which of two equal header keys counts. The later one does: X is
  // 2.
  write_file(path(), R"({"servers": [{)" + entry + R"(, "headers": {"X": "1", "X": "2"}}]})");
  EXPECT_EQ(read_mcp_registry(path())->at(0).headers, (McpHeaders{{"X", "2"}}));
  // The plain reader reports a missing file as an error and does not create it, unlike the listing
  // on a fresh home.
  EXPECT_EQ(read_mcp_registry(home.state_dir() / "missing.json").error().message,
            "read " + (home.state_dir() / "missing.json").string() + ": No such file or directory");
}

TEST_F(McpRegistry, FileKeysSortedListingKeysDeclared) {
  ASSERT_TRUE(ensure_mcp_registry());
  // One entry with its optional members set and one with none, so both the filled and the empty
  // form of each appear in the output.
  const std::vector<McpServer> entries = {
      {.name = "full", .transport = "loopback_http", .url = "http://127.0.0.1:9000/",
       .auth = McpAuth{"header", "keychain:orrivel/mcp/full", "X-Key"}, .description = "d",
       .headers = McpHeaders{{"b", "2"}, {"A", "1"}},
       .loopback = McpLoopbackBinding{.registeredAtMs = 5, .ip = "127.0.0.1", .port = 9000, .configSha256 = "c",
                                      .listenerExecutableSha256 = "e", .signature = "s"}},
      {.name = "bare", .transport = "http", .url = "https://a.example/"},
  };
  ASSERT_TRUE(write_mcp_registry(path(), entries));
  // The file sorts keys at every level, so auth comes first in an entry and name after loopback.
  // An absent auth, description or headers is written as null, but an absent loopback is left out
  // altogether. The headers were given as b, A and come out as A, b.
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"_help\": \"Lumivane writes this file when you say 'connect <something>' in the chat. You can also "
            "edit it by hand. See https://modelcontextprotocol.io/specification for the spec.\",\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"auth\": {\n"
            "        \"header_name\": \"X-Key\",\n"
            "        \"kind\": \"header\",\n"
            "        \"value_ref\": \"keychain:orrivel/mcp/full\"\n"
            "      },\n"
            "      \"description\": \"d\",\n"
            "      \"headers\": {\n"
            "        \"A\": \"1\",\n"
            "        \"b\": \"2\"\n"
            "      },\n"
            "      \"loopback\": {\n"
            "        \"configSha256\": \"c\",\n"
            "        \"ip\": \"127.0.0.1\",\n"
            "        \"listenerExecutableSha256\": \"e\",\n"
            "        \"port\": 9000,\n"
            "        \"registeredAtMs\": 5,\n"
            "        \"signature\": \"s\"\n"
            "      },\n"
            "      \"name\": \"full\",\n"
            "      \"transport\": \"loopback_http\",\n"
            "      \"url\": \"http://127.0.0.1:9000/\"\n"
            "    },\n"
            "    {\n"
            "      \"auth\": null,\n"
            "      \"description\": null,\n"
            "      \"headers\": null,\n"
            "      \"name\": \"bare\",\n"
            "      \"transport\": \"http\",\n"
            "      \"url\": \"https://a.example/\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The nulls and the left-out loopback both read back as absent, so a write followed by a read
  // gives equal entries.
  EXPECT_EQ(*read_mcp_registry(path()), entries);
  // The listing keeps the declared order, starting with name, so it is compared as text; comparing
  // parsed objects would not notice a change of order.
  EXPECT_EQ(orrivel::json::dump_compact(mcp_server_listing_json(entries[0])),
            R"({"name":"full","transport":"loopback_http","url":"http://127.0.0.1:9000/",)"
            R"("auth":{"kind":"header","value_ref":"keychain:orrivel/mcp/full","header_name":"X-Key"},)"
            R"("description":"d","headers":{"A":"1","b":"2"},)"
            R"("loopback":{"registeredAtMs":5,"ip":"127.0.0.1","port":9000,"configSha256":"c",)"
            R"("listenerExecutableSha256":"e","signature":"s"}})");
  EXPECT_EQ(orrivel::json::dump_compact(mcp_server_listing_json(entries[1])),
            R"({"name":"bare","transport":"http","url":"https://a.example/","auth":null,"description":null,"headers":null})");
}

TEST_F(McpRegistry, AFailedWriteLeavesTheOldFile) {
  ASSERT_TRUE(ensure_mcp_registry());
  const std::string before = read_file(path());
  // Takes write permission from the directory and leaves the file's own mode alone. Creating or
  // renaming a file needs the directory to be writable, so the write has to fail here. Root is not
  // held back by these bits, so the test needs an ordinary user.
  std::filesystem::permissions(home.state_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto written = write_mcp_registry(path(), {{.name = "a", .transport = "http", .url = "u"}});
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and the
  // directory would stay unwritable.
  std::filesystem::permissions(home.state_dir(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(written);
  // The message names the registry file itself and not a temporary one.
  EXPECT_EQ(written.error(), (McpError{"config_failed", "write " + path().string() + ": Permission denied"}));
  EXPECT_EQ(read_file(path()), before);
  for (const auto& e : std::filesystem::directory_iterator(home.state_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(McpRegistry, LegacyLoopbackEntriesAreRebound) {
  ASSERT_TRUE(ensure_mcp_registry());
  // An entry in the old form: a loopback address under plain http and without a binding. The
  // description is there to show that rebinding keeps the other members.
  auto legacy = [](std::string name, std::string url) {
    return McpServer{.name = std::move(name), .transport = "http", .url = std::move(url), .description = "kept"};
  };
  // Already has a binding, although its transport is still http, and must be left alone.
  McpServer bound = legacy("bound", "http://127.0.0.1:8766/");
  bound.loopback = McpLoopbackBinding{.registeredAtMs = 1, .ip = "127.0.0.1", .port = 8766, .configSha256 = "c",
                                      .signature = "s"};
  // Only the first entry qualifies, with a literal loopback address and an explicit port. The
  // others each miss on one point: a host name, no port, port 80, which is the default for http,
  // and an existing binding.
  const std::vector<McpServer> entries = {legacy("local", "http://127.0.0.1:8765/mcp"),
                                          legacy("named", "http://localhost:8765/mcp"),
                                          legacy("portless", "http://127.0.0.1/mcp"),
                                          legacy("eighty", "http://127.0.0.1:80/mcp"), bound};
  ASSERT_TRUE(write_mcp_registry(path(), entries));

  // Without a device identity nothing can be rebound, and that is no error.
  const std::string before = read_file(path());
  EXPECT_EQ(list()["servers"][0]["transport"], "http");
  EXPECT_EQ(read_file(path()), before);

  ASSERT_TRUE(ensure_device_identity());
  // This listing does the rebinding and also saves it, as the reread below confirms.
  json servers = list()["servers"];
  EXPECT_EQ(servers[0]["transport"], "loopback_http");
  EXPECT_EQ(servers[0]["url"], "http://127.0.0.1:8765/mcp");
  EXPECT_EQ(servers[0]["description"], "kept");
  EXPECT_EQ(servers[0]["loopback"]["port"], 8765);
  // The remaining four must equal what was written. Passing the expected value through text turns
  // it into the plain json type used by the listing, whose object comparison ignores key order.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(servers[i], json::parse(orrivel::json::dump_compact(mcp_server_listing_json(entries[i]))));
  auto reread = read_mcp_registry(path());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->at(0).transport, "loopback_http");
  // Checks the binding as read from disk, so what was saved has to be enough for verification.
  EXPECT_TRUE(verify_loopback_registration(reread->at(0)));
  // Once rebound, loading changes nothing more.
  const std::string rebound = read_file(path());
  EXPECT_EQ(list()["servers"], servers);
  EXPECT_EQ(read_file(path()), rebound);
}

TEST_F(McpRegistry, ConcurrentChangesLoseNothing) {
  ASSERT_TRUE(ensure_device_identity());
  constexpr int kPerWriter = 6;
  // The prefix keeps the names of the writers apart, so each registration must add an entry of its
  // own.
  auto registrations = [](std::string prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      auto r = mcp_register_loopback_server(prefix + std::to_string(i), "http://127.0.0.1:9000/", std::nullopt);
      EXPECT_TRUE(r) << r.error().message;
    }
  };
  std::thread a(registrations, "a"), b(registrations, "b");
  // The third writer goes through the command, so the two routes also have to respect each other's
  // changes.
  std::thread other_process([] {
    for (int i = 0; i < kPerWriter; ++i)
      invoke("mcp_register_loopback_server", {{"name", "c" + std::to_string(i)}, {"url", "http://127.0.0.1:9000/"}}, 0);
  });
  a.join();
  b.join();
  other_process.join();
  auto entries = read_mcp_registry(path());
  ASSERT_TRUE(entries);
  // Three writers with six names each make 18. If two of them read the same old state and both
  // wrote, the later write would drop the earlier entry and the count would fall short.
  EXPECT_EQ(entries->size(), 3u * kPerWriter);
}

}  // namespace
}  // namespace orrivel::mcp
