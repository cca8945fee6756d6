// The local IPC endpoint of the real application under the test display, on a temporary HOME,
// reached with raw sockets as another process of the user would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_ipc/endpoint_state.h"
#include "desktop/desktop_support.h"
#include "support/fake_program.h"
#include "support/local_ipc_cases.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

extern char** environ;

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The application in the background with its standard error in a file; ended at the end.
class App {
 public:
  App() {
    err_path_ = std::filesystem::temp_directory_path() / ("orrivel-ipc-err-" + std::to_string(getpid()) + ".txt");
    std::vector<std::string> argv = {ORRIVEL_APP_PATH};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~App() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove(err_path_, ec);
  }
  int pid() const { return pid_; }
  std::string err() const { return read_file(err_path_); }
  // Threads named like the listener: it and the connection threads it started, which inherit
  // its name ("orrivel-local-ipc" as the kernel keeps it, 15 bytes).
  int ipc_threads() const {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec))
      if (read_file(task.path() / "comm") == "orrivel-local-i\n") ++n;
    return n;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path err_path_;
};

template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class LocalIpcAppTest : public TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_DISPLAY(); }
};

TEST_F(LocalIpcAppTest, EndpointOfTheRunningApplication) {
  DesktopResourceLock lock;
  App app;
  ASSERT_GT(app.pid(), 0);
  const std::filesystem::path file = home.state_dir() / "cli-endpoint.json";
  std::optional<local_ipc::EndpointState> state;
  ASSERT_TRUE(wait_until(
      [&] {
        auto read = local_ipc::check_local_ipc_endpoint_state(file);
        if (read) state = *read;
        return read.has_value();
      },
      60s))
      << app.err();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::regex_match(read_file(file), std::regex(R"(\{"port":[1-9]\d*,"token":"[0-9a-f]{64}"\}\n)")));
  ASSERT_TRUE(wait_until([&] { return !visible_windows(app.pid(), "^Orrivel Studio Setup$").empty(); }, 60s));
  EXPECT_NE(app.err().find("[local-ipc] listening on 127.0.0.1:" + std::to_string(state->port) + "\n"),
            std::string::npos);

  const std::string token_header = "X-Lumivane-IPC-Token: " + state->token + "\r\n";
  EXPECT_TRUE(visible_windows(app.pid(), "^Orrivel Studio$").empty());
  EXPECT_EQ(raw_exchange(state->port, "GET /summon HTTP/1.1\r\n" + token_header + "\r\n").status, 200);
  EXPECT_TRUE(wait_until([&] { return !visible_windows(app.pid(), "^Orrivel Studio$").empty(); }, 20s));
  EXPECT_EQ(raw_exchange(state->port, "GET /hide HTTP/1.1\r\n" + token_header + "\r\n").status, 200);
  EXPECT_TRUE(wait_until([&] { return visible_windows(app.pid(), "^Orrivel Studio$").empty(); }, 20s));

  expect_local_ipc_request_cases(state->port, state->token);

  // A second start of the executable hands the overlay a text through the same endpoint.
  ProgramResult sent = run_program({ORRIVEL_APP_PATH, "--cli-send", "\xC3\xA9\xE2\x82\xAC" "x"}, {}, 30s);
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "ok: sent 3 chars to overlay\n");
  EXPECT_EQ(sent.err, "");

  // Idle connections: the thread count stays bounded, and /health answers once the deadline
  // has closed them.
  EXPECT_TRUE(wait_until([&] { return app.ipc_threads() == 1; }, 10s));  // the table's handlers have ended
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(state->port));
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(app.ipc_threads(), 1 + 32);
  EXPECT_GE(app.ipc_threads(), 2);
  for (auto& c : idle) EXPECT_TRUE(c->closed_within(15s));
  idle.clear();
  EXPECT_EQ(raw_exchange(state->port, "GET /health HTTP/1.1\r\n\r\n").status, 200);

  const std::string err = app.err();
  EXPECT_NE(err.find("[local-ipc] /send received, emitting orrivel:deep-link-send with 5 chars\n"), std::string::npos);
  EXPECT_NE(err.find("[local-ipc] /send received, emitting orrivel:deep-link-send with 3 chars\n"), std::string::npos);
  EXPECT_EQ(err.find(state->token), std::string::npos) << "the token reached standard error";
}

}  // namespace
}  // namespace orrivel::testing
