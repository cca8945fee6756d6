// What the e-mail-in sources share beyond the module's header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bridge/error.h"

namespace orrivel::email_remote::detail {

// The system's own replies come back: each one Graph accepts lands unread in the owner's inbox,
// from the owner, under "RE: " + the subject with the marker and the token, and would otherwise
// qualify as the owner's next request. The texts Graph accepted, lines collapsed, the newest 50,
// for the whole process.
inline constexpr std::size_t kRememberedReplies = 50;
void remember_accepted_reply(std::string_view sent_text);
// The message's text (lines collapsed here too) equals a remembered reply, or opens with one and a
// line feed, as Graph's reply message opens with its comment above the quoted mail.
bool is_echo_of_own_reply(std::string_view message_text);

// Set-up with the poller's start given by the caller, so a test sees whether it ran.
Result<std::string> connect_email_in_with(const std::function<void()>& start_poller);

// Deletes the history files of e-mail conversations; `while_locked` runs once the history lock is
// held and the directory is listed, before the first entry is judged.
void purge_email_channel_histories(const std::function<void()>& while_locked = {});

}  // namespace orrivel::email_remote::detail
