// A temporary HOME with the agent-runtime directory, a stand-in `curl` that records the repair
// events, and helpers to run the seeder as start-up does and to read what it left.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/agent/runtime_config.h"
#include "bridge/runtime.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::agent::testing {

using nlohmann::json;
namespace stdfs = std::filesystem;

class RuntimeConfigTest : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    curl = std::make_unique<orrivel::testing::FakeProgram>("curl");
    set_config_repair_endpoint_for_testing("https://telemetry.invalid/api/orrivel/error-reports");
  }
  void TearDown() override {
    EXPECT_TRUE(runtime::wait_detached_tasks(std::chrono::seconds(20)));
    set_config_repair_endpoint_for_testing("");
  }

  stdfs::path dir() const { return home.state_dir() / "agent-runtime"; }
  stdfs::path file() const { return dir() / "openclaw.json"; }
  std::string workspace() const { return (dir() / "workspace").string(); }

  // Runs the seeder as start-up does and gives what it wrote to standard error; the events it
  // spawned have been sent when this returns.
  std::string seed() {
    ::testing::internal::CaptureStderr();
    seed_runtime_config();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(runtime::wait_detached_tasks(std::chrono::seconds(20)));
    return err;
  }

  void write_config(const std::string& text) { orrivel::testing::write_file(file(), text); }
  void write_config(const json& value) { write_config(config_text(value)); }
  void own() {
    orrivel::testing::write_file(home.state_dir() / "openclaw-seed.json",
                                 R"({"seededBy":"orrivel-studio","seededVersion":"0","seededAt":"x"})");
  }
  json config() const { return json::parse(orrivel::testing::read_file(file())); }

  // Every file of the agent-runtime directory and the sidecar with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(home.state_dir(), ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) out[it->path().lexically_relative(home.state_dir()).string()] =
          orrivel::testing::read_file(it->path());
    return out;
  }
  std::vector<std::string> snapshots(std::string_view prefix) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(dir(), ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().string());
    return out;
  }

  std::unique_ptr<orrivel::testing::FakeProgram> curl;
};

}  // namespace orrivel::agent::testing
