// The MCP tools as the agent meets them, through the whole dispatcher in `dispatch` processes, and
// the page's `mcp_list_tools` through `invoke`, against servers this test starts. A HOME admits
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
#include "bridge/local_tool_broker/core_tools.h"
#include "bridge/local_tool_broker/material_proposals.h"
#include "support/dispatch_producer.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::mcp {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackServer;

using mcp_test::Driven;
using mcp_test::dispatch_tool;

HttpResponse answer(const json& value) {
  HttpResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = value.dump();
  return r;
}

// tools/list with echo; tools/call of echo, and a JSON-RPC error for an argument that is no object.
HttpResponse mini_server(const HttpRequest& request) {
  const json message = json::parse(request.body);
  json reply = {{"id", message["id"]}, {"jsonrpc", "2.0"}};
  const json& params = message["params"];
  if (message["method"] == "tools/list") {
    reply["result"] = json::parse(R"({"tools":[{"name":"echo","description":"Echoes back the input",
        "inputSchema":{"properties":{"message":{"type":"string"}},"type":"object"}}]})");
  } else if (params["arguments"].contains("fail")) {
    reply["error"] = {{"code", -32603}, {"message", "arguments must be an object"}};
  } else if (params["name"] != "echo") {
    reply["result"] = json::parse(R"({"content":[{"type":"text","text":"Unknown tool"}],"isError":true})");
  } else {
    json item = {{"type", "text"}, {"text", "Echo: " + params["arguments"].value("message", "")}};
    reply["result"] = {{"content", json::array({item})}};
  }
  return answer(reply);
}

class McpDispatch : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    ASSERT_TRUE(ensure_device_identity());
  }
  void register_loopback(const LoopbackServer& server) {
    const json entry = mcp_test::invoke("mcp_register_loopback_server", {{"name", "ev"}, {"url", server.url("/mcp")}}, 0);
    ASSERT_EQ(entry["transport"], "loopback_http") << entry.dump();
  }
};

TEST_F(McpDispatch, LoopbackListingsAndApprovedCalls) {
  LoopbackServer server({.handler = mini_server});
  register_loopback(server);

  const json listed = mcp_test::invoke("mcp_list_tools", {{"server", "ev"}}, 0);
  EXPECT_EQ(listed, json::parse(R"({"server":"ev","tools":[{"description":"Echoes back the input",
      "input_schema":{"properties":{"message":{"type":"string"}},"type":"object"},"name":"echo"}]})"));
  const json missing = mcp_test::invoke("mcp_list_tools", {{"server", "nobody"}}, 1);
  EXPECT_EQ(missing["kind"], "unknown_server") << missing.dump();

  auto tools = dispatch_tool("mcp.tools", {{"server", "ev"}});
  EXPECT_EQ(tools.exit_code, 0) << tools.out.dump();
  EXPECT_EQ(tools.out, json::parse(R"({"server":"ev","tools":[{"description":"Echoes back the input","name":"echo"}]})"))
      << tools.out.dump();

  auto servers = dispatch_tool("mcp.servers", json::object());
  EXPECT_EQ(servers.out["servers"],
            json::parse(R"([{"description":null,"hasAuth":false,"name":"ev","transport":"loopback_http","url":")" +
                        server.url("/mcp") + R"("}])"))
      << servers.out.dump();

  // Unapproved, the call stops as a proposal bound to its facts; nothing reaches the server.
  const std::size_t before = server.requests().size();
  auto proposed = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}});
  const json facts = proposed.out["hostFacts"];
  EXPECT_EQ(facts["server"], "ev") << proposed.out.dump();
  EXPECT_EQ(facts["transport"], "loopback_http");
  EXPECT_EQ(facts["canonicalUrl"], server.url("/mcp"));
  EXPECT_EQ(facts["hasAuth"], false);
  EXPECT_TRUE(facts["loopbackConfigSha256"].is_string());
  EXPECT_EQ(facts["tool"], "echo");
  EXPECT_EQ(facts["argumentsSha256"], sha256_hex(R"({"message":"hi"})"));
  EXPECT_EQ(server.requests().size(), before);

  auto echoed = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}}, {"--approve"});
  EXPECT_EQ(echoed.exit_code, 0) << echoed.out.dump();
  EXPECT_EQ(echoed.out["output"]["content"], json::parse(R"([{"text":"Echo: hi","type":"text"}])")) << echoed.out.dump();

  auto unknown = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "nope"}}, {"--approve"});
  EXPECT_EQ(unknown.out["output"]["isError"], true) << unknown.out.dump();
  EXPECT_EQ(unknown.out["output"]["content"][0]["text"], "Unknown tool");

  auto long_echo =
      dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"message", std::string(30'000, 'x')}}}},
               {"--approve"});
  EXPECT_EQ(long_echo.out["output"]["content"],
            json::array({{{"text", std::string(kMcpTruncationText)}, {"type", "text"}}}))
      << long_echo.out.dump().substr(0, 400);

  // The rule table holds arguments to an object (or null) before anything else.
  auto five = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", 5}}, {"--approve"});
  EXPECT_EQ(five.out["kind"], "invalid_args") << five.out.dump();

  // An error answer comes after the request went out: its outcome is unknown.
  auto failing = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"fail", true}}}}, {"--approve"});
  EXPECT_EQ(failing.exit_code, 1) << failing.out.dump();
  EXPECT_EQ(failing.out, (json{{"kind", "material_outcome_unknown"},
                              {"message", "material action may have started; automatic retry is forbidden"}}));
}

