/*
 * Exercises loopback MCP registration in process, from the URL's text to the signed binding and
 * the program found listening on the port. A URL passes check_loopback_mcp_url, its canonical form
 * goes into the entry, create_loopback_binding signs the entry's facts, and
 * verify_loopback_registration later holds the entry against that binding. The plain tests take
 * the parts that need no identity: URL rules, digest and message layout, and finding the script in
 * a command line. The fixture tests first make a device identity in a temporary home, since
 * signing and verifying both load it. Where real programs run, what listens at the moment of
 * registering decides what gets pinned, so starts, registrations and stops must keep their order.
 */
#include <sodium.h>

#include <cctype>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/codec.h"
#include "bridge/mcp.h"
#include "bridge/mcp/internal.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/process.h"
#include "mcp/mcp_support.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::mcp {
namespace {

using nlohmann::json;
using testing::TempHomeTest;

// Shared by the URL table and the last tamper row, which expects the same refusal through
// verify_loopback_registration.
const std::string kNameMessage =
    "loopback MCP URL must use a numeric loopback IP (127.0.0.1 or [::1]), never a name; no DNS is performed";
// Expected for a URL without a port and also for one that writes :80, the default port of http;
// 443 and 1023 get the privileged-port message instead.
const std::string kPortMessage = "loopback MCP URL must name an explicit fixed port";

// Takes the steps of a registration: check the URL, store its canonical form, then bind. Name,
// transport and URL must be set before the binding is made, because the signed message covers
// them. A program listening on the URL's port during this call has its digest pinned, so a test
// that wants a pinned listener starts it first and one that wants none leaves the port free.
McpServer registered_entry(const std::string& url = "http://127.0.0.1:8931/mcp") {
  auto target = check_loopback_mcp_url(url);
  EXPECT_TRUE(target) << url;
  McpServer entry{.name = "ev", .transport = "loopback_http", .url = canonical_loopback_url(*target)};
  auto binding = create_loopback_binding(entry, *target, 1'700'000'000'000);
  EXPECT_TRUE(binding) << (binding ? "" : binding.error().message);
  entry.loopback = *binding;
  return entry;
}

// After "not a url", each refused row breaks a single rule and is acceptable otherwise, so the
// message shows which rule refused it. Keep new rows like that: a name without a port, for
// example, could be refused for either reason.
TEST(LoopbackUrl, RulesInOrderWithTheCanonicalUrl) {
  const struct {
    const char* url;
    const char* canonical;  // null: refused with `message`
    std::string message;
  } cases[] = {
      {"http://127.0.0.1:8931/mcp", "http://127.0.0.1:8931/mcp", ""},
      {"http://127.5.6.7:9000", "http://127.5.6.7:9000/", ""},
      {"http://[::1]:9000/x?y=1", "http://[::1]:9000/x?y=1", ""},
      {"HTTP://0x7f.1:2000/a/../b", "http://127.0.0.1:2000/b", ""},
      {"not a url", nullptr, "loopback MCP URL must be an absolute http:// URL"},
      {"https://127.0.0.1:9000/", nullptr, "loopback MCP transport uses plain http:// to a numeric loopback address only"},
      {"http://127.0.0.1:9000/#frag", nullptr, "loopback MCP URL must not carry userinfo or a fragment"},
      {"http://u:p@127.0.0.1:9000/", nullptr, "loopback MCP URL must not carry userinfo or a fragment"},
      {"http://localhost:9000/", nullptr, kNameMessage},
      {"http://10.0.0.1:9000/", nullptr, "10.0.0.1 is not a loopback address; loopback MCP transport is confined to 127.0.0.0/8 and ::1"},
      {"http://[::ffff:127.0.0.1]:9000/", nullptr,
       "::ffff:127.0.0.1 is not a loopback address; loopback MCP transport is confined to 127.0.0.0/8 and ::1"},
      {"http://127.0.0.1/", nullptr, kPortMessage},
      {"http://127.0.0.1:80/", nullptr, kPortMessage},
      {"http://127.0.0.1:443/", nullptr, "loopback MCP port 443 is privileged; use a fixed port of 1024 or higher"},
      {"http://127.0.0.1:1023/", nullptr, "loopback MCP port 1023 is privileged; use a fixed port of 1024 or higher"},
  };
  for (const auto& c : cases) {
    auto target = check_loopback_mcp_url(c.url);
    if (c.canonical) {
      // ASSERT rather than EXPECT, since the next line reads the value, which is there only on
      // success; the refused branch does the same before it reads the error.
      ASSERT_TRUE(target) << c.url << ": " << target.error().message;
      EXPECT_EQ(canonical_loopback_url(*target), c.canonical) << c.url;
    } else {
      ASSERT_FALSE(target) << c.url;
      EXPECT_EQ(target.error(), (McpError{"config_failed", c.message})) << c.url;
    }
  }
  // The address text comes without the brackets that an IPv6 host needs inside a URL.
  auto v6 = check_loopback_mcp_url("http://[::1]:9000/x?y=1");
  EXPECT_EQ(loopback_address_text(v6->ip), "::1");
}

// The literal digest fixes the algorithm and its layout. Bindings store this digest, and
// verification compares it with one computed afresh, so a change in the layout would refuse
// existing registrations as changed after registration.
TEST(LoopbackDigest, PinnedVectorAndWhatItCovers) {
  EXPECT_EQ(loopback_config_digest("ev", "http://127.0.0.1:8931/mcp", std::nullopt, std::nullopt),
            "74544121420d63b2ae98540031464732005be4968acd250b3d8681af4e62096f");
  // An empty description and an absent one are the same item; headers go in name order.
  EXPECT_EQ(loopback_config_digest("ev", "u", std::string(), McpHeaders{}),
            loopback_config_digest("ev", "u", std::nullopt, std::nullopt));
  // The same header name with another value: values count in the digest, not names alone.
  EXPECT_NE(loopback_config_digest("ev", "u", std::nullopt, McpHeaders{{"a", "b"}}),
            loopback_config_digest("ev", "u", std::nullopt, McpHeaders{{"a", "c"}}));

  // The binding leaves both listener digests unset, which gives the shortest form of the message.
  McpServer entry{.name = "ev", .transport = "loopback_http", .url = "http://127.0.0.1:8931/mcp"};
  McpLoopbackBinding binding{.registeredAtMs = 12, .ip = "127.0.0.1", .port = 8931, .configSha256 = "ab"};
  const std::string message = loopback_binding_message(entry, binding);
  // The layout is a domain tag, then each item as an eight-byte little-endian length followed by
  // its bytes. The lengths keep neighbours apart: "ab" and "" give other bytes than "a" and "b".
  // The closing empty item stands for the unset executable digest, which is written as length zero
  // and not left out.
  std::string expected(detail::kBindingDomainTag);
  for (std::string item : {"ev", "loopback_http", "http://127.0.0.1:8931/mcp", "127.0.0.1", "8931", "12", "ab", ""}) {
    // One byte holds the length because these items are all shorter than 256 bytes; the URL's 25
    // characters give 0x19 and seven zero bytes.
    expected.push_back(static_cast<char>(item.size()));
    expected.append(7, '\0');
    expected += item;
  }
  EXPECT_EQ(message, expected);
  // A script digest is a ninth item; without one the message is the eight above.
  binding.listenerScriptSha256 = "cd";
  // The explicit count of 10 covers eight length bytes and "cd"; without it the string would end
  // at the first zero byte. Unlike the executable digest, an absent script digest adds nothing, so
  // signatures made over eight items still hold.
  expected += std::string("\x02\0\0\0\0\0\0\0cd", 10);
  EXPECT_EQ(loopback_binding_message(entry, binding), expected);
}

// Each row as the interpreter reads it (python3, node and perl run here with these words).
TEST(LoopbackListenerScript, TheFirstWordAfterTheInterpretersOptions) {
  // None means the command line does not settle on one script file: code given inline, a module,
  // standard input, a preload that runs first, or a program that is no known interpreter.
  const std::optional<std::string> none;
  const struct {
    // A version suffix is accepted, as in python3.11, ruby3.1 and php8.2, but a mere common
    // beginning is not: nodex and rubyx are no interpreters here.
    const char* exe;
    // The words after the program's own name. Short options are read letter by letter: in -uW the
    // u stands alone and W, with nothing left in its word, takes the next one, so "ignore" is
    // skipped and server.py is the script. In -uWignore the value is the rest of the word, and the
    // next word is already the script.
    std::vector<std::string> args;
    // For php the script may itself be an option's value: -fapp.php other.php gives app.php, and
    // other.php is only an argument to it.
    std::optional<std::string> script;
  } cases[] = {
      {"python3", {"server.py", "8000"}, "server.py"},
      {"python3.11", {"-u", "-X", "dev", "server.py"}, "server.py"},
      {"python3", {"-W", "ignore", "server.py"}, "server.py"},
      {"python3", {"-Wignore", "-Xdev", "server.py"}, "server.py"},
      {"python3", {"-uW", "ignore", "server.py"}, "server.py"},
      {"python3", {"-uWignore", "server.py"}, "server.py"},
      {"python3", {"-Ws.py", "o.py"}, "o.py"},
      {"python3", {"--check-hash-based-pycs", "always", "server.py"}, "server.py"},
      {"python3", {"-bBdEiIOPqsSuvx", "--", "server.py"}, "server.py"},
      {"python3", {"-c", "code", "server.py"}, none},
      {"python3", {"-ccode", "server.py"}, none},
      {"python3", {"-uc", "code", "server.py"}, none},
      {"python3", {"-m", "http.server"}, none},
      {"python3", {"-umhttp.server"}, none},
      {"python3", {"-", "server.py"}, none},
      {"python3", {"--", "-", "server.py"}, none},
      {"python3", {"-uZ", "server.py"}, none},  // a letter python3 refuses
      {"python3", {"-u"}, none},
      {"node", {"--no-warnings", "/srv/serve.mjs"}, "/srv/serve.mjs"},
      {"nodejs", {"serve.mjs"}, "serve.mjs"},
      {"node", {"--env-file", ".env", "-C", "dev", "--conditions", "x", "serve.mjs"}, "serve.mjs"},
      {"node", {"--env-file=.env", "--conditions=x", "serve.mjs"}, "serve.mjs"},
      {"node", {"--", "serve.mjs"}, "serve.mjs"},
      {"node", {"-e", "code", "serve.mjs"}, none},
      {"node", {"--eval", "code", "serve.mjs"}, none},
      {"node", {"--eval=code", "serve.mjs"}, none},
      {"node", {"-p", "code", "serve.mjs"}, none},
      {"node", {"-pe", "code", "serve.mjs"}, none},
      {"node", {"--print", "code", "serve.mjs"}, none},
      {"node", {"--print=code", "serve.mjs"}, none},
      {"node", {"-r", "./pre.js", "serve.mjs"}, none},
      {"node", {"--require=./pre.js", "serve.mjs"}, none},
      {"node", {"--import", "./pre.mjs", "serve.mjs"}, none},
      {"node", {"--loader", "./l.mjs", "serve.mjs"}, none},
      {"node", {"--experimental-loader=./l.mjs", "serve.mjs"}, none},
      {"node", {"-", "serve.mjs"}, none},
      {"bun", {"srv.ts"}, "srv.ts"},
      {"bun", {"run", "srv.ts"}, "srv.ts"},
      {"bun", {"--eval=code", "srv.ts"}, none},
      {"bun", {"-p", "code", "srv.ts"}, none},
      {"deno", {"run", "--allow-net", "srv.ts"}, "srv.ts"},
      {"deno", {"run", "run"}, "run"},
      {"deno", {"eval", "code"}, none},
      {"ruby3.1", {"app.rb"}, "app.rb"},
      {"ruby", {"-w", "-I", "lib", "-Ilib2", "-C", "/srv", "-E", "UTF-8", "app.rb"}, "app.rb"},
      {"ruby", {"-wIlib", "app.rb"}, "app.rb"},
      {"ruby", {"-W0", "-W:no-deprecated", "app.rb"}, "app.rb"},
      {"ruby", {"-W0I", "app.rb", "other.rb"}, "other.rb"},  // -W takes digits only
      {"ruby", {"-i.I", "other.rb", "app.rb"}, "other.rb"},
      {"ruby", {"-e", "code", "app.rb"}, none},
      {"ruby", {"-wecode", "app.rb"}, none},
      {"ruby", {"-rsocket", "app.rb"}, none},
      {"ruby", {"-S", "app.rb"}, none},
      {"perl", {"-w", "srv.pl"}, "srv.pl"},
      {"perl", {"-I", "lib", "-Ilib2", "-wIlib3", "srv.pl"}, "srv.pl"},
      {"perl", {"-CSDA", "-l0", "-0777", "srv.pl"}, "srv.pl"},
      {"perl", {"-i.I", "other.pl", "srv.pl"}, "other.pl"},  // -i and -C take the rest of the word
      {"perl", {"-CI", "other.pl", "srv.pl"}, "other.pl"},
      {"perl", {"-e", "code", "srv.pl"}, none},
      {"perl", {"-wEcode", "srv.pl"}, none},
      {"perl", {"-MImp", "srv.pl"}, none},
      {"perl", {"-Ilib", "-mImp", "srv.pl"}, none},
      {"perl", {"-d:Imp", "srv.pl"}, none},
      {"perl", {"-S", "srv.pl"}, none},
      {"perl", {"-", "srv.pl"}, none},
      {"php8.2", {"-S", "127.0.0.1:8000"}, none},
      {"php", {"-S", "127.0.0.1:8000", "-t", "public", "router.php"}, "router.php"},
      {"php", {"-nc", "php.ini", "-S127.0.0.1:8000", "router.php"}, "router.php"},
      {"php", {"--php-ini", "php.ini", "--server=127.0.0.1:8000", "router.php"}, "router.php"},
      {"php", {"-f", "app.php"}, "app.php"},
      {"php", {"-fapp.php", "other.php"}, "app.php"},
      {"php", {"-n", "--file=app.php", "other.php"}, "app.php"},
      {"php", {"-r", "code", "app.php"}, none},
      {"php", {"-nrcode", "app.php"}, none},
      {"php", {"--run=code", "app.php"}, none},
      {"php", {"--r=xxcode", "app.php"}, none},  // php takes "--r=" for the first option beginning "r"
      {"php", {"-B", "code", "-R", "code", "-E", "code", "app.php"}, none},
      {"php", {"-d", "auto_prepend_file=imp.php", "app.php"}, none},
      {"php", {"--", "app.php"}, none},  // the program on standard input, app.php its argument
      {"orrivel-studio", {"server.py"}, none},
      {"nodex", {"server.js"}, none},
      {"rubyx", {"app.rb"}, none},
  };
  for (const auto& c : cases) {
    // The joined words go into the failure text, since many rows share one interpreter name.
    std::string words;
    for (const auto& a : c.args) words += " " + a;
    EXPECT_EQ(listener_script_argument(c.exe, c.args), c.script) << c.exe << words;
  }
}

class LoopbackBinding : public TempHomeTest {
 protected:
  // Creating and verifying a binding both load the identity. A failed ASSERT here also keeps the
  // test body from running, so no test goes on without one.
  void SetUp() override { ASSERT_TRUE(ensure_device_identity()); }
};

// Each row changes one thing in a valid entry, and together the messages fix the order of the
// checks. A new URL port alters the configuration digest too but is reported as a mismatch, so
// address and port are compared before the digest. A new URL path alters the signed message too
// but is reported as changed, so the digest is compared before the signature.
TEST_F(LoopbackBinding, MadeAndVerifiedAndEveryTamperRefused) {
  const McpServer entry = registered_entry();
  // A signature of 64 bytes is 512 bits, which takes 86 base64url characters of six bits without
  // padding.
  ASSERT_EQ(entry.loopback->signature.size(), 86u);
  EXPECT_FALSE(entry.loopback->listenerExecutableSha256);  // nothing listens on 8931 here
  auto verified = verify_loopback_registration(entry);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->to_string(), "127.0.0.1:8931");

