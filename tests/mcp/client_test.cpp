// The JSON-RPC client against loopback servers this test starts, and the agent-tool layer above
// it: wire bytes, response reading, credentials, error answers, the budget and the preflight.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/mcp.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/secure_random.h"
#include "mcp/mcp_support.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::mcp {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::ServerOptions;
using testing::TempHomeTest;

// Only the content type is set; the status stays at HttpResponse's default, which the client takes
// as success. The value goes out in nlohmann's compact dump.
HttpResponse json_response(const json& value) {
  HttpResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = value.dump();
  return r;
}

// Fills nothing but raw, so a test case can spell out the status line, headers and body framing
// byte by byte, broken ones included.
HttpResponse raw_response(std::string bytes) {
  HttpResponse r;
  r.raw = std::move(bytes);
  return r;
}

// A small MCP server: echo and a tool list, answering with the request's id.
HttpResponse echo_server(const HttpRequest& request) {
  // A body that is not JSON makes parse throw here, so the client's own output is checked for
  // well-formedness on the way.
  const json message = json::parse(request.body);
  // The list mixes two usable tools with an object that has no name and a plain string, so a
  // client that trusts every element would report four tools or fail.
  if (message["method"] == "tools/list")
    return json_response({{"id", message["id"]},
                          {"jsonrpc", "2.0"},
                          {"result",
                           {{"tools",
                             {{{"name", "echo"},
                               {"description", "Echoes back the input"},
                               {"inputSchema", {{"type", "object"}}}},
                              {{"description", "no name"}},
                              "not an object",
                              {{"name", "bare"}}}}}}});
  // Any method but tools/list is treated as a call and must carry params.arguments, because
  // operator[] on a const json may not be used with an absent key. A missing message is fine and
  // gives "Echo: ".
  const json& args = message["params"]["arguments"];
  return json_response({{"id", message["id"]},
                        {"jsonrpc", "2.0"},
                        {"result",
                         {{"content", {{{"type", "text"}, {"text", "Echo: " + args.value("message", "")}}}},
                          {"isError", false}}}});
}

// Fixture for the tests that need a registry. They put one or more entries in it through the
// helpers or write_mcp_registry, then go through the public calls, which look the server up by
// name.
class McpClient : public TempHomeTest {
 protected:
  // The device identity has to exist before a test registers or binds a loopback server, so it is
  // made once here instead of in each helper.
  void SetUp() override { ASSERT_TRUE(ensure_device_identity()); }

  // Registers the server as "ev" at /mcp, the way the page does.
  void register_at(const LoopbackServer& server) {
    // An ASSERT in a helper returns only from the helper. After a failure here the test body goes
    // on, and its first call then fails as well.
    auto entry = mcp_register_loopback_server("ev", server.url("/mcp"), std::nullopt);
    ASSERT_TRUE(entry) << entry.error().message;
  }

  // Writes an entry with a fresh binding over its own configuration (headers included).
  void write_signed_entry(McpServer entry) {
    // The order matters: the binding is computed over the entry, so URL, headers and transport
    // must be final before create_loopback_binding runs. Auth may change later, as set_auth does,
    // without the call being refused. The entry is a copy, so the caller's stays unbound, and the
    // write replaces the whole registry.
    auto target = check_loopback_mcp_url(entry.url);
    ASSERT_TRUE(target);
    entry.transport = "loopback_http";
    entry.loopback = *create_loopback_binding(entry, *target, 1'700'000'000'000);
    const auto path = *ensure_mcp_registry();
    ASSERT_TRUE(write_mcp_registry(path, {entry}));
  }

  // Reads the registry, swaps the credential of the first entry and writes everything back;
  // nullopt removes it. An entry must already be there, since at(0) throws on an empty list. The
  // loopback binding is left as it was.
  void set_auth(const std::optional<McpAuth>& auth) {
    const auto path = *ensure_mcp_registry();
    auto entries = *read_mcp_registry(path);
    entries.at(0).auth = auth;
    ASSERT_TRUE(write_mcp_registry(path, entries));
  }
};

