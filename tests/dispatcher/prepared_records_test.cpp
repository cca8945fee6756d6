// The records a routine preflight prepares, as a stand-in executor receives them through the
// whole dispatcher, and the web.fetch preflight's refusals as the dispatcher records them.
#include "dispatcher/dispatcher_support.h"

#include "bridge/local_tool_broker/preflights.h"

namespace orrivel::dispatch_testing {
namespace {

class PreparedRecords : public DispatchTest {
 protected:
  // A stand-in executor that keeps what it was handed.
  void record_executor() {
    routing->executor = [this](const ExecutorCall& call) -> Result<nlohmann::json> {
      received = call.prepared;
      return nlohmann::json{{"ok", true}};
    };
  }
  PreparedRecord received;
};

TEST_F(PreparedRecords, TheFetchEndpointReachesTheExecutorAsThePreflightMadeIt) {
  record_executor();
  const nlohmann::json args{{"url", "https://Example.com:8443/a/./b?x=%41#frag"}};
  PreparedCall call = prepare("web.fetch", args);
  // The application's own web.fetch preflight, behind the stand-in executor.
  std::optional<RoutinePreflight> made;
  routing->routine = [&](const InvocationEnvelope& e) -> Result<RoutinePreflight> {
    auto bound = run_routine_preflight(call.ctx, e, std::nullopt);
    if (bound) made = *bound;
    return bound;
  };
  auto outcome = DispatchProducer::run(call);
  ASSERT_EQ(kind_of(outcome), "completed") << message_of(outcome);
  ASSERT_TRUE(made);
  ASSERT_TRUE(std::holds_alternative<FetchEndpoint>(received));
  EXPECT_EQ(std::get<FetchEndpoint>(received), *validate_fetch_url(args["url"].get<std::string>()));
  EXPECT_EQ(received, made->prepared);
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, kAuthorized, kCompleted}));
  // The admission recorded the endpoint's binding.
  auto records = records_of(producer->ledger_path(), execution_id_of(call));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["hostIdentitySha256"], *made->hostIdentitySha256);
}

TEST_F(PreparedRecords, TheLaunchIdentityReachesTheExecutorUnchanged) {
  record_executor();
  const LaunchFacts facts{"Firefox", "/usr/bin/firefox", "/usr/lib/firefox/firefox", std::string(64, 'e'),
                          LaunchTrust::unverified, std::nullopt};
  routing->routine = [&](const InvocationEnvelope&) -> Result<RoutinePreflight> {
    RoutinePreflight bound;
    bound.hostIdentitySha256 = std::string(64, '7');
    bound.prepared = facts;
    return bound;
  };
  PreparedCall call = prepare("apps.launch", {{"name", "Firefox"}});
  auto outcome = DispatchProducer::run(call);
  ASSERT_EQ(kind_of(outcome), "completed") << message_of(outcome);
  ASSERT_TRUE(std::holds_alternative<LaunchFacts>(received));
  EXPECT_EQ(std::get<LaunchFacts>(received), facts);

  // A call whose preflight prepared nothing hands nothing on.
  received = facts;
  PreparedCall read = prepare("files.read", {{"path", "~/notes.txt"}});
  routing->routine = [](const InvocationEnvelope&) -> Result<RoutinePreflight> { return RoutinePreflight{}; };
  ASSERT_EQ(kind_of(DispatchProducer::run(read)), "completed");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(received));
}

TEST_F(PreparedRecords, OnlyMalformedEndpointFactsAreARejectedFetch) {
  record_executor();
  FetchEndpoint facts = *validate_fetch_url("https://example.com/");
  facts.action = "action:browser";
  routing->routine = [&](const InvocationEnvelope&) -> Result<RoutinePreflight> {
    TRY(web_fetch_preflight(facts));
    return RoutinePreflight{};
  };
  PreparedCall call = prepare("web.fetch", {{"url", "https://example.com/"}});
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(kind_of(outcome), "host_check_failed");
  EXPECT_TRUE(message_of(outcome).starts_with("host_check_failed:web_fetch_preflight \u2014 the host's own endpoint "
                                              "facts for web.fetch are malformed."))
      << message_of(outcome);
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, rejected("host_check_failed")}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(received)) << "never executed";

  // The endpoint policy's refusal through the same preflight is an argument error: no record.
  routing->routine = [&](const InvocationEnvelope& e) { return run_routine_preflight(call.ctx, e, std::nullopt); };
  PreparedCall local = prepare("web.fetch", {{"url", "https://127.0.0.1/"}});
  auto refused = DispatchProducer::run(local);
  EXPECT_EQ(kind_of(refused), "url_forbidden");
  EXPECT_EQ(rows(local), (std::vector<Row>{kAttempted}));
}

}  // namespace
}  // namespace orrivel::dispatch_testing
