/*
 * Sends a table of raw HTTP requests to a local server and compares what comes back. Small
 * builders assemble the bytes, so malformed headers, lengths and line ends reach the server as
 * written. One exchange is compared in full; the table then checks status, body and closing of the
 * connection for each row. The rows fix the order of checks as a client sees it: /health answers
 * without a token, an unauthorized request gets 401 even where a valid token would give 404, and
 * size limits are tested on both sides.
 */
#include "support/local_ipc_cases.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "support/raw_http.h"

namespace orrivel::testing {
namespace {

struct Case {
  std::string what;
  std::string request;
  // A row with 0 still requires that the connection was made and then closed; only the bytes must
  // be absent.
  int status;              // 0: closed without an answer
  std::string body;        // without the final line feed; empty: not compared
  // Set for requests that stop short, where the end of the stream itself is what the server has to
  // handle.
  bool shutdown_write = false;
};

// Extra headers must bring their own CRLF; the last CRLF here is the blank line that ends the
// block.
std::string get(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}
// The length counts bytes, not characters, so a body with é counts two for it.
std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}
// Puts the length in as given, even when it is malformed or disagrees with the body. It goes to
// /health, which needs no token, so the outcome depends on the length alone.
std::string with_length(const std::string& value, const std::string& body) {
  return "GET /health HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n" + body;
}
std::string not_found(const std::string& method, const std::string& path) {
  return nlohmann::ordered_json{{"error", "not_found"}, {"method", method}, {"path", path}}.dump();
}

// Compared as text, not as parsed JSON, so spacing and key order count.
const std::string kUnauthorized = R"({"error":"unauthorized"})";
const std::string kBadRequest = R"({"error":"bad_request"})";
const std::string kBrokerRequired =
    R"({"ok":false,"error":"broker_required","message":"Local IPC cannot authorize native control; use the governed tool broker."})";

}  // namespace

