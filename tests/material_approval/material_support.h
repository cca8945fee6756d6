// Shared pieces of the material review and execution tests: proposals made by the real dispatcher
// through the test producer and put into the pending table, an execution that issues the
// producer's test authority, and the step-up events read back from the audit log.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/material_execution.h"
#include "bridge/local_tool_broker/material_proposals.h"
#include "dispatcher/dispatcher_support.h"

namespace orrivel::material_testing {

using namespace local_tool_broker;
using dispatch_testing::DispatchTest;
using dispatch_testing::Row;
using testing::PreparedCall;

// Only the path varies; the other facts are fixed, so two calls with the same path give equal
// facts.
inline PathTargetFacts deletion_facts(std::string path = "/home/owner/old.txt") {
  return PathTargetFacts{std::move(path), "file", false, 1, 12, std::string(64, 'a')};
}

// Reads the whole audit log and keeps, in file order, the records whose kind starts with
// agent.step_up. and drops the rest.
inline std::vector<nlohmann::json> step_up_events(const std::filesystem::path& state_dir) {
  std::vector<nlohmann::json> lines;
  const std::string log = testing::read_file(state_dir / "audit.log.jsonl");
  std::size_t start = 0;
  // Only text ended by a newline counts as a record. For "a\nb\n" the ends are 1 and 3, then the
  // search from 4 finds nothing and the loop stops.
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = *json::parse_strict(std::string_view(log).substr(start, end - start));
    if (line["kind"].get<std::string>().starts_with("agent.step_up.")) lines.push_back(std::move(line));
  }
  return lines;
}

// kind and reason of each step-up event, in order.
inline std::vector<std::pair<std::string, std::string>> step_ups(const std::filesystem::path& state_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : step_up_events(state_dir))
    out.emplace_back(e["kind"].get<std::string>(), e["details"]["reason"].get<std::string>());
  return out;
}

// The fixture's lambdas read its members when they are called, so a test can change facts, effect
// or authority between two calls and the next call sees the new value.
class MaterialTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before routing and producer are used.
    if (IsSkipped() || HasFatalFailure()) return;
    routing->preflight = [this](const InvocationEnvelope&) -> std::optional<Result<HostFacts>> {
      return Result<HostFacts>(facts);
    };
    // The envelope is recorded before effect runs, so a call whose effect fails still counts as
    // executed.
    routing->executor = [this](const ExecutorCall& call) -> Result<nlohmann::json> {
      executed.push_back(call.envelope);
      if (effect) return effect(call);
      return nlohmann::json{{"path", "/home/owner/old.txt"}, {"kind", "file"}, {"entriesRemoved", 1}};
    };
    use_test_authority();
  }
  void TearDown() override {
    // The seam holds a lambda that captures this fixture, so it must be replaced before the
    // fixture is destroyed.
    set_material_execution_seam({});
    (void)material_approval_list(std::numeric_limits<std::uint64_t>::max());  // empties the table
    set_approval_pending_until(0);
    DispatchTest::TearDown();
  }

  // Calling this again replaces the whole seam, which is how a test brings in its own clock. The
  // authority is made anew for each request, from the override if one is set.
  void use_test_authority(std::function<std::uint64_t()> clock = {}) {
    set_material_execution_seam(
        {[this]() -> Result<LocalToolAuthority> { return authority ? authority() : producer->test_authority(now_ms()); },
         std::move(clock), routing});
  }

  // A material call the dispatcher stopped as a proposal, now pending; gives its identifier.
  std::string propose(std::string_view tool = "files.deletePermanent",
                      nlohmann::json args = {{"path", "/home/owner/old.txt"}}) {
    PreparedCall call = prepare(tool, std::move(args));
    auto outcome = testing::DispatchProducer::run(call);
    EXPECT_TRUE(std::holds_alternative<MaterialProposal>(outcome)) << dispatch_testing::kind_of(outcome) << " "
                                                                  << dispatch_testing::message_of(outcome);
    // The expectation above does not stop the test, so a wrong outcome gives an empty identifier,
    // which callers check before they use it.
    if (!std::holds_alternative<MaterialProposal>(outcome)) return {};
    const auto& proposal = std::get<MaterialProposal>(outcome);
    testing::submit_proposal(call, proposal);
    return proposal.invocationSha256;
  }

  // Opens a review at the current time and gives its challenge, or an empty string with a recorded
  // failure if the review is refused.
  std::string begin(const std::string& id) {
    auto review = material_approval_begin(id, now_ms());
    EXPECT_TRUE(review) << review.error().kind;
    return review ? (*review)["challenge"].get<std::string>() : std::string();
  }

  // The ledger rows of approved executions: the records that carry an approval.
  std::vector<Row> execution_rows() {
    std::vector<Row> out;
    auto db = local_tool_ledger::open_ledger_connection(producer->ledger_path());
    // Ordering by rowid gives the rows in the order they were inserted, which tests can then
    // compare as a sequence.
    auto stmt = db->prepare("SELECT record_json FROM audit_events ORDER BY rowid");
    while (*stmt->step()) {
      auto r = *json::parse_strict(stmt->column_text(0));
      if (!r["approvalSha256"].is_string()) continue;
      // A member that is missing or null reads as "-", so the two look the same in a row.
      auto text = [&](const char* key) { return r[key].is_string() ? r[key].get<std::string>() : std::string("-"); };
      out.push_back({text("outcome"), text("summaryCode"), text("errorKind")});
    }
    return out;
  }

  // Returned by the preflight for whatever call comes next; set it to facts that fit the tool
  // before proposing.
  HostFacts facts = deletion_facts();
  // When empty, the executor answers with a fixed successful deletion.
  std::function<Result<nlohmann::json>(const ExecutorCall&)> effect;
  std::function<Result<LocalToolAuthority>()> authority;
  std::vector<InvocationEnvelope> executed;
};

}  // namespace orrivel::material_testing
