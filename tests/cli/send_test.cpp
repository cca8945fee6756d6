// `--cli-send` from a second process: against the endpoint served in this test process (with a
// recording shell in place of the overlay), against raw servers that misbehave on purpose, and
// with endpoint files the protected read must refuse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_ipc.h"
#include "bridge/local_ipc/endpoint_state.h"
#include "cli/cli_run.h"
#include "main/cli/send_wire.h"

namespace orrivel::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the real `--cli-send` command as a child process and checks its exit code, output and the
// bytes it sends. The child finds its peer through the endpoint file in the temporary home, so a
// test has to start a server and publish its port before it runs the command. One test uses the
// in-process endpoint and reads the result back from the recording shell; the others use a
// one-connection raw server with a scripted answer, or have no listener at all. The server's
// request text is read after the child has ended.
const std::string kHint = "Is Lumivane running? Start it with `orrivel-studio --demo` first.\n";

// One connection on a loopback port: reads the request (headers and Content-Length bytes), then
// answers with fixed bytes and closes, or holds the connection, or closes at accept.
class RawSendServer {
 public:
  // The modes differ in how the connection ends: `answer` closes after replying, `answer_and_hold`
  // leaves the client without an end of stream, and `close_at_accept` never reads a byte.
  enum class Mode { answer, answer_and_hold, close_at_accept };

  // The socket is already listening when the thread starts, so a client that connects before
  // accept() runs waits in the backlog instead of being refused.
  RawSendServer(Mode mode, std::string answer) : mode_(mode), answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // sin_port stays 0 from the zero initialisation, which lets the kernel pick a free port;
    // getsockname() below then reports which one it chose.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes a thread still blocked in accept(), so a server nobody
  // connected to can be joined. The descriptor is closed only after the join, because the thread
  // may be using it until then. A held connection is not woken this way: its recv() ends when the
  // client closes, so the client must be gone before the server is destroyed.
  ~RawSendServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // The request bytes as received; valid once the client has ended.
  std::string request() const { return request_; }

 private:
  // Handles exactly one connection and returns, so a test that runs the command several times with
  // an answer expected needs a new server for each run.
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    if (mode_ == Mode::close_at_accept) {
      // Linger on with a zero timeout makes close() reset the connection instead of ending it in
      // the normal way, so a client still writing gets an error.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
      return;
    }
    read_request(fd);
    ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (mode_ == Mode::answer_and_hold) {
      char byte;
      // The bytes are thrown away; the loop only keeps the socket open. It ends when recv()
      // returns 0 or an error, and stop_ is looked at only between bytes.
      while (!stop_ && ::recv(fd, &byte, 1, 0) > 0) {
      }
    }
    ::close(fd);
  }
  // Appends to request_ until the headers and the announced body are both there. A request may
  // arrive in pieces, so the whole text is searched again after each recv(). If the peer ends
  // early, the partial text is kept.
  void read_request(int fd) {
    char buf[4096];
    while (true) {
      const auto end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = request_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul() stops at the carriage return. For
        // the body {"text":""} it yields 11, so reading stops once 11 bytes follow the blank line.
        // Without the header the length is 0 and the blank line ends the request.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
        if (request_.size() >= end + 4 + length) return;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request_.append(buf, static_cast<std::size_t>(n));
    }
  }

  Mode mode_;
  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string request_;
};

class CliSendTest : public CliTest {
 protected:
  stdfs::path endpoint_file() const { return home.state_dir() / "cli-endpoint.json"; }
  // A published record naming `port`, as the running application writes it.
  local_ipc::EndpointState publish(std::uint16_t port) {
    // A failure is recorded with EXPECT and an empty state returned, since ASSERT cannot be used
    // in a function that returns a value.
    auto state = local_ipc::publish_endpoint_state(endpoint_file(), port);
    EXPECT_TRUE(state) << state.error().message;
    return state ? *state : local_ipc::EndpointState{};
  }
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> texts;
    // Other events are skipped, and a send event without a text shows up as an empty string, so it
    // still upsets the comparison.
    for (const auto& e : shell_.events())
      if (e.name == "orrivel:deep-link-send") texts.push_back(e.payload.value("text", ""));
    return texts;
  }
  shell::RecordingShell shell_;
};

