// Shared pieces of the dispatcher tests: a HOME prepared by the dispatch producer, a routing whose
// hooks a test fills, and the ledger rows of one call read back with SQLite.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/secure_random.h"
#include "bridge/sqlite.h"
#include "support/dispatch_producer.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::dispatch_testing {

using namespace local_tool_broker;
using testing::DispatchProducer;
using testing::PreparedCall;

// The closed routing, with each hook a test sets taking its place.
class TestRouting final : public DispatchRouting {
 public:
  std::function<Result<nlohmann::json>(const ExecutorCall&)> executor;
  std::function<std::optional<Result<HostFacts>>(const InvocationEnvelope&)> preflight;
  std::function<Status(const nlohmann::json&)> rollback;
  std::function<Result<nlohmann::json>()> mcp_listing;
  std::function<Result<RoutinePreflight>(const InvocationEnvelope&)> routine;

  Result<nlohmann::json> execute(const ExecutorCall& call) const override {
    return executor ? executor(call) : closed_routing()->execute(call);
  }
  std::optional<Result<HostFacts>> material_preflight(const DispatchContext& ctx, const InvocationEnvelope& e,
                                                      std::uint64_t now) const override {
    return preflight ? preflight(e) : closed_routing()->material_preflight(ctx, e, now);
  }
  Result<RoutinePreflight> routine_preflight(const DispatchContext& ctx, const InvocationEnvelope& e,
                                             const std::optional<std::string>& host) const override {
    return routine ? routine(e) : closed_routing()->routine_preflight(ctx, e, host);
  }
  Result<nlohmann::json> mcp_server_listing(const DispatchContext& ctx) const override {
    return mcp_listing ? mcp_listing() : closed_routing()->mcp_server_listing(ctx);
  }
  std::string approval_prompt(const InvocationEnvelope& e) const override {
    return closed_routing()->approval_prompt(e);
  }
  Status roll_back(const nlohmann::json& output, const std::optional<RollbackScopeIds>& scope) const override {
    return rollback ? rollback(output) : closed_routing()->roll_back(output, scope);
  }
  Result<std::optional<std::string>> bind_references(BrokerKey key, const std::optional<std::string>& host,
                                                     const nlohmann::json& output) const override {
    return closed_routing()->bind_references(key, host, output);
  }
  nlohmann::json trim_output(nlohmann::json output) const override { return output; }
  Status check_output(const nlohmann::json& output, const tools::ToolDefinition& def,
                      std::string_view tenant) const override {
    return closed_routing()->check_output(output, def, tenant);
  }
};

// One ledger row: outcome, summary code and error kind ("-" when null).
struct Row {
  std::string outcome, summary, error;
  bool operator==(const Row&) const = default;
};
inline void PrintTo(const Row& r, std::ostream* os) { *os << r.outcome << "/" << r.summary << "/" << r.error; }

inline std::string execution_id_of(const PreparedCall& call) {
  const auto key = call.ctx.digestKey.span();
  const std::string authority = authority_digest(key, call.ctx.authority);
  return sha256_hex(authority + "\n" + call.envelope.brokerSessionId + "\n" +
                    invocation_envelope_digest(key, call.envelope));
}

inline std::vector<nlohmann::json> records_of(const std::filesystem::path& ledger, const std::string& execution_id) {
  std::vector<nlohmann::json> out;
  auto db = local_tool_ledger::open_ledger_connection(ledger);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return out;
  auto stmt = db->prepare("SELECT record_json FROM audit_events WHERE execution_id = ?1 ORDER BY rowid");
  EXPECT_TRUE(stmt && stmt->bind(1, execution_id));
  while (*stmt->step()) out.push_back(*json::parse_strict(stmt->column_text(0)));
  return out;
}

inline std::vector<Row> rows_of(const std::filesystem::path& ledger, const std::string& execution_id) {
  std::vector<Row> out;
  for (const auto& r : records_of(ledger, execution_id)) {
    auto text = [&](const char* key) {
      return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string("-");
    };
    out.push_back({text("outcome"), text("summaryCode"), text("errorKind")});
  }
  return out;
}

inline std::string kind_of(const DispatchOutcome& o) {
  if (std::holds_alternative<CompletedToolCall>(o)) return "completed";
  if (std::holds_alternative<MaterialProposal>(o)) return "proposal";
  return std::get<ErrorRecord>(o).kind;
}
inline std::string message_of(const DispatchOutcome& o) {
  return std::holds_alternative<ErrorRecord>(o) ? std::get<ErrorRecord>(o).message : std::string();
}

// The rows of a call that was admitted and completed.
inline const Row kAttempted{"attempted", "dispatch_attempted", "-"};
inline const Row kAuthorized{"intent_persisted", "dispatch_authorized", "-"};
inline const Row kCompleted{"completed", "dispatch_completed", "-"};
// The row of a call refused before it was admitted.
inline Row rejected(std::string kind) { return {"rejected", "dispatch_rejected", std::move(kind)}; }

// A HOME with the producer's identity, grant, ledger and pin. Needs the session keyring: the
// standing grant's check reads its high-water there.
class DispatchTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    auto opened = DispatchProducer::open();
    ASSERT_TRUE(opened) << opened.error().kind << ": " << opened.error().message;
    producer.emplace(std::move(*opened));
  }
  void TearDown() override { release_halt(); }

  PreparedCall prepare(std::string_view tool, nlohmann::json args = nlohmann::json::object()) {
    auto call = producer->prepare(tool, std::move(args));
    EXPECT_TRUE(call) << call.error().message;
    call->ctx.routing = routing;
    return std::move(*call);
  }
  std::vector<Row> rows(const PreparedCall& call) { return rows_of(producer->ledger_path(), execution_id_of(call)); }

  // A call with the application's own routing, as the host makes it.
  PreparedCall host_call(std::string_view tool, nlohmann::json args) {
    PreparedCall call = prepare(tool, std::move(args));
    call.ctx.routing = nullptr;
    return call;
  }
  // One call, what it came to and the rows it left in the ledger.
  struct Ran {
    PreparedCall call;
    DispatchOutcome outcome;
    std::vector<Row> rows;
    const nlohmann::json& output() const { return std::get<CompletedToolCall>(outcome).output; }
  };
  // One call with the application's routing, or with the test routing when `hooked`.
  Ran run(std::string_view tool, nlohmann::json args, bool hooked = false) {
    PreparedCall call = hooked ? prepare(tool, std::move(args)) : host_call(tool, std::move(args));
    DispatchOutcome outcome = DispatchProducer::run(call);
    std::vector<Row> written = rows(call);
    return {std::move(call), std::move(outcome), std::move(written)};
  }
  // A call with the application's routing that must complete; its output.
  nlohmann::json completed(std::string_view tool, nlohmann::json args) {
    Ran r = run(tool, std::move(args));
    EXPECT_EQ(kind_of(r.outcome), "completed") << tool << ": " << message_of(r.outcome);
    if (kind_of(r.outcome) != "completed") return nlohmann::json();
    EXPECT_EQ(r.rows, (std::vector<Row>{kAttempted, kAuthorized, kCompleted})) << tool;
    return r.output();
  }

  std::optional<DispatchProducer> producer;
  std::shared_ptr<TestRouting> routing = std::make_shared<TestRouting>();
};

}  // namespace orrivel::dispatch_testing