  const std::string changed = "loopback MCP configuration changed after registration; re-register it from Lumivane settings";
  const std::string mismatch = "loopback MCP registration does not match the configured address or port";
  const std::string unsigned_text =
      "loopback MCP registration was not signed by this device; re-register it from Lumivane settings";
  // A second valid key, so that the "another device" row has a well-formed signature over the
  // right message and fails only because of who signed it.
  SigningKey other = generate_signing_key();
  const struct {
    const char* what;
    // A std::function because the "another device" row captures the second key, which a plain
    // function pointer could not carry.
    std::function<void(McpServer&)> tamper;
    // A changed auth stays valid because neither the configuration digest nor the signed message
    // includes it, so a credential can change without a new registration. The transport is missing
    // from the digest but present in the message, so changing it shows up as a bad signature.
    std::string message;  // empty: still valid
  } cases[] = {
      {"auth changed", [](McpServer& e) { e.auth = McpAuth{"bearer", "env:X", std::nullopt}; }, ""},
      {"description", [](McpServer& e) { e.description = "x"; }, changed},
      {"header", [](McpServer& e) { e.headers = McpHeaders{{"X-A", "1"}}; }, changed},
      {"url path", [](McpServer& e) { e.url = "http://127.0.0.1:8931/other"; }, changed},
      {"url port", [](McpServer& e) { e.url = "http://127.0.0.1:8932/mcp"; }, mismatch},
      {"ip", [](McpServer& e) { e.loopback->ip = "127.0.0.2"; }, mismatch},
      {"port", [](McpServer& e) { e.loopback->port = 8932; }, mismatch},
      {"digest case", [](McpServer& e) { for (char& c : e.loopback->configSha256) c = static_cast<char>(std::toupper(c)); },
       changed},
      {"transport", [](McpServer& e) { e.transport = "http"; }, unsigned_text},
      {"registeredAtMs", [](McpServer& e) { e.loopback->registeredAtMs += 1; }, unsigned_text},
      {"listener digest", [](McpServer& e) { e.loopback->listenerExecutableSha256 = std::string(64, 'a'); }, unsigned_text},
      {"script digest", [](McpServer& e) { e.loopback->listenerScriptSha256 = std::string(64, 'a'); }, unsigned_text},
      {"padded signature", [](McpServer& e) { e.loopback->signature += "=="; },
       "loopback MCP registration signature is malformed"},
      {"standard alphabet", [](McpServer& e) { e.loopback->signature = std::string(85, 'A') + "+"; },
       "loopback MCP registration signature is malformed"},
      {"63 bytes", [](McpServer& e) { e.loopback->signature = base64url_encode(std::string(63, 'x')); },
       "loopback MCP registration signature has an invalid length"},
      {"65 bytes", [](McpServer& e) { e.loopback->signature = base64url_encode(std::string(65, 'x')); },
       "loopback MCP registration signature has an invalid length"},
      {"another device",
       [&](McpServer& e) { e.loopback->signature = base64url_encode(other.sign(loopback_binding_message(e, *e.loopback))); },
       unsigned_text},
      {"no binding", [](McpServer& e) { e.loopback.reset(); },
       "MCP server ev uses loopback_http but has no host-signed registration; register it from Lumivane settings "
       "(agent-added endpoints must be public HTTPS)"},
      {"url rules first", [](McpServer& e) { e.url = "http://localhost:8931/mcp"; }, kNameMessage},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that changes do not add up and hide which one was refused.
    McpServer copy = entry;
    c.tamper(copy);
    auto result = verify_loopback_registration(copy);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a success.
      EXPECT_TRUE(result) << c.what << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), (McpError{"config_failed", c.message})) << c.what;
    }
  }
}

