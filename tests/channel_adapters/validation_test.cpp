// The rules an authored adapter must meet, each broken alone on an otherwise sound spec, and the
// template fills that sending and polling use.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/channel_adapters.h"

namespace orrivel::channel_adapters {
namespace {

// Each case starts from this spec, so it must pass every rule itself. Both URLs share one origin,
// as the credential rule demands. In the body {text} stands bare because its fill brings its own
// quotes, while {conversation} stands inside quotes because its fill does not.
AdapterSpec sound_spec() {
  AdapterSpec spec;
  spec.id = "matrix";
  spec.displayName = "Matrix";
  spec.send = {.method = AdapterMethod::PUT,
               .url = "https://chat.example.org/rooms/{conversation}/send",
               .headers = {{"Authorization", "Bearer {credential}"}},
               .body = R"({"msgtype":"m.text","body":{text},"room":"{conversation}"})"};
  spec.receive = ReceiveSpec{.url = "https://chat.example.org/rooms/{conversation}/messages?from={cursor}",
                             .headers = {{"Authorization", "Bearer {credential}"}},
                             .messagesPath = "chunk",
                             .textPath = "content.body",
                             .senderPath = "sender",
                             .idPath = "event_id"};
  return spec;
}

// Turns the result into one string that a table can hold: \"ok\" or the message. The error code is
// checked here too, so each refusal in the table is also proved to be an invalid_spec.
std::string verdict(const AdapterSpec& spec) {
  auto checked = validate_adapter_spec(spec);
  if (checked) return "ok";
  EXPECT_EQ(checked.error().code, "invalid_spec");
  return checked.error().message;
}

// The closing part of the unknown-placeholder message, shared with the placeholder test below. The
// part before it names the field and the placeholder found.
const std::string kUnknownTail = "; the only substitutions are {credential}, {conversation}, {text}, {cursor}";

TEST(AdapterValidation, EachRuleRefusesWithItsOwnMessage) {
  // If the baseline failed, the cases below would report its fault and not their own, so the test
  // stops here.
  ASSERT_EQ(verdict(sound_spec()), "ok");
  struct Case {
    // The label appears only in failure output. The change is applied to a fresh copy of the sound
    // spec.
    const char* what;
    std::function<void(AdapterSpec&)> change;
    // Normally the exact message, or \"ok\". Two forms are looser: \"policy\" asks only for a
    // refusal that is not the adapter's own host rule, and a text ending in \"did not parse: \" is
    // compared as a prefix.
    std::string expected;
  };
  // The host is put in front as the author wrote it, capitals and trailing dot included, but
  // without the brackets of an IPv6 literal.
  const std::string internal_tail =
      " is a loopback, private, or metadata address; an adapter may only talk to a public API";
  const std::vector<Case> cases = {
      // The id: bytes, then characters.
      {"33-letter id", [](AdapterSpec& s) { s.id = std::string(33, 'a'); }, "id must be 1..=32 characters"},
      {"empty id", [](AdapterSpec& s) { s.id = ""; }, "id must be 1..=32 characters"},
      {"id of 17 two-byte letters",
       [](AdapterSpec& s) {
         // 17 letters of two bytes make 34 bytes, over the limit of 32 although the character
         // count is within it. The length is judged first, so the message is about length and not
         // about the letters.
         s.id.clear();
         for (int i = 0; i < 17; ++i) s.id += "é";
       },
       "id must be 1..=32 characters"},
      {"upper case id", [](AdapterSpec& s) { s.id = "Matrix"; },
       "id may contain only lowercase letters, digits, and hyphens"},
      {"underscore id", [](AdapterSpec& s) { s.id = "my_chat"; },
       "id may contain only lowercase letters, digits, and hyphens"},
      {"32-byte id", [](AdapterSpec& s) { s.id = std::string(32, 'a'); }, "ok"},
      {"hyphens only", [](AdapterSpec& s) { s.id = "---"; }, "ok"},
      // The display name: trimmed for emptiness, counted untrimmed, in characters.
      {"blank name", [](AdapterSpec& s) { s.displayName = " \t "; }, "displayName must be 1..=64 characters"},
      {"padded 64", [](AdapterSpec& s) { s.displayName = " " + std::string(64, 'n') + " "; },
       "displayName must be 1..=64 characters"},
      {"64 accented",
       [](AdapterSpec& s) {
         // 64 letters of two bytes are 128 bytes, yet the name passes because it is counted in
         // characters. The padded name above has 66 characters and fails, since the spaces around
         // it are counted.
         s.displayName.clear();
         for (int i = 0; i < 64; ++i) s.displayName += "é";
       },
       "ok"},
      {"built-in id", [](AdapterSpec& s) { s.id = "slack"; },
       "slack is a built-in channel; authored adapters need a different id"},
      {"built-in email-in", [](AdapterSpec& s) { s.id = "email-in"; },
       "email-in is a built-in channel; authored adapters need a different id"},
      {"slack2", [](AdapterSpec& s) { s.id = "slack2"; }, "ok"},
      {"poll 4", [](AdapterSpec& s) { s.pollSeconds = 4; },
       "pollSeconds must be between 5 and 3600; faster than that will get the user rate-limited by their own provider"},
      {"poll 3601", [](AdapterSpec& s) { s.pollSeconds = 3601; },
       "pollSeconds must be between 5 and 3600; faster than that will get the user rate-limited by their own provider"},
      {"poll 5", [](AdapterSpec& s) { s.pollSeconds = 5; }, "ok"},
      {"poll 3600", [](AdapterSpec& s) { s.pollSeconds = 3600; }, "ok"},
      // The send URL.
      {"long url", [](AdapterSpec& s) { s.send.url = "https://chat.example.org/" + std::string(2030, 'p'); },
       "url is too long"},
      {"upper-case scheme", [](AdapterSpec& s) { s.send.url = "HTTPS://chat.example.org/x"; },
       R"(url must start with https:// (got "HTTPS://chat"))"},
      {"plain http", [](AdapterSpec& s) { s.send.url = "http://a\n.example.org"; },
       R"(url must start with https:// (got "http://a\n.ex"))"},
      {"unknown placeholder in url", [](AdapterSpec& s) { s.send.url = "https://chat.example.org/{room}"; },
       "url uses unknown placeholder {room}" + kUnknownTail},
      {"credential in query", [](AdapterSpec& s) { s.send.url = "https://chat.example.org/send?token={credential}"; },
       "put {credential} in a header, not the url — query strings are logged by proxies and intermediaries"},
      {"text in url", [](AdapterSpec& s) { s.send.url = "https://chat.example.org/send/{text}"; },
       "put {text} in the JSON body, not the URL"},
      {"no authority", [](AdapterSpec& s) { s.send.url = "https:///send"; }, "url has no host"},
      {"port only", [](AdapterSpec& s) { s.send.url = "https://:8443/send"; }, "url has no host"},
      {"userinfo", [](AdapterSpec& s) { s.send.url = "https://bot@127.0.0.1/send"; },
       "url must not contain userinfo before the host"},
      {"placeholder host", [](AdapterSpec& s) { s.send.url = "https://{conversation}.example.org/send"; },
       "the host must be a literal — a placeholder there would let a message choose where the credential is sent"},
      {"bracketed ::1", [](AdapterSpec& s) { s.send.url = "https://[::1]:8443/send"; }, "::1" + internal_tail},
      {"loopback", [](AdapterSpec& s) { s.send.url = "https://127.0.0.1/send"; }, "127.0.0.1" + internal_tail},
      {"private", [](AdapterSpec& s) { s.send.url = "https://10.1.2.3/send"; }, "10.1.2.3" + internal_tail},
      {"metadata", [](AdapterSpec& s) { s.send.url = "https://169.254.169.254/latest"; },
       "169.254.169.254" + internal_tail},
      {"internal name", [](AdapterSpec& s) { s.send.url = "https://Vault.Corp.Internal./x"; },
       "Vault.Corp.Internal." + internal_tail},
      {"mapped loopback", [](AdapterSpec& s) { s.send.url = "https://[::ffff:127.0.0.1]/x"; },
       "::ffff:127.0.0.1" + internal_tail},
      // Past the adapter's own host test, the endpoint policy speaks (its kind dropped).
      {"placeholder port", [](AdapterSpec& s) { s.send.url = "https://chat.example.org:{conversation}/send"; },
       "policy"},
      {"decimal loopback", [](AdapterSpec& s) { s.send.url = "https://2130706433/send"; }, "policy"},
      // The send headers.
      {"13 headers",
       [](AdapterSpec& s) {
         // The names run from X-H0 to X-H12, distinct and well formed, so only their number is at
         // fault.
         s.send.headers.clear();
         for (int i = 0; i < 13; ++i) s.send.headers.push_back({"X-H" + std::to_string(i), "v"});
       },
       "too many headers"},
      {"empty header name",
       [](AdapterSpec& s) {
         // The lower end of the name's range; the next case has 65 characters, one past the upper
         // end.
         s.send.headers = {{"", "v"}};
       },
       "header name must be 1..=64 chars"},
      {"65-char header name",
       [](AdapterSpec& s) {
         s.send.headers = {{std::string(65, 'X'), "v"}};
       },
       "header name must be 1..=64 chars"},
      {"space in header name",
       [](AdapterSpec& s) {
         // The name is quoted in the message, which makes a stray space visible to the author.
         s.send.headers = {{"X Token", "v"}};
       },
       R"(header name "X Token" has characters outside [A-Za-z0-9_-])"},
      {"long header value",
       [](AdapterSpec& s) {
         s.send.headers = {{"X-V", std::string(1025, 'v')}};
       },
       "header value is too long"},
      {"line feed in value",
       [](AdapterSpec& s) {
         // A line break in a header value could start a new header line in the request, so line
         // feed and carriage return are each refused alone, here and in the next case.
         s.send.headers = {{"X-V", "a\nb"}};
       },
       "headers must not contain newlines or spaces in the name"},
      {"carriage return in value",
       [](AdapterSpec& s) {
         s.send.headers = {{"X-V", "a\rb"}};
       },
       "headers must not contain newlines or spaces in the name"},
      {"capital Credential",
       [](AdapterSpec& s) {
         // Placeholder names are case-sensitive. Left unrefused, {Credential} would be sent as it
         // stands instead of being filled.
         s.send.headers = {{"Authorization", "Bearer {Credential}"}};
       },
       "header value uses unknown placeholder {Credential}" + kUnknownTail},
      {"text in a header",
       [](AdapterSpec& s) {
         // {text} is barred from the URL but allowed in a header value.
         s.send.headers = {{"X-Preview", "{text}"}};
       },
       "ok"},
      {"duplicate header",
       [](AdapterSpec& s) {
         // Header names are compared without regard to case, so X-A and x-a are the same header
         // given twice.
         s.send.headers = {{"X-A", "1"}, {"x-a", "2"}};
       },
       "policy"},
      // The send body.
      {"long body", [](AdapterSpec& s) { s.send.body = "[{text}," + std::string(8190, ' ') + "]"; },
       "send.body is too long"},
      {"unknown in body", [](AdapterSpec& s) { s.send.body = R"({"a":{text},"b":"{who}"})"; },
       "send.body uses unknown placeholder {who}" + kUnknownTail},
      {"no text", [](AdapterSpec& s) { s.send.body = R"({"a":"{ text}"})"; },
       "send.body must contain {text} or the message is never included"},
      {"text alone", [](AdapterSpec& s) { s.send.body = " {text} "; }, "ok"},
      {"text quoted", [](AdapterSpec& s) { s.send.body = R"({"a":"{text}"})"; },
       "send.body must be a JSON template; with placeholders filled it did not parse: "},
      {"text in two braces", [](AdapterSpec& s) { s.send.body = "{{text}}"; },
       "send.body must be a JSON template; with placeholders filled it did not parse: "},
      // The receive block.
      {"other receive path", [](AdapterSpec& s) { s.receive->url = "https://chat.example.org:443/sync"; }, "ok"},
      {"receive host differs", [](AdapterSpec& s) { s.receive->url = "https://api.example.org/sync"; },
       "send and receive endpoints must share the same HTTPS origin so the owner-bound credential cannot move between "
       "hosts"},
      {"receive port differs", [](AdapterSpec& s) { s.receive->url = "https://chat.example.org:8443/sync"; },
       "send and receive endpoints must share the same HTTPS origin so the owner-bound credential cannot move between "
       "hosts"},
      {"receive credential", [](AdapterSpec& s) { s.receive->url = "https://chat.example.org/sync?t={credential}"; },
       "put {credential} in a header, not the url — query strings are logged by proxies and intermediaries"},
      {"receive header",
       [](AdapterSpec& s) {
         // The receive block's headers are held to the same rules as the send headers and give the
         // same message.
         s.receive->headers = {{"X-V", "a\r\nb"}};
       },
       "headers must not contain newlines or spaces in the name"},
      {"empty textPath", [](AdapterSpec& s) { s.receive->textPath = ""; }, "receive.textPath must not be empty"},
      {"doubled dot", [](AdapterSpec& s) { s.receive->senderPath = "author..id"; },
       "receive.senderPath must be dotted alphanumeric keys such as message.content"},
      {"trailing dot", [](AdapterSpec& s) { s.receive->idPath = "id."; },
       "receive.idPath must be dotted alphanumeric keys such as message.content"},
      {"index", [](AdapterSpec& s) { s.receive->textPath = "items[0].text"; },
       "receive.textPath must be dotted alphanumeric keys such as message.content"},
      {"long path", [](AdapterSpec& s) { s.receive->messagesPath = std::string(129, 'm'); },
       "receive.messagesPath is too long"},
      {"empty messagesPath", [](AdapterSpec& s) { s.receive->messagesPath = ""; }, "ok"},
      {"author.id", [](AdapterSpec& s) { s.receive->senderPath = "author.id"; }, "ok"},
      {"send-only", [](AdapterSpec& s) { s.receive.reset(); }, "ok"},
      // The first broken rule wins.
      {"id before name",
       [](AdapterSpec& s) {
         // Both members are broken, and the id's message is the one expected: the rules run in a
         // fixed order and stop at the first failure. The userinfo case after it shows the same
         // within a single URL.
         s.id = "A";
         s.displayName = "";
       },
       "id may contain only lowercase letters, digits, and hyphens"},
      {"userinfo before host", [](AdapterSpec& s) { s.send.url = "https://me@[::1]/x"; },
       "url must not contain userinfo before the host"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that one case's change cannot carry over into the next.
    AdapterSpec spec = sound_spec();
    c.change(spec);
    const std::string got = verdict(spec);
    // The wording of the endpoint policy is not fixed by this test, which only asks that the spec
    // is refused and that the adapter's own host rule was not the one to do it.
    if (c.expected == "policy") {
      EXPECT_NE(got, "ok") << c.what;
      EXPECT_FALSE(got.ends_with(internal_tail)) << c.what << ": " << got;  // not the adapter's own host rule
    } else if (c.expected.ends_with("did not parse: ")) {
      // The size comparison asks for something after the prefix, so the parser's reason must be
      // included.
      EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size()) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

// On success the check returns an origin and not just a yes. The host is lowercased, a port other
// than the default is kept, and path, query and fragment are dropped, which lets two URLs be
// compared for the same origin.
TEST(AdapterValidation, TheUrlCheckGivesThePolicysOrigin) {
  EXPECT_EQ(check_adapter_url("https://Chat.Example.org/a/{conversation}"), "https://chat.example.org");
  EXPECT_EQ(check_adapter_url("https://chat.example.org:8443/a?c={cursor}#f"), "https://chat.example.org:8443");
}

// A placeholder is an opening brace, letters, digits or underscores, and a closing brace. Anything
// else in braces is plain text, which JSON templates depend on: {} and \"{ x}\" pass. In {{nope}
// the match starts at the second brace, and in {a-b} {c_1} the hyphen rules out the first group,
// so the second one is reported.
TEST(AdapterValidation, PlaceholdersAreBracedWordsAndAnExtraBraceStillFindsOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":{},"b":"{ x}","c":"{"})", "ok"},
      {"{{credential}}", "ok"},
      {"{{nope}", "t uses unknown placeholder {nope}" + kUnknownTail},
      {"{a-b} {c_1}", "t uses unknown placeholder {c_1}" + kUnknownTail},
      {"{text}{cursor}{text}", "ok"},
      {"{unterminated", "ok"},
  };
  for (const auto& [text, expected] : cases) {
    // The second argument is the field's name, which the message begins with. Here it is just
    // \"t\".
    auto checked = check_template_placeholders(text, "t");
    EXPECT_EQ(checked ? "ok" : checked.error().message, expected) << text;
  }
}

// Both lists take hosts as they stand once a URL has been parsed, without brackets or port.
TEST(AdapterValidation, InternalHosts) {
  for (const char* host : {"localhost",
                           "LOCALHOST.",
                           "api.localhost",
                           "db.internal",
                           "127.8.9.10",
                           "10.0.0.1",
                           "172.16.0.1",
                           "172.31.255.255",
                           "192.168.1.1",
                           "169.254.0.1",
                           "100.64.0.1",
                           "100.127.255.255",
                           "0.0.0.0",
                           "255.255.255.255",
                           "::",
                           "::1",
                           "fc00::1",
                           "fdff::1",
                           "fe80::1",
                           "febf::1",
                           "::ffff:10.0.0.1",
                           "::ffff:192.168.0.1"})
    EXPECT_TRUE(is_internal_adapter_host(host)) << host;
  for (const char* host : {"example.org", "internal.example.org", "172.32.0.1", "172.15.0.1", "100.128.0.1", "8.8.8.8",
                           "0.0.0.1", "fec0::1", "2001:db8::1", "::ffff:8.8.8.8", "notlocalhost"})
    EXPECT_FALSE(is_internal_adapter_host(host)) << host;
}

TEST(AdapterTemplates, ThePlainFillSubstitutesInTurnAndLeavesTheText) {
  // The arguments after the template are credential, conversation and cursor, and they are
  // substituted in that order. So in the next check {credential} becomes x{conversation}y, then
  // xc{cursor}y, then xcuy. {text} is left in place, because only the body fill can insert it with
  // JSON escaping.
  EXPECT_EQ(fill_adapter_template("{credential}|{conversation}|{cursor}|{text}", "k", "c", "u"), "k|c|u|{text}");
  // A value holding a later placeholder is substituted by the later step; an earlier one is not.
  EXPECT_EQ(fill_adapter_template("{credential}", "x{conversation}y", "c{cursor}", "u"), "xcuy");
  // The cursor goes in last, so a {credential} arriving inside it is not replaced. A cursor sent
  // by the remote service therefore cannot pull the credential into the result.
  EXPECT_EQ(fill_adapter_template("{cursor}", "k", "c", "{credential}"), "{credential}");
  // Header values carry the values as they are.
  EXPECT_EQ(fill_adapter_template("Bearer {credential}", "a/b?c", "", ""), "Bearer a/b?c");
}

TEST(AdapterTemplates, UrlValuesArePercentEncodedAndDotSegmentsRefused) {
  // Encoding works on bytes, so é becomes %C3%A9. The slash, question mark and hash are encoded as
  // well; otherwise a value could add path segments, begin a query or cut the URL short.
  EXPECT_EQ(fill_adapter_url("https://h.example/r/{conversation}/m?from={cursor}", "", "a/b?c#d%", "1 2&é"),
            "https://h.example/r/a%2Fb%3Fc%23d%25/m?from=1%202%26%C3%A9");
  // Letters, digits, hyphen, dot, underscore and tilde are left as they are. Because the dot is
  // among them, encoding alone does not stop a value of two dots, and the refusal below is needed.
  EXPECT_EQ(fill_adapter_url("https://h.example/{conversation}", "", "Az09-._~", ""), "https://h.example/Az09-._~");
  // An encoded value cannot bring a placeholder of its own.
  EXPECT_EQ(fill_adapter_url("https://h.example/{conversation}/{cursor}", "", "{cursor}", "7"),
            "https://h.example/%7Bcursor%7D/7");
  // A path segment of one or two dots is resolved away by URL handling, so such a value would
  // change which path is requested.
  const AdapterError dot{"invalid_spec", "a conversation or cursor value cannot be a dot segment"};
  EXPECT_EQ(fill_adapter_url("https://h.example/{conversation}", "", "..", "").error(), dot);
  // The refusal also applies when the value lands in the query, so it goes by the value and not by
  // the place it fills.
  EXPECT_EQ(fill_adapter_url("https://h.example/x?c={cursor}", "", "room", ".").error(), dot);
  // Only a value that goes into the URL matters.
  EXPECT_EQ(fill_adapter_url("https://h.example/{conversation}", "", "room", ".."), "https://h.example/room");
  // Only one or two dots make a dot segment; three are an ordinary name.
  EXPECT_EQ(fill_adapter_url("https://h.example/{conversation}", "", "...", ""), "https://h.example/...");
}

TEST(AdapterTemplates, TheBodyTakesTheTextAsAJsonStringAndTheConversationInsideOne) {
  // The text is escaped and wrapped in quotes of its own, while the conversation is escaped only,
  // as the template already has quotes around it. A quote in either value therefore cannot end its
  // string early.
  EXPECT_EQ(fill_adapter_body(R"({"t":{text},"c":"{conversation}"})", "say \"hi\"\\", "r\"1"),
            R"({"t":"say \"hi\"\\","c":"r\"1"})");
  EXPECT_EQ(fill_adapter_body("{text}", std::string("\b\t\n\f\r\x01\x1f\x7f/é", 11), "x"),
            std::string("\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é\""));
  // The conversation step runs over the text already inserted.
  EXPECT_EQ(fill_adapter_body(R"([{text},"{conversation}"])", "to {conversation}", "ops\n"), R"(["to ops\n","ops\n"])");
  // The body fill takes no credential and no cursor, so their placeholders come through unchanged.
  EXPECT_EQ(fill_adapter_body("[{text},\"{credential}\",\"{cursor}\"]", "t", "c"),
            R"(["t","{credential}","{cursor}"])");
}

}  // namespace
}  // namespace orrivel::channel_adapters
