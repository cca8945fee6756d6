#include "support/private_x_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include <signal.h>

#include "support/fake_program.h"

namespace orrivel::testing {
namespace {

std::string xprop_root(const std::string& display, std::vector<std::string> args) {
  std::vector<std::string> argv = {"xprop", "-display", display, "-root"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_program(argv, {}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Two servers started at once: each has a display of its own, its own size, and a property set on
// one root window is not seen on the other.
TEST(PrivateXServer, ServersStartedAtOnceSeeOnlyTheirOwnDisplay) {
  auto a_future = std::async(std::launch::async, [] { return std::make_unique<PrivateXServer>(); });
  auto b_future = std::async(std::launch::async, [] { return std::make_unique<PrivateXServer>(PrivateXServer::Size{800, 600}); });
  auto a = a_future.get();
  auto b = b_future.get();
  ASSERT_NE(a->display(), b->display());

  auto dimensions = [](const std::string& display) {
    auto r = run_program({"xdpyinfo", "-display", display}, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto at = r.out.find("dimensions:");
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
  };
  EXPECT_NE(dimensions(a->display()).find("1280x1024 pixels"), std::string::npos) << dimensions(a->display());
  EXPECT_NE(dimensions(b->display()).find("800x600 pixels"), std::string::npos) << dimensions(b->display());

  xprop_root(a->display(), {"-f", "ORRIVEL_TEST_MARK", "8s", "-set", "ORRIVEL_TEST_MARK", "only-a"});
  EXPECT_NE(xprop_root(a->display(), {"ORRIVEL_TEST_MARK"}).find("\"only-a\""), std::string::npos);
  EXPECT_NE(xprop_root(b->display(), {"ORRIVEL_TEST_MARK"}).find("no such atom"), std::string::npos);

  // Ended with the object: its server is gone and reaped. Its display number proves nothing: a
  // server another test starts next may take the number at once.
  const pid_t gone = b->pid();
  b.reset();
  errno = 0;
  EXPECT_EQ(::kill(gone, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace orrivel::testing