TEST_F(LoopbackBinding, PublicKeyChecksAndIdentityFailures) {
  const McpServer entry = registered_entry();
  auto identity = load_device_identity();
  ASSERT_TRUE(identity);
  // The device's own key passes first, so the refusals below come from the key alone.
  EXPECT_TRUE(detail::verify_binding_signature(entry, *entry.loopback, identity->publicKey));

  // 32 bytes that are not a point of the curve (libsodium's own check decides).
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  // Guards the premise of the last row: if libsodium took these bytes for a valid point, that row
  // would test nothing.
  ASSERT_NE(crypto_core_ed25519_is_valid_point(not_a_point.data()), 1);
  // Each row gets past the check before it: 31 bytes decode properly but are too short, and the
  // last key has the right length but is no curve point.
  const struct {
    std::string key;
    const char* message;
  } keys[] = {
      {identity->publicKey + "=", "device public key is not valid base64"},
      {base64url_encode(std::string(31, 'k')), "device public key has an invalid length"},
      {base64url_encode(not_a_point), "device public key is invalid"},
  };
  for (const auto& k : keys)
    EXPECT_EQ(detail::verify_binding_signature(entry, *entry.loopback, k.key).error(),
              (McpError{"config_failed", k.message}));

  // An identity that cannot be loaded strictly is config_failed with the code alone.
  const auto path = home.state_dir() / "device-identity.json";
  // Mode 0440 still lets the owner read the file, so the refusal comes from the permissions and
  // not from a failed open. The identity loaded earlier does not help, because verification loads
  // it again. This stays at the end of the test, as the changed mode spoils later loads.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  EXPECT_EQ(verify_loopback_registration(entry).error(),
            (McpError{"config_failed", "device identity unavailable: identity_permissions_untrusted"}));
  // The URL check needs no identity and still succeeds, so the failure below belongs to creating
  // the binding.
  auto target = check_loopback_mcp_url(entry.url);
  EXPECT_EQ(create_loopback_binding(entry, *target, 1).error(),
            (McpError{"config_failed", "device identity unavailable: identity_permissions_untrusted"}));
}