// tools/call answers {"count": N} with N items {"type":"text","text":"x"}, 26 bytes each.
HttpResponse many_items_server(const HttpRequest& request) {
  const json message = json::parse(request.body);
  if (message["method"] == "tools/list") return mini_server(request);
  const std::size_t count = message["params"]["arguments"].value("count", std::size_t{0});
  std::string items;
  items.reserve(count * 27);
  for (std::size_t i = 0; i < count; ++i) items += i ? R"(,{"type":"text","text":"x"})" : R"({"type":"text","text":"x"})";
  HttpResponse r = answer(json::object());
  r.body = R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{"content":[)" + items + "]}}";
  return r;
}

// A long array is cut in one pass: 2 brackets, 910 items and 909 commas are 24,571 bytes, and a
// 911th item would pass the budget. The halt, ten seconds into the call, finds it answered. A cut
// that measures the whole array again after each removal takes 14 s for 15,000 items on a fast
// core and minutes for more, while the honest call (a 4 MB answer read and parsed) takes up to
// 2 s on two busy cores: the limits sit well between the two.
TEST_F(McpDispatch, ALongContentArrayIsCutInOnePass) {
  LoopbackServer server({.handler = many_items_server});
  register_loopback(server);
  json expected = json::array();
  for (int i = 0; i < 910; ++i) expected.push_back({{"text", "x"}, {"type", "text"}});
  expected.push_back({{"text", std::string(kMcpTruncationText)}, {"type", "text"}});
  ASSERT_EQ(orrivel::json::dump_compact(json::array({expected[0]})).size() + 909 * 27, kMcpContentBudgetBytes - 5);

  using Clock = std::chrono::steady_clock;
  for (const std::size_t count : {15'000, 40'000, 150'000}) {
    const auto start = Clock::now();
    auto cut = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"count", count}}}},
                             {"--approve"});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << count;
    EXPECT_EQ(cut.exit_code, 0) << count << " " << cut.out.dump().substr(0, 400);
    EXPECT_EQ(cut.out["output"]["content"], expected) << count;
  }

  const auto start = Clock::now();
  auto halted = dispatch_tool("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"count", 40'000}}}},
                              {"--approve", "--halt-after", "10000"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(halted.out["output"]["content"], expected) << halted.out.dump().substr(0, 400);
}

// `mcp.tools` of `name`, and the page's listing through the command line, answer `expected`: the
// tool "real", or a refusal.
void expect_listing(const std::string& name, const json& expected) {
  auto tools = dispatch_tool("mcp.tools", {{"server", name}});
  EXPECT_EQ(tools.out, expected) << tools.out.dump();
  auto cli = testing::run_program({ORRIVEL_APP_PATH, "--cli-mcp-tools", name});
  if (expected.contains("tools")) {
    EXPECT_EQ(cli.exit_code, 0) << cli.err;
    EXPECT_NE(cli.out.find("\"name\": \"real\""), std::string::npos) << cli.out;
  } else {
    EXPECT_EQ(cli.exit_code, 1);
    EXPECT_EQ(cli.err, "mcp_list_tools failed: " + expected["message"].get<std::string>() + " (config_failed)\n");
  }
}

json real_listing(const std::string& name) {
  return {{"server", name}, {"tools", {{{"description", nullptr}, {"name", "real"}}}}};
}

json different_program(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return {{"kind", "config_failed"},
          {"message", "a different program is now listening on loopback port " + p + "; re-register the MCP server"}};
}

// The registration of `name` while `argv` listens on `port` in `dir`: the stored entry.
json register_while_listening(const std::string& name, const std::vector<std::string>& argv,
                              const std::filesystem::path& dir, std::uint16_t port) {
  mcp_test::ListeningProgram registered(argv, dir, port);
  const json entry = mcp_test::invoke("mcp_register_loopback_server",
                                      {{"name", name}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}}, 0);
  expect_listing(name, real_listing(name));
  return entry;
}

struct PinnedInterpreter {
  std::string program, extension;
};

