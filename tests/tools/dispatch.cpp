// dispatch [--halt-after MS] [--approve] [--net FILE] [--uinput-log FILE] [--uinput-fail N:ERRNO]
//          [--uinput-halt-after N[:WAITERS]] [--uinput-pause-after N:FILE] [--proxy-head-limit MS]
//          [--pdftotext PROGRAM] [--seats-dir DIR] [--loginctl PROGRAM] TOOL 'ARGS-JSON' | -
// dispatch --session [--net FILE] [--uinput-log FILE] [--uinput-fail N:ERRNO] [--uinput-halt-after N[:WAITERS]]
//          [--uinput-pause-after N:FILE] [--proxy-head-limit MS] [--pdftotext PROGRAM] [--seats-dir DIR]
//          [--loginctl PROGRAM] < CALLS
//
// Runs governed tool calls through the whole dispatcher in-process against the current HOME and
// prints each outcome as one line of JSON: the tool's output, the proposal of a material call, or
// the error record. "-" reads the arguments from standard input. With --approve the proposal of a
// material call is reviewed and approved in-process (list, begin, execute, under the test
// authority) and execute's answer is printed; a halt-after then counts from the start of that
// execution. --session reads one call a line from standard input,
// either `TOOL ARGS-JSON` or {"tool", "args", "approve", "haltAfterMs", "ownerRequest", "ownerText"},
// all in this one process. "ownerRequest": TEXT runs the call under an owner's request of TEXT (a
// desktop-composer grant of three uses for 120 s, minted once per process and text, and TEXT as
// the owner's words); "ownerText": OTHER gives OTHER as the owner's words instead. An object line
// may name an app command instead, {"command", "args"}, whose answer is printed as `invoke` prints
// it (so that calls and commands share the process-wide review state). Three more object lines:
// {"approveProposal": ID} runs the owner's review road for that pending proposal and prints
// execute's answer; {"together": [call objects]} runs the calls at once, each on a thread of its
// own, and prints their outcomes as one array in call order; {"halt": true|false} engages or
// releases the global halt and prints {"halted": true|false}. Each line is answered before the
// next is read.
// The other options are the test seams of support/driver_options.h.
// Exit status 0 when every call completed (or its execution did), 1 otherwise, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/browser_automation.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/material_proposals.h"
#include "bridge/runtime.h"
#include "bridge/text.h"
#include "lib/core/commands.h"
#include "support/dispatch_producer.h"
#include "support/driver_options.h"

