// A temporary HOME with a host pin over a copy of a real binary, for calling the file tools'
// executors the way the dispatcher does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/local_tool_host.h"
#include "support/temp_home.h"

namespace orrivel::files::test {

namespace stdfs = std::filesystem;

class FileToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const stdfs::path exe = home.path() / ".host-copy";
    stdfs::copy_file("/bin/true", exe);
    auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
    ASSERT_TRUE(pin) << pin.error().message;
    pin_ = *pin;
  }
  stdfs::path h() const { return home.path(); }
  const local_tool_host::HostPin& pin() const { return *pin_; }

  orrivel::testing::TempHome home;
  orrivel::testing::ScopedEnv no_fixed_home{"CFFIXED_USER_HOME", std::nullopt};
  std::optional<local_tool_host::HostPin> pin_;
};

template <class T>
std::string kind_of(const T& r) {
  return r ? std::string("ok") : r.error().kind;
}

}  // namespace orrivel::files::test
