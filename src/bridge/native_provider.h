// The records of the agent's native mail and calendar tools and the one provider that fills them.
// This build has no mail or calendar store: its provider answers every request at once with the
// "feature_unavailable" error of the tool family. A test may put a provider of its own in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/input_halt.h"

namespace orrivel::native_mail {

// What mail.draft and mail.send receive. Texts are as the call gave them, untrimmed.
struct MailComposeArgs {
  std::string to{};
  std::string subject{};
  std::string body{};
  std::optional<std::string> cc{};
  std::optional<std::string> bcc{};
  std::optional<std::string> account{};  // the provider's sending account
  // Whether the owner confirmed this exact recipient: absent for a draft, true for a send.
  std::optional<bool> user_confirmed_recipient{};
  bool operator==(const MailComposeArgs&) const = default;
};

struct MailMessageSummary {
  std::string uid{};
  std::string subject{};
  std::string sender{};
  std::string dateReceived{};
  std::string mailbox{};
  bool read = false;
  std::optional<std::string> preview{};
};

struct MailListing {
  std::string provider{};
  std::string windowLabel{};
  std::vector<MailMessageSummary> messages{};
};

struct MailActionResult {
  std::string provider{};
  std::string kind{};
  bool success = false;
  std::string note{};
};

// As values: keys sorted, an absent preview null.
nlohmann::json mail_listing_json(const MailListing& listing);
nlohmann::json mail_action_json(const MailActionResult& result);

// "feature_unavailable" with the text that names where native mail exists.
ErrorRecord native_mail_unavailable();

}  // namespace orrivel::native_mail

namespace orrivel::native_calendar {

// What calendar.create receives. Texts are as the call gave them, untrimmed.
struct CalendarCreateArgs {
  std::string title{};
  std::string start{};
  std::string end{};
  std::optional<std::string> calendarName{};
  std::optional<std::string> location{};
  std::optional<std::string> notes{};
  bool operator==(const CalendarCreateArgs&) const = default;
};

struct CalendarEventSummary {
  std::string uid{};
  std::string title{};
  std::string start{};
  std::string end{};
  std::string calendar{};
  bool allDay = false;
  std::optional<std::string> location{};
  std::optional<std::string> notes{};
};

struct CalendarListing {
  std::string provider{};
  std::string windowLabel{};
  std::vector<CalendarEventSummary> events{};
};

struct CalendarCreateResult {
  std::string provider{};
  std::string eventUid{};
  std::string note{};
};

// As values: keys sorted, absent location and notes null.
nlohmann::json calendar_listing_json(const CalendarListing& listing);
nlohmann::json calendar_create_json(const CalendarCreateResult& result);

// "feature_unavailable" with the text that names where native calendars exist.
ErrorRecord native_calendar_unavailable();

}  // namespace orrivel::native_calendar

namespace orrivel::native_provider {

// The platform's mail and calendar store. Each request blocks until it is done and answers a
// record or an error that the tools pass on unchanged. A send gets its own copy of the
// outbound lease, to watch while it waits on the store.
class NativeProvider {
 public:
  virtual ~NativeProvider() = default;
  virtual Result<native_mail::MailListing> list_mail(std::uint32_t limit, bool unread_only) const = 0;
  virtual Result<native_mail::MailActionResult> draft_mail(const native_mail::MailComposeArgs& args) const = 0;
  virtual Result<native_mail::MailActionResult> send_mail(const native_mail::MailComposeArgs& args,
                                                          OutboundLease lease) const = 0;
  virtual Result<native_calendar::CalendarListing> list_calendar(std::uint32_t limit) const = 0;
  virtual Result<native_calendar::CalendarCreateResult> create_calendar_event(
      const native_calendar::CalendarCreateArgs& args) const = 0;
};

// The provider in use: the build's own unless a test put another in place.
std::shared_ptr<const NativeProvider> native_provider();

// Test-only: puts `provider` in place for the whole process; null restores the build's own.
void set_native_provider_for_testing(std::shared_ptr<const NativeProvider> provider);

}  // namespace orrivel::native_provider
