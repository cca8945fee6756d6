/*
 * Carries JSON messages between the pages in the web views and the native side. A script injected
 * at document start gives the page invoke, listen and emit; what it posts arrives in
 * on_script_message, which checks origin, form and token before passing it on by kind to the
 * command registry, the native listeners or the ready handling. Events in the other direction go
 * through PageBridge::emit, which runs a script in each view, or queues it until that view's
 * document has reported ready. The views share one State, with its token and listeners, while
 * readiness and the queue are kept per view.
 */
#include "lib/desktop/bridge.h"

#include <cstdio>
#include <deque>

#include <fmt/core.h>

#include "bridge/codec.h"
#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "lib/desktop/assets_scheme.h"
#include "lib/desktop/main_thread.h"

namespace orrivel::desktop {
namespace {

using nlohmann::json;

// The script, the signal's detail and the handler registration must agree on this name, or
// messages do not reach on_script_message.
constexpr const char* kHandlerName = "orrivel";
// Events for a page that is still loading wait here; a page that never finishes loading must not
// make the queue grow without end.
constexpr size_t kMaxPendingEvents = 256;

// The token is known only to the script injected into the app's own pages; a message without it
// did not come from that script. The origin test runs first anyway (the view's current URI).
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.top !== window || location.origin !== "@ORIGIN@") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = "@TOKEN@";
  const listeners = new Map();
  const send = (message) => {
    try {
      return Promise.resolve(post(JSON.stringify(Object.assign({ t: token }, message))));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  const call = (message) =>
    send(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  const invoke = (name, args) => call({ k: "invoke", name: String(name), args: args === undefined ? {} : args });
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const wrapped = (message) => handler(message);
    listeners.get(name).add(wrapped);
    return () => { const set = listeners.get(name); if (set) set.delete(wrapped); };
  };
  const emit = (event, payload) =>
    call({ k: "emit", event: String(event), payload: payload === undefined ? null : payload }).then(() => undefined);
  const deliver = (message) => {
    const set = listeners.get(message.event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler({ event: message.event, payload: message.payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, "orrivel", { value: Object.freeze({ invoke, listen, emit }), enumerable: true });
  Object.defineProperty(window, "__orrivelDeliver", { value: deliver });
  const ready = () => { send({ k: "ready" }); };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();)JS";

// The search resumes after the inserted value, so a value that contains the key is not expanded
// again and the loop ends.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// ASCII-only JSON: safe inside a script whatever the payload holds (U+2028, invalid UTF-8).
template <class J>
std::string script_json(const J& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}


}  // namespace

// One attached view. It lives on the heap because its address is the signal handlers' user data
// and the address of `view` is a GObject weak pointer; growth of the vector moves only the
// unique_ptr.
struct ViewEntry {
  PageBridge::State* state = nullptr;
  WebKitWebView* view = nullptr;  // weak: cleared when the view goes away
  WebKitUserContentManager* manager = nullptr;  // held
  std::string window;
  // Set by the page's ready message and cleared when a new load starts; while false, events go to
  // `pending`.
  bool ready = false;
  std::deque<std::string> pending;
  gulong message_handler = 0;
  gulong load_handler = 0;
};

// The registry is held by reference and the permissions as a span, so both must outlive the
// bridge.
struct PageBridge::State {
  const commands::CommandRegistry& registry;
  std::span<const CommandPermission> permissions;
  std::string token;
  std::string script;
  std::vector<std::unique_ptr<ViewEntry>> views;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;
};

namespace {

// Runs without a completion callback, so an exception thrown by the script is not reported here.
void deliver(ViewEntry& entry, const std::string& script) {
  if (!entry.view) return;
  webkit_web_view_evaluate_javascript(entry.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void reply_text(WebKitScriptMessageReply* reply, JSCValue* context_of, const std::string& text) {
  // A JavaScript string has to be created in a context; the one that the incoming message value
  // belongs to is used.
  JSCValue* out = jsc_value_new_string(jsc_value_get_context(context_of), text.c_str());
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
}

// The error reply rejects the page's promise outright. A failed command differs: its reply
// resolves with an "ok": false envelope, which the injected script then throws as the error.
void refuse(ViewEntry& entry, WebKitScriptMessageReply* reply, std::string_view uri, std::string_view why) {
  diagnostic_line(fmt::format("[bridge] refused a message in the {} window from {}: {}", entry.window, uri, why));
  webkit_script_message_reply_return_error_message(reply, "refused");
}

// The window name used for the permission test and the dispatch comes from the entry, not from the
// message, so a page cannot ask under another window's name.
void handle_invoke(ViewEntry& entry, const json& message, JSCValue* value, WebKitScriptMessageReply* reply) {
  PageBridge::State& state = *entry.state;
  auto name_it = message.find("name");
  if (name_it == message.end() || !name_it->is_string()) {
    reply_text(reply, value, answer_envelope(fail(invalid_args_error("invoke needs a command name"))));
    return;
  }
  std::string name = name_it->get<std::string>();
  if (!command_allowed(state.permissions, entry.window, name)) {
    reply_text(reply, value, answer_envelope(fail(command_not_allowed_error(entry.window, name))));
    return;
  }
  auto args_it = message.find("args");
  json args = args_it == message.end() ? json::object() : *args_it;
  // The answer may come after this handler has returned, so the reply and the value are kept alive
  // by references of their own. They are released only in the closure posted below, which means
  // the registry has to call back exactly once per dispatch: a second call would release them
  // twice, and none would leak them.
  webkit_script_message_reply_ref(reply);
  g_object_ref(value);
  state.registry.dispatch(std::move(name), std::move(args), entry.window, [reply, value](commands::CommandResult answer) {
    // WebKit and JavaScript objects belong to the main thread, so only the finished text crosses
    // over. The entry is not captured, so the answer does not depend on it still existing.
    run_on_main([reply, value, text = answer_envelope(answer)] {
      reply_text(reply, value, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(value);
    });
  });
}

void handle_emit(ViewEntry& entry, const json& message, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto event_it = message.find("event");
  // The prefix test is the whole check: "orrivel:x" passes and "x" is refused, whether or not
  // there is a listener for it.
  if (event_it == message.end() || !event_it->is_string() || !event_it->get<std::string>().starts_with("orrivel:")) {
    reply_text(reply, value, answer_envelope(fail(invalid_args_error("an event name starts with orrivel:"))));
    return;
  }
  std::string event = event_it->get<std::string>();
  auto payload_it = message.find("payload");
  json payload = payload_it == message.end() ? json() : *payload_it;
  // The page is answered before the listeners run, so success means that the event was accepted,
  // not that something handled it.
  reply_text(reply, value, answer_envelope(commands::Answer()));
  auto found = entry.state->listeners.find(event);
  if (found == entry.state->listeners.end()) return;
  // A listener may add listeners; walk a copy.
  std::vector<PageBridge::Listener> listeners = found->second;
  for (const auto& listener : listeners) listener(entry.window, payload);
}

// Sends the queued events oldest first. Each script leaves the queue before it is delivered.
void handle_ready(ViewEntry& entry) {
  entry.ready = true;
  while (!entry.pending.empty()) {
    std::string script = std::move(entry.pending.front());
    entry.pending.pop_front();
    deliver(entry, script);
  }
}

// The checks run from origin to string, JSON object, token and kind, and the first that fails
// refuses the message. TRUE on each path tells WebKit that the reply is taken care of, whether it
// was sent here or is still owed by a running command.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  ViewEntry& entry = *static_cast<ViewEntry*>(data);
  // The address is the view's current one, not something the message claims. A view that is gone
  // gives an empty address, which fails the origin test.
  const char* uri_c = entry.view ? webkit_web_view_get_uri(entry.view) : nullptr;
  std::string uri = uri_c ? uri_c : "";
  if (!is_app_origin(uri)) {
    refuse(entry, reply, uri, "not the app's origin");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    refuse(entry, reply, uri, "not a bridge message");
    return TRUE;
  }
  // The string is a fresh allocation owned by this function, so it is freed right after parsing,
  // ahead of the early returns.
  char* text = jsc_value_to_string(value);
  auto message = orrivel::json::parse_strict(text ? text : "");
  g_free(text);
  if (!message || !message->is_object()) {
    refuse(entry, reply, uri, "not a bridge message");
    return TRUE;
  }
  auto token = message->find("t");
  if (token == message->end() || !token->is_string() || !ct_equal(token->get<std::string>(), entry.state->token)) {
    refuse(entry, reply, uri, "no bridge token");
    return TRUE;
  }
  // A missing or non-string kind becomes the empty string and ends in the refusal at the bottom.
  auto kind_it = message->find("k");
  std::string kind = kind_it != message->end() && kind_it->is_string() ? kind_it->get<std::string>() : "";
  if (kind == "invoke") {
    handle_invoke(entry, *message, value, reply);
  } else if (kind == "emit") {
    handle_emit(entry, *message, value, reply);
  } else if (kind == "ready") {
    reply_text(reply, value, answer_envelope(commands::Answer()));
    handle_ready(entry);
  } else {
    refuse(entry, reply, uri, "unknown message kind");
  }
  return TRUE;
}

// Events still queued for the previous document stay in `pending` and go to the next one that
// reports ready.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has no listeners yet: hold events until its bridge announces itself.
  if (event == WEBKIT_LOAD_STARTED) static_cast<ViewEntry*>(data)->ready = false;
}

}  // namespace

// Gives {"ok":true,"value":…} or {"ok":false,"error":…}, the form that `call` in the injected
// script unpacks into a resolved or rejected promise. The ordered type keeps "ok" first.
std::string answer_envelope(const commands::CommandResult& answer) {
  nlohmann::ordered_json envelope;
  if (answer) {
    envelope["ok"] = true;
    envelope["value"] = *answer;
  } else {
    envelope["ok"] = false;
    envelope["error"] = commands::error_json(answer.error());
  }
  return script_json(envelope);
}

// One token is drawn per bridge and written into the script text once, so all views attached to
// this bridge send the same one.
PageBridge::PageBridge(const commands::CommandRegistry& registry, std::span<const CommandPermission> permissions)
    : state_(std::make_shared<State>(State{registry, permissions, random_hex(32), {}, {}, {}})) {
  std::string script(kBridgeScript);
  script = replace_all(std::move(script), "@ORIGIN@", kAppOrigin);
  script = replace_all(std::move(script), "@HANDLER@", kHandlerName);
  state_->script = replace_all(std::move(script), "@TOKEN@", state_->token);
}

// Undoes attach for each entry before the entries are freed. A signal handler left connected would
// be called with a dangling entry, and a weak pointer left in place would make GObject write null
// into freed memory when the view dies.
PageBridge::~PageBridge() {
  for (auto& entry : state_->views) {
    if (entry->view) {
      g_signal_handler_disconnect(entry->view, entry->load_handler);
      g_object_remove_weak_pointer(G_OBJECT(entry->view), reinterpret_cast<gpointer*>(&entry->view));
    }
    // The manager is held by a reference, so this part also works when the view has already gone.
    g_signal_handler_disconnect(entry->manager, entry->message_handler);
    webkit_user_content_manager_unregister_script_message_handler(entry->manager, kHandlerName);
    // This clears the manager's whole script list, including scripts that other code added to it.
    webkit_user_content_manager_remove_all_scripts(entry->manager);
    g_object_unref(entry->manager);
  }
}

// Must run before the view loads its page: the script goes in at document start, so a document
// that is already loaded gets no bridge.
void PageBridge::attach(WebKitWebView* view, std::string window) {
  auto entry = std::make_unique<ViewEntry>();
  entry->state = state_.get();
  entry->view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&entry->view));
  entry->manager = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)));
  entry->window = std::move(window);