// The token must be the server's own, not empty, and hold at least one lower-case letter;
// otherwise the upper-case variant would equal it and its 401 row could not hold.
void expect_local_ipc_request_cases(std::uint16_t port, const std::string& token) {
  // The whole answer, byte for byte, once.
  RawReply health = raw_exchange(port, get("/health"));
  // The only check of the response headers; the length of 3 is "ok" plus the line feed.
  EXPECT_EQ(health.bytes,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n");

  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string ipc = "X-Lumivane-IPC-Token: " + token + "\r\n";
  // Same length as the token but different from the first character on, so a refusal cannot come
  // from the length: "f00" gives "aaa" and "a12" gives "bbb".
  const std::string wrong = std::string(token.size(), token[0] == 'a' ? 'b' : 'a');
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // 5 bytes before the run, 8,176 in it and 11 after it make 8,192. The row for 8,193 has one more
  // letter and expects no answer at all.
  const std::string line_8192 = "GET /" + std::string(8176, 'l') + " HTTP/1.1\r\n";  // LF included
  const std::string pad_line = "X-Pad: " + std::string(8183, 'p') + "\r\n";           // 8,192 bytes
  // For 32,768 the filler has 8,178 letters and is 8,188 bytes long: 3 * 8,192 + 8,188 + 4. At
  // 32,769 it is 8,189 bytes, still below the limit for one line, so only the block's total can
  // cause the 400. The request line and the final blank line are not counted.
  auto header_block = [&](std::size_t total) {
    // Three full lines, one filler and a 4-byte "X:\r\n", adding up to `total`.
    std::string filler = "X-Fill: " + std::string(total - 3 * 8192 - 4 - 10, 'f') + "\r\n";
    return "GET /health HTTP/1.1\r\n" + pad_line + pad_line + pad_line + filler + "X:\r\n\r\n";
  };

  // The header still announces 16 bytes while 11 are sent.
  std::string cut_body = post("/send", ipc, R"({"text":"hello"})");
  cut_body.resize(cut_body.size() - 5);

  // Rows on tokens expect exactly one credential header: two are refused even when both are right.
  // Scheme and header names match in any case, the token does not. A body of 65,536 bytes passes
  // and 65,537 fails; 18446744073709551616 is 2^64, one more than 64 bits hold. An overlong line
  // closes the connection silently, whereas an overlong block gets a 400. sent_chars counts
  // characters, so "héllo" is 5 although it takes 6 bytes.
  const std::vector<Case> cases = {
      {"health needs no token", get("/health"), 200, "ok"},
      {"health with a wrong token", get("/health", "X-Lumivane-IPC-Token: " + wrong + "\r\n"), 200, "ok"},
      {"POST /health", post("/health", "", ""), 404, not_found("POST", "/health")},
      {"GET /send without a token", get("/send"), 401, kUnauthorized},
      {"GET /send with a token", get("/send", bearer), 404, not_found("GET", "/send")},
      {"summon without a token", get("/summon"), 401, kUnauthorized},
      {"summon, Bearer", get("/summon", bearer), 200, R"({"ok":true,"action":"summon"})"},
      {"summon, bearer in lower case", get("/summon", "authorization: bearer " + token + "\r\n"), 200,
       R"({"ok":true,"action":"summon"})"},
      {"summon, BEARER and blanks", get("/summon", "AUTHORIZATION:  \tBEARER   " + token + " \t\r\n"), 200,
       R"({"ok":true,"action":"summon"})"},
      {"summon, IPC token header", get("/summon", ipc), 200, R"({"ok":true,"action":"summon"})"},
      {"summon, IPC token header in lower case", get("/summon", "x-lumivane-ipc-token: " + token + "\r\n"), 200,
       R"({"ok":true,"action":"summon"})"},
      {"summon, wrong token", get("/summon", "Authorization: Bearer " + wrong + "\r\n"), 401, kUnauthorized},
      {"summon, token in upper case", get("/summon", "Authorization: Bearer " + upper + "\r\n"), 401, kUnauthorized},
      {"summon, a third word", get("/summon", "Authorization: Bearer " + token + " extra\r\n"), 401, kUnauthorized},
      {"summon, another scheme", get("/summon", "Authorization: Basic " + token + "\r\n"), 401, kUnauthorized},
      {"summon, scheme alone", get("/summon", "Authorization: Bearer\r\n"), 401, kUnauthorized},
      {"summon, empty IPC token", get("/summon", "X-Lumivane-IPC-Token:\r\n"), 401, kUnauthorized},
      {"summon, both headers with the same token", get("/summon", bearer + ipc), 401, kUnauthorized},
      {"summon, the IPC header twice", get("/summon", ipc + ipc), 401, kUnauthorized},
      {"summon, an invalid header then a valid one",
       get("/summon", "Authorization: Basic x\r\n" + bearer), 401, kUnauthorized},
      {"hide without a token", get("/hide"), 401, kUnauthorized},
      {"hide", get("/hide", ipc), 200, R"({"ok":true,"action":"hide"})"},
      {"control without a token", post("/control", "", "{}"), 401, kUnauthorized},
      {"control with a wrong token", post("/control", "X-Lumivane-IPC-Token: " + wrong + "\r\n", "{}"), 401,
       kUnauthorized},
      {"control with the token", post("/control", bearer, R"({"action":"click"})"), 403, kBrokerRequired},
      {"GET /control with the token", get("/control", bearer), 404, not_found("GET", "/control")},
      {"send without a token, body unread", post("/send", "", R"({"text":"hi"})"), 401, kUnauthorized},
      {"send five characters", post("/send", ipc, "{\"text\":\"h\xC3\xA9llo\"}"), 200, R"({"ok":true,"sent_chars":5})"},
      {"send with an extra key", post("/send", ipc, R"({"text":"x","from":"cli"})"), 200,
       R"({"ok":true,"sent_chars":1})"},
      {"send blanks", post("/send", ipc, R"({"text":"   "})"), 200, R"({"ok":true,"sent_chars":3})"},
      {"send empty text", post("/send", ipc, R"({"text":""})"), 400,
       R"({"error":"empty_text","message":"`text` must be non-empty"})"},
      {"send without text", post("/send", ipc, "{}"), 400, R"({"error":"bad_json","message":"missing field `text`"})"},
      {"send trailing text", post("/send", ipc, R"({"text":"a"} b)"), 400, ""},
      {"send not JSON", post("/send", ipc, "{\"text\":\"\x01"), 400, ""},
      {"length +5", with_length("+5", "12345"), 200, "ok"},
      {"length 0", with_length("0", ""), 200, "ok"},
      {"length 65,536", with_length("65536", std::string(65536, 'b')), 200, "ok"},
      {"length 65,537", with_length("65537", std::string(65537, 'b')), 400, kBadRequest},
      {"length -1", with_length("-1", ""), 400, kBadRequest},
      {"length with an inner space", with_length("1 0", "0123456789"), 400, kBadRequest},
      {"length sign alone", with_length("+", ""), 400, kBadRequest},
      {"length empty", with_length("", ""), 400, kBadRequest},
      {"length in hexadecimal", with_length("0x1", "1"), 400, kBadRequest},
      {"length past 64 bits", with_length("18446744073709551616", ""), 400, kBadRequest},
      {"length twice", "GET /health HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", 400, kBadRequest},
      {"header without a colon", get("/health", "NoColon\r\n"), 400, kBadRequest},
      {"header with an empty name", get("/health", ": v\r\n"), 400, kBadRequest},
      {"header name with a space", get("/health", "Bad Name: v\r\n"), 400, kBadRequest},
      {"header name with a slash", get("/health", "a/b: v\r\n"), 400, kBadRequest},
      {"header block of 32,768 bytes", header_block(32768), 200, "ok"},
      {"header block of 32,769 bytes", header_block(32769), 400, kBadRequest},
      {"request line of 8,192 bytes", line_8192 + "\r\n", 404, not_found("GET", "/" + std::string(8176, 'l'))},
      {"request line of 8,193 bytes", "GET /" + std::string(8177, 'l') + " HTTP/1.1\r\n\r\n", 0, ""},
      {"header line of 8,193 bytes", get("/health", "X-Pad: " + std::string(8184, 'p') + "\r\n"), 0, ""},
      {"request line not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", 0, ""},
      {"echoed path with quotes, backslash and a control byte", "GET /a\"b\\c\x01\x7f HTTP/1.1\r\n\r\n", 404,
       not_found("GET", "/a\"b\\c\x01\x7f")},
      {"path matched as written", get("/health?x=1"), 404, not_found("GET", "/health?x=1")},
      {"method is case-sensitive", "get /health HTTP/1.1\r\n\r\n", 404, not_found("get", "/health")},
      {"empty request", "", 404, not_found("", ""), true},
      {"headers cut off by the end of the stream", "GET /health HTTP/1.1\r\nHost: x", 200, "ok", true},
      {"body cut off by the end of the stream", cut_body, 0, "", true},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, since all rows share the same checks.
    SCOPED_TRACE(c.what);
    RawReply reply = raw_exchange(port, c.request, RawOptions{c.shutdown_write});
    // A fatal assertion returns from this function only: the remaining rows are skipped, but the
    // calling test goes on.
    ASSERT_TRUE(reply.connected);
    EXPECT_TRUE(reply.closed);
    if (c.status == 0) {
      EXPECT_EQ(reply.bytes, "");
      continue;
    }
    EXPECT_EQ(reply.status, c.status) << reply.bytes.substr(0, 300);
    // Must come before back() and size() - 1, which need at least one byte.
    ASSERT_FALSE(reply.body.empty());
    EXPECT_EQ(reply.body.back(), '\n');
    const std::string body = reply.body.substr(0, reply.body.size() - 1);
    // Rows with status 400 and no expected body leave the wording of the message open; the body
    // must still parse as JSON below.
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
    if (c.status != 200 || body != "ok") {
      // With exceptions off, bad input gives a discarded value, so the row fails with its body
      // shown and the loop continues.
      auto parsed = nlohmann::json::parse(body, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << body;  // every JSON body stays valid JSON
    }
  }
}

}  // namespace orrivel::testing