TEST_F(CliSendTest, TheRunningEndpointReceivesTheTextUnchanged) {
  auto path = local_ipc::local_ipc_endpoint_path();
  ASSERT_TRUE(path);
  ::testing::internal::CaptureStderr();  // the endpoint's own log lines
  auto started = local_ipc::start_local_ipc_at(*path, &shell_);
  ASSERT_TRUE(started) << started.error().message;

  struct Case {
    std::string text;
    std::string out;
  };
  // The count is in characters after the shell has passed the argument through unchanged. In the
  // second case the backslash and the n are two characters while the newline and the tab are one
  // each, which gives 24.
  const std::vector<Case> cases = {
      {"\xC3\xA9\xE2\x82\xAC" "x", "ok: sent 3 chars to overlay\n"},  // é€x: 6 bytes, 3 characters
      {"say \"hi\"\\n and\nmore\ttabs", "ok: sent 24 chars to overlay\n"},
      {"bad \xFF byte", "ok: sent 10 chars to overlay\n"},  // read as U+FFFD, counted and sent as one
  };
  for (const Case& c : cases) {
    ProgramResult r = run_cli({"--cli-send", c.text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The empty text is refused by the endpoint and not by the command: the 400 status line comes
  // back in the error output. The same run must leave no event, which is why the list below has
  // three entries for four runs.
  ProgramResult empty = run_cli({"--cli-send", ""});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(empty.err.starts_with("--cli-send: server returned: HTTP/1.1 400")) << empty.err;
  EXPECT_TRUE(empty.err.ends_with("\n"));

  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"\xC3\xA9\xE2\x82\xAC" "x", "say \"hi\"\\n and\nmore\ttabs",
                                                    "bad \xEF\xBF\xBD byte"}));
}

// With a raw server that says 200 to anything, even an empty text counts as sent, because the
// command goes by the status line. The comparison covers header order and spelling as well as the
// body.
TEST_F(CliSendTest, TheRequestBytesAreExact) {
  RawSendServer server(RawSendServer::Mode::answer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The token is kept from the published record because the expected request has to carry that
  // same value.
  const auto state = publish(server.port());
  ProgramResult r = run_cli({"--cli-send", ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok: sent 0 chars to overlay\n");
  EXPECT_EQ(server.request(),
            "POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Lumivane-IPC-Token: " +
                state.token + "\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"text\":\"\"}");
}

TEST_F(CliSendTest, TheTextIsTheArgumentAfterTheFirstSend) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  // Whatever follows the first `--cli-send` is text, even when it looks like an option or repeats
  // one given earlier; a second `--cli-send` is not read as another send.
  const std::vector<Case> cases = {
      {{"--cli-send", "--cli-tasks-list"}, "{\"text\":\"--cli-tasks-list\"}"},
      {{"--cli-send", "first", "--cli-send", "second"}, "{\"text\":\"first\"}"},
      {{"--smoke-check", "--cli-send", "--smoke-check"}, "{\"text\":\"--smoke-check\"}"},
  };
  for (const Case& c : cases) {
    RawSendServer server(RawSendServer::Mode::answer, "HTTP/1.1 200 OK\r\n\r\n");
    // Publishing again replaces the port of the previous round's server, which no longer listens.
    publish(server.port());
    ProgramResult r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(server.request().ends_with("\r\n\r\n" + c.body)) << server.request();
  }
}

TEST_F(CliSendTest, OnlyAnHttp11OkStatusLineIsAcceptance) {
  struct Case {
    std::string answer;
    int status;
  };
  // "HTTP/1.1 200" passes without a reason phrase or line end, while "HTTP/1.1 20" is one digit
  // short and a 1.0 reply fails despite its 200.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200", 0},
      {"HTTP/1.0 200 OK\r\n\r\nok", 1},
      {"HTTP/1.1 20", 1},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"unauthorized\"}\n", 1},
      {"HTTP/1.1 200 \xFF\r\n\r\n", 1},  // not UTF-8: judged as nothing
      {"", 1},
  };
  for (const Case& c : cases) {
    RawSendServer server(RawSendServer::Mode::answer, c.answer);
    publish(server.port());
    ProgramResult r = run_cli({"--cli-send", "hello"});
    EXPECT_EQ(r.exit_code, c.status) << c.answer;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "ok: sent 5 chars to overlay\n");
      continue;
    }
    // A refused answer is repeated whole with one newline added, so the 401 case ends in two. The
    // answer holding the byte 0xFF is not valid UTF-8 and is shown as empty text.
    const bool utf8 = c.answer.find('\xFF') == std::string::npos;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--cli-send: server returned: " + (utf8 ? c.answer : std::string()) + "\n");
  }
}

TEST_F(CliSendTest, AHeldConnectionIsJudgedAfterTheReadTimeOut) {
  RawSendServer server(RawSendServer::Mode::answer_and_hold, "HTTP/1.1 200 OK\r\n\r\n");
  publish(server.port());
  const auto t0 = Clock::now();
  ProgramResult r = run_cli({"--cli-send", "hello"}, 60s);
  const auto waited = Clock::now() - t0;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok: sent 5 chars to overlay\n");
  // The full answer arrives at once, but the connection stays open. The lower bound proves that
  // the command waited for its read time-out before judging what it had.
  EXPECT_GE(waited, 4500ms);
}

TEST_F(CliSendTest, APeerThatClosesEarlyIsAFailureNotASignal) {
  // The largest argument the system passes, each byte escaped to six in the body.
  RawSendServer server(RawSendServer::Mode::close_at_accept, "");
  publish(server.port());
  ProgramResult r = run_cli({"--cli-send", std::string(128 * 1024 - 1, '\x01')});
  // Death by SIGPIPE would show here as a signal number instead of an ordinary exit code.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Where the close arrives after the whole request sits in the socket buffer, the empty answer
  // is what fails.
  EXPECT_TRUE(r.err.starts_with("--cli-send: write failed: ") || r.err == "--cli-send: server returned: \n") << r.err;
}

