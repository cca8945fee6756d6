// Where a channel tool's operation runs and what comes back, through the dispatcher as the agent
// reaches it: the host pin before everything, the named thread only off the pool, and the
// errors of the machinery and of the operation.
#include <unistd.h>

#include <atomic>

#include "bridge/channels.h"
#include "channels/channels_support.h"
#include "dispatcher/dispatcher_support.h"

namespace orrivel::dispatch_testing {
namespace {

using nlohmann::json;
using channel_testing::spoiled_pin;
using channel_testing::thread_named;

using ChannelExecution = DispatchTest;

// Three routes meet the same spoiled pin: the tool functions called directly, governed calls
// through the dispatcher, and an executor that records how far a threaded tool got.
TEST_F(ChannelExecution, ASpoiledHostPinRefusesEveryChannelToolBeforeAnythingElse) {
  const local_tool_host::HostPin pin = spoiled_pin(home.path());
  const ErrorRecord changed{"host_integrity_failed", "read-only host executable identity changed"};
  // The initializer itself makes all nine calls, so each tool has already answered before the
  // first assertion. The labels tell the entries apart in a failure message, since the expected
  // record is the same for each.
  const std::vector<std::pair<const char*, Result<json>>> direct = {
      {"catalog", channels::channels_catalog_tool(pin)},
      {"list", channels::channels_list_tool(pin)},
      {"connect", channels::channels_connect_tool(pin, "telegram", "secret")},
      {"pair", channels::channels_pair_tool(pin, "telegram")},
      {"send", channels::channels_send_tool(pin, "telegram", "hi")},
      {"adapter.save", channels::channels_adapter_save_tool(pin, json::object())},
      {"adapter.remove", channels::channels_adapter_remove_tool(pin, "a")},
      {"enableTeams", channels::channels_enable_teams_tool(pin)},
      {"enableTeams reviewed", channels::enable_teams_from_preflight(pin, {})},
  };
  for (const auto& [tool, result] : direct) {
    ASSERT_FALSE(result) << tool;
    EXPECT_EQ(result.error(), changed) << tool;
  }

  const std::vector<std::pair<const char*, json>> governed = {
      {"channels.catalog", json::object()},
      {"channels.list", json::object()},
      {"channels.connect", {{"channelId", "telegram"}, {"secret", "123:abc"}}},
      {"channels.pair", {{"channelId", "telegram"}}},
      {"channels.send", {{"channelId", "telegram"}, {"text", "hello"}}},
      {"channels.adapter.remove", {{"channelId", "matrix"}}},
  };
  for (const auto& [tool, arguments] : governed) {
    PreparedCall call = host_call(tool, arguments);
    // The pin is swapped in after the call is built, so only the run meets the spoiled one.
    call.ctx.hostPin = pin;
    const DispatchOutcome outcome = DispatchProducer::run(call);
    EXPECT_EQ(kind_of(outcome), "host_integrity_failed") << tool << ": " << message_of(outcome);
  }

  // A threaded tool neither copies its arguments nor starts its thread.
  std::atomic<bool> copied{false}, ran{false}, thread_seen{false};
  // The outer lambda is the step that copies arguments and hands back the operation; the inner one
  // is the operation. Each sets its own flag, and the flags are atomic because the operation may
  // run on another thread.
  routing->executor = [&](const ExecutorCall& c) {
    return channels::run_channel_tool(c.ctx.hostPin, "list", [&] {
      copied = true;
      return [&]() -> Result<json> {
        ran = true;
        thread_seen = thread_named("channels-list");
        return json::object();
      };
    });
  };
  PreparedCall hooked = prepare("channels.list");
  hooked.ctx.hostPin = pin;
  EXPECT_EQ(kind_of(DispatchProducer::run(hooked)), "host_integrity_failed");
  // The error kind alone would not tell a refusal made before the work from one made after it. The
  // three flags do.
  EXPECT_FALSE(copied);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(thread_seen);
}

TEST_F(ChannelExecution, AThreadedOperationHasItsOwnNamedThreadOnlyOffThePool) {
  struct Seen {
    std::string name;
    bool comm_listed = false;
    pid_t tid = 0;
  };
  // Holds what the operation saw of its own thread. The pooled run overwrites it, so the checks on
  // the plain run must come before the pool is used.
  Seen seen;
  routing->executor = [&](const ExecutorCall& c) {
    return channels::run_channel_tool(c.ctx.hostPin, "list", [&] {
      return [&]() -> Result<json> {
        // The name is recorded in two ways: as the runtime reports it for the current thread, and
        // as a lookup among the threads. "channels-list" is 13 bytes, so it fits the kernel's
        // limit of 15 uncut.
        seen = {runtime::current_thread_name(), thread_named("channels-list"), ::gettid()};
        return channels::channel_tool_result({{"channels", json::array()}});
      };
    });
  };

  const DispatchOutcome plain = DispatchProducer::run(prepare("channels.list"));
  ASSERT_EQ(kind_of(plain), "completed") << message_of(plain);
  EXPECT_EQ(seen.name, "channels-list");
  EXPECT_TRUE(seen.comm_listed);
  EXPECT_NE(seen.tid, ::gettid());
  // Checked right after the call returns, so the thread must have ended by then and not merely
  // have delivered its result.
  EXPECT_FALSE(thread_named("channels-list")) << "the thread lives only as long as its call";

  runtime::WorkerPool pool(2, "channel-test-pool");
  const PreparedCall call = prepare("channels.list");
  pid_t worker = 0;
  // The job notes its worker's id before dispatching. Waiting on get() makes that id, and what the
  // operation stored, readable here, and keeps the captured locals alive until the job is done.
  auto submitted = pool.submit([&] {
    worker = ::gettid();
    return DispatchProducer::run(call);
  });
  ASSERT_TRUE(submitted) << submitted.error().message;
  const DispatchOutcome pooled = submitted->get();
  pool.shutdown();
  ASSERT_EQ(kind_of(pooled), "completed") << message_of(pooled);
  EXPECT_EQ(seen.tid, worker) << "run in place";
  // The worker keeps its own name, so no thread called "channels-list" exists while the operation
  // runs in place.
  EXPECT_FALSE(seen.comm_listed);
  EXPECT_EQ(std::get<CompletedToolCall>(pooled).output, std::get<CompletedToolCall>(plain).output);
}

TEST_F(ChannelExecution, AThrowAnywhereIsTheClosedChannelAndOperationErrorsPassUnchanged) {
  const ErrorRecord closed{"runtime_failed", "join runtime: receiving on a closed channel"};
  const ErrorRecord secret_required{"secret_required", "channels.connect for telegram needs the bot token"};
  struct Case {
    const char* what;
    bool throws;
    ErrorRecord expected;
  };
  const std::vector<Case> cases = {{"throw", true, closed}, {"error", false, secret_required}};
  runtime::WorkerPool pool(2, "channel-test-pool");
  for (const Case& c : cases) {
    // Set anew each round because the lambda refers to the current case, which is gone once the
    // round ends.
    routing->executor = [&](const ExecutorCall& call) {
      return channels::run_channel_tool(call.ctx.hostPin, "connect", [&] {
        return [&]() -> Result<json> {
          // The text "operation fault" must not come back: the expected record speaks of a closed
          // channel instead.
          if (c.throws) throw std::runtime_error("operation fault");
          return std::unexpected(secret_required);
        };
      });
    };
    const DispatchOutcome plain = DispatchProducer::run(prepare("channels.connect", {{"channelId", "telegram"}}));
    ASSERT_TRUE(std::holds_alternative<ErrorRecord>(plain)) << c.what;
    EXPECT_EQ(std::get<ErrorRecord>(plain), c.expected) << c.what;

    const PreparedCall call = prepare("channels.connect", {{"channelId", "telegram"}});
    auto pooled = pool.submit([&] { return DispatchProducer::run(call); });
    ASSERT_TRUE(pooled);
    // On a worker the operation runs in place, with no thread of its own to end early, yet a throw
    // must give the same record as on the plain route.
    const DispatchOutcome in_place = pooled->get();
    ASSERT_TRUE(std::holds_alternative<ErrorRecord>(in_place)) << c.what;
    EXPECT_EQ(std::get<ErrorRecord>(in_place), c.expected) << c.what << " in place";
  }
  pool.shutdown();
  // "channels-connect" is 16 bytes, one more than the kernel keeps, so the name to look for lacks
  // its last letter.
  EXPECT_FALSE(thread_named("channels-connec"));
}

TEST(ChannelOperation, TheKernelKeepsFifteenBytesOfTheThreadName) {
  std::string full, comm;
  auto got = channels::drive_channel_operation("enable_teams_from_preflight", [&]() -> Result<json> {
    full = runtime::current_thread_name();
    // Read inside the operation, while its thread still exists under /proc. The kernel ends the
    // value with a newline, which the expected text therefore includes.
    comm = testing::read_file("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
    return json{{"done", true}};
  });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (json{{"done", true}}));
  EXPECT_EQ(full, "channels-enable_teams_from_preflight");
  // "channels-" takes 9 bytes and "enable" 6, which fills the 15; "_teams_from_preflight" survives
  // only in the runtime's own name.
  EXPECT_EQ(comm, "channels-enable\n");
}

}  // namespace
}  // namespace orrivel::dispatch_testing
