// What the channels.connect and channels.pair tests share: one governed call (or a session of
// them) in a `dispatch` process of its own, on a test network that reaches nothing unless a
// stand-in's network file is given; the configurations seeded as each bridge writes them; the
// authored adapters seeded as their files; and the session keyring read through `secret-tool`.
// A HOME admits six calls of either tool a minute: each test stays within that.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/channel_adapters.h"
#include "bridge/json_strict.h"
#include "channels/channels_support.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::channel_testing {

// What one `dispatch` process printed: one value per call.
struct Dispatched {
  int exit_code = -1;
  std::vector<nlohmann::json> answers;
  std::vector<std::string> lines;  // as printed
  std::string err;
  const nlohmann::json& answer() const { return answers.front(); }
};

// Each of `calls` is a session line: `TOOL ARGS-JSON` or an object line.
inline Dispatched dispatch_calls(const std::string& net_file, const std::vector<std::string>& calls) {
  std::string input;
  for (const std::string& line : calls) input += line + "\n";
  const std::vector<std::string> argv = {ORRIVEL_DISPATCH_PATH, "--net", net_file, "--session"};
  const testing::ProgramResult ran = testing::run_program(argv, input, std::chrono::seconds(60));
  Dispatched out;
  out.exit_code = ran.exit_code;
  out.err = ran.err;
  std::size_t start = 0;
  for (std::size_t end = ran.out.find('\n'); end != std::string::npos; end = ran.out.find('\n', start)) {
    out.lines.push_back(ran.out.substr(start, end - start));
    auto value = json::parse_strict(out.lines.back());
    EXPECT_TRUE(value) << ran.out << ran.err;
    out.answers.push_back(value ? *value : nlohmann::json());
    start = end + 1;
  }
  EXPECT_EQ(out.answers.size(), calls.size()) << ran.out << ran.err;
  if (out.answers.size() < calls.size()) out.answers.resize(calls.size());
  return out;
}

inline std::string tool_line(const std::string& tool, const nlohmann::json& args) { return tool + " " + args.dump(); }

inline nlohmann::json refusal(const std::string& kind, const std::string& message) {
  return {{"kind", kind}, {"message", message}};
}

// The stored entry of `service`/`account` as `secret-tool lookup` prints it; none without one.
inline std::optional<std::string> keyring_entry(const std::string& service, const std::string& account) {
  const testing::ProgramResult found =
      testing::run_program({"secret-tool", "lookup", "service", service, "account", account});
  if (found.exit_code != 0) return std::nullopt;
  std::string secret = found.out;
  if (secret.ends_with('\n')) secret.pop_back();
  return secret;
}

// A temporary HOME whose calls reach no host: a bridge that sets itself up (the e-mail-in poller)
// stays inside the test.
class ChannelCallTest : public testing::TempHomeTest {
 protected:
  std::string closed_net() const {
    const auto file = home.path() / "closed-net.json";
    testing::replace_file(file,
                          nlohmann::json{{"hosts", nlohmann::json::object()}, {"ca", ca_.cert_file().string()}}.dump());
    return file.string();
  }
  Dispatched call(const std::string& tool, const nlohmann::json& args) {
    return dispatch_calls(closed_net(), {tool_line(tool, args)});
  }
  Dispatched session(const std::vector<std::string>& lines) { return dispatch_calls(closed_net(), lines); }

  void seed(const std::string& relative, const nlohmann::json& value) const {
    testing::write_file(home.state_dir() / relative, value.dump(2));
  }
  // An adapter's spec file, with a receive block unless `receives` is false, and its state file
  // when one is given.
  void seed_adapter(const std::string& id, const std::string& name, bool receives,
                    std::optional<nlohmann::json> state = std::nullopt) const {
    const channel_adapters::AdapterSpec spec = channel_testing::sample_adapter_spec(id, name, receives);
    const auto dir = home.state_dir() / channel_adapters::kAdaptersDirName;
    testing::write_file(dir / (id + ".json"), channel_adapters::write_adapter_spec(spec));
    if (state) testing::write_file(dir / (id + ".state.json"), state->dump(2));
  }
  // The adapter's state file as stored; null when it is missing or unreadable.
  nlohmann::json adapter_state_file(const std::string& id) const {
    const std::string text =
        testing::read_file(home.state_dir() / channel_adapters::kAdaptersDirName / (id + ".state.json"));
    auto value = json::parse_strict(text);
    return value ? *value : nlohmann::json();
  }

 private:
  testing::TestCa ca_;
};

}  // namespace orrivel::channel_testing
