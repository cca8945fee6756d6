// Who else receives desktop input: the judgement of the grabs the X server reports and of the
// login session logind reports, and the grab read's bounds against a server that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/desktop_surface_policy.h"
#include "desktop_surface_policy/verdict.h"

namespace orrivel::desktop_surface_policy {
namespace {

// Each device is judged by its own grab, whoever holds it and whatever window is on top: keys go
// to the keyboard's holder, buttons and motion to the pointer's.
TEST(InputGrabs, EachToolIsJudgedByItsOwnDevicesGrab) {
  constexpr std::uint8_t held = kGrabAlreadyGrabbed, free = kGrabNotViewable;
  const std::string tail = " (a lock screen, a password prompt or an open menu, the active application's own too)";
  const std::string keyboard = "surface_blocked: real-host desktop control is blocked while a program holds the keyboard" + tail;
  const std::string pointer = "surface_blocked: real-host desktop control is blocked while a program holds the pointer" + tail;
  const std::string unread = "surface_probe_unavailable: the keyboard and pointer grabs could not be read: the X server "
                             "answered the ";
  struct Case {
    std::uint8_t keyboard_status, pointer_status;
    std::string keys, buttons;  // what a keyboard tool and a pointer tool get
  };
  const std::vector<Case> cases = {
      {free, free, "ok", "ok"},
      {held, held, keyboard, pointer},
      {held, free, keyboard, "ok"},
      {free, held, "ok", pointer},
      // A status the read never expects refuses both, whichever device it is.
      {0, free, unread + "keyboard grab with Success", unread + "keyboard grab with Success"},
      {free, 2, unread + "pointer grab with InvalidTime", unread + "pointer grab with InvalidTime"},
      {held, 4, unread + "pointer grab with Frozen", unread + "pointer grab with Frozen"},
      {9, held, unread + "keyboard grab with 9", unread + "keyboard grab with 9"},
  };
  for (const Case& c : cases) {
    const InputGrabs grabs{c.keyboard_status, c.pointer_status};
    SCOPED_TRACE(std::to_string(c.keyboard_status) + "/" + std::to_string(c.pointer_status));
    EXPECT_EQ(verdict(judge_input_grabs(grabs, InputDevice::keyboard)), c.keys);
    EXPECT_EQ(verdict(judge_input_grabs(grabs, InputDevice::pointer)), c.buttons);
  }
}

TEST(LoginSession, ItsAnswerIsOneLineOfEachKey) {
  const LoginSession front{true, false, "seat0", ":0"};
  struct Case {
    std::string output;
    std::optional<LoginSession> session;
  };
  const std::vector<Case> cases = {
      {"Active=yes\nLockedHint=no\nSeat=seat0\nDisplay=:0\n", front},
      {"Display=:0\nSeat=seat0\nLockedHint=no\nActive=yes\n", front},
      {"Active=no\nLockedHint=yes\nSeat=\nDisplay=\n", LoginSession{false, true, "", ""}},
      // Seat and Display may be left out; Active and LockedHint may not.
      {"Active=yes\nLockedHint=no\n", LoginSession{true, false, "", ""}},
      {"Active=yes\nSeat=seat0\nDisplay=:0\n", std::nullopt},
      {"Active=yes\nActive=no\nLockedHint=no\nSeat=seat0\n", std::nullopt},
      {"Active=yes\nLockedHint=no\nSeat=seat0\nSeat=seat1\n", std::nullopt},
      {"Active=yes\nLockedHint=no\nSeat=seat0\nRemote=no\n", std::nullopt},
      {"Active=true\nLockedHint=no\n", std::nullopt},
      {"Active=yes\nLockedHint=no\n\nSeat=seat0\n", std::nullopt},
      {"Active=yes\nLockedHint=no\nFailed to get session\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_login_session(c.output), c.session) << c.output;
}

TEST(LoginSession, OnlyTheUnlockedSessionInFrontOfSeatZeroOnItsOwnDisplayGoesAhead) {
  const std::string blocked = "surface_blocked: real-host desktop control is blocked ";
  struct Case {
    LoginSession session;
    std::string display;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{true, false, "seat0", ":0"}, ":0", "ok"},
      {{true, false, "seat0", ":0"}, ":0.1", "ok"},
      {{true, false, "seat0", ""}, ":5", "ok"},
      {{true, false, "seat0", "localhost:10.0"}, "localhost:10", "ok"},
      {{false, false, "seat0", ":0"}, ":0", blocked + "while this login session is not the one in front of its seat"},
      {{true, false, "seat1", ":0"}, ":0", blocked + "while this login session is not the one in front of its seat"},
      {{true, true, "seat0", ":0"}, ":0", blocked + "while this login session is locked"},
      {{true, false, "", ""}, ":0",
       blocked + "from a login session without a seat, which the input device never reaches"},
      {{true, false, "seat0", ":1"}, ":0",
       blocked + "on a display other than this login session's own (:0, the session's :1)"},
      {{true, false, "seat0", ":0"}, "remote:0",
       blocked + "on a display other than this login session's own (remote:0, the session's :0)"},
      {{true, false, "seat0", ":0"}, ":0x",
       blocked + "on a display other than this login session's own (:0x, the session's :0)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verdict(judge_login_session(c.session, c.display)), c.outcome) << c.display << " " << c.session.display;
}

// Tools that run at once read the grabs at once: each waits for the other's read to end, within its
// own two seconds, and none is refused for it.
TEST(InputGrabs, ReadsAtOnceTakeTurns) {
  const InputGrabs free{kGrabNotViewable, kGrabNotViewable};
  std::atomic<int> running{0}, most{0};
  set_grab_read_for_testing([&](std::string_view) -> Result<InputGrabs> {
    const int now = ++running;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --running;
    return free;
  });
  const ProbeTarget target{"/usr/bin/xprop", ":0"};
  std::vector<std::string> verdicts(4);
  std::vector<std::thread> readers;
  for (auto& v : verdicts) readers.emplace_back([&v, &target] { v = verdict(read_input_grabs(target)); });
  for (auto& r : readers) r.join();
  set_grab_read_for_testing(nullptr);
  EXPECT_EQ(verdicts, std::vector<std::string>(4, "ok"));
  EXPECT_EQ(most, 1);
}

// A TCP listener on the first free X port of loopback that takes connections and never answers,
// as a hung X server does.
class SilentXServer {
 public:
  SilentXServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    for (int display = 100; display < 1000; ++display) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + display));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0) {
        display_ = "127.0.0.1:" + std::to_string(display);
        return;
      }
    }
    ADD_FAILURE() << "no free X port on loopback";
  }
  ~SilentXServer() { close(); }
  // Ends every connection it holds: the reads waiting on them end with a failed connection.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
};

