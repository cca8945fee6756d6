// Shared pieces of the outbound tests: a scripted resolver, an address rule that also admits the
// loopback servers the tests start, and a fixture with a private HOME, a test CA and the halt
// released before and after every test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel {
// Readable failures: gtest finds this through the type's namespace.
inline void PrintTo(const OutboundError& e, std::ostream* os) { *os << e.code << ": " << e.message; }
}  // namespace orrivel

namespace orrivel::outbound_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline SocketAddress addr(std::string_view ip, std::uint16_t port = 0) {
  auto parsed = IpAddress::parse(ip);
  EXPECT_TRUE(parsed) << ip;
  return SocketAddress{parsed.value_or(IpAddress{}), port};
}

// Answers by name; each name has a list of answers per call (the last one repeats), an optional
// error, and a delay. Shared with the look-up threads, which may outlive a test.
class FakeDns {
 public:
  struct Entry {
    std::vector<std::vector<SocketAddress>> answers_per_call;
    std::string error;  // non-empty: the look-up fails with this text
    std::chrono::milliseconds delay{0};
  };

  void set(const std::string& name, std::vector<SocketAddress> answers, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(state_->mutex);
    state_->entries[name] = Entry{{std::move(answers)}, {}, delay};
  }
  void set_sequence(const std::string& name, std::vector<std::vector<SocketAddress>> per_call) {
    std::lock_guard lock(state_->mutex);
    state_->entries[name] = Entry{std::move(per_call), {}, 0ms};
  }
  void set_error(const std::string& name, std::string error) {
    std::lock_guard lock(state_->mutex);
    state_->entries[name] = Entry{{}, std::move(error), 0ms};
  }
  int calls(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->calls.find(name);
    return it == state_->calls.end() ? 0 : it->second;
  }

  Resolver resolver() const {
    return [state = state_](const std::string& host,
                            std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
      Entry entry;
      int call;
      {
        std::lock_guard lock(state->mutex);
        call = state->calls[host]++;
        auto it = state->entries.find(host);
        if (it == state->entries.end()) return std::unexpected("unknown test name " + host);
        entry = it->second;
      }
      if (entry.delay.count() > 0) std::this_thread::sleep_for(entry.delay);
      if (!entry.error.empty()) return std::unexpected(entry.error);
      if (entry.answers_per_call.empty()) return std::vector<SocketAddress>{};
      auto answers = entry.answers_per_call[std::min<std::size_t>(call, entry.answers_per_call.size() - 1)];
      // Resolvers report their own port; the policy replaces it with the endpoint's.
      for (auto& a : answers)
        if (a.port == 0) a.port = port;
      return answers;
    };
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Public addresses plus exactly the two loopback addresses the test servers listen on; every
// other private address stays refused, so the private-answer cases keep their meaning.
inline bool public_or_test_loopback(const IpAddress& ip) {
  static const IpAddress v4_loopback = IpAddress::v4(127, 0, 0, 1);
  static const IpAddress v6_loopback = *IpAddress::parse("::1");
  return is_public_ip(ip) || ip == v4_loopback || ip == v6_loopback;
}

inline OutboundLimits standard_limits(std::chrono::milliseconds timeout = 10s) {
  OutboundLimits limits;
  limits.timeout = timeout;
  limits.max_request_body = 1 << 20;
  limits.max_response_body = 4 << 20;
  limits.max_header_bytes = 32 << 10;
  limits.max_request_headers = 32;
  limits.max_response_headers = 64;
  limits.max_redirects = 3;
  return limits;
}

inline OutboundLease take_lease() {
  auto lease = acquire_outbound_lease();
  EXPECT_TRUE(lease) << (lease ? "" : lease.error().message);
  return std::move(lease).value();
}

// Engages STOP ALL from another thread after `delay` and remembers when.
class HaltLater {
 public:
  explicit HaltLater(std::chrono::milliseconds delay) {
    thread_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      at_ = Clock::now();
      engaged_ = true;
      engage_halt(HaltCause::stop_all);
    });
  }
  ~HaltLater() {
    if (thread_.joinable()) thread_.join();
  }
  // Time from the engagement to now; the thread is joined first.
  std::chrono::milliseconds since_engaged() {
    auto now = Clock::now();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(engaged_.load());
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - at_);
  }

 private:
  std::thread thread_;
  std::atomic<bool> engaged_{false};
  Clock::time_point at_{};
};

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override { release_halt(); }
  void TearDown() override { release_halt(); }

  OutboundNetwork network() const {
    return OutboundNetwork(dns.resolver(), &public_or_test_loopback, TlsTrust::pem_roots(ca.cert_pem()));
  }

  testing::TempHome home;
  testing::TestCa ca;
  FakeDns dns;
};

}  // namespace orrivel::outbound_test
