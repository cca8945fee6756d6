// The local IPC server in-process, with a recording shell in place of the desktop: the request
// table over raw sockets, what reaches the shell and standard error, and the connection bound
// and deadlines with short limits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_ipc.h"
#include "support/local_ipc_cases.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace orrivel::local_ipc {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawConnection;
using testing::raw_exchange;
using Clock = std::chrono::steady_clock;

// The listener and the connection threads it started, which inherit its name as the kernel
// keeps it (15 bytes).
int ipc_threads() {
  int n = 0;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task"))
    if (testing::read_file(task.path() / "comm") == "orrivel-local-i\n") ++n;
  return n;
}

// Thread names appear once the thread has run, and go once it has ended.
bool ipc_threads_become(int n) {
  for (int i = 0; i < 500 && ipc_threads() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ipc_threads() == n;
}

class LocalIpcServerTest : public testing::TempHomeTest {
 protected:
  EndpointState start(const LocalIpcLimits& limits = {}) {
    auto path = local_ipc_endpoint_path();
    EXPECT_TRUE(path);
    auto started = start_local_ipc_at(*path, &shell_, limits);
    EXPECT_TRUE(started) << started.error().message;
    return started ? *started : EndpointState{};
  }
  shell::RecordingShell shell_;
};

TEST_F(LocalIpcServerTest, AnswersEveryRouteAndTellsTheShell) {
  ::testing::internal::CaptureStderr();
  EndpointState state = start();
  ASSERT_NE(state.port, 0);
  struct stat st {};
  ASSERT_EQ(::stat((home.state_dir() / "cli-endpoint.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::regex_match(state.token, std::regex("[0-9a-f]{64}")));

  testing::expect_local_ipc_request_cases(state.port, state.token);
  EXPECT_TRUE(ipc_threads_become(1)) << "the handler threads write their last lines before they end";
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("[local-ipc] listening on 127.0.0.1:" + std::to_string(state.port) + "\n"), std::string::npos);
  EXPECT_NE(err.find("[local-ipc] /send received, emitting orrivel:deep-link-send with 5 chars\n"), std::string::npos);
  EXPECT_NE(err.find("[local-ipc] emit result: ok\n"), std::string::npos);
  EXPECT_NE(err.find("[local-ipc] handler error: HTTP line exceeds the local IPC limit\n"), std::string::npos);
  EXPECT_NE(err.find("[local-ipc] handler error: stream did not contain valid UTF-8\n"), std::string::npos);
  EXPECT_EQ(err.find(state.token), std::string::npos) << "the token reached standard error";

  // Three accepted sends; each shows the overlay and carries no owner authority.
  std::vector<nlohmann::json> sent;
  for (const auto& e : shell_.events())
    if (e.name == "orrivel:deep-link-send") sent.push_back(e.payload);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"text", "h\xC3\xA9llo"}, {"source", "local-ipc"}, {"ownerAuthenticated", false}}));
  auto calls = shell_.calls();
  EXPECT_GE(std::count(calls.begin(), calls.end(), "show_overlay_window"), 8);  // five summons, three sends
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide_overlay_window"), 1);
}

TEST_F(LocalIpcServerTest, IdleConnectionsCannotExhaustThreadsOrHoldTheEndpoint) {
  // A request deadline long enough that a loaded machine opens all 300 connections well within it.
  EndpointState state = start(LocalIpcLimits{32, 12000ms, 4000ms});
  EXPECT_TRUE(ipc_threads_become(1));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(state.port));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(ipc_threads(), 1 + 32);
  EXPECT_GE(ipc_threads(), 2);
  // Over the bound: closed at once, no answer.
  EXPECT_EQ(raw_exchange(state.port, "GET /health HTTP/1.1\r\n\r\n", {false, 2000ms}).bytes, "");
  // The held ones end at the request deadline, well before the read time-out; then the endpoint
  // answers again.
  const auto t0 = Clock::now();
  for (auto& c : idle) EXPECT_TRUE(c->closed_within(12000ms));
  EXPECT_LT(Clock::now() - t0, 9000ms);
  idle.clear();
  EXPECT_EQ(raw_exchange(state.port, "GET /health HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_TRUE(ipc_threads_become(1));
}

TEST_F(LocalIpcServerTest, SlowClientsAreCutOffByTheDeadlineAndTheReadTimeout) {
  {
    // Trickling one byte at a time never outlasts the whole-request deadline.
    EndpointState state = start(LocalIpcLimits{32, 5000ms, 600ms});
    RawConnection slow(state.port);
    const auto t0 = Clock::now();
    const std::string request = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
    bool closed = false;
    for (char c : request) {
      slow.send(std::string(1, c));
      if (slow.closed_within(100ms)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - t0, 2000ms);
  }
  {
    // A request that stops half-way ends at the per-read time-out.
    EndpointState state = start(LocalIpcLimits{32, 300ms, 10000ms});
    RawConnection half(state.port);
    half.send("GET /health HTTP/1.1\r\nHost: x\r\n");
    const auto t0 = Clock::now();
    EXPECT_TRUE(half.closed_within(3000ms));
    EXPECT_LT(Clock::now() - t0, 2000ms);
  }
}

TEST_F(LocalIpcServerTest, StartFailureIsLoggedAndNothingListens) {
  stdfs::create_directory(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0775);
  ::testing::internal::CaptureStderr();
  start_local_ipc();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[local-ipc] failed to start: local IPC endpoint directory is not owner-controlled\n");
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "cli-endpoint.json"));
}

}  // namespace
}  // namespace orrivel::local_ipc
