#include "bridge/browser_automation.h"

namespace orrivel::browser_automation {

namespace {

// A lease error of an evaluation means the session has been torn down: every later evaluation
// would be refused as well, so the wait ends with it at once.
bool lease_error(const ErrorRecord& error) { return error.kind == "input_halted" || error.kind == "input_cancelled"; }

// Other failures of a poll are waited out (a page busy loading may not answer), except those of
// a browser that has gone: no later poll could answer either.
Status wait_for_page_load(std::string_view page_session) {
  const auto deadline = runtime::Clock::now() + kPageLoadWait;
  // Only to wake the poll's sleep at a halt; the evaluations take leases of their own.
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::unexpected(lease_failure_error(lease.error()));
  const auto pipe = live_browser_pipe();
  if (!pipe) return std::unexpected(no_browser_session_error());
  for (;;) {
    if (auto reason = lease_cancelled_until(*lease, runtime::Clock::now() + kPageLoadPoll))
      return std::unexpected(lease_failure_error(*reason));
    auto state = cdp_runtime_evaluate(page_session, "document.readyState");
    if (state && (*state == "complete" || *state == "interactive")) return {};
    if (!state && lease_error(state.error())) return std::unexpected(std::move(state.error()));
    if (!state && (state.error().kind == "no_session" || pipe->ended()))
      return std::unexpected(no_browser_session_error());
    if (runtime::Clock::now() >= deadline) return fail("timeout", "the page did not finish loading");
  }
}

ErrorRecord rebuilt(const ErrorRecord& error) { return error_of_kind(error.kind, error.message); }

}  // namespace

Result<PageSnapshot> browser_navigate(std::string_view url) {
  TRY(effect_gate());
  auto validated = validate_browser_url(url);
  if (!validated) return std::unexpected(browser_invalid_args(std::move(validated.error().message)));
  TRY(resolve_browser_host(*validated));
  const auto page_lock = TRY(lock_page());
  clear_flagged_page();
  clear_last_snapshot();
  if (!live_browser_session()) TRY(launch_browser_session());
  const auto page = TRY(devtools_list_pages());
  TRY(cdp_call(page, "Page.navigate", nlohmann::json{{"url", *validated}}));
  TRY(wait_for_page_load(page));
  audit_browser_event("browser.navigated", "Navigated the automation browser", {{"url", *validated}});
  return page_snapshot_script(page);
}

Result<bool> close_browser_session() {
  TRY(effect_gate());
  const bool had = drop_browser_session();
  clear_flagged_page();
  clear_last_snapshot();
  if (!had) return false;
  audit_browser_event("browser.session_closed", "Closed the managed automation browser", nlohmann::json::object());
  return true;
}

void end_browser_session_at_exit() {
  if (drop_browser_session())
    std::fputs("[browser_automation] the program is ending: closed the managed browser\n", stderr);
  clear_flagged_page();
  clear_last_snapshot();
}

Result<nlohmann::json> browser_navigate_tool(const local_tool_host::HostPin& pin, std::string url) {
  TRY(local_tool_host::verify_host_pin(pin));
  auto outcome = run_browser_work("navigate", [url = std::move(url)]() { return browser_navigate(url); });
  if (!outcome) return std::unexpected(rebuilt(outcome.error()));
  return page_snapshot_json(*outcome);
}

Result<nlohmann::json> browser_close_page_tool(const local_tool_host::HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  auto outcome = run_browser_work("close", [] { return close_browser_session(); });
  if (!outcome) return std::unexpected(rebuilt(outcome.error()));
  return nlohmann::json{{"closed", *outcome}};
}

Result<nlohmann::json> browser_snapshot_tool(const local_tool_host::HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  auto outcome = run_browser_work("snapshot", [] { return browser_snapshot(); });
  if (!outcome) return std::unexpected(rebuilt(outcome.error()));
  return page_snapshot_json(*outcome);
}

}  // namespace orrivel::browser_automation