namespace {

using namespace orrivel;

struct Call {
  std::string tool;
  std::string command;  // an app command in place of the tool
  nlohmann::json args;
  bool approve = false;
  std::optional<std::uint64_t> halt_after_ms;
  std::optional<std::string> owner_request;
  std::optional<std::string> owner_text;
};

// The owner requests minted in this process, by text, each with the sequence of its first call.
struct OwnerRequest {
  local_tool_broker::RequestAuthorization authorization;
  std::uint32_t first_sequence = 0;
};
std::map<std::string, OwnerRequest>& owner_requests() {
  static std::map<std::string, OwnerRequest> minted;
  return minted;
}

Status put_owner_request(const testing::DispatchProducer& producer, const Call& call, testing::PreparedCall& prepared) {
  if (!call.owner_request) return {};
  auto& minted = owner_requests();
  auto it = minted.find(*call.owner_request);
  if (it == minted.end()) {
    auto authorization = TRY(testing::mint_owner_request(producer, *call.owner_request, 3, 120'000));
    it = minted.emplace(*call.owner_request, OwnerRequest{std::move(authorization), prepared.envelope.sequence}).first;
  }
  prepared.ctx.requestAuthorization = it->second.authorization;
  prepared.ctx.grantSequenceBase = it->second.first_sequence;
  prepared.ctx.ownerSourceText = call.owner_text.value_or(*call.owner_request);
  return {};
}

struct Printed {
  nlohmann::ordered_json value;
  bool completed = false;
};

nlohmann::ordered_json error_json(const ErrorRecord& e) { return {{"kind", e.kind}, {"message", e.message}}; }

void print(const nlohmann::ordered_json& value) {
  std::printf("%s\n", json::dump_compact(value).c_str());
  std::fflush(stdout);
}

Printed run_call(const testing::DispatchProducer& producer, const Call& call) {
  auto prepared = producer.prepare(call.tool, call.args);
  if (!prepared) return {error_json(prepared.error()), false};
  if (auto owner = put_owner_request(producer, call, *prepared); !owner) return {error_json(owner.error()), false};
  // Under approval the halt is timed from the approved execution, where the effect runs.
  std::unique_ptr<testing::HaltAfter> halt;
  if (call.halt_after_ms && !call.approve) halt = std::make_unique<testing::HaltAfter>(*call.halt_after_ms);
  auto outcome = testing::DispatchProducer::run(*prepared);
  halt.reset();
  const auto* proposal = std::get_if<local_tool_broker::MaterialProposal>(&outcome);
  if (!proposal)
    return {testing::dispatch_outcome_json(outcome),
            std::holds_alternative<local_tool_broker::CompletedToolCall>(outcome)};
  // Pending, as the turn loop would leave it, whether or not it is approved here.
  testing::submit_proposal(*prepared, *proposal);
  if (!call.approve) return {testing::dispatch_outcome_json(outcome), false};
  if (call.halt_after_ms) halt = std::make_unique<testing::HaltAfter>(*call.halt_after_ms);
  auto executed = testing::approve_proposal(producer, proposal->invocationSha256);
  halt.reset();
  if (!executed) return {local_tool_broker::broker_error_json(executed.error()), false};
  return {*executed, true};
}

// One line of a session: `TOOL ARGS-JSON`, or the call as an object.
Result<Call> session_call(std::string_view line) {
  Call call;
  if (line.starts_with("{")) {
    auto object = TRY(json::parse_strict(line));
    if (!object.is_object()) return fail("invalid_session_line", "a call object must be a JSON object");
    for (const auto& [name, value] : object.items()) {
      if (name == "tool" && value.is_string()) call.tool = value.get<std::string>();
      else if (name == "command" && value.is_string()) call.command = value.get<std::string>();
      else if (name == "args") call.args = value;
      else if (name == "approve" && value.is_boolean()) call.approve = value.get<bool>();
      else if (name == "haltAfterMs" && value.is_number_unsigned()) call.halt_after_ms = value.get<std::uint64_t>();
      else if (name == "ownerRequest" && value.is_string()) call.owner_request = value.get<std::string>();
      else if (name == "ownerText" && value.is_string()) call.owner_text = value.get<std::string>();
      else return fail("invalid_session_line", "unknown or ill-typed member " + name);
    }
    if (call.tool.empty() == call.command.empty())
      return fail("invalid_session_line", "a call object needs \"tool\" or \"command\"");
    if (!call.command.empty() && (call.approve || call.halt_after_ms))
      return fail("invalid_session_line", "a command takes only \"args\"");
    if (call.args.is_null()) call.args = nlohmann::json::object();
    if (call.owner_text && !call.owner_request)
      return fail("invalid_session_line", "\"ownerText\" needs \"ownerRequest\"");
    return call;
  }
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space == 0)
    return fail("invalid_session_line", "a call line is TOOL ARGS-JSON or a call object");
  call.tool = std::string(line.substr(0, space));
  call.args = TRY(json::parse_strict(line.substr(space + 1)));
  return call;
}

// The lines that are not one call: the review of a pending proposal, calls at once, the halt.
std::optional<Printed> session_control(const testing::DispatchProducer& producer, std::string_view line) {
  if (!line.starts_with("{")) return std::nullopt;
  auto object = json::parse_strict(line);
  if (!object || !object->is_object() || object->size() != 1) return std::nullopt;
  const auto first = object->begin();
  const std::string name = first.key();
  const nlohmann::json value = first.value();
  if (name == "approveProposal") {
    if (!value.is_string()) return Printed{error_json({"invalid_session_line", "\"approveProposal\" takes an id"}), false};
    auto executed = testing::approve_proposal(producer, value.get<std::string>());
    if (!executed) return Printed{local_tool_broker::broker_error_json(executed.error()), false};
    return Printed{*executed, true};
  }
  if (name == "halt") {
    if (!value.is_boolean()) return Printed{error_json({"invalid_session_line", "\"halt\" takes true or false"}), false};
    if (value.get<bool>()) engage_halt(HaltCause::stop_all);
    else release_halt();
    return Printed{{{"halted", is_halted()}}, true};
  }
  if (name == "together") {
    if (!value.is_array()) return Printed{error_json({"invalid_session_line", "\"together\" takes a list of calls"}), false};
    std::vector<Result<Call>> calls;
    for (const auto& entry : value) {
      if (entry.is_object()) calls.push_back(session_call(json::dump_compact(entry)));
      else calls.push_back(fail("invalid_session_line", "each call of \"together\" is an object"));
    }
    std::vector<Printed> printed(calls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i]) printed[i] = Printed{error_json(calls[i].error()), false};
      else if (!calls[i]->command.empty()) printed[i] = Printed{error_json({"invalid_session_line", "\"together\" runs tool calls only"}), false};
      else threads.emplace_back([&, i] { printed[i] = run_call(producer, *calls[i]); });
    }
    for (auto& thread : threads) thread.join();
    Printed out{nlohmann::ordered_json::array(), true};
    for (auto& one : printed) {
      out.value.push_back(std::move(one.value));
      out.completed = out.completed && one.completed;
    }
    return out;
  }
  return std::nullopt;
}

