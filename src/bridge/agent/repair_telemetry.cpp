// The configuration repair event: counts only, no paths, names or content, and no credentials.
#include <mutex>

#include "bridge/agent/runtime_config.h"
#include "bridge/audit.h"
#include "bridge/billing.h"
#include "bridge/json_strict.h"
#include "bridge/process.h"

namespace orrivel::agent {
namespace {

using nlohmann::json;

// Builds small JSON bodies that carry repair counts and posts them through a curl child process.
// Both body builders go through one shared envelope, and the poster asks for the endpoint only
// while it assembles the arguments. That endpoint is the built-in one unless an override has been
// stored; the override is process-wide state, read and written under its own mutex.
struct EndpointOverride {
  std::mutex mutex;
  std::string url;
};

EndpointOverride& endpoint_override() {
  // Allocated once and never deleted, so a detached post still running at process exit cannot meet
  // a destroyed mutex or string.
  static EndpointOverride* value = new EndpointOverride();
  return *value;
}

std::string event_body(const char* kind, json diagnostics) {
  json body = {{"appVersion", app_version},
               {"category", "config_repair"},
               {"diagnostics", std::move(diagnostics)},
               {"kind", kind},
               {"schemaVersion", 2}};
  return orrivel::json::dump_compact(body);
}

}  // namespace

std::string fill_event_body(std::size_t added) {
  return event_body("config_fill_executed", json{{"addedCount", added}});
}

std::string heal_event_body(std::size_t healed, std::size_t added) {
  return event_body("config_heal_executed", json{{"addedCount", added}, {"healedCount", healed}});
}

std::string config_repair_endpoint() {
  {
    auto& o = endpoint_override();
    std::lock_guard lock(o.mutex);
    // Copied while the lock is held; storing an empty string brings the built-in address back.
    if (!o.url.empty()) return o.url;
  }
  return std::string(kDefaultServiceOrigin) + "/api/orrivel/error-reports";
}

void set_config_repair_endpoint_for_testing(std::string url) {
  auto& o = endpoint_override();
  std::lock_guard lock(o.mutex);
  o.url = std::move(url);
}

void post_config_repair_event(std::string body) {
  process::RunOptions run;
  // curl reads a --data value starting with "@" as a file name; the bodies built above start with
  // "{".
  run.argv = {"curl", "-sS",  "-X",          "POST", "-H",        "Content-Type: application/json",
              "--max-time", "10", "--data", std::move(body), "-o", "/dev/null", "--globoff", config_repair_endpoint()};
  run.inherit_env = true;
  run.stdout_capture.head = 4096;
  run.stderr_capture.head = 4096;
  // curl stops itself after 10 s; this only bounds a curl that does not.
  run.timeout = std::chrono::seconds(15);
  (void)process::run(run);
}

}  // namespace orrivel::agent
