/*
 * Sends DevTools commands to a browser over a pair of pipes, as JSON messages that each end in a
 * NUL, and matches replies to callers by id. A caller registers its command under the state mutex,
 * writes it under a separate send lock, then waits on the command's cancel source. One detached
 * reader thread splits the incoming bytes and fires those sources. The end of a pipe is final:
 * waiting commands are failed and later ones refused. The functions on top take a lease, fetch the
 * live pipe, attach to a page, and turn pipe failures into error records.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "bridge/browser_automation.h"
#include "bridge/browser_proxy/socket_io.h"
#include "bridge/json_strict.h"

namespace orrivel::browser_automation {

using browser_io::IoEnd;
using browser_io::Waiters;

namespace {

ErrorRecord cdp_error(std::string message) { return ErrorRecord{"cdp_error", std::move(message)}; }


// A cancellation during I/O ends the whole browser session before it is reported.
ErrorRecord torn_down(LeaseCancelReason reason) {
  teardown_browser_session();
  return lease_failure_error(reason);
}

ErrorRecord closed_before_reply(std::string_view method) {
  return cdp_error(fmt::format("{}: the page closed the connection before replying", method));
}

// Bounds one read, not one message: a message may span several chunks, and a chunk may hold
// several messages.
constexpr std::size_t kReadChunk = 64 * 1024;

json::ParseOptions page_json_options() {
  json::ParseOptions options;
  options.lone_surrogates_as_replacement = true;
  return options;
}

}  // namespace

// One command waiting for its reply: the reader fills `outcome` and fires `done`.
struct PendingCommand {
  std::string method;
  // Has no lock of its own. Whoever removes the command from `pending` fills this in and then
  // cancels `done`; the caller reads it only after seeing `done` cancelled.
  std::optional<std::expected<nlohmann::json, PipeEnd>> outcome{};
  runtime::CancelSource done{};
};

// Held by both the pipe handle and the reader thread, so the descriptors stay open until both have
// let go.
struct DevToolsPipe::State {
  fs::UniqueFd to_browser;
  fs::UniqueFd from_browser;
  runtime::CancelSource stop_source{};
  std::atomic<std::uint64_t> next_id{1};
  // Zero means no session is bound yet, and the reader then tears nothing down when the pipe
  // closes.
  std::atomic<std::uint64_t> session_id{0};
  // Set under `mutex` in the same step that empties `pending`, so a new command is either
  // registered in time to be failed or sees this flag. It is atomic so that ended() can read it
  // without the lock.
  std::atomic<bool> ended{false};
  // Held across one whole message and its NUL: a pipe write over 4 KiB is not atomic, and two
  // messages interleaved would garble both.
  std::timed_mutex send_lock;
  std::mutex mutex;  // the members below
  // Being in this map decides who finishes a command: a reply, a pipe failure and a caller giving
  // up each remove the entry under the lock, so only one of them gets it.
  std::map<std::uint64_t, std::shared_ptr<PendingCommand>> pending;
  std::optional<std::string> attached;

  // Every waiting command ends with `end(method)`; later ones see `ended`.
  template <class F>
  void fail_waiting(F&& end, bool pipe_ended) {
    std::map<std::uint64_t, std::shared_ptr<PendingCommand>> failed;
    {
      std::lock_guard lock(mutex);
      if (pipe_ended) {
        ended = true;
        attached.reset();
      }
      // Taking the whole map lets the commands be finished and their callers woken without holding
      // the mutex. When the pipe goes on, a command registered after this point is left alone.
      failed.swap(pending);
    }
    for (auto& [id, command] : failed) {
      command->outcome = std::unexpected(end(command->method));
      // Fired after the outcome is stored, because the woken caller reads it straight away.
      command->done.cancel();
    }
  }

  // May run more than once: a repeat finds nothing waiting, since `ended` stops new commands from
  // registering.
  void end_pipe() {
    fail_waiting([](const std::string& method) { return PipeEnd{PipeEnd::closed, closed_before_reply(method)}; }, true);
  }

  // Runs on the reader thread. A message with an unsigned id is a reply and finishes one command;
  // anything else is treated as an event, of which only a page detaching matters.
  void deliver(const nlohmann::json& message) {
    if (!message.is_object()) return;
    auto id = message.find("id");
    if (id != message.end() && id->is_number_unsigned()) {
      std::shared_ptr<PendingCommand> command;
      {
        std::lock_guard lock(mutex);
        auto found = pending.find(id->get<std::uint64_t>());
        // The caller has already given up or been failed, so the late reply is dropped.
        if (found == pending.end()) return;
        command = std::move(found->second);
        pending.erase(found);
      }
      if (auto error = message.find("error"); error != message.end()) {
        // An error that is not an object, or has no string message, still ends the command with
        // the general text. For the method "Page.navigate", an error message "No target" becomes
        // "Page.navigate: No target".
        auto text = error->is_object() ? error->find("message") : error->end();
        const std::string said = error->is_object() && text != error->end() && text->is_string()
                                     ? text->get<std::string>()
                                     : std::string("unknown CDP error");
        command->outcome = std::unexpected(PipeEnd{PipeEnd::failed, cdp_error(command->method + ": " + said)});
      } else if (auto result = message.find("result"); result != message.end()) {
        command->outcome = *result;
      } else {
        // A reply with neither an error nor a result counts as success with a null value.
        command->outcome = nlohmann::json();
      }
      command->done.cancel();
      return;
    }
    // The page the tools act on stays theirs until the browser says it has gone.
    auto method = message.find("method");
    if (method == message.end() || *method != "Target.detachedFromTarget") return;
    auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return;
    auto session = params->find("sessionId");
    if (session == params->end() || !session->is_string()) return;
    std::lock_guard lock(mutex);
    // A detach of some other session leaves the remembered page alone.
    if (attached == session->get<std::string>()) attached.reset();
  }
};

namespace {

// The reader: messages split at their NUL and handed out until the pipe ends or is stopped.
void read_pipe(const std::shared_ptr<DevToolsPipe::State>& state) {
  const runtime::CancelToken stop = state->stop_source.token();
  // The reader has no lease and no deadline, so a quiet browser can keep it waiting until a stop.
  const Waiters waiters{&stop, nullptr, std::nullopt};
  std::string message;
  bool skipping = false;  // inside a message over the bound, up to its NUL
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    if (!browser_io::wait_fd(state->from_browser.get(), POLLIN, waiters)) return;  // stopped
    const ssize_t got = ::read(state->from_browser.get(), chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is end of file: the browser's side of the reply pipe is closed. Other read errors end
    // the pipe in the same way.
    if (got <= 0) break;
    std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
    while (!bytes.empty()) {
      const auto nul = bytes.find('\0');
      // Without a NUL, this takes all that is left. With "x" already held, the bytes "ab", NUL,
      // "cd" complete the message "xab" and leave "cd" to start the next.
      const std::string_view part = bytes.substr(0, nul);
      if (!skipping) {
        // Checked before appending, so the buffer never grows past the bound.
        if (message.size() + part.size() > kMaxCdpMessageBytes) {
          skipping = true;
          message.clear();
          message.shrink_to_fit();
          // The oversized message is never parsed, so the command it answers is unknown and all
          // waiting ones are failed. The pipe itself stays usable for later commands.
          state->fail_waiting(
              [](const std::string&) { return PipeEnd{PipeEnd::failed, cdp_error("read: message exceeds 16 MiB")}; },
              false);
        } else {
          message.append(part);
        }
      }
      if (nul == std::string_view::npos) break;
      bytes.remove_prefix(nul + 1);
      if (!skipping) {
        // A reply carries page text as the page holds it, lone surrogates and all.
        json::ParseOptions options = page_json_options();
        options.refuse_duplicate_keys = false;
        // Text that does not parse is dropped without ending the pipe; a command it answered goes
        // on waiting for its deadline or the end of its lease.
        if (auto parsed = json::parse_strict(message, options)) state->deliver(*parsed);
      }
      skipping = false;
      message.clear();
    }
  }
  // stop() and a failed send in call() run end_pipe themselves after cancelling, so the reader
  // leaves without starting a teardown.
  if (state->stop_source.is_cancelled()) return;
  // Callers are released before the teardown begins, so none of them waits through it.
  state->end_pipe();
  if (const auto id = state->session_id.load(); id != 0) {
    std::fprintf(stderr, "[browser_automation] the browser closed its DevTools pipe: closing the managed browser\n");
    teardown_browser_session_of(id);
  }
}

// The whole of `bytes` into the pipe. A write cut off inside the message leaves the pipe unusable.
std::expected<void, IoEnd> write_message(int fd, std::string_view bytes, const Waiters& waiters) {
  // Writing to a pipe nobody reads raises SIGPIPE, which by default kills the process. With the
  // signal blocked, the write fails with EPIPE instead.
  process::SigpipeBlock sigpipe_block;
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put >= 0) {
      // A non-blocking pipe may take only part of a long message: if 65536 of 100000 bytes go in,
      // the remaining 34464 are sent on the next rounds.
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    // call() compares this text with "EPIPE" to recognise a browser that has gone, so the two must
    // stay the same.
    if (errno != EAGAIN) return std::unexpected(IoEnd{IoEnd::failed, errno == EPIPE ? "EPIPE" : errno_text(errno)});
    auto ready = browser_io::wait_fd(fd, POLLOUT, waiters);
    if (!ready) return std::unexpected(std::move(ready.error()));
  }
  return {};
}

PipeEnd lease_end(LeaseCancelReason reason) { return PipeEnd{PipeEnd::lease_ended, {}, reason}; }

}  // namespace

// Close-on-exec keeps these descriptors from surviving an exec as they stand. A stray copy of the
// reply pipe's write end in another process would hide the end of file the reader relies on.
Result<DevToolsPipeEnds> make_devtools_pipe_ends() {
  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return fail("launch_failed", "create DevTools pipe: " + errno_text(errno));
  if (::pipe2(replies, O_CLOEXEC) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(commands[0]);
    ::close(commands[1]);
    return fail("launch_failed", "create DevTools pipe: " + errno_text(err));
  }
  DevToolsPipeEnds ends;
  // In each pair, index 0 is the read end and index 1 the write end, so the browser gets the read
  // end of one pipe and the write end of the other.
  ends.browser_in = fs::UniqueFd(commands[0]);
  ends.to_browser = fs::UniqueFd(commands[1]);
  ends.from_browser = fs::UniqueFd(replies[0]);
  ends.browser_out = fs::UniqueFd(replies[1]);
  return ends;
}

// Owns both descriptors from the moment of the call, so they are closed on failure too. The
// returned pipe is not bound to a session until bind_session is called.
Result<DevToolsPipe> DevToolsPipe::open(fs::UniqueFd to_browser, fs::UniqueFd from_browser) {
  auto state = std::make_shared<State>();
  // Writes wait in poll, raced against the lease, rather than in the kernel.
  const int flags = ::fcntl(to_browser.get(), F_GETFL);
  if (flags < 0 || ::fcntl(to_browser.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("launch_failed", "prepare DevTools pipe: " + errno_text(errno));
  state->to_browser = std::move(to_browser);
  state->from_browser = std::move(from_browser);
  auto thread = runtime::spawn_named("browser-devtools-reader", [state] { read_pipe(state); });
  if (!thread) return fail("launch_failed", "spawn DevTools reader: " + thread.error().message);
  // Never joined: the reader may be the thread that drops the session it serves.
  if (auto detached = thread->detach(); !detached) {
    // The thread is already running with its own hold on the state, so it has to be told to stop.
    state->stop_source.cancel();
    return fail("launch_failed", "spawn DevTools reader: " + detached.error().message);
  }
  DevToolsPipe pipe;
  pipe.state_ = std::move(state);
  return pipe;
}

void DevToolsPipe::bind_session(std::uint64_t id) const {
  if (state_) state_->session_id = id;
}

void DevToolsPipe::stop() const noexcept {
  if (!state_) return;
  // Cancelled before the pipe is ended, so the reader takes this as a stop rather than a closed
  // browser.
  state_->stop_source.cancel();
  state_->end_pipe();
}

bool DevToolsPipe::ended() const noexcept { return !state_ || state_->ended; }

std::optional<std::string> DevToolsPipe::attached_page() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->attached;
}

void DevToolsPipe::set_attached_page(std::string session_id) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Checked under the mutex that end_pipe uses to clear the page, so an ended pipe cannot gain one
  // again.
  if (!state_->ended) state_->attached = std::move(session_id);
}

// An empty `session_id` addresses the browser itself. The one deadline covers waiting for the send
// lock, writing, and waiting for the reply. For a first command the text is
// {"id":1,"method":"Target.getTargets","params":{}} and a NUL.
std::expected<nlohmann::json, PipeEnd> DevToolsPipe::call(std::string_view session_id, std::string_view method,
                                                          const nlohmann::json& params, OutboundLease& lease,
                                                          runtime::Clock::time_point deadline) const {
  if (!state_) return std::unexpected(PipeEnd{PipeEnd::closed, no_browser_session_error()});
  auto& state = *state_;
  const std::uint64_t id = state.next_id++;
  nlohmann::ordered_json command;
  command["id"] = id;
  if (!session_id.empty()) command["sessionId"] = session_id;
  command["method"] = method;
  command["params"] = params;
  std::string text = json::dump_compact(command);
  // JSON escapes control characters inside strings, so the only raw NUL is this terminator.
  text.push_back('\0');

  auto waiting = std::make_shared<PendingCommand>();
  waiting->method = std::string(method);
  {
    std::lock_guard lock(state.mutex);
    // The browser had gone before this command: there is no session to answer it, rather than
    // a page that broke off.
    if (state.ended) return std::unexpected(PipeEnd{PipeEnd::closed, no_browser_session_error()});
    // Registered before the write, since the reply may arrive before the write has returned here.
    state.pending.emplace(id, waiting);
  }
  // Harmless if a reply has already taken the entry; otherwise a later reply finds no match and is
  // dropped.
  auto forget = [&] {
    std::lock_guard lock(state.mutex);
    state.pending.erase(id);
  };

  // The send lock, raced against the lease and the deadline.
  std::unique_lock send(state.send_lock, std::defer_lock);
  // The mutex cannot wait on a lease, so the wait is cut into 50 ms slices with both limits
  // checked between them. Giving up here has written nothing, so the pipe stays usable.
  while (!send.try_lock_for(std::chrono::milliseconds(50))) {
    if (auto reason = lease_cancel_reason(lease)) {
      forget();
      return std::unexpected(lease_end(*reason));
    }
    if (runtime::Clock::now() >= deadline) {
      forget();
      return std::unexpected(PipeEnd{PipeEnd::deadline});
    }
  }
  const Waiters waiters{nullptr, &lease, deadline};
  auto written = write_message(state.to_browser.get(), text, waiters);
  // Released before waiting for the reply, so other commands can be sent meanwhile.
  send.unlock();
  if (!written) {
    forget();
    // What was cut off inside a message would garble the next one: the pipe is done with.
    state.stop_source.cancel();
    state.end_pipe();
    switch (written.error().kind) {
      case IoEnd::lease_ended:
        return std::unexpected(lease_end(written.error().reason));
      case IoEnd::deadline:
        return std::unexpected(PipeEnd{PipeEnd::deadline});
      default:
        if (written.error().text == "EPIPE") return std::unexpected(PipeEnd{PipeEnd::closed, no_browser_session_error()});
        return std::unexpected(PipeEnd{PipeEnd::failed, cdp_error(fmt::format("send {}: {}", method, written.error().text))});
    }
  }

  const runtime::CancelToken done = waiting->done.token();
  if (auto reason = lease_cancelled_until(lease, deadline, &done)) {
    forget();
    return std::unexpected(lease_end(*reason));
  }
  // The wait also ends without a reason when the deadline passes; only a fired `done` means there
  // is an outcome to read.
  if (!done.is_cancelled()) {
    forget();
    return std::unexpected(PipeEnd{PipeEnd::deadline});
  }
  return std::move(*waiting->outcome);
}

ErrorRecord lease_failure_error(LeaseCancelReason reason) {
  if (reason == LeaseCancelReason::halted)
    return ErrorRecord{"input_halted", "browser operation terminated by global halt"};
  return ErrorRecord{"input_cancelled", "browser operation cancelled because its global execution lease expired"};
}

namespace {

// Also serves as a marker: choose_devtools_page compares errors with it to tell a missing page
// from a failed command.
const ErrorRecord kNoPage{"no_session", "the automation browser has no open page"};

// One look at the browser's targets: the first page with an http, https or about:blank address,
// attached. `navigating` is set when a page between two documents (an empty address) was seen;
// `listed` when any page was.
std::expected<std::string, PipeEnd> choose_page_once(const DevToolsPipe& pipe, OutboundLease& lease,
                                                     runtime::Clock::time_point deadline, bool& navigating,
                                                     bool& listed) {
  auto targets = pipe.call("", "Target.getTargets", nlohmann::json::object(), lease, deadline);
  if (!targets) return std::unexpected(std::move(targets.error()));
  const nlohmann::json* infos = nullptr;
  if (targets->is_object())
    if (auto found = targets->find("targetInfos"); found != targets->end() && found->is_array()) infos = &*found;
  if (!infos) return std::unexpected(PipeEnd{PipeEnd::failed, kNoPage});
  for (const auto& entry : *infos) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    auto url = entry.find("url");
    if (type == entry.end() || !type->is_string() || *type != "page") continue;
    if (url == entry.end() || !url->is_string()) continue;
    // Set before the address is judged, so a page with an unsupported scheme counts as listed
    // though it is never chosen.
    listed = true;
    const std::string& address = url->get_ref<const std::string&>();
    if (address.empty()) navigating = true;
    if (!address.starts_with("http://") && !address.starts_with("https://") && address != "about:blank") continue;
    auto target = entry.find("targetId");
    if (target == entry.end() || !target->is_string()) return std::unexpected(PipeEnd{PipeEnd::failed, kNoPage});
    // With `flatten`, commands for the page travel over this same pipe and carry the session id at
    // the top level, which is how call() writes it.
    auto attached = pipe.call("", "Target.attachToTarget", nlohmann::json{{"targetId", *target}, {"flatten", true}},
                              lease, deadline);
    if (!attached) return std::unexpected(std::move(attached.error()));
    auto session = attached->is_object() ? attached->find("sessionId") : attached->end();
    if (!attached->is_object() || session == attached->end() || !session->is_string())
      return std::unexpected(PipeEnd{PipeEnd::failed, kNoPage});
    // Remembered so that later choices return this session without listing or attaching again.
    pipe.set_attached_page(session->get<std::string>());
    return session->get<std::string>();
  }
  return std::unexpected(PipeEnd{PipeEnd::failed, kNoPage});
}

// The record a caller outside the launch reports for a pipe failure.
ErrorRecord call_error(PipeEnd end, std::string_view method) {
  // Only a lost lease takes the browser session down; a timeout or a failed command leaves it
  // standing here.
  switch (end.kind) {
    case PipeEnd::lease_ended:
      return torn_down(end.reason);
    case PipeEnd::deadline:
      return ErrorRecord{"timeout", fmt::format("{} timed out", method)};
    default:
      return std::move(end.error);
  }
}

}  // namespace

// A page already attached is returned without sending a command. With `until_listed`, an empty
// page list is retried as well, which suits a browser still opening its first page.
std::expected<std::string, PipeEnd> choose_devtools_page(const DevToolsPipe& pipe, OutboundLease& lease,
                                                         runtime::Clock::time_point give_up, bool until_listed) {
  if (auto attached = pipe.attached_page()) return *attached;
  // A click that leaves for another site can answer before the page has moved: the list is read
  // again until the page has an address, so the caller never takes the swap for a closed page.
  for (;;) {
    bool navigating = false;
    bool listed = false;
    // Each look gets its own limit, trimmed to the time left overall.
    const auto deadline = std::min(runtime::Clock::now() + kDevToolsLimit, give_up);
    auto page = choose_page_once(pipe, lease, deadline, navigating, listed);
    if (page) return page;
    // Only the no-page result is retried. A list whose sole page has an unsupported address is
    // final even with `until_listed`, because `listed` is then true and `navigating` false.
    const bool again = page.error().kind == PipeEnd::failed && page.error().error == kNoPage &&
                       (navigating || (until_listed && !listed));
    if (!again) return page;
    if (runtime::Clock::now() >= give_up) return std::unexpected(PipeEnd{PipeEnd::deadline});
    if (auto reason = lease_cancelled_until(lease, std::min(runtime::Clock::now() + kPageListRetry, give_up)))
      return std::unexpected(lease_end(*reason));
  }
}

// Returns the session id of the one chosen page, not a list, attaching to it if needed.
Result<std::string> devtools_list_pages() {
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::unexpected(lease_failure_error(lease.error()));
  auto pipe = live_browser_pipe();
  if (!pipe) return std::unexpected(no_browser_session_error());
  auto page = choose_devtools_page(*pipe, *lease, runtime::Clock::now() + kDevToolsLimit, false);
  if (!page) {
    // Between two documents past the limit, the page is reported as missing, as before it moved.
    if (page.error().kind == PipeEnd::deadline) return std::unexpected(kNoPage);
    return std::unexpected(call_error(std::move(page.error()), "Target.getTargets"));
  }
  return std::move(*page);
}

Result<nlohmann::json> cdp_call(std::string_view session_id, std::string_view method, const nlohmann::json& params) {
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::unexpected(lease_failure_error(lease.error()));
  auto pipe = live_browser_pipe();
  if (!pipe) return std::unexpected(no_browser_session_error());
  auto reply = pipe->call(session_id, method, params, *lease, runtime::Clock::now() + kDevToolsLimit);
  // Handled before the general lease check below, which would report the lost lease without ending
  // the session.
  if (!reply && reply.error().kind == PipeEnd::lease_ended) return std::unexpected(torn_down(reply.error().reason));
  // A halt that lands after the reply discards it; the session is left to the watcher.
  if (auto reason = lease_cancel_reason(*lease)) return std::unexpected(lease_failure_error(*reason));
  if (!reply) return std::unexpected(call_error(std::move(reply.error()), method));
  return std::move(*reply);
}

// Leaves the duplicate-key option at its default, unlike the reader.
Result<nlohmann::json> parse_page_json(std::string_view text) { return json::parse_strict(text, page_json_options()); }

// A string value comes back as it is and other values as compact JSON, so the string "7" and the
// number 7 both give 7. A script yielding undefined has no `value` and ends in the error at the
// bottom.
Result<std::string> cdp_runtime_evaluate(std::string_view session_id, std::string_view expression) {
  const nlohmann::json params{
      {"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}};
  auto result = TRY(cdp_call(session_id, "Runtime.evaluate", params));
  if (result.is_object()) {
    // A script that throws still gets a successful reply, so this must be looked at before the
    // value. The exception's description is preferred, then the general text, then the fixed
    // message.
    if (auto details = result.find("exceptionDetails"); details != result.end()) {
      std::string message = "script raised an exception";
      if (details->is_object()) {
        auto exception = details->find("exception");
        auto text = details->find("text");
        if (exception != details->end() && exception->is_object() && exception->contains("description") &&
            (*exception)["description"].is_string())
          message = (*exception)["description"].get<std::string>();
        else if (text != details->end() && text->is_string())
          message = text->get<std::string>();
      }
      return fail("page_error", std::move(message));
    }
    if (auto inner = result.find("result"); inner != result.end() && inner->is_object()) {
      if (auto value = inner->find("value"); value != inner->end()) {
        if (value->is_string()) return value->get<std::string>();
        return json::dump_compact(*value);
      }
    }
  }
  return fail("page_error", "script returned no value");
}

}  // namespace orrivel::browser_automation