TEST(CliSendWire, WritingToAClosedPeerReturnsTheErrorWithoutSigpipe) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  // The other end is closed before the first byte goes out. If write_all() let SIGPIPE through, it
  // would end this whole test process, not only fail the test.
  EXPECT_EQ(cli::write_all(fds[0], std::string(1 << 20, 'x')), EPIPE);
  ::close(fds[0]);
}

TEST_F(CliSendTest, NoEndpointOrAStaleOneSaysSo) {
  ProgramResult none = run_cli({"--cli-send", "hello"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("--cli-send: cannot read protected local IPC endpoint: ")) << none.err;
  EXPECT_TRUE(none.err.ends_with("\n" + kHint)) << none.err;
  // Two newlines mean one line for the cause and one for the hint.
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 2);

  // The inner block destroys the server, so its port was real but nothing listens on it when the
  // command connects. This error carries no start hint, which the exact comparison below confirms.
  std::uint16_t stale = 0;
  {
    RawSendServer gone(RawSendServer::Mode::close_at_accept, "");
    stale = gone.port();
  }
  publish(stale);
  ProgramResult r = run_cli({"--cli-send", "hello"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "--cli-send: connect to 127.0.0.1:" + std::to_string(stale) + " failed: Connection refused\n");
}

TEST_F(CliSendTest, TheProtectedReadRefusesUntrustworthyFiles) {
  RawSendServer server(RawSendServer::Mode::answer, "HTTP/1.1 200 OK\r\n\r\n");
  const std::string token(64, 'a');
  // Each case is this record with one thing changed, so that a refusal can be put down to that
  // change.
  const std::string good = "{\"port\":" + std::to_string(server.port()) + ",\"token\":\"" + token + "\"}\n";
  const stdfs::path file = endpoint_file();
  const stdfs::path elsewhere = home.path() / "elsewhere.json";
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The cases cover three wrong contents, then mode, symbolic link, hard link count, size and
  // folder mode. The oversized file is padded with trailing spaces, which keeps the JSON valid and
  // leaves only its length to object to.
  const std::vector<Case> cases = {
      {"63-character token",
       [&] { write_file(file, "{\"port\":" + std::to_string(server.port()) + ",\"token\":\"" + token.substr(1) + "\"}\n"); }},
      {"capital letters",
       [&] { write_file(file, "{\"port\":" + std::to_string(server.port()) + ",\"token\":\"" + std::string(64, 'A') + "\"}\n"); }},
      {"port 0", [&] { write_file(file, "{\"port\":0,\"token\":\"" + token + "\"}\n"); }},
      {"mode 0644", [&] { write_file(file, good); ::chmod(file.c_str(), 0644); }},
      {"a link", [&] { write_file(elsewhere, good); ::chmod(elsewhere.c_str(), 0600); stdfs::create_symlink(elsewhere, file); }},
      {"two links", [&] { write_file(file, good); ::chmod(file.c_str(), 0600); stdfs::create_hard_link(file, elsewhere); }},
      {"1,025 bytes", [&] { write_file(file, good + std::string(1025 - good.size(), ' ')); ::chmod(file.c_str(), 0600); }},
      {"group-writable folder", [&] { write_file(file, good); ::chmod(file.c_str(), 0600); ::chmod(home.state_dir().c_str(), 0770); }},
  };
  for (const Case& c : cases) {
    // Everything is rebuilt each round because a case may leave links or a changed folder mode
    // behind. `elsewhere` lies outside the state folder and needs its own removal, or creating the
    // next link there would throw.
    stdfs::remove_all(home.state_dir());
    stdfs::remove(elsewhere);
    stdfs::create_directories(home.state_dir());
    ::chmod(home.state_dir().c_str(), 0700);
    c.arrange();
    // The content cases do not set a mode themselves, so it is set here, otherwise they could be
    // refused for their permissions. They are picked by name: a new or renamed content case has to
    // be matched here too.
    if (c.name.find("token") != std::string::npos || c.name.find("capital") != std::string::npos || c.name == "port 0")
      ::chmod(file.c_str(), 0600);
    ProgramResult r = run_cli({"--cli-send", "hello"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(r.err.starts_with("--cli-send: cannot read protected local IPC endpoint: ")) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(kHint)) << c.name;
  }
  // The same file, owner-only in an owner-only folder, is read: the cases above failed for their one fault.
  stdfs::remove_all(home.state_dir());
  stdfs::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
  write_file(file, good);
  ::chmod(file.c_str(), 0600);
  // The server's single connection is still unused at this point, as the refused runs must stop
  // before connecting.
  EXPECT_EQ(run_cli({"--cli-send", "hello"}).exit_code, 0);
}

}  // namespace
}  // namespace orrivel::testing