TEST_F(McpClient, ListsAndCallsWithTheExactRequestBytes) {
  LoopbackServer server({.handler = echo_server});
  register_at(server);
  // Peeking uses up no id. The expected ids are counted from here because the counter need not
  // start at a fixed number: the listing takes first, the call first + 1, and the next free one is
  // first + 2.
  const std::uint64_t first = peek_next_mcp_request_id();

  auto list = mcp_list_server_tools("ev");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->tools.size(), 2u);  // elements without a text name are skipped
  EXPECT_EQ(list->tools[0].name, "echo");
  EXPECT_EQ(list->tools[0].description, "Echoes back the input");
  EXPECT_EQ(list->tools[0].inputSchema, json({{"type", "object"}}));
  EXPECT_EQ(list->tools[1].name, "bare");
  EXPECT_FALSE(list->tools[1].description);
  // Fields the server left out stay unset, so a caller can tell them from an empty description or
  // schema.
  EXPECT_FALSE(list->tools[1].inputSchema);

  auto call = mcp_tools_call("ev", "echo", {{"message", "hi"}});
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ(call->content, json::parse(R"([{"text":"Echo: hi","type":"text"}])"));
  EXPECT_FALSE(call->isError);
  // requestId is read from the answer, and echo_server sends back the id it got, so this also
  // shows that the call used the second id.
  EXPECT_EQ(call->requestId, first + 1);
  EXPECT_EQ(peek_next_mcp_request_id(), first + 2);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The server records requests in order of arrival: index 0 is the listing, index 1 the call.
  const HttpRequest& r = requests[1];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/mcp");
  // nlohmann's default object keeps its keys sorted, hence id, jsonrpc, method, params, and
  // arguments before name. The text is compared whole, so a change of key order or an added space
  // fails the test.
  const std::string body = R"({"id":)" + std::to_string(first + 1) +
                           R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})";
  EXPECT_EQ(r.body, body);
  // The comparison covers order and spelling as well as values. Content-Length counts the bytes of
  // the body above, and Connection: close fits a client that reads until the server closes.
  const testing::HttpHeaders expected = {{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                         {"Content-Type", "application/json"},
                                         {"Content-Length", std::to_string(body.size())},
                                         {"Connection", "close"},
                                         {"Accept", "application/json"}};
  EXPECT_EQ(r.headers, expected);
  // A listing still sends params, as an empty object.
  EXPECT_EQ(requests[0].body, R"({"id":)" + std::to_string(first) + R"(,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

TEST_F(McpClient, ResponseReadingCases) {
  // The text is 33 bytes long, which the chunked cases rely on: 4 + 6 + 0x17 (23) makes 33, and
  // 0x21 is 33 in one chunk. Changing it means changing those sizes too.
  const std::string ok_json = R"({"id":7,"result":{"content":[1]}})";
  // Chunk sizes are hexadecimal and read leniently: spaces, a plus sign and an extension are
  // accepted. The two bytes after the data must exist but are not compared with CR LF, so "XX"
  // passes while one byte or none is malformed. 0x40 asks for 64 bytes where far fewer follow,
  // which is truncation. A status must fit 16 bits, so 65536 is refused, and an empty 204 body
  // still goes to the JSON parser.
  const struct {
    const char* what;
    std::string raw;
    std::string error;  // empty: the call succeeds with content [1]
  } cases[] = {
      {"plain, Content-Length ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + ok_json, ""},
      {"chunked 4, 6 and rest",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n" + ok_json.substr(0, 4) + "\r\n6\r\n" +
           ok_json.substr(4, 6) + "\r\n" + "17\r\n" + ok_json.substr(10) + "\r\n0\r\n\r\n",
       ""},
      {"upper-case size, extension, spaces, '+'",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n +21;ext=1 \r\n" + ok_json + "XX0\r\n\r\n", ""},
      {"status with plus", "HTTP/1.1 +200 Fine\r\n\r\n" + ok_json, ""},
      {"ends right after data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}", "malformed chunked body"},
      {"one byte after data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r",
       "malformed chunked body"},
      {"bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "malformed chunk size"},
      {"truncated", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{}\r\n", "truncated chunked body"},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "loopback MCP response had no header terminator"},
      {"bad status", "HTTP/1.1 OK\r\n\r\n{}", "loopback MCP response status line was invalid"},
      {"status too large", "HTTP/1.1 65536 OK\r\n\r\n{}", "loopback MCP response status line was invalid"},
      {"redirect with a body", "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n" + ok_json,
       "loopback MCP endpoint answered with a redirect; redirects are not followed"},
      {"406", "HTTP/1.1 406 Not Acceptable\r\n\r\n{}", "loopback MCP endpoint returned HTTP 406"},
      {"204 empty", "HTTP/1.1 204 No Content\r\n\r\n", "invalid JSON response: EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\"\xff\"", "non-utf8 response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own server, and so its own URL. The handler holds c by reference, which
    // works because the server is destroyed at the end of the same round.
    LoopbackServer server({.handler = [&](const HttpRequest&) { return raw_response(c.raw); }});
    register_at(server);
    auto call = mcp_tools_call("ev", "t", json::object());
    if (c.error.empty()) {
      ASSERT_TRUE(call) << call.error().message;
      EXPECT_EQ(call->content, json::array({1}));
      // The 7 comes from the answer, not from the request counter; the client does not insist that
      // the two match.
      EXPECT_EQ(call->requestId, 7u);
    } else {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error().kind, "transport_failed");
      // Only the start is compared, because the non-UTF-8 case lists just the fixed beginning of
      // its message. The others are written out in full.
      EXPECT_TRUE(call.error().message.starts_with(c.error)) << call.error().message;
    }
    // Takes the entry out again so that the next round can register "ev" with its new URL.
    ASSERT_TRUE(mcp_remove_server("ev"));
  }
}

TEST_F(McpClient, EndlessResponseHitsTheRawBound) {
  HttpResponse endless;
  // The announced length plays no part in the outcome, since loopback reading ignores
  // Content-Length. What stops the client is its own count of the bytes received while the
  // 16,384-byte chunk is repeated without end.
  endless.headers = {{"Content-Length", "99999999999"}};
  endless.chunks = {std::string(16'384, 'x')};
  endless.endless = true;
  LoopbackServer server({.handler = [&](const HttpRequest&) { return endless; }});
  register_at(server);
  auto call = mcp_tools_call("ev", "t", json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), (ErrorRecord{"transport_failed", "loopback MCP response exceeded its bound"}));
}

TEST_F(McpClient, ConnectionHeldOpenTimesOutAfterThirtySeconds) {
  // The answer itself is complete and valid, but the client takes the close of the connection as
  // the end of a response. Left open, it ends in a timeout and not in a result.
  HttpResponse held = json_response({{"result", json::object()}});
  held.hold_open = true;
  LoopbackServer server({.handler = [&](const HttpRequest&) { return held; }});
  register_at(server);
  const auto start = std::chrono::steady_clock::now();
  auto call = mcp_tools_call("ev", "t", json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), (ErrorRecord{"transport_failed", "loopback MCP read timed out"}));
  // One second under the nominal thirty, so small timer differences do not fail the test. It does
  // make this test run for about half a minute.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
}

// The https transport's 30 s cover the whole request: two hops of 20 s each fail at 30 s, where
// each exchange alone would have been within its time.
TEST_F(McpClient, HttpsRedirectsShareOneDeadlineOfThirtySeconds) {
  testing::TestCa ca;
  LoopbackServer server({.handler =
                             [](const HttpRequest& r) {
                               // The first target answers with a redirect to /next, and the second
                               // would give a valid empty listing. Without the shared deadline the
                               // call would therefore succeed.
                               HttpResponse slow = r.target == "/mcp"
                                                       ? HttpResponse{.status = 307, .headers = {{"Location", "/next"}}}
                                                       : json_response({{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"tools", json::array()}}}});
                               // Both hops wait: the redirect arrives at about 20 s, and the
                               // listing would arrive at about 40 s. The deadline falls at 30 s,
                               // ten seconds into the second hop.
                               slow.delay_before_headers = std::chrono::seconds(20);
                               return slow;
                             },
                         .tls = &ca,
                         .names = {"mcp.example"}});
  // The test network supplies the address for the made-up host name and the certificate authority
  // that signed the server's certificate, so the normal https path can be used with a local
  // server.
  set_test_network(TestNetwork{.hosts = {{"mcp.example", {{*IpAddress::parse("192.0.2.20")}}}}, .ca_pem = ca.cert_pem()});
  const auto path = *ensure_mcp_registry();
  ASSERT_TRUE(write_mcp_registry(path, {McpServer{.name = "pub", .transport = "http", .url = server.url("/mcp")}}));
  const auto start = std::chrono::steady_clock::now();
  auto listed = mcp_list_server_tools("pub");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Reset before the checks on the result, because a failing ASSERT returns at once and would
  // leave the override in place for later tests.
  set_test_network(std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), (ErrorRecord{"timeout", "outbound request exceeded its total deadline"}));
  EXPECT_GE(elapsed, std::chrono::seconds(30));
  // The upper bound must stay below 40 s, the time two hops with separate limits would need. It
  // leaves nine seconds for a slow machine.
  EXPECT_LT(elapsed, std::chrono::seconds(39));
  // Two requests prove that the redirect was followed, so the time ran out on the second hop and
  // not on the first.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(McpClient, HaltEndsAWaitingReadAtOnceAndRefusesBeforeAnId) {
  HttpResponse silent;
  silent.never_answer = true;
  LoopbackServer server({.handler = [&](const HttpRequest&) { return silent; }});
  register_at(server);
  // The halt has to come from another thread, since the call blocks this one. Waiting until the
  // server has the request puts the halt in the middle of the read and not before the connection.
  std::thread halter([&] {
    server.wait_for_requests(1, std::chrono::seconds(10));
    engage_halt("test halt", false);
  });
  const auto start = std::chrono::steady_clock::now();
  auto call = mcp_tools_call("ev", "t", json::object());
  // Joined before any ASSERT can return, because destroying a joinable std::thread ends the whole
  // process.
  halter.join();
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, "halted");
  // Twenty seconds is well under the 30 s read timeout, so a pass means the halt ended the read.
  // The error kind says the same.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // While halted, a new call is turned away before it takes an id or reaches the server: the
  // counter stays put and the server still has one request.
  const std::uint64_t next = peek_next_mcp_request_id();
  auto refused = mcp_list_server_tools("ev");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "halted");
  EXPECT_EQ(peek_next_mcp_request_id(), next);
  EXPECT_EQ(server.requests().size(), 1u);
  // The halt outlasts the call it ended, as the refusal above shows, so it has to be lifted
  // explicitly.
  release_halt();
}

TEST_F(McpClient, HeadersOfTheEntryAndTheCredential) {
  LoopbackServer server({.handler = echo_server});
  McpHeaders headers;
  // Starting at 10 keeps all numbers at two digits, X-H10 to X-H39, so sorted order equals numeric
  // order and the positions checked below are predictable.
  for (int i = 0; i < 30; ++i) headers["X-H" + std::to_string(10 + i)] = "v";
  // Upper case on purpose: the entry's Host must be dropped whatever its case, or the request
  // would carry two.
  headers["HOST"] = "evil";
  headers["accept"] = "text/plain";
  headers["content-type"] = "application/json; x=1";
  write_signed_entry({.name = "ev", .url = server.url("/mcp"), .headers = headers});
  // Must follow write_signed_entry, which replaces the registry. A bearer credential with a header
  // name goes into that header and keeps its "Bearer " prefix.
  set_auth(McpAuth{"bearer", "literal:tok", "X-Api-Key"});

  ASSERT_TRUE(mcp_tools_call("ev", "echo", json::object()));
  const HttpRequest r = server.requests().at(0);
  // Own four lines, Accept, the credential, then the entry's headers but Host.
  ASSERT_EQ(r.headers.size(), 4u + 1 + 1 + 32);
  // Positions 0 to 3 are the client's own lines, 4 is Accept, 5 the credential, and 6 to 37 the 32
  // entry headers: 30 numbered ones, then accept and content-type. Lower case sorts after upper
  // case, which puts those two last. They are sent in addition to the client's own lines and do
  // not replace them.
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1:" + std::to_string(server.port())}));
  EXPECT_EQ(r.headers[5], (std::pair<std::string, std::string>{"X-Api-Key", "Bearer tok"}));
  EXPECT_EQ(r.headers[6].first, "X-H10");
  EXPECT_EQ(r.headers[36], (std::pair<std::string, std::string>{"accept", "text/plain"}));
  EXPECT_EQ(r.headers[37], (std::pair<std::string, std::string>{"content-type", "application/json; x=1"}));

  // A line break in a header would inject lines into the raw request: refused before connecting.
  set_auth(McpAuth{"header", "literal:tok\r\nX-Injected: 1", "X-Key"});
  auto injected = mcp_tools_call("ev", "echo", json::object());
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), (ErrorRecord{"header_invalid", "request header value is invalid"}));
  // Still the one connection of the first call, so the refusal came before a socket was opened.
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(McpClient, CredentialResolution) {
  ScopedEnv set("MCP_TEST_TOKEN", "s3cret");
  // Takes the variable out of the environment for this test, so a value set on the machine cannot
  // change the outcome.
  ScopedEnv unset("MCP_TEST_UNSET", std::nullopt);
  using Header = std::optional<std::pair<std::string, std::string>>;
  // A bearer credential defaults to Authorization and adds a prefix; kind "header" sends the bare
  // value and needs a name. The value is resolved before the kind is judged: oauth with an unset
  // variable reports the variable, oauth with a literal reports the kind. A scheme is quoted only
  // when it looks like one, so "vault" is shown, but 33 letters, an empty scheme or text without a
  // colon is not.
  const struct {
    McpAuth auth;
    Header header;
    std::string error;
  } cases[] = {
      {{"bearer", "literal:abc", std::nullopt}, Header{{"Authorization", "Bearer abc"}}, ""},
      {{"bearer", "literal:", std::nullopt}, Header{{"Authorization", "Bearer "}}, ""},
      {{"bearer", "env:MCP_TEST_TOKEN", "X-Api-Key"}, Header{{"X-Api-Key", "Bearer s3cret"}}, ""},
      {{"header", "env:MCP_TEST_TOKEN", "X-Key"}, Header{{"X-Key", "s3cret"}}, ""},
      {{"oauth", "env:MCP_TEST_UNSET", std::nullopt}, {}, "env var MCP_TEST_UNSET unreadable: environment variable not found"},
      {{"header", "literal:x", std::nullopt}, {}, "auth.kind = \"header\" requires header_name"},
      {{"oauth", "literal:x", std::nullopt}, {}, "unknown auth.kind oauth (expected \"bearer\" or \"header\")"},
      {{"bearer", "vault:item", std::nullopt}, {}, "unrecognized value_ref scheme vault: (expected literal: / env: / keychain:)"},
      // A bare token must never reach the message.
      {{"bearer", "sk-live-0123456789abcdef", std::nullopt}, {}, "unrecognized value_ref scheme (not shown) (expected literal: / env: / keychain:)"},
      {{"bearer", std::string(33, 'a') + ":x", std::nullopt}, {}, "unrecognized value_ref scheme (not shown) (expected literal: / env: / keychain:)"},
      {{"bearer", ":x", std::nullopt}, {}, "unrecognized value_ref scheme (not shown) (expected literal: / env: / keychain:)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth.value_ref);
    auto header = resolve_auth_value_ref(McpServer{.name = "n", .auth = c.auth});
    if (c.error.empty()) {
      ASSERT_TRUE(header) << header.error().message;
      EXPECT_EQ(*header, c.header);
    } else {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error(), (ErrorRecord{"auth_resolution_failed", c.error}));
    }
  }
  // An entry without auth is a success holding no header, which is different from a credential
  // that could not be resolved.
  EXPECT_EQ(*resolve_auth_value_ref(McpServer{.name = "n"}), Header{});
  EXPECT_EQ(mcp_keyring_account(), "mcp");
}

