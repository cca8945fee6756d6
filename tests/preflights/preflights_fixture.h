// A temporary HOME with a host pin over a copy of a small binary, a fixed broker key and a
// dispatch context built around them, for calling the preflights the way the dispatcher does.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bridge/codec.h"
#include "bridge/local_tool_broker/preflights.h"
#include "bridge/process.h"
#include "bridge/secure_random.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace orrivel::preflight_testing {

namespace fs = std::filesystem;
using namespace local_tool_broker;

inline constexpr std::string_view kKeyText = "0123456789abcdef0123456789abcdef";  // 32 bytes

// The keyed digest of a text written out by the test itself.
inline std::string expected_digest(std::string_view text) { return hex_encode(hmac_sha256(kKeyText, text)); }

// Runs the system git in `dir` with a plain environment; fails the test when git fails.
inline std::string git(const fs::path& dir, std::vector<std::string> args) {
  return testing::run_git(dir, std::move(args));
}

// A context with a host pin over a copy of /bin/true in `home`, the fixed key and a test authority.
inline DispatchContext pinned_context(const fs::path& home) {
  DispatchContext ctx;
  const fs::path exe = home / "host-copy";
  if (!fs::exists(exe)) fs::copy_file("/bin/true", exe);
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
  EXPECT_TRUE(pin) << pin.error().message;
  if (pin) ctx.hostPin = *pin;
  ctx.digestKey = SecretBytes(kKeyText);
  ctx.authority.tenant_id = "tenant-preflight";
  ctx.authority.actor_id = "owner-principal";
  ctx.authority.device_id = std::string(64, 'd');
  return ctx;
}

inline InvocationEnvelope envelope(std::string tool, nlohmann::json args) {
  InvocationEnvelope e;
  e.toolName = std::move(tool);
  e.args = std::move(args);
  return e;
}

class PreflightTest : public testing::TempHomeTest {
 protected:
  void SetUp() override { ctx = pinned_context(home.path()); }

  // Moves the pinned file's modification time, as a replaced binary would.
  void break_pin() {
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    const fs::path exe = home.path() / "host-copy";
    ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  }

  // A repository on `branch` with one commit and an origin remote at `url`.
  fs::path make_repo(const std::string& name, const std::string& branch, const std::string& url) {
    const fs::path dir = testing::make_git_repo(home.path() / name, branch);
    git(dir, {"remote", "add", "origin", url});
    return dir;
  }

  DispatchContext ctx;
};

}  // namespace orrivel::preflight_testing