  std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(state_->script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(entry->manager, script);
  webkit_user_script_unref(script);

  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  entry->message_handler =
      g_signal_connect(entry->manager, signal.c_str(), G_CALLBACK(on_script_message), entry.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(entry->manager, kHandlerName, nullptr);
  entry->load_handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
  state_->views.push_back(std::move(entry));
}

// Goes to all attached views, whatever their window, and not to the native listeners, which hear
// only what pages emit. It uses the views and their queues without a lock, so it belongs on the
// main thread.
void PageBridge::emit(std::string_view event, const nlohmann::json& payload) {
  json message = {{"event", event}, {"payload", payload}};
  // The guard makes the call a no-op in a document that lacks the bridge function.
  std::string script = "window.__orrivelDeliver && window.__orrivelDeliver(" + script_json(message) + ");";
  for (auto& entry : state_->views) {
    if (!entry->view) continue;
    if (entry->ready) {
      deliver(*entry, script);
      continue;
    }
    // At 256 waiting events the oldest gives way, so the 257th pushes out the first and the page
    // later gets the most recent ones.
    if (entry->pending.size() == kMaxPendingEvents) entry->pending.pop_front();
    entry->pending.push_back(script);
  }
}

// Listeners for one event add up, with no replacement of earlier ones, and run in the order they
// were added.
void PageBridge::listen(std::string event, Listener listener) {
  state_->listeners[std::move(event)].push_back(std::move(listener));
}

// The first entry with this window name decides; an unknown name or a view that is gone gives
// false.
bool PageBridge::page_ready(std::string_view window) const {
  for (const auto& entry : state_->views)
    if (entry->window == window) return entry->view && entry->ready;
  return false;
}

}  // namespace orrivel::desktop
