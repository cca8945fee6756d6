// The Microsoft sign-in played end to end: a fake `xdg-open` records the authorize URL, the test
// reads redirect_uri and state from it and plays the browser with a raw loopback GET; one
// loopback HTTPS stand-in under a test CA answers for the identity platform and Graph. Every test
// of this folder binds or holds the callback ports, so the folder takes its ctest lock.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/endpoint_validation.h"
#include "bridge/fsutil.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "bridge/microsoft_graph/internal.h"
#include "bridge/secure_random.h"
#include "support/fake_program.h"
#include "support/fake_secret_tool.h"
#include "support/loopback_server.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace orrivel::microsoft_graph::sign_in_testing {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ScopedEnv;

inline constexpr std::string_view kSignInGuid = "fedcba98-7654-3210-fedc-ba9876543210";
inline constexpr std::string_view kTokenPath = "/common/oauth2/v2.0/token";
inline constexpr std::string_view kMePath = "/v1.0/me";

// The value of one query parameter of a URL that form_urlencode wrote (only "%XX" escapes).
inline std::optional<std::string> url_parameter(std::string_view url, std::string_view key) {
  const std::size_t mark = url.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(mark + 1);
  while (!query.empty()) {
    const std::string_view piece = query.substr(0, query.find('&'));
    if (piece.starts_with(std::string(key) + "=")) {
      const std::string_view raw = piece.substr(key.size() + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    if (piece.size() == query.size()) break;
    query.remove_prefix(piece.size() + 1);
  }
  return std::nullopt;
}

// A listening socket on 127.0.0.1, as another program holding a callback port would have.
inline fs::UniqueFd hold_port(std::uint16_t port) {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A flow of the test before may have left the port in TIME_WAIT; a listener holds it all the same.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0)
    ADD_FAILURE() << "cannot hold port " << port;
  return fd;
}

inline bool port_is_free(std::uint16_t port) {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0;
}

inline std::string pkce_challenge_of(std::string_view verifier) {
  const Sha256 digest = sha256(verifier);
  return base64url_encode(std::span<const std::uint8_t>(digest));
}

class SignInStandIn : public testing::TempHomeTest {
 protected:
  SignInStandIn() {
    release_halt();
    server_.set_handler([this](const HttpRequest& request) {
      std::lock_guard lock(mutex_);
      auto it = answers_.find(request.target);
      if (it == answers_.end()) return HttpResponse{.status = 404, .body = "no such page"};
      return it->second;
    });
  }
  ~SignInStandIn() override { release_halt(); }

  std::string origin(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_.port());
  }
  std::string login_base() const { return origin("login.microsoft.test") + "/common/oauth2/v2.0"; }
  void answer(std::string_view target, HttpResponse response) {
    std::lock_guard lock(mutex_);
    answers_[std::string(target)] = std::move(response);
  }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  const testing::TestCa& ca() const { return ca_; }

  // The authorize URL the fake browser was handed in its call `index` (from 0), once it was.
  std::string browser_url(std::size_t index) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const auto calls = browser.calls();
      // The fake writes its record in steps: it is whole once the call has finished.
      if (calls.size() > index && calls[index].finished) {
        EXPECT_EQ(calls[index].args.size(), 1u);
        return calls[index].args.empty() ? std::string() : calls[index].args[0];
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "xdg-open was never started";
    return {};
  }

  struct Browser {
    std::string url;
    std::string redirect_uri;
    std::string state;
    std::uint16_t port = 0;
  };
  Browser await_browser(std::size_t index = 0) {
    Browser b;
    b.url = browser_url(index);
    b.redirect_uri = url_parameter(b.url, "redirect_uri").value_or("");
    b.state = url_parameter(b.url, "state").value_or("");
    const std::string prefix = "http://localhost:";
    if (b.redirect_uri.starts_with(prefix))
      b.port = static_cast<std::uint16_t>(std::stoi(b.redirect_uri.substr(prefix.size())));
    return b;
  }
  // The browser arriving at the callback with this target.
  testing::RawReply visit(const Browser& b, std::string_view target) {
    return testing::raw_exchange(b.port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost:" +
                                             std::to_string(b.port) + "\r\n\r\n");
  }

  testing::FakeSecretTool keyring;
  testing::FakeProgram browser{"xdg-open"};
  ScopedEnv client_id{std::string(kClientIdEnv), std::string(kSignInGuid)};

 private:
  testing::TestCa ca_;
  testing::LoopbackServer server_{{.tls = &ca_, .names = {"graph.microsoft.test", "login.microsoft.test"}}};
  ScopedEnv graph_url_{std::string(kGraphUrlEnv), origin("graph.microsoft.test") + "/v1.0"};
  ScopedEnv login_url_{std::string(kLoginUrlEnv), login_base()};
  std::mutex mutex_;
  std::map<std::string, HttpResponse> answers_;
};

}  // namespace orrivel::microsoft_graph::sign_in_testing