// One port passes from python to nobody, to python again and then to a listener of another
// program, while the entry registered in the first block stays the same. Each block's end stops
// its listener and frees the port for the next.
TEST_F(LoopbackBinding, ListenerSwapsOnOnePort) {
  const std::uint16_t port = mcp_test::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const std::string p = std::to_string(port);
  McpServer entry;
  std::string python_digest;
  {
    mcp_test::PythonServer python(port, home.path());
    python_digest = python.executable_sha256();
    EXPECT_EQ(check_loopback_listener(port), (LoopbackListener{python_digest, std::nullopt}));  // -m: no script
    // Registered while python is listening, which is what puts its executable's digest into the
    // binding.
    entry = registered_entry(url);
    ASSERT_EQ(entry.loopback->listenerExecutableSha256, python_digest);
    EXPECT_TRUE(verify_loopback_registration(entry));
  }
  // Stopped: the pinned listener is gone.
  EXPECT_EQ(verify_loopback_registration(entry).error(),
            (McpError{"transport_failed", "no process is listening on loopback port " + p + "; start the MCP server and retry"}));
  {
    // A new process of the same executable passes, because the pin is the digest of the program
    // and not a process id.
    mcp_test::PythonServer again(port, home.path());
    auto verified = verify_loopback_registration(entry);
    EXPECT_TRUE(verified) << verified.error().message;
  }
  {
    mcp_test::TestListener itself(port);
    ASSERT_EQ(itself.port(), port);
    // With no listener found, value_or gives an empty digest, which differs from python's as well;
    // the next expectation tells the cases apart, as its message requires that some other program
    // was found.
    EXPECT_NE(check_loopback_listener(port).value_or(LoopbackListener{}).executableSha256, python_digest);
    EXPECT_EQ(verify_loopback_registration(entry).error(),
              (McpError{"config_failed", "a different program is now listening on loopback port " + p +
                                             "; re-register the MCP server"}));
  }
  // A binding made while nothing listened never looks at the port, whoever listens later.
  const McpServer bare = registered_entry("http://127.0.0.1:" + std::to_string(mcp_test::free_port()) + "/");
  ASSERT_FALSE(bare.loopback->listenerExecutableSha256);
  mcp_test::TestListener later(bare.loopback->port);
  EXPECT_TRUE(verify_loopback_registration(bare));
}

