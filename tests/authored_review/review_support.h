// Shared pieces of the authored-tool review tests in process: the review's commands called by name
// through a registry as the overlay calls them, a test authority and a steady clock the test moves
// through the review's seam, and the step-up events read back from the audit log.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/authored_tools/review.h"
#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/core_tools.h"
#include "lib/core/commands.h"
#include "support/temp_home.h"

namespace orrivel::authored_review_testing {

namespace fsys = std::filesystem;
using nlohmann::json;

struct StepUp {
  std::string kind;
  std::string reason;
  std::string severity;
  std::string sha;
  bool operator==(const StepUp&) const = default;
};

inline void PrintTo(const StepUp& s, std::ostream* os) {
  *os << s.kind << "/" << s.reason << "/" << s.severity << "/" << s.sha.substr(0, 8);
}

// Every "agent.step_up.*" line of the HOME's audit log, in order.
inline std::vector<StepUp> step_ups_in(const fsys::path& state_dir) {
  std::vector<StepUp> out;
  const fsys::path log = state_dir / "audit.log.jsonl";
  if (!fsys::exists(log)) return out;
  const std::string text = testing::read_file(log);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = orrivel::json::parse_strict(std::string_view(text).substr(start, end - start));
    if (!line || !(*line)["kind"].get<std::string>().starts_with("agent.step_up.")) continue;
    const json& d = (*line)["details"];
    out.push_back({(*line)["kind"].get<std::string>(), d["reason"].get<std::string>(),
                   (*line)["severity"].get<std::string>(), d["contentSha256"].get<std::string>()});
  }
  return out;
}

// The review state is the process's: each test starts and ends with no review, no queued tool and
// no pause, whatever an earlier one left.
inline void reset_review_state() {
  authored_tools::discard_active_authored_review();
  for (const auto& [name, origin] : local_tool_broker::pending_authored_reviews())
    local_tool_broker::take_pending_authored_review(name);
  close_approval_input_latch();
}

class ReviewCommands {
 public:
  ReviewCommands() { commands::register_all_commands(registry_); }
  // The command's answer, or its error as the page receives it ({kind, message}).
  json call(std::string_view name, const json& args = json::object()) const {
    auto answer = registry_.invoke(name, args);
    return answer ? json(*answer) : json(commands::error_json(answer.error()));
  }
  // The answer as text, to check the order of its keys.
  std::string call_text(std::string_view name, const json& args = json::object()) const {
    auto answer = registry_.invoke(name, args);
    return orrivel::json::dump_compact(answer ? *answer : commands::error_json(answer.error()));
  }

 private:
  commands::CommandRegistry registry_;
};

// The review's commands with the seam installed: the test authority (or `authority` when set), the
// steady clock moved by `advance` and the wall clock (or `wall_ms` when set).
struct ReviewDriver {
  void install_seam() {
    authored_tools::set_authored_review_seam(
        {[this]() -> Result<local_tool_authority::LocalToolAuthority> {
           if (authority) return authority();
           return local_tool_authority::LocalToolAuthority{};
         },
         [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s.load()); },
         [this] { return wall_ms ? wall_ms() : now_ms(); }});
  }
  static void remove_seam() { authored_tools::set_authored_review_seam({}); }
  void advance(std::chrono::seconds by) { offset_s += by.count(); }

  json begin(const std::string& name, std::optional<std::string> origin = std::nullopt) const {
    json args = {{"name", name}};
    if (origin) args["origin"] = *origin;
    return commands.call("authored_tool_begin_review", args);
  }
  json approve(const std::string& name, const std::string& challenge, json extra = json::object()) const {
    extra["name"] = name;
    extra["challenge"] = challenge;
    return commands.call("authored_tool_approve", extra);
  }
  json end_review() const { return commands.call("authored_tool_end_review"); }

  ReviewCommands commands;
  std::atomic<long> offset_s{0};
  std::function<Result<local_tool_authority::LocalToolAuthority>()> authority;
  std::function<std::uint64_t()> wall_ms;
};

class ReviewTest : public testing::TempHomeTest, public ReviewDriver {
 public:
  void SetUp() override {
    reset_review_state();
    install_seam();
  }
  void TearDown() override {
    remove_seam();
    reset_review_state();
  }

  fsys::path data() const { return home.state_dir(); }
  fsys::path tool_path(const std::string& name) const { return data() / "tools" / name; }
  fsys::path ledger() const { return data() / "state" / "tool-approvals.json"; }
  std::vector<StepUp> step_ups() const { return step_ups_in(data()); }
};

}  // namespace orrivel::authored_review_testing
