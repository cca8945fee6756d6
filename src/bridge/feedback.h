// The overlay's feedback dialog: checks the fields, posts them to the maker's feedback service
// through the `curl` program and returns the receipt the service filed them under.
#pragma once

#include <optional>
#include <string>

#include "bridge/error.h"

namespace orrivel {

namespace commands {
class CommandRegistry;
}

struct SubmitFeedbackArgs {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> contact{};
  std::optional<std::string> tenant_id{};
};

struct FeedbackReceipt {
  std::string feedback_id;
  std::string saved_at;
};

// Errors: invalid_input (a field), network_failed (curl, or a 2xx reply that is not JSON),
// rate_limited (429), client_error (4xx), server_error (5xx), unexpected_status (anything else).
// The service's origin is the maker_service_origin setting (billing.h).
Result<FeedbackReceipt> submit_feedback(const SubmitFeedbackArgs& args);

// submit_feedback.
void register_feedback_commands(commands::CommandRegistry& registry);

}  // namespace orrivel