// A binding made before scripts were pinned has none: it keeps the executable's check alone, while
// one made now refuses another script under the same interpreter.
TEST_F(LoopbackBinding, ABindingWithoutAScriptChecksTheExecutableAlone) {
  const std::uint16_t port = mcp_test::free_port();
  const std::string p = std::to_string(port);
  // Both scripts run under the same python3, so the executable's digest is equal for them and only
  // the script's digest can tell them apart.
  testing::write_file(home.path() / "server.py", mcp_test::tools_script("python3", "real"));
  testing::write_file(home.path() / "other.py", mcp_test::tools_script("python3", "impostor"));
  McpServer pinned;
  {
    // The inner block stops this server before other.py has to listen on the same port; the entry
    // outlives it.
    mcp_test::ListeningProgram server({"python3", "server.py", p}, home.path(), port);
    pinned = registered_entry("http://127.0.0.1:" + p + "/mcp");
  }
  ASSERT_EQ(pinned.loopback->listenerScriptSha256, sha256_hex(testing::read_file(home.path() / "server.py")));
  McpServer older = pinned;
  older.loopback->listenerScriptSha256.reset();
  auto identity = load_device_identity();
  ASSERT_TRUE(identity);
  // The script digest is part of the signed message, so after removing it the entry must be signed
  // again with the device's key. With the old signature it would be refused as unsigned, and the
  // listener check would not be what is tested.
  older.loopback->signature = base64url_encode(identity->signing_key.sign(loopback_binding_message(older, *older.loopback)));

  mcp_test::ListeningProgram other({"python3", "other.py", p}, home.path(), port);
  EXPECT_TRUE(verify_loopback_registration(older));
  EXPECT_EQ(verify_loopback_registration(pinned).error(),
            (McpError{"config_failed", "a different program is now listening on loopback port " + p +
                                           "; re-register the MCP server"}));
}