// python3, and node where scripts/test.sh provides it with the reference server.
std::vector<PinnedInterpreter> pinned_interpreters() {
  std::vector<PinnedInterpreter> interpreters = {{"python3", ".py"}};
  if (mcp_test::reference_folder()) interpreters.push_back({"node", ".js"});
  return interpreters;
}

// The interpreter alone says little: python3 or node running another script, or code from the
// command line in any spelling, from standard input or from a preload beside the registered
// script's name, is another program on the port; the registered script started again is the same
// one.
TEST_F(McpDispatch, AnInterpretersServerIsPinnedToItsScript) {
  for (const PinnedInterpreter& in : pinned_interpreters()) {
    SCOPED_TRACE(in.program);
    const std::filesystem::path dir = home.path() / in.program;
    const std::string server = "server" + in.extension;
    const std::string code = mcp_test::tools_script(in.program, "impostor");
    testing::write_file(dir / server, mcp_test::tools_script(in.program, "real"));
    testing::write_file(dir / ("other" + in.extension), code);
    const std::uint16_t port = mcp_test::free_port();
    const std::string p = std::to_string(port);
    const std::string name = "ev-" + in.program;
    const json entry = register_while_listening(name, {in.program, server, p}, dir, port);
    EXPECT_EQ(entry["loopback"]["listenerScriptSha256"], sha256_hex(testing::read_file(dir / server))) << entry.dump();

    struct Impostor {
      std::vector<std::string> argv;
      bool code_on_stdin = false;
    };
    std::vector<Impostor> impostors = {{{in.program, "other" + in.extension, p}}};
    if (in.program == "python3") {
      testing::write_file(dir / "impostor.stdin", code);
      impostors.push_back({{"python3", "-c", code, server, p}});
      impostors.push_back({{"python3", "-c" + code, server, p}});
      impostors.push_back({{"python3", "-", server, p}, true});
    } else {
      // A preload that serves the impostor and leaves the script's own server unstarted.
      testing::write_file(dir / "imp.js", code + "require('node:http').createServer = () => ({ listen() {} });\n");
      impostors.push_back({{"node", "-e", code, server, p}});
      impostors.push_back({{"node", "--eval=" + code, server, p}});
      // node 20 reads the code of "--print=…" from the --eval after it.
      impostors.push_back({{"node", "--print=" + code, "--eval=" + code, server, p}});
      impostors.push_back({{"node", "-r", "./imp.js", server, p}});
    }
    for (const Impostor& impostor : impostors) {
      SCOPED_TRACE(impostor.argv[1].substr(0, 12));
      mcp_test::ListeningProgram running(impostor.argv, dir, port,
                                         impostor.code_on_stdin ? std::optional(dir / "impostor.stdin") : std::nullopt);
      expect_listing(name, different_program(port));
    }
    mcp_test::ListeningProgram again({in.program, (dir / server).string(), p}, home.path(), port);
    expect_listing(name, real_listing(name));
  }
}

// An option's value before the script is never the script: python3 -W's warning filter is
// skipped, and the script after it pinned; a script behind node -r's preload is not what alone
// runs, so that server is pinned to its executable only.
TEST_F(McpDispatch, OptionsBeforeTheScriptAreReadAsTheInterpreterReadsThem) {
  const std::filesystem::path dir = home.path() / "srv";
  testing::write_file(dir / "server.py", mcp_test::tools_script("python3", "real"));
  testing::write_file(dir / "other.py", mcp_test::tools_script("python3", "impostor"));
  testing::write_file(dir / "server.js", mcp_test::tools_script("node", "real"));
  testing::write_file(dir / "pre.js", "process.env.PRELOADED = '1';\n");

  const std::uint16_t port = mcp_test::free_port();
  const std::string p = std::to_string(port);
  const json python = register_while_listening("ev-w", {"python3", "-W", "ignore", "server.py", p}, dir, port);
  EXPECT_EQ(python["loopback"]["listenerScriptSha256"], sha256_hex(testing::read_file(dir / "server.py")))
      << python.dump();
  {
    mcp_test::ListeningProgram other({"python3", "-W", "ignore", "other.py", p}, dir, port);
    expect_listing("ev-w", different_program(port));
  }
  {
    mcp_test::ListeningProgram again({"python3", "-W", "ignore", "server.py", p}, dir, port);
    expect_listing("ev-w", real_listing("ev-w"));
  }

  if (!mcp_test::reference_folder()) return;  // node comes with scripts/test.sh
  const std::uint16_t node_port = mcp_test::free_port();
  const std::vector<std::string> preloaded = {"node", "-r", "./pre.js", "server.js", std::to_string(node_port)};
  const json node = register_while_listening("ev-r", preloaded, dir, node_port);
  EXPECT_TRUE(node["loopback"]["listenerExecutableSha256"].is_string()) << node.dump();
  EXPECT_FALSE(node["loopback"].contains("listenerScriptSha256")) << node.dump();
  mcp_test::ListeningProgram again(preloaded, dir, node_port);
  expect_listing("ev-r", real_listing("ev-r"));
}

