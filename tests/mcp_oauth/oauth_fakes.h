// Platform operations for the OAuth flow that play the provider and the person's browser: the
// HTTP operations answer from tables and record what they were sent; open_browser reads the
// redirect URI and state out of the authorization URL and calls the flow's callback server over
// a real loopback socket, as a browser following the provider's redirect would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/mcp_oauth.h"
#include "support/raw_http.h"

namespace orrivel::mcp_oauth_test {

using mcp_oauth::McpError;
using mcp_oauth::OAuthPlatform;

inline constexpr std::string_view kMetadataDocument =
    R"({"issuer":"https://auth.example.test","authorization_endpoint":"https://auth.example.test/authorize",)"
    R"("token_endpoint":"https://auth.example.test/token","registration_endpoint":"https://auth.example.test/register"})";

// The parameters of a URL's query (everything after its first "?"), decoded.
inline std::map<std::string, std::string> url_query_parameters(std::string_view url) {
  std::map<std::string, std::string> out;
  const std::size_t mark = url.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view query = url.substr(mark + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    out[mcp_oauth::percent_decode_form(piece.substr(0, eq))] =
        eq == std::string_view::npos ? "" : mcp_oauth::percent_decode_form(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

struct FakeProvider {
  // http_get: the answer for a URL; any URL not listed gets a transport failure "unreachable".
  std::map<std::string, Result<std::string>> documents{};
  Result<std::string> registration_answer = std::string(R"({"client_id":"registered-client"})");
  Result<std::string> token_answer =
      std::string(R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"token_type":"Bearer"})");

  // The browser. `query` gives the callback's query from the state the flow sent; empty
  // optional: the browser step succeeds without calling back.
  std::function<std::optional<std::string>(const std::string& state)> query =
      [](const std::string& state) -> std::optional<std::string> { return "code=the-code&state=" + state; };
  std::string callback_path = "/callback";
  std::chrono::milliseconds browser_delay{0};  // before the browser step reports success
  // Set: the browser calls back on a thread of its own this long after the browser step began,
  // instead of before it reports success.
  std::optional<std::chrono::milliseconds> callback_later{};
  std::optional<McpError> browser_failure{};

  // What the flow did.
  std::vector<std::string> gets{};
  std::vector<std::pair<std::string, std::string>> json_posts{};
  std::vector<std::pair<std::string, std::string>> form_posts{};
  std::vector<std::string> opened{};
  testing::RawReply page{};  // the callback server's answer to the browser

  FakeProvider() = default;
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;
  ~FakeProvider() { finish_browser(); }
  void finish_browser() {
    if (late_browser.joinable()) late_browser.join();
  }

  OAuthPlatform platform() {
    return OAuthPlatform{
        .http_get = [this](const std::string& url) -> Result<std::string> {
          gets.push_back(url);
          auto it = documents.find(url);
          if (it == documents.end()) return std::unexpected(mcp::mcp_transport_error("unreachable"));
          return it->second;
        },
        .http_post_json = [this](const std::string& url, const std::string& body) -> Result<std::string> {
          json_posts.emplace_back(url, body);
          return registration_answer;
        },
        .http_post_form = [this](const std::string& url, const std::string& body) -> Result<std::string> {
          form_posts.emplace_back(url, body);
          return token_answer;
        },
        .open_browser = [this](const std::string& url) -> Status {
          opened.push_back(url);
          if (browser_failure) return std::unexpected(*browser_failure);
          if (callback_later) {
            late_browser = std::thread([this, url, delay = *callback_later] {
              std::this_thread::sleep_for(delay);
              call_back(url);
            });
          } else {
            call_back(url);
          }
          if (browser_delay.count() > 0) std::this_thread::sleep_for(browser_delay);
          return {};
        },
    };
  }

  // The port of the redirect URI the flow sent, 0 when it has none.
  static std::uint16_t redirect_port(const std::string& authorization_url) {
    const std::string redirect = url_query_parameters(authorization_url)["redirect_uri"];
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!redirect.starts_with(prefix)) return 0;
    return static_cast<std::uint16_t>(std::stoi(redirect.substr(prefix.size())));
  }

 private:
  std::thread late_browser;

  void call_back(const std::string& authorization_url) {
    const std::uint16_t port = redirect_port(authorization_url);
    std::optional<std::string> q = query(url_query_parameters(authorization_url)["state"]);
    if (!port || !q) return;
    const std::string request = "GET " + callback_path + "?" + *q + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nAccept: text/html\r\n\r\n";
    page = testing::raw_exchange(port, request, {.timeout = std::chrono::seconds(10)});
  }
};

}  // namespace orrivel::mcp_oauth_test