// A binding made while an option's value was taken for the script (`-X pre.py` pinned pre.py) no
// longer matches the very server it was made for; registered again, that server passes.
TEST_F(LoopbackBinding, ABindingOfAnOptionsValueNeedsRegisteringAgain) {
  // The server runs through the whole test, so both entries are checked against one and the same
  // process and differ only in the stored script digest and its signature.
  const std::uint16_t port = mcp_test::free_port();
  const std::string p = std::to_string(port);
  testing::write_file(home.path() / "server.py", mcp_test::tools_script("python3", "real"));
  testing::write_file(home.path() / "pre.py", "x = 1\n");
  mcp_test::ListeningProgram server({"python3", "-X", "pre.py", "server.py", p}, home.path(), port);
  const McpServer again = registered_entry("http://127.0.0.1:" + p + "/mcp");
  ASSERT_EQ(again.loopback->listenerScriptSha256, sha256_hex(testing::read_file(home.path() / "server.py")));
  McpServer older = again;
  // Puts in the digest of pre.py, the value of -X. Signing again with the device's own key leaves
  // the listener's script as the only thing that can fail.
  older.loopback->listenerScriptSha256 = sha256_hex(testing::read_file(home.path() / "pre.py"));
  auto identity = load_device_identity();
  ASSERT_TRUE(identity);
  older.loopback->signature = base64url_encode(identity->signing_key.sign(loopback_binding_message(older, *older.loopback)));

  EXPECT_EQ(verify_loopback_registration(older).error(),
            (McpError{"config_failed", "a different program is now listening on loopback port " + p +
                                           "; re-register the MCP server"}));
  EXPECT_TRUE(verify_loopback_registration(again));
}

