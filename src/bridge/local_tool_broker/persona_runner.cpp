/*
 * Runs a child persona on a thread of its own for a tool call and returns its text as an object
 * with "agent" and "response". parent_authorization_for first reduces the dispatch context to one
 * of three states: no authorization, a refusal, or a grant with its spent uses. run_child_persona
 * branches on that state: a refusal ends the call, a grant takes the authorized run with a caller
 * context, and the empty state takes the plain run. Both runs go through run_on_child_thread,
 * where a one-shot channel shared with the thread bounds the caller's wait.
 */
#include "bridge/local_tool_broker/persona_runner.h"

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "bridge/runtime.h"

namespace orrivel::local_tool_broker {
namespace {

using ChildOutcome = std::expected<std::string, std::string>;

// The one-shot channel between a child's thread and its caller. The thread may outlive a caller
// whose wait ran out, so both hold it.
template <class T>
struct OneShot {
  // Guards `value` and `closed`, which the child's thread and the waiting caller both touch.
  std::mutex mutex;
  std::condition_variable ready;
  // Still empty once `closed` is set when the body threw before it could send.
  std::optional<T> value;
  bool closed = false;  // the thread ended, with or without sending
};

// Closes the channel however the thread's body ends (an escaping exception included).
template <class T>
struct CloseOnExit {
  std::shared_ptr<OneShot<T>> channel;
  ~CloseOnExit() {
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->ready.notify_all();
  }
};

// `kind` is a view, so its text must outlive the call; both callers pass literals.
struct Failures {
  std::string_view kind;
  std::string spawn;  // message prefixes
  std::string join;
};

// Runs `body` on the thread `thread_name` and waits for its value up to `wait`. The wait frees the
// caller's place when it is a pool worker. A thread still running when the wait ends is left to
// finish: it owns copies of all it uses and ends with its child run.
template <class T>
Result<T> run_on_child_thread(std::string thread_name, std::function<T()> body, std::chrono::milliseconds wait,
                              const Failures& failures) {
  auto channel = std::make_shared<OneShot<T>>();
  auto thread = runtime::spawn_named(std::move(thread_name), [channel, body = std::move(body)] {
    // Declared before the lock below, so it is destroyed after that lock is released. In the other
    // order its destructor would lock a mutex this thread already holds. It also means `closed` is
    // set only after the value is stored.
    CloseOnExit<T> closer{channel};
    T value = body();
    std::lock_guard lock(channel->mutex);
    channel->value.emplace(std::move(value));
  });
  if (!thread) return fail(std::string(failures.kind), failures.spawn + thread.error().message);

  std::optional<T> value;
  bool ended = false;
  {
    runtime::BlockingScope blocking;
    std::unique_lock lock(channel->mutex);
    // Waits for `closed` rather than for a value, so a body that throws wakes the caller too
    // instead of using up the whole wait.
    channel->ready.wait_for(lock, wait, [&] { return channel->closed; });
    ended = channel->closed;
    value = std::move(channel->value);
  }
  if (!ended) {
    // The pool joins it once its child run ends, without holding a worker's place meanwhile.
    auto abandoned = std::make_shared<runtime::NamedThread>(std::move(*thread));
    runtime::spawn_detached([abandoned] {
      runtime::BlockingScope waiting;
      (void)abandoned->join();
    });
    return fail(std::string(failures.kind),
                failures.join + "no outcome within " + std::to_string(wait.count()) + " ms");
  }
  (void)thread->join();
  if (!value) return fail(std::string(failures.kind), failures.join + "receiving on a closed channel");
  // Built in place because T may itself be a result type: a child's error then stays inside a
  // successful outer result, and the caller can tell it from a spawn or wait failure.
  return Result<T>(std::in_place, std::move(*value));
}

nlohmann::json persona_output(std::string_view name, std::string response) {
  return {{"agent", std::string(name)}, {"response", std::move(response)}};
}

}  // namespace

// The recursion refusal is returned as a value, not raised here; run_child_persona and
// agents_run_tool turn it into the call's error.
ParentAuthorization parent_authorization_for(const DispatchContext& ctx, const InvocationEnvelope& envelope) {
  if (!ctx.standingGrant) return std::monostate{};
  if (ctx.requestAuthorization) {
    const std::optional<std::string>& job = ctx.requestAuthorization->grant.jobId;
    if (job && job->size() >= kAgentRunContextPrefix.size() && job->starts_with(kAgentRunContextPrefix))
      return ErrorRecord{"subagent_recursion_denied", "a sub-agent cannot delegate to another sub-agent"};
  }
  ParentGrant grant;
  // Holds its own copy of the record and a clone of the key under shared ownership, since the
  // child's thread may still use them after the caller's wait ran out and `ctx` is gone.
  grant.standingGrant = std::make_shared<const StandingGrantHandle>(
      StandingGrantHandle{ctx.standingGrant->record, ctx.standingGrant->signing_key.clone()});
  grant.requestAuthorization = ctx.requestAuthorization;
  grant.ownerSourceText = ctx.ownerSourceText;
  // The count saturates: index 0 gives 1 use spent, while 4294967295 stays as it is, because
  // adding 1 would wrap to 0 and report an unused grant.
  const std::uint32_t index = request_use_index(ctx.priorGrantUses, envelope.sequence, ctx.grantSequenceBase);
  // This call is use `index` (counted from 0) of the parent grant, so index + 1 uses are spent.
  grant.usesSpent = index == std::numeric_limits<std::uint32_t>::max() ? index : index + 1;
  return grant;
}

const ChildPersonaRuns& saved_subagent_runs() {
  static const ChildPersonaRuns runs{
      [](std::string_view name, std::string_view request, const agent::InvocationContext& context) {
        return agent::run_saved_subagent(name, request, context);
      },
      [](std::string_view name, std::string_view request) { return agent::subagent_persona_request(name, request); }};
  return runs;
}

// Splits error text at the first ": " into kind and message: "io_failed: open: denied" gives kind
// "io_failed" and message "open: denied". Text without that separator becomes the message of
// "subagent_failed".
Result<std::string> child_persona_result(const ChildOutcome& outcome) {
  if (outcome) return *outcome;
  const std::string& text = outcome.error();
  const std::size_t split = text.find(": ");
  if (split == std::string::npos) return fail("subagent_failed", text);
  return fail(text.substr(0, split), text.substr(split + 2));
}

Result<nlohmann::json> run_child_persona(const local_tool_host::HostPin& pin, std::string_view name,
                                         std::string_view request, const ParentAuthorization& parent,
                                         const ChildPersonaOptions& options) {
  if (const auto* refusal = std::get_if<ErrorRecord>(&parent)) return fail(*refusal);
  TRY(local_tool_host::verify_host_pin(pin));
  const ChildPersonaRuns& runs = options.runs ? *options.runs : saved_subagent_runs();
  // The thread's body captures these copies, not the views, whose text may be gone if the child
  // outlasts the wait.
  std::string owned_name(name), owned_request(request);

  if (const auto* grant = std::get_if<ParentGrant>(&parent)) {
    agent::InvocationContext context;
    // A standing grant without a request authorization still takes the authorized run, but with
    // `context.authorization` left unset.
    if (grant->requestAuthorization) {
      agent::CallerAuthorization caller;
      caller.standing = grant->standingGrant;
      caller.grant = grant->requestAuthorization->grant;
      caller.owner_principal = grant->requestAuthorization->ownerPrincipal;
      caller.uses_spent = grant->usesSpent;
      caller.source_text = grant->ownerSourceText;
      context.authorization = std::move(caller);
    }
    // Copied out of `runs`, since the caller may own that table and the thread may outlive the
    // call.
    auto run = runs.authorized;
    std::function<ChildOutcome()> body = [run, owned_name, owned_request, context = std::move(context)] {
      return run(owned_name, owned_request, context);
    };
    const Failures failures{"runtime_failed", "spawn child persona: ", "join child persona: "};
    // Two layers of failure: this TRY passes on spawn and wait errors as "runtime_failed", the
    // next one the child's own error under the kind parsed from its text.
    ChildOutcome outcome = TRY(run_on_child_thread<ChildOutcome>("agents-run", std::move(body), options.wait, failures));
    return persona_output(name, TRY(child_persona_result(outcome)));
  }

  TRY(local_tool_host::verify_host_pin(pin));
  auto run = runs.plain;
  std::function<Result<std::string>()> body = [run, owned_name, owned_request] { return run(owned_name, owned_request); };
  const Failures failures{"io_failed", "spawn temporary runtime for agents.run: ",
                          "join temporary runtime for agents.run: "};
  Result<std::string> outcome =
      TRY(run_on_child_thread<Result<std::string>>("self-healing-agents.run", std::move(body), options.wait, failures));
  // The plain run already reports a structured error, so it is passed on whole, without the text
  // splitting of the authorized path.
  if (!outcome) return fail(outcome.error());
  return persona_output(name, std::move(*outcome));
}

// A missing or non-string "name" or "request" is passed on as empty text, not refused here.
Result<nlohmann::json> agents_run_tool(const local_tool_host::HostPin& pin, const ParentAuthorization& parent,
                                       const InvocationEnvelope& envelope, const ChildPersonaOptions& options) {
  if (const auto* refusal = std::get_if<ErrorRecord>(&parent)) return fail(*refusal);
  auto text_of = [&](const char* key) {
    auto it = envelope.args.find(key);
    return it != envelope.args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return run_child_persona(pin, text_of("name"), text_of("request"), parent, options);
}

}  // namespace orrivel::local_tool_broker