TEST_F(McpClient, ErrorAnswersAndOddResults) {
  // The handler reads this variable at each request, so one server serves all cases. It is
  // assigned only between calls, and each call returns before the next assignment.
  json answer;
  LoopbackServer server({.handler = [&](const HttpRequest&) { return json_response(answer); }});
  register_at(server);
  // The kind is "rpc_" plus the size of the code without its sign, so 32601 and -32601 give the
  // same. The smallest int64 has no positive counterpart in that type, so its 9223372036854775808
  // needs unsigned arithmetic. A missing code, a fraction or a value above the int64 range becomes
  // 1, a message that is not text gets the default wording, and an error of null still counts as
  // an error.
  const struct {
    json response;
    std::string kind, message;
  } errors[] = {
      {{{"error", nullptr}}, "rpc_1", "unknown rpc error"},
      {{{"error", {{"code", 32601}, {"message", "nope"}}}}, "rpc_32601", "nope"},
      {{{"error", {{"code", -32601}, {"message", "nope"}}}}, "rpc_32601", "nope"},
      {{{"error", {{"code", std::numeric_limits<std::int64_t>::min()}}}}, "rpc_9223372036854775808", "unknown rpc error"},
      {{{"error", {{"code", std::numeric_limits<std::uint64_t>::max()}}}}, "rpc_1", "unknown rpc error"},
      {{{"error", {{"code", 2.5}, {"message", 3}}}}, "rpc_1", "unknown rpc error"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.response.dump());
    answer = e.response;
    auto call = mcp_tools_call("ev", "t", json::object());
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), (ErrorRecord{e.kind, e.message}));
  }
  // A listing that is an error fails too, rather than passing for a server without tools.
  answer = {{"error", {{"code", -32601}, {"message", "Method not found"}}}};
  auto list = mcp_list_server_tools("ev");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), (ErrorRecord{"rpc_32601", "Method not found"}));
  // A result whose tools field has the wrong type is read as an empty list, unlike an error
  // answer, which must fail.
  answer = {{"result", {{"tools", "not an array"}}}};
  ASSERT_TRUE(mcp_list_server_tools("ev"));
  EXPECT_TRUE(mcp_list_server_tools("ev")->tools.empty());

  // Answers without a usable result still succeed with defaults: empty content, no error flag and
  // id 0. A negative or fractional id counts as none, and isError must be a real boolean, so 1
  // does not set it.
  for (const json& odd : {json::array({1}), json({{"id", -3}}), json({{"id", 2.5}, {"result", {{"isError", 1}}}})}) {
    answer = odd;
    auto call = mcp_tools_call("ev", "t", json::object());
    ASSERT_TRUE(call) << odd.dump();
    EXPECT_EQ(call->content, json::array());
    EXPECT_FALSE(call->isError);
    EXPECT_EQ(call->requestId, 0u);
  }
  answer = {{"id", 4}, {"result", {{"isError", true}, {"content", "text"}}}};
  // This layer wraps the call in one JSON record and adds the server and tool names. Content that
  // is not an array is passed on as it came, and isError is a normal result, not a failure.
  auto flagged = mcp_call_tool("ev", "t", json::object());
  ASSERT_TRUE(flagged);
  EXPECT_EQ(*flagged, json::parse(R"({"content":"text","isError":true,"requestId":4,"server":"ev","tool":"t"})"));
}