// An app command's answer as `invoke` prints it; it completed when it gave a value.
Printed run_command(const commands::CommandRegistry& registry, const Call& call) {
  auto answer = registry.invoke(call.command, call.args);
  if (!answer) return {commands::error_json(answer.error()), false};
  return {*answer, true};
}

void finish() {
  browser_automation::end_browser_session_at_exit();
  // What the calls left running (an audit line) finishes before the process ends.
  if (!runtime::wait_detached_tasks(std::chrono::seconds(10)))
    std::fputs("[dispatch] detached tasks still running at exit\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = testing::parse_driver_options(testing::Driver::dispatch, argc, argv);
  if (!options) {
    std::fprintf(stderr, "[dispatch] %s\n%s", options.error().c_str(), testing::driver_usage(testing::Driver::dispatch).c_str());
    return 2;
  }
  Call single;
  if (!options->session) {
    single.tool = options->operands[0];
    std::string text = options->operands[1];
    if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    auto args = json::parse_strict(text);
    if (!args) {
      std::fprintf(stderr, "[dispatch] arguments are not JSON: %s\n", args.error().message.c_str());
      return 2;
    }
    single.args = std::move(*args);
    single.approve = options->approve;
    single.halt_after_ms = options->halt_after_ms;
  }
  if (auto seams = testing::apply_test_seams(*options); !seams) {
    std::fprintf(stderr, "[dispatch] %s\n", seams.error().message.c_str());
    return 2;
  }

  // No browser outlives the driver, whichever way it ends.
  struct BrowserAtExit {
    ~BrowserAtExit() { browser_automation::end_browser_session_at_exit(); }
  } browser_at_exit;
  auto producer = testing::DispatchProducer::open();
  if (!producer) {
    print(error_json(producer.error()));
    return 1;
  }
  bool all_completed = true;
  if (options->session) {
    commands::CommandRegistry registry;
    commands::register_all_commands(registry);
    std::string line;
    while (std::getline(std::cin, line)) {
      const std::string_view trimmed = text::trim(line);
      if (trimmed.empty()) continue;
      if (auto control = session_control(*producer, trimmed)) {
        print(control->value);
        all_completed = all_completed && control->completed;
        continue;
      }
      auto call = session_call(trimmed);
      Printed printed = !call                  ? Printed{error_json(call.error()), false}
                        : call->command.empty() ? run_call(*producer, *call)
                                                : run_command(registry, *call);
      print(printed.value);
      all_completed = all_completed && printed.completed;
    }
  } else {
    Printed printed = run_call(*producer, single);
    print(printed.value);
    all_completed = printed.completed;
  }
  finish();
  return all_completed ? 0 : 1;
}