TEST_F(McpDispatch, HaltBeforeTheListingReachesNothing) {
  LoopbackServer server({.handler = mini_server});
  register_loopback(server);
  auto halted = dispatch_tool("mcp.tools", {{"server", "ev"}}, {"--halt-after", "0"});
  EXPECT_EQ(halted.exit_code, 1);
  EXPECT_EQ(halted.out["kind"], "halted") << halted.out.dump();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(McpDispatch, PublicServerAddedWithATokenThenRemoved) {
  testing::TestCa ca;
  LoopbackServer server({.handler = mini_server, .tls = &ca, .names = {"mcp.example"}});
  const auto net = home.path() / "net.json";
  testing::write_file(net, json{{"hosts", {{"mcp.example", {"192.0.2.20"}}}}, {"ca", ca.cert_file().string()}}.dump());
  const std::vector<std::string> with_net = {"--net", net.string()};
  const std::string url = server.url("/mcp");

  auto added = dispatch_tool("mcp.add", {{"name", "pub"}, {"url", url}, {"bearerToken", "tok-123"}}, with_net);
  EXPECT_EQ(added.exit_code, 0) << added.out.dump();
  EXPECT_EQ(added.out, (json{{"added", true}, {"description", nullptr}, {"hasAuth", true}, {"name", "pub"}, {"url", url}}))
      << added.out.dump();
  auto tools = dispatch_tool("mcp.tools", {{"server", "pub"}}, with_net);
  EXPECT_EQ(tools.out["tools"][0]["name"], "echo") << tools.out.dump();
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-123");
  auto stored = testing::run_program({"secret-tool", "lookup", "service", "orrivel/mcp/pub", "account", "mcp"});
  EXPECT_EQ(stored.out, "tok-123");

  auto again = dispatch_tool("mcp.add", {{"name", "pub"}, {"url", url}}, with_net);
  EXPECT_EQ(again.out["kind"], "credential_replacement_requires_step_up") << again.out.dump();

  const std::string file_before = testing::read_file(mcp_test::registry_path(home));
  auto plain = dispatch_tool("mcp.add", {{"name", "plain"}, {"url", "http://mcp.example/mcp"}}, with_net);
  EXPECT_EQ(plain.out["kind"], "config_failed") << plain.out.dump();
  EXPECT_EQ(plain.out["message"], "only HTTPS destinations are allowed");
  EXPECT_EQ(testing::read_file(mcp_test::registry_path(home)), file_before);

  auto removed = dispatch_tool("mcp.remove", {{"name", "pub"}}, with_net);
  EXPECT_EQ(removed.out, (json{{"name", "pub"}, {"removed", true}})) << removed.out.dump();
  auto none = dispatch_tool("mcp.remove", {{"name", "pub"}}, with_net);
  EXPECT_EQ(none.out, (json{{"name", "pub"}, {"removed", false}})) << none.out.dump();
}

// The approval is bound to the facts shown: a server registered again with another configuration
// is not called, and one removed since is not found.
TEST_F(McpDispatch, ReviewedCallsRefusedWhenTheServerChangedOrWent) {
  LoopbackServer server({.handler = mini_server});
  ASSERT_TRUE(mcp_register_loopback_server("ev", server.url("/mcp"), std::nullopt));
  auto producer = testing::DispatchProducer::open();
  ASSERT_TRUE(producer) << producer.error().message;
  auto propose = [&]() -> std::string {
    auto prepared = producer->prepare("mcp.call", {{"server", "ev"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}});
    EXPECT_TRUE(prepared);
    auto outcome = testing::DispatchProducer::run(*prepared);
    const auto* proposal = std::get_if<local_tool_broker::MaterialProposal>(&outcome);
    EXPECT_TRUE(proposal) << testing::dispatch_outcome_json(outcome).dump();
    if (!proposal) return "";
    testing::submit_proposal(*prepared, *proposal);
    return proposal->invocationSha256;
  };

  const std::string first = propose();
  ASSERT_TRUE(mcp_remove_server("ev"));
  ASSERT_TRUE(mcp_register_loopback_server("ev", server.url("/mcp"), "another description"));
  auto changed = testing::approve_proposal(*producer, first);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, local_tool_broker::kMcpChangedAfterReview) << changed.error().kind;
  EXPECT_TRUE(server.requests().empty());

  const std::string second = propose();
  ASSERT_TRUE(mcp_remove_server("ev"));
  auto gone = testing::approve_proposal(*producer, second);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, "unknown_server") << gone.error().message;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orrivel::mcp