// Both reads of the display share the rule: two seconds, and a read given up on makes the next
// of either kind unreadable at once, until the server lets it end.
TEST(InputGrabs, AServerThatNeverAnswersIsUnreadableWithinTwoSecondsAndTheNextReadAtOnce) {
  // Each round a server of its own, so that a connection the last one left cannot answer.
  std::optional<SilentXServer> server;
  ProbeTarget target{"/usr/bin/xprop", ""};
  const PointerLanding landing{10, 10};
  const std::string grabs = "surface_probe_unavailable: the keyboard and pointer grabs could not be read: ";
  const std::string window = "surface_probe_unavailable: the window under the pointer could not be read: ";
  struct Read {
    std::string unread;
    std::function<std::string()> run;
  };
  const std::vector<Read> reads = {
      {grabs, [&] { return verdict(read_input_grabs(target)); }},
      {window, [&] { return verdict(read_root_children_at(target, std::span(&landing, 1))); }},
  };
  for (std::size_t first = 0; first < reads.size(); ++first) {
    SCOPED_TRACE(reads[first].unread);
    server.emplace();
    ASSERT_FALSE(server->display().empty());
    target.display = server->display();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(reads[first].run(), reads[first].unread + "the X server did not answer within two seconds");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(3));
    // The first still waits for the server's set-up: no read of either kind starts another.
    for (const Read& next : reads) {
      started = std::chrono::steady_clock::now();
      EXPECT_EQ(next.run(), next.unread + "an earlier read of the display has not finished");
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    }
    // Once the server goes, the waiting read ends and a new one can be made.
    server->close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string last;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      last = reads[first].run();
    } while (last.ends_with("has not finished") && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(last.starts_with(reads[first].unread + "could not connect to the X display " + target.display))
        << last;
  }
}

}  // namespace
}  // namespace orrivel::desktop_surface_policy