TEST_F(LoopbackBinding, OnlyTheFirstProcessLineOfLsofDecides) {
  testing::FakeProgram lsof("lsof");
  process::set_trusted_program_for_testing("lsof", lsof.path());
  // The fake lsof reports this test's own process, whose executable can be read and hashed here to
  // give the expected digest.
  const std::string self = sha256_hex(testing::read_file(std::filesystem::read_symlink("/proc/self/exe")));
  const std::string pid = std::to_string(::getpid());
  const struct {
    // Lines are separated by a field letter: f lines are passed over, and spaces or a carriage
    // return around the number do no harm. 4294967296 is 2^32, one more than 32 bits hold, and
    // must be refused rather than wrapped to 0.
    std::string out;
    bool found;
  } cases[] = {
      {"p" + pid + "\nf3\np1\n", true},
      {"f7\r\np " + pid + " \r\n", true},
      {"pabc\np" + pid + "\n", false},  // the first "p" line decides, even when it is no number
      {"p-1\n", false},
      {"p4294967296\n", false},
      {"p4000000000\n", false},  // a number, but no such process
      {"", false},
  };
  for (const auto& c : cases) {
    lsof.answer({.stdout_text = c.out, .exit_code = 1});  // the exit status is never looked at
    auto digest = check_loopback_listener(4321);
    // No script is expected, since the test's own binary is not an interpreter. Nothing has to
    // listen on 4321, because the fake's output alone names the process.
    EXPECT_EQ(digest, c.found ? std::optional<LoopbackListener>({self, std::nullopt}) : std::nullopt) << c.out;
  }
  // -Fp asks for one field per line with p before the process id, the form the table imitates; -nP
  // keeps addresses and ports numeric, and -sTCP:LISTEN leaves out processes that are merely
  // connected to the port.
  EXPECT_EQ(lsof.calls().back().args, (std::vector<std::string>{"-iTCP:4321", "-nP", "-sTCP:LISTEN", "-Fp"}));
  // The replacement is held outside this fixture, so without the reset later tests in this process
  // would still be sent to the fake.
  process::set_trusted_program_for_testing("lsof", std::nullopt);
}

}  // namespace
}  // namespace orrivel::mcp