TEST_F(McpClient, TransportAndServerRefusals) {
  const auto path = *ensure_mcp_registry();
  // The first entry has a valid https URL, so only its transport can be the reason for the
  // refusal. The second has a supported transport, so only its plain http URL can be.
  ASSERT_TRUE(write_mcp_registry(path, {McpServer{.name = "odd", .transport = "stdio", .url = "https://example.com/"},
                                        McpServer{.name = "plain", .transport = "http", .url = "http://127.0.0.1/mcp"}}));
  auto odd = mcp_tools_call("odd", "t", json::object());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), (ErrorRecord{"transport_failed",
                                      "transport stdio is not supported (use \"http\" for public HTTPS servers or a "
                                      "host-registered \"loopback_http\" server)"}));
  auto plain = mcp_tools_call("plain", "t", json::object());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), (ErrorRecord{"invalid_url", "only HTTPS destinations are allowed"}));
  auto missing = mcp_list_server_tools("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "unknown_server");
}

// ---- The tool layer ----

json text_item(std::size_t bytes) {
  // {"text":"…","type":"text"} is 25 bytes around the text.
  return {{"text", std::string(bytes - 25, 'a')}, {"type", "text"}};
}

TEST(McpBudget, MeasuredOnTheWholeCompactContent) {
  // The marker is 59 bytes of text plus 25 bytes around it, 84 in all. It stands in for everything
  // that was cut.
  const json marker = {{"text", std::string(kMcpTruncationText)}, {"type", "text"}};
  ASSERT_EQ(kMcpTruncationText.size(), 59u);
  // [item] is the item and two brackets.
  const json exact = json::array({text_item(kMcpContentBudgetBytes - 2)});
  // Confirms that the item really lands on the limit. The next check may then expect content of
  // exactly that size to come back unchanged, and one byte more to be cut.
  ASSERT_EQ(orrivel::json::dump_compact(exact).size(), kMcpContentBudgetBytes);
  EXPECT_EQ(apply_mcp_content_budget(exact), exact);
  EXPECT_EQ(apply_mcp_content_budget(json::array({text_item(kMcpContentBudgetBytes - 1)})), json::array({marker}));

  // Two such items with comma and brackets take 20,003 bytes and stay; the third would bring the
  // content to 30,004, so the marker takes its place.
  const json a = text_item(10'000), b = text_item(10'000), c = text_item(10'000);
  EXPECT_EQ(apply_mcp_content_budget(json::array({a, b, c})), json::array({a, b, marker}));
  // Cutting stops at the first item that does not fit. The small item after it is dropped too,
  // although it would fit alone, so what is kept is always an unbroken start of the content.
  EXPECT_EQ(apply_mcp_content_budget(json::array({text_item(30'000), a})), json::array({marker}));
  // Oversized content that is not an array cannot be cut by item, so it is replaced whole by an
  // array holding just the marker.
  EXPECT_EQ(apply_mcp_content_budget(json(std::string(30'000, 'x'))), json::array({marker}));
  EXPECT_EQ(apply_mcp_content_budget(text_item(30'000)), json::array({marker}));
}

TEST_F(McpClient, PreflightFactsAndTheirChanges) {
  LoopbackServer server({.handler = echo_server});
  register_at(server);
  // The keys are given as b, a on purpose. The hash is taken over the compact form with sorted
  // keys, so this call and the one with a, b must give the same digest.
  auto first = preflight_mcp_call("ev", "echo", json::parse(R"({"b":1,"a":[true,null]})"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->server, "ev");
  EXPECT_EQ(first->transport, "loopback_http");
  EXPECT_EQ(first->canonicalUrl, server.url("/mcp"));
  EXPECT_FALSE(first->hasAuth);
  EXPECT_TRUE(first->loopbackConfigSha256);
  EXPECT_EQ(first->argumentsSha256, sha256_hex(R"({"a":[true,null],"b":1})"));
  auto again = preflight_mcp_call("ev", "echo", json::parse(R"({"a":[true,null],"b":1})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->argumentsSha256, first->argumentsSha256);
  // Empty arguments are hashed as the two characters {}, so a call without arguments has a digest
  // as well.
  EXPECT_EQ(preflight_mcp_call("ev", "echo", json::object())->argumentsSha256, sha256_hex("{}"));
  EXPECT_NE(preflight_mcp_call("ev", "echo", {{"a", 2}})->argumentsSha256, first->argumentsSha256);
  EXPECT_EQ(server.requests().size(), 0u);  // no server is contacted

  const auto path = *ensure_mcp_registry();
  // Replaces the whole registry, so "ev" is gone and the last check gets unknown_server. The
  // "local" entry carries a loopback binding but claims the http transport, a mix that preflight
  // reports as a configuration error.
  ASSERT_TRUE(write_mcp_registry(path, {McpServer{.name = "odd", .transport = "sse", .url = "https://example.com/"},
                                        McpServer{.name = "local",
                                                  .transport = "http",
                                                  .url = "http://127.0.0.1:8931/mcp",
                                                  .loopback = McpLoopbackBinding{}}}));
  // Preflight words this more briefly than an actual call, which also names the supported
  // transports. The two texts are checked separately.
  EXPECT_EQ(preflight_mcp_call("odd", "t", json::object()).error(),
            (ErrorRecord{"transport_failed", "transport sse is not supported"}));
  EXPECT_EQ(preflight_mcp_call("local", "t", json::object()).error(),
            (ErrorRecord{"config_failed",
                         "MCP server local points at a local address over plain http; register it as a loopback_http "
                         "server from Lumivane settings"}));
  EXPECT_EQ(preflight_mcp_call("ev", "t", json::object()).error().kind, "unknown_server");
}

}  // namespace
}  // namespace orrivel::mcp
