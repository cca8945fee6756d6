// The client against the reference MCP server (the npm package that scripts/test.sh installs),
// through the drivers the page and the agent use, in process for what the drivers cannot show,
// and the package's own Streamable HTTP endpoint, which this client does not speak. A HOME admits
// five mcp.call a minute with one unresolved, so each test stays below that.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/mcp.h"
#include "bridge/operator_authorization/device_identity.h"
#include "mcp/mcp_support.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::mcp::reference_test {
namespace {

using nlohmann::json;
using mcp_test::ReferenceServer;

// Compared as parsed JSON, so key order and spacing do not matter, but a field the server adds or
// drops fails the tests that use it.
const json kEchoSchema = json::parse(R"({"$schema":"http://json-schema.org/draft-07/schema#",
    "properties":{"message":{"description":"Message to echo","type":"string"}},"required":["message"],"type":"object"})");

using mcp_test::Driven;
using mcp_test::dispatch_tool;

// The result points into `tools`, so the caller must keep that document alive and unchanged while
// using it; a temporary would leave it dangling. Null means no entry has the name.
const json* find_tool(const json& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.value("name", "") == name) return &t;
  return nullptr;
}

class McpReference : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    // The macro skips by returning from the function it stands in, so it belongs directly in
    // SetUp: the test body then never runs, and tests may dereference reference_folder()
    // unchecked.
    ORRIVEL_REQUIRE_MCP_REFERENCE();
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    ASSERT_TRUE(ensure_device_identity());
  }
  // An ASSERT here returns from this helper only; the calling test records the failure and carries
  // on.
  void register_loopback(const std::string& name, const std::string& url) {
    const json entry = mcp_test::invoke("mcp_register_loopback_server", {{"name", name}, {"url", url}}, 0);
    ASSERT_EQ(entry["transport"], "loopback_http") << entry.dump();
  }
};

TEST_F(McpReference, PageAndAgentListAndCallOverLoopback) {
  ReferenceServer server;
  // The constructor cannot end the test when the server fails to start; it leaves the port at 0,
  // which is caught here.
  ASSERT_NE(server.port(), 0);
  register_loopback("ev", server.url("/mcp"));

  const json listed = mcp_test::invoke("mcp_list_tools", {{"server", "ev"}}, 0);
  EXPECT_EQ(listed["server"], "ev");
  const json* echo = find_tool(listed["tools"], "echo");
  ASSERT_TRUE(echo) << listed.dump();
  // The whole entry is compared, so the page's view has exactly these three fields.
  EXPECT_EQ(*echo, (json{{"description", "Echoes back the input string"}, {"input_schema", kEchoSchema}, {"name", "echo"}}));

  auto tools = dispatch_tool("mcp.tools", {{"server", "ev"}});
  EXPECT_EQ(tools.exit_code, 0) << tools.out.dump();
  const json* named = find_tool(tools.out["tools"], "echo");
  ASSERT_TRUE(named) << tools.out.dump();
  // The agent's entry for the same tool carries no input_schema, and an extra field would fail
  // here.
  EXPECT_EQ(*named, (json{{"description", "Echoes back the input string"}, {"name", "echo"}}));
  // Equal counts show that the agent's list shortens entries without dropping tools.
  EXPECT_EQ(tools.out["tools"].size(), listed["tools"].size());

  // Without --approve the answer carries the host's facts about the proposed call. This is the one
  // call the test leaves unapproved; the later ones pass --approve, in keeping with the limit on
  // unresolved calls.
  auto proposed = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}});
  const json& facts = proposed.out["hostFacts"];
  ASSERT_TRUE(facts.is_object()) << proposed.out.dump();
  // The count pins the set: a new fact fails here until it gets its own check below.
  EXPECT_EQ(facts.size(), 7u) << facts.dump();
  EXPECT_EQ(facts["server"], "ev");
  EXPECT_EQ(facts["transport"], "loopback_http");
  EXPECT_EQ(facts["canonicalUrl"], server.url("/mcp"));
  EXPECT_EQ(facts["hasAuth"], false);
  EXPECT_EQ(facts["loopbackConfigSha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(facts["tool"], "echo");
  // The hash covers the compact serialization of the arguments, without spaces, so the literal
  // must match it byte for byte.
  EXPECT_EQ(facts["argumentsSha256"], sha256_hex(R"({"message":"hi"})"));

  auto echoed = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}}, {"--approve"});
  EXPECT_EQ(echoed.exit_code, 0) << echoed.out.dump();
  EXPECT_EQ(echoed.out["output"]["content"], json::parse(R"([{"text":"Echo: hi","type":"text"}])")) << echoed.out.dump();
  EXPECT_EQ(echoed.out["output"]["isError"], false);

  // The server reports an unknown tool as an ordinary result with isError set, not as a JSON-RPC
  // error, so the text arrives in `content`.
  auto unknown = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "nope"}}, {"--approve"});
  EXPECT_EQ(unknown.out["output"]["isError"], true) << unknown.out.dump();
  EXPECT_EQ(unknown.out["output"]["content"], json::parse(R"([{"text":"MCP error -32602: Tool nope not found","type":"text"}])"));

  // The echo would be 30,006 characters, "Echo: " plus 30,000. The agent gets the truncation text
  // alone, with no leading part of the echo.
  auto long_echo =
      dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"message", std::string(30'000, 'x')}}}},
            {"--approve"});
  EXPECT_EQ(long_echo.out["output"]["content"], json::array({{{"text", std::string(kMcpTruncationText)}, {"type", "text"}}}))
      << long_echo.out.dump().substr(0, 400);

  // The dispatcher's rule table holds the arguments to an object before the server sees them.
  auto five = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", 5}}, {"--approve"});
  EXPECT_EQ(five.out["kind"], "invalid_args") << five.out.dump();
}

