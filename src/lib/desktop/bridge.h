// The page bridge: a script injected at document start gives the app's own pages
// `orrivel.invoke(name, args) -> Promise`, `orrivel.listen(event, handler) -> unlisten` and
// `orrivel.emit(event, payload)`; calls reach the command registry through a WebKit
// script-message handler and their answers resolve or reject the page's promise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "lib/core/commands.h"
#include "lib/desktop/permissions.h"

namespace orrivel::desktop {

// What the page's promise settles with: {"ok": true, "value": …} or {"ok": false, "error": …} with
// the command's error in its page form (commands::error_json); the injected script resolves with
// the value or rejects with the error.
std::string answer_envelope(const commands::CommandResult& answer);

// Main thread only. A call that is still running when the bridge or its view goes away still
// settles its page's promise (the reply holds what it needs); nothing else outlives the bridge.
class PageBridge {
 public:
  // Receives an event a page emitted, with the label of the page's window.
  using Listener = std::function<void(std::string_view window, const nlohmann::json& payload)>;

  PageBridge(const commands::CommandRegistry& registry, std::span<const CommandPermission> permissions);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Injects the bridge script into the view's pages on the app's origin and handles their
  // messages as coming from `window`. Call before the view loads its page.
  void attach(WebKitWebView* view, std::string window);

  // Sends the event to the page of every attached view. A page that has not yet announced its
  // bridge (still loading) gets it once it has.
  void emit(std::string_view event, const nlohmann::json& payload);

  // Events from the pages reach the core only through these listeners.
  void listen(std::string event, Listener listener);

  // The page of the window announced its bridge and receives events.
  bool page_ready(std::string_view window) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orrivel::desktop
