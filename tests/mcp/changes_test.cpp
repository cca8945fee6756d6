/*
 * Runs registration and removal of MCP servers against a registry file in a temporary home, and
 * compares the returned value, the file and the calls made to the keyring program. Registration
 * first checks its input, then stores the token, then writes the file, and undoes the earlier
 * steps when a later one fails. Removal goes the other way: it rewrites the file and only then
 * deletes the keyring item. Most tests put a fake secret-tool in place of the real one to record
 * its arguments and input, while loopback servers are registered through the page's commands.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/keyring.h"
#include "bridge/mcp.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/secure_random.h"
#include "mcp/mcp_support.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::mcp {
namespace {

using mcp_test::invoke;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProgram;
using testing::read_file;
using testing::TempHomeTest;

// One error for a halt at whatever stage it is noticed, so callers cannot tell from it how far the
// registration got.
const McpError kHalted{"halted", "outbound operation cancelled by global halt"};

class McpChanges : public TempHomeTest {
 protected:
  // The hook, the halt and the latch outlive a single test. A failed assertion can leave a test
  // with one of them set, so they are reset here and not only in the test bodies.
  void TearDown() override {
    set_registration_hook_for_testing({});
    release_halt();
    close_approval_input_latch();
  }
  std::filesystem::path path() const { return mcp_test::registry_path(home); }
  // A registry holding one hand-written entry.
  void seed() {
    // The default file is created first and then overwritten, so the tests start from exactly one
    // known entry, which has no auth.
    ASSERT_TRUE(ensure_mcp_registry());
    ASSERT_TRUE(write_mcp_registry(path(), {{.name = "hand", .transport = "http", .url = "https://hand.example/"}}));
  }
  static Result<McpServer> add(std::string name, std::optional<std::string> token = std::nullopt,
                               std::optional<std::string> header_name = std::nullopt,
                               std::optional<McpHeaders> headers = std::nullopt,
                               std::string url = "https://MCP.Example.com:443/v1#top") {
    return mcp_register_server(name, url, token, header_name, std::nullopt, headers);
  }
};

// Makes n distinct names of equal length, X-H100, X-H101 and so on, so a test can set the number
// and the size of the headers separately.
McpHeaders extra_headers(int n, std::size_t value_bytes = 1) {
  McpHeaders headers;
  for (int i = 0; i < n; ++i) headers["X-H" + std::to_string(100 + i)] = std::string(value_bytes, 'v');
  return headers;
}

TEST_F(McpChanges, RegistrationRefusalsComeInOrderAndTouchNothing) {
  FakeProgram keyring("secret-tool");
  seed();
  const std::string before = read_file(path());
  const std::string length = "name must be 1..=64 chars";
  const std::string characters = "contains characters outside [A-Za-z0-9._-] — pick something url-safe";
  // The registrations run while this array is built, in the order written. Several cases break two
  // rules to show which is checked first: 70 letters and a space get the message about characters,
  // not length, and an empty token for "hand" gets the one about the existing entry. Header names
  // are compared without regard to case, so authorization and Authorization collide.
  const struct {
    Result<McpServer> result;
    std::string message;
  } cases[] = {
      {add(""), length},
      {add(std::string(65, 'a')), length},
      {add("my ev"), "name my ev " + characters},
      {add(std::string(70, 'a') + " "), "name " + std::string(70, 'a') + "  " + characters},
      {add("ok", std::nullopt, std::nullopt, std::nullopt, "http://mcp.example.com/"), "only HTTPS destinations are allowed"},
      {add("ok", std::nullopt, std::nullopt, std::nullopt, "https://10.0.0.1/"),
       "destination host is local, private, metadata, wildcard-DNS, or otherwise forbidden"},
      {add("ok", std::nullopt, std::nullopt, McpHeaders{{"accept", "x"}}), "duplicate request header name"},
      {add("ok", std::nullopt, std::nullopt, McpHeaders{{"Host", "x"}}), "request header Host is controlled by the HTTP client"},
      {add("ok", "t", "authorization", McpHeaders{{"Authorization", "x"}}), "duplicate request header name"},
      {add("ok", "t", std::nullopt, extra_headers(30)), "request has too many headers"},
      {add("ok", std::nullopt, std::nullopt, extra_headers(2, 16'384)), "request headers exceeded the configured bound"},
      {add("hand", "token"),
       "that MCP server is already registered; replacing its endpoint or credential requires exact-action approval"},
      {add("hand", ""),
       "that MCP server is already registered; replacing its endpoint or credential requires exact-action approval"},
      {add("new", ""), "bearer_token may be omitted, but if provided it must not be empty"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error(), (McpError{"config_failed", c.message}));
  }
  // A refusal must come before any effect, so the file is unchanged to the byte.
  EXPECT_EQ(read_file(path()), before);
  // Several refused cases carry a token, so this shows that none of them was stored before the
  // checks had finished.
  EXPECT_EQ(keyring.call_count(), 0u);
  // The bounds themselves pass: 30 extra headers without a token, 29 with one.
  EXPECT_TRUE(add("thirty", std::nullopt, std::nullopt, extra_headers(30)));
  // The token travels in a header of its own and takes one of the 30 places. That is why 30 extra
  // headers were refused with a token above and pass without one.
  EXPECT_TRUE(add("twentynine", "t", std::nullopt, extra_headers(29)));
}

TEST_F(McpChanges, RegisteredEntriesAndTheirKeyringItems) {
  FakeProgram keyring("secret-tool");
  seed();
  auto bearer = add("svc.1", "s3cret");
  ASSERT_TRUE(bearer) << bearer.error().message;
  // The entry holds only a reference to the keyring item, built from the server's name, never the
  // token.
  EXPECT_EQ(*bearer, (McpServer{.name = "svc.1", .transport = "http", .url = "https://mcp.example.com/v1",
                                .auth = McpAuth{"bearer", "keychain:orrivel/mcp/svc.1", std::nullopt}}));
  auto calls = keyring.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"store", "--label=Lumivane (orrivel/mcp/svc.1)", "service",
                                                     "orrivel/mcp/svc.1", "account", "mcp"}));
  // The token goes through standard input, without a newline added, because program arguments can
  // be seen by other processes.
  EXPECT_EQ(calls[0].stdin_bytes, "s3cret");

  // A header name together with a token gives auth of the kind "header"; without the name it would
  // be "bearer", as above.
  auto header = add("svc-2", "k", "X-Api-Key", McpHeaders{{"X-B", "2"}});
  ASSERT_TRUE(header);
  EXPECT_EQ(header->auth, (McpAuth{"header", "keychain:orrivel/mcp/svc-2", "X-Api-Key"}));
  // A header name alone is accepted but has no effect: no auth is recorded and the keyring is not
  // called.
  auto no_token = add("svc_3", std::nullopt, "X-Api-Key");
  ASSERT_TRUE(no_token);
  EXPECT_FALSE(no_token->auth);
  EXPECT_EQ(keyring.call_count(), 2u);

  auto entries = read_mcp_registry(path());
  ASSERT_TRUE(entries);
  // The seeded entry stays first and new ones are appended in the order of registration.
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ(entries->front().name, "hand");
  EXPECT_EQ(entries->at(1), *bearer);
  EXPECT_EQ(entries->at(2), *header);
  EXPECT_EQ(entries->back(), *no_token);
  EXPECT_EQ(read_file(path()).find("s3cret"), std::string::npos);

  // The keyring's error text becomes part of the message, with its final newline removed.
  keyring.answer({.stderr_text = "locked\n", .exit_code = 1});
  EXPECT_EQ(add("svc4", "t").error(),
            (McpError{"config_failed", "libsecret store: System keyring rejected the request: locked"}));
  // Storing comes before writing, so a refused token leaves no entry that points to a missing
  // item.
  EXPECT_EQ(read_mcp_registry(path())->size(), 4u);
}

TEST_F(McpChanges, EveryLaterFailureUndoesTheKeyringItemAndTheFile) {
  FakeProgram keyring("secret-tool");
  seed();
  const std::vector<McpServer> as_before = *read_mcp_registry(path());
  // The undo must name the same service and account as the store, or the token would stay behind
  // in the keyring.
  const std::vector<std::string> clear = {"clear", "service", "orrivel/mcp/late", "account", "mcp"};
  // The three points cover a halt between the store and the write, right before the write, and
  // once the file already holds the new entry.
  for (RegistrationPoint point : {RegistrationPoint::after_store, RegistrationPoint::before_write, RegistrationPoint::after_write}) {
    const std::size_t calls_before = keyring.call_count();
    // The hook engages the halt from inside the registration, which hits an exact step without
    // threads or timing.
    set_registration_hook_for_testing([point](RegistrationPoint reached) {
      if (reached == point) engage_halt(HaltCause::stop_all);
    });
    EXPECT_EQ(add("late", "t").error(), kHalted) << static_cast<int>(point);
    // Hook and halt are taken back within the loop, otherwise the next round would be refused at
    // the start and never reach its point.
    set_registration_hook_for_testing({});
    release_halt();
    auto calls = keyring.calls();
    // Exactly two more calls: the store and the clear that undoes it.
    ASSERT_EQ(calls.size(), calls_before + 2);
    EXPECT_EQ(calls.back().args, clear);
    // In the last round the entry had already been written, so equality here means that it was
    // taken out again.
    EXPECT_EQ(*read_mcp_registry(path()), as_before);
  }

  // A write that fails deletes the item too.
  std::filesystem::permissions(home.state_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto failed = add("late", "t");
  // Restored before any assertion, so a failing test does not leave a directory that cannot be
  // cleaned up.
  std::filesystem::permissions(home.state_dir(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write " + path().string() + ": Permission denied");
  EXPECT_EQ(keyring.calls().back().args, clear);

  // Halted from the start: nothing runs at all.
  const std::size_t calls_before = keyring.call_count();
  engage_halt(HaltCause::stop_all);
  EXPECT_EQ(add("late", "t").error(), kHalted);
  // The halt is checked even before the name, so an invalid name gets the halt error and not its
  // own.
  EXPECT_EQ(add("bad name").error(), kHalted);
  EXPECT_EQ(keyring.call_count(), calls_before);
}

TEST_F(McpChanges, Removal) {
  FakeProgram keyring("secret-tool");
  seed();
  const std::string before = read_file(path());
  // Removing an unknown name succeeds with false, and neither the file nor the keyring is touched.
  EXPECT_EQ(mcp_remove_server("absent"), false);
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(keyring.call_count(), 0u);

  // The gate comes first: nothing is read, written or deleted while a prompt is open.
  open_approval_input_latch();
  // The name exists, so without the open latch this call would remove it; the unchanged file below
  // shows that it did not.
  auto gated = mcp_remove_server("hand");
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().kind, "approval_pending");
  close_approval_input_latch();
  EXPECT_EQ(read_file(path()), before);

  // Every entry of the name goes, and the item of the name is deleted though it had no auth.
  std::vector<McpServer> entries = *read_mcp_registry(path());
  // The file now holds hand, keep, hand, so removing only the first match would leave one behind.
  entries.push_back({.name = "keep", .transport = "http", .url = "https://k.example/"});
  entries.push_back(entries.front());
  ASSERT_TRUE(write_mcp_registry(path(), entries));
  EXPECT_EQ(mcp_remove_server("hand"), true);
  // Index 1 is "keep", the only entry with another name.
  EXPECT_EQ(*read_mcp_registry(path()), (std::vector<McpServer>{entries[1]}));
  // Two entries went but the item belongs to the name, so it is deleted once.
  ASSERT_EQ(keyring.call_count(), 1u);
  EXPECT_EQ(keyring.calls()[0].args, (std::vector<std::string>{"clear", "service", "orrivel/mcp/hand", "account", "mcp"}));
  // A keyring that fails to delete is no failure of the removal.
  keyring.answer({.stderr_text = "denied", .exit_code = 1});
  // By the time the keyring is asked the entry is already out of the file, so the answer is still
  // true.
  EXPECT_EQ(mcp_remove_server("keep"), true);

  // A registry that cannot be parsed is an error, not "nothing removed", and keeps the item.
  testing::write_file(path(), "{not json");
  auto unreadable = mcp_remove_server("keep");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("parse mcp-servers.json: ")) << unreadable.error().message;

  // A failed write keeps the credential with its entry.
  ASSERT_TRUE(write_mcp_registry(path(), {{.name = "x", .transport = "http", .url = "u"}}));
  // Taken after the earlier removals, so that only calls made by the failing one would show.
  const std::size_t calls_before = keyring.call_count();
  std::filesystem::permissions(home.state_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto failed = mcp_remove_server("x");
  std::filesystem::permissions(home.state_dir(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "config_failed");
  // The item is deleted only after the file has been written. In the other order, a failed write
  // would leave an entry whose credential is gone.
  EXPECT_EQ(keyring.call_count(), calls_before);
  EXPECT_EQ(read_mcp_registry(path())->size(), 1u);
}

TEST_F(McpChanges, RealKeyringHoldsTheTokenUntilRemoval) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  // A random name keeps the test from overwriting or deleting an item that is already in the
  // user's own keyring.
  const std::string name = "real-" + random_hex(6);
  const std::string service = "orrivel/mcp/" + name;
  ASSERT_TRUE(add(name, "tok-" + name));
  // Looked up directly under the service and account that the other tests expect in the arguments,
  // so the naming is proved against the real program too.
  EXPECT_EQ(secret_tool_lookup(service, "mcp").value(), std::optional<std::string>("tok-" + name));
  EXPECT_EQ(mcp_remove_server(name), true);
  EXPECT_EQ(secret_tool_lookup(service, "mcp").value(), std::nullopt);
}

// Calls with 1 as the last argument give back an error object, those with 0 the result of the
// command.
TEST_F(McpChanges, LoopbackRegistrationThroughThePage) {
  // Without an identity nothing is written, not even the default file.
  EXPECT_EQ(invoke("mcp_register_loopback_server", {{"name", "ev"}, {"url", "http://127.0.0.1:8931/mcp"}}, 1),
            json({{"kind", "config_failed"}, {"message", "device identity unavailable: io"}}));
  EXPECT_FALSE(std::filesystem::exists(path()));

  ASSERT_TRUE(ensure_device_identity());
  const std::uint16_t port = mcp_test::free_port();
  std::string python_digest;
  // Declared outside the block because the server stops at its end, while the answer is still
  // needed.
  json served;
  {
    // The server has to be listening during the registration, since that is when the digest of the
    // listening program is taken.
    mcp_test::PythonServer python(port, home.path());
    python_digest = python.executable_sha256();
    served = invoke("mcp_register_loopback_server",
                    {{"name", "py"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}, {"description", "d"}}, 0);
  }
  EXPECT_EQ(served["loopback"]["listenerExecutableSha256"], python_digest);
  EXPECT_EQ(served["description"], "d");

  // No server was started for this address. Registration still succeeds, but the entry has no
  // listener digest; the member is left out, while auth, description and headers are present as
  // null.
  json ev = invoke("mcp_register_loopback_server", {{"name", "ev"}, {"url", "http://127.0.0.1:8931/mcp"}}, 0);
  EXPECT_EQ(ev["name"], "ev");
  EXPECT_EQ(ev["transport"], "loopback_http");
  EXPECT_EQ(ev["url"], "http://127.0.0.1:8931/mcp");
  EXPECT_EQ(ev["auth"], nullptr);
  EXPECT_EQ(ev["description"], nullptr);
  EXPECT_EQ(ev["headers"], nullptr);
  EXPECT_FALSE(ev["loopback"].contains("listenerExecutableSha256"));
  EXPECT_EQ(ev["loopback"]["signature"].get<std::string>().size(), 86u);
  // A fixed value, so nothing that differs between runs may enter this digest, and a change to the
  // form that is digested shows up here.
  EXPECT_EQ(ev["loopback"]["configSha256"], "74544121420d63b2ae98540031464732005be4968acd250b3d8681af4e62096f");
  auto entries = read_mcp_registry(path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // The answer must equal the listing of the entry as read back from the file. The full name
  // orrivel::json is needed because plain json means the library's type here.
  EXPECT_EQ(json::parse(orrivel::json::dump_compact(mcp_server_listing_json(entries->back()))), ev);

  const std::string before = read_file(path());
  // The name alone decides: another port does not make it a new server, and a loopback entry is
  // not replaced in place.
  EXPECT_EQ(invoke("mcp_register_loopback_server", {{"name", "ev"}, {"url", "http://127.0.0.1:8932/"}}, 1)["message"],
            "that MCP server is already registered; remove it before re-registering");
  EXPECT_EQ(invoke("mcp_register_loopback_server", {{"name", "my ev"}, {"url", "http://127.0.0.1:8932/"}}, 1)["message"],
            "name must be 1..=64 url-safe characters");
  const std::string confined = " is not a loopback address; loopback MCP transport is confined to 127.0.0.0/8 and ::1";
  const struct {
    const char* url;
    std::string message;
  } refused[] = {
      {"http://localhost:9000/",
       "loopback MCP URL must use a numeric loopback IP (127.0.0.1 or [::1]), never a name; no DNS is performed"},
      {"http://127.0.0.1/", "loopback MCP URL must name an explicit fixed port"},
      {"http://127.0.0.1:80/", "loopback MCP URL must name an explicit fixed port"},
      {"http://127.0.0.1:443/", "loopback MCP port 443 is privileged; use a fixed port of 1024 or higher"},
      {"http://10.0.0.1:9000/", "10.0.0.1" + confined},
      {"http://[::ffff:127.0.0.1]:9000/", "::ffff:127.0.0.1" + confined},
      {"http://127.0.0.1:9000/#f", "loopback MCP URL must not carry userinfo or a fragment"},
      {"http://user:pw@127.0.0.1:9000/", "loopback MCP URL must not carry userinfo or a fragment"},
      {"https://127.0.0.1:9000/", "loopback MCP transport uses plain http:// to a numeric loopback address only"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(invoke("mcp_register_loopback_server", {{"name", "n"}, {"url", r.url}}, 1),
              json({{"kind", "config_failed"}, {"message", r.message}}))
        << r.url;
  // Covers the two refused names as well as all the refused addresses.
  EXPECT_EQ(read_file(path()), before);

  json short_form = invoke("mcp_register_loopback_server", {{"name", "v4"}, {"url", "http://127.5.6.7:9000"}}, 0);
  EXPECT_EQ(short_form["url"], "http://127.5.6.7:9000/");
  // The query is kept. The brackets belong to the address as written in the URL and are not part
  // of the recorded ip.
  json v6 = invoke("mcp_register_loopback_server", {{"name", "v6"}, {"url", "http://[::1]:9000/x?y=1"}}, 0);
  EXPECT_EQ(v6["url"], "http://[::1]:9000/x?y=1");
  EXPECT_EQ(v6["loopback"]["ip"], "::1");
  json listing = invoke("mcp_list_servers", json::object(), 0);
  // py, ev, v4 and v6; the refused attempts added nothing.
  ASSERT_EQ(listing["servers"].size(), 4u);
  auto all = read_mcp_registry(path());
  ASSERT_TRUE(all);
  for (const auto& server : *all) {
    auto verified = verify_loopback_registration(server);
    // This entry recorded a listener, and with the server stopped there is none to match it. The
    // others recorded none, so they verify although nothing listens on their ports.
    if (server.name == "py") EXPECT_EQ(verified.error().kind, "transport_failed");  // python3 was stopped
    else EXPECT_TRUE(verified) << server.name << ": " << verified.error().message;
  }
}

}  // namespace
}  // namespace orrivel::mcp