// Plain and chunked framing of the same answers, and the server's JSON-RPC error, in process.
TEST_F(McpReference, PlainAndChunkedAnswersAndAnErrorAnswer) {
  ReferenceServer server;
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(mcp_register_loopback_server("plain", server.url("/mcp"), std::nullopt));
  // Both names reach the same server process; only the query differs, so any difference between
  // the answers comes from the framing.
  ASSERT_TRUE(mcp_register_loopback_server("chunked", server.url("/mcp?chunked"), std::nullopt));

  auto plain = mcp_list_server_tools("plain");
  auto chunked = mcp_list_server_tools("chunked");
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_TRUE(chunked) << chunked.error().message;
  ASSERT_FALSE(plain->tools.empty());
  EXPECT_EQ(plain->tools.size(), chunked->tools.size());
  EXPECT_EQ(plain->tools.front().name, "echo");
  // A missing schema becomes JSON null, which fails the comparison instead of reading an empty
  // optional.
  EXPECT_EQ(chunked->tools.front().inputSchema.value_or(json()), kEchoSchema);

  for (const char* name : {"plain", "chunked"}) {
    // In process the 20,006-character echo must come back whole under both framings, with no
    // truncation text in its place.
    auto echoed = mcp_tools_call(name, "echo", json{{"message", std::string(20'000, 'y')}});
    ASSERT_TRUE(echoed) << name << ": " << echoed.error().message;
    EXPECT_EQ(echoed->content, json::array({{{"text", "Echo: " + std::string(20'000, 'y')}, {"type", "text"}}})) << name;
  }

  // Calling in process passes by the dispatcher, which answers invalid_args to the same value, so
  // here the number reaches the server. Its JSON-RPC error code -32603 shows up as the kind
  // rpc_32603, without the minus sign.
  auto five = mcp_tools_call("plain", "echo", json(5));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().kind, "rpc_32603") << five.error().message;
  EXPECT_NE(five.error().message.find("expected record, received number"), std::string::npos) << five.error().message;
}

// The package's own Streamable HTTP endpoint wants a session and an event-stream Accept.
TEST_F(McpReference, PackageEndpointRefusesThisClient) {
  // The endpoint is told its port through PORT and this test does not read one back from its
  // output, so the port has to be picked beforehand.
  const std::uint16_t port = mcp_test::free_port();
  const auto entry = *mcp_test::reference_folder() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  mcp_test::NodeProcess endpoint({entry.string(), "streamableHttp"}, {"PORT=" + std::to_string(port)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Starting the process does not mean it listens yet, so the port is probed every 20 ms for up to
  // 30 seconds. If the ASSERT returns early, the destructor of `endpoint` still kills the process
  // group.
  while (!mcp_test::connects(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the package's endpoint never listened on " << port;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  register_loopback("pkg", "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  const json refused = mcp_test::invoke("mcp_list_tools", {{"server", "pkg"}}, 1);
  EXPECT_EQ(refused, (json{{"kind", "transport_failed"}, {"message", "loopback MCP endpoint returned HTTP 406"}}));
}

TEST_F(McpReference, PublicServerOverTlsWithAToken) {
  testing::TestCa ca;
  // The name in the certificate must match the one in the hosts map and in the URL below.
  const auto leaf = ca.issue({"mcp.example"});
  const auto cert = home.path() / "leaf.pem";
  const auto key = home.path() / "leaf.key";
  testing::write_file(cert, leaf.cert_pem);
  testing::write_file(key, leaf.key_pem);
  ReferenceServer server({{cert, key}});
  ASSERT_NE(server.port(), 0);
  const auto net = home.path() / "net.json";
  testing::write_file(net, json{{"hosts", {{"mcp.example", {"192.0.2.20"}}}}, {"ca", ca.cert_file().string()}}.dump());
  const std::vector<std::string> with_net = {"--net", net.string()};
  const std::string url = "https://mcp.example:" + std::to_string(server.port()) + "/mcp";

  auto added = dispatch_tool("mcp.add", {{"name", "pub"}, {"url", url}, {"bearerToken", "tok-123"}}, with_net);
  // An exact match also shows that the answer reports the token only as hasAuth and does not
  // repeat it.
  EXPECT_EQ(added.out, (json{{"added", true}, {"description", nullptr}, {"hasAuth", true}, {"name", "pub"}, {"url", url}}))
      << added.out.dump();
  // Each dispatch is a new process, so the network options are passed again.
  auto tools = dispatch_tool("mcp.tools", {{"server", "pub"}}, with_net);
  EXPECT_EQ(tools.exit_code, 0) << tools.out.dump();
  EXPECT_TRUE(find_tool(tools.out["tools"], "echo")) << tools.out.dump();
  // Reads the keyring with a separate program, so the check does not rest on the client's own
  // account of what it stored.
  auto stored = testing::run_program({"secret-tool", "lookup", "service", "orrivel/mcp/pub", "account", "mcp"});
  EXPECT_EQ(stored.out, "tok-123");
}

}  // namespace
}  // namespace orrivel::mcp::reference_test
