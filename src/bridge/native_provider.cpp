/*
 * Supplies the provider behind the mail and calendar tools and turns its records into JSON.
 * native_provider() hands out either the built-in provider, which refuses with the error of the
 * tool family, or a replacement kept in one process-wide slot under a mutex. Callers leave with a
 * shared reference of their own, so a later swap cannot destroy a provider during a call. The JSON
 * functions use none of that state.
 */
#include "bridge/native_provider.h"

#include <mutex>

namespace orrivel {
namespace {

// An absent optional text is written as null.
nlohmann::json native_optional_text(const std::optional<std::string>& text) {
  // Both branches are built as json so that nullptr becomes a JSON null and is not converted to
  // std::string. A present but empty text stays "".
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace
}  // namespace orrivel

namespace orrivel::native_mail {

nlohmann::json mail_listing_json(const MailListing& listing) {
  // Made an array at once: a default json is null, so a listing without messages would otherwise
  // give null instead of [].
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : listing.messages)
    messages.push_back({{"uid", m.uid},
                        {"subject", m.subject},
                        {"sender", m.sender},
                        {"dateReceived", m.dateReceived},
                        {"mailbox", m.mailbox},
                        {"read", m.read},
                        {"preview", native_optional_text(m.preview)}});
  return {{"provider", listing.provider}, {"windowLabel", listing.windowLabel}, {"messages", std::move(messages)}};
}

nlohmann::json mail_action_json(const MailActionResult& result) {
  // The braces become a JSON object only because each entry is a pair that starts with a string;
  // one entry of another form would turn the whole value into an array.
  return {{"provider", result.provider}, {"kind", result.kind}, {"success", result.success}, {"note", result.note}};
}

ErrorRecord native_mail_unavailable() {
  return {"feature_unavailable",
          "Native mail is supported on macOS (Mail.app via AppleScript) and Windows (Outlook/Microsoft Graph). This "
          "OS isn't covered yet \u2014 please file a feature request."};
}

}  // namespace orrivel::native_mail

namespace orrivel::native_calendar {

nlohmann::json calendar_listing_json(const CalendarListing& listing) {
  // An explicit array for the same reason as in the mail listing: no events gives [].
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : listing.events)
    events.push_back({{"uid", e.uid},
                      {"title", e.title},
                      {"start", e.start},
                      {"end", e.end},
                      {"calendar", e.calendar},
                      {"allDay", e.allDay},
                      {"location", native_optional_text(e.location)},
                      {"notes", native_optional_text(e.notes)}});
  return {{"provider", listing.provider}, {"windowLabel", listing.windowLabel}, {"events", std::move(events)}};
}

nlohmann::json calendar_create_json(const CalendarCreateResult& result) {
  return {{"provider", result.provider}, {"eventUid", result.eventUid}, {"note", result.note}};
}

ErrorRecord native_calendar_unavailable() {
  return {"feature_unavailable",
          "Native calendar is supported on macOS (Calendar.app via AppleScript) and Windows (Outlook/Microsoft "
          "Graph). This OS isn't covered yet \u2014 please file a feature request."};
}

}  // namespace orrivel::native_calendar

namespace orrivel::native_provider {

namespace {

// This platform has no mail or calendar store to hand the work to.
class UnavailableProvider final : public NativeProvider {
 public:
  Result<native_mail::MailListing> list_mail(std::uint32_t, bool) const override {
    return fail(native_mail::native_mail_unavailable());
  }
  Result<native_mail::MailActionResult> draft_mail(const native_mail::MailComposeArgs&) const override {
    return fail(native_mail::native_mail_unavailable());
  }
  // The lease copy goes unused here, as nothing is waited on.
  Result<native_mail::MailActionResult> send_mail(const native_mail::MailComposeArgs&, OutboundLease) const override {
    return fail(native_mail::native_mail_unavailable());
  }
  Result<native_calendar::CalendarListing> list_calendar(std::uint32_t) const override {
    return fail(native_calendar::native_calendar_unavailable());
  }
  Result<native_calendar::CalendarCreateResult> create_calendar_event(
      const native_calendar::CalendarCreateArgs&) const override {
    return fail(native_calendar::native_calendar_unavailable());
  }
};

struct ProviderSlot {
  std::mutex mutex;
  // Null while the built-in provider is in use; read and written only under the mutex.
  std::shared_ptr<const NativeProvider> replacement;
};

ProviderSlot& provider_slot() {
  // Built on first use, so the mutex exists even for a caller that runs during static
  // initialisation.
  static ProviderSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<const NativeProvider> native_provider() {
  static const auto built_in = std::make_shared<const UnavailableProvider>();
  auto& slot = provider_slot();
  std::lock_guard lock(slot.mutex);
  // The pointer is copied into the return value before the lock is released. A call that got
  // provider A keeps A alive while a setter installs B; the next call gets B.
  return slot.replacement ? slot.replacement : built_in;
}

void set_native_provider_for_testing(std::shared_ptr<const NativeProvider> provider) {
  auto& slot = provider_slot();
  std::lock_guard lock(slot.mutex);
  // Drops the slot's reference to the previous replacement with the mutex held. If it was the last
  // one, that provider's destructor runs here, so it must not call native_provider(), which takes
  // the same mutex.
  slot.replacement = std::move(provider);
}

}  // namespace orrivel::native_provider
