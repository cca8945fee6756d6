// dispatch [--halt-after MS] [--approve] TOOL 'ARGS-JSON': runs one governed tool call through the
// whole dispatcher in-process against the current HOME ("-" reads the arguments from standard
// input) and prints the outcome as JSON: the tool's output, the proposal of a material call, or
// the error record. With --approve the proposal of a material call is reviewed and approved
// in-process (list, begin, execute, under the test authority) and execute's answer is printed;
// --halt-after then counts from the start of that execution.
// Exit status 0 for a completed call or execution, 1 otherwise, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/material_proposals.h"
#include "bridge/runtime.h"
#include "support/dispatch_producer.h"

namespace {

int usage() {
  std::fputs("usage: dispatch [--halt-after MS] [--approve] TOOL 'ARGS-JSON' | -\n", stderr);
  return 2;
}

void print(const nlohmann::ordered_json& value) {
  std::printf("%s\n", orrivel::json::dump_compact(value).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orrivel;
  int i = 1;
  std::optional<std::uint64_t> halt_after;
  if (i < argc && std::string_view(argv[i]) == "--halt-after") {
    if (i + 1 >= argc) return usage();
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0') return usage();
    halt_after = ms;
    i += 2;
  }
  bool approve = false;
  if (i < argc && std::string_view(argv[i]) == "--approve") {
    approve = true;
    ++i;
  }
  if (argc - i != 2) return usage();
  const std::string tool = argv[i];
  std::string text = argv[i + 1];
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  auto args = json::parse_strict(text);
  if (!args) {
    std::fprintf(stderr, "[dispatch] arguments are not JSON: %s\n", args.error().message.c_str());
    return 2;
  }

  auto producer = testing::DispatchProducer::open();
  if (!producer) {
    print({{"kind", producer.error().kind}, {"message", producer.error().message}});
    return 1;
  }
  auto call = producer->prepare(tool, std::move(*args));
  if (!call) {
    print({{"kind", call.error().kind}, {"message", call.error().message}});
    return 1;
  }
  // Under --approve the halt is timed from the approved execution, where the effect runs.
  std::unique_ptr<testing::HaltAfter> halt;
  if (halt_after && !approve) halt = std::make_unique<testing::HaltAfter>(*halt_after);
  auto outcome = testing::DispatchProducer::run(*call);
  halt.reset();
  if (approve) {
    const auto* proposal = std::get_if<local_tool_broker::MaterialProposal>(&outcome);
    if (!proposal) {
      print(testing::dispatch_outcome_json(outcome));
      return std::holds_alternative<local_tool_broker::CompletedToolCall>(outcome) ? 0 : 1;
    }
    testing::submit_proposal(*call, *proposal);
    if (halt_after) halt = std::make_unique<testing::HaltAfter>(*halt_after);
    auto executed = testing::approve_proposal(*producer, proposal->invocationSha256);
    halt.reset();
    print(executed ? *executed : local_tool_broker::broker_error_json(executed.error()));
    if (!runtime::wait_detached_tasks(std::chrono::seconds(10)))
      std::fputs("[dispatch] detached tasks still running at exit\n", stderr);
    return executed ? 0 : 1;
  }
  print(testing::dispatch_outcome_json(outcome));
  // What the call left running (an audit line) finishes before the process ends.
  if (!runtime::wait_detached_tasks(std::chrono::seconds(10)))
    std::fputs("[dispatch] detached tasks still running at exit\n", stderr);
  return std::holds_alternative<local_tool_broker::CompletedToolCall>(outcome) ? 0 : 1;
}
