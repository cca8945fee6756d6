// The texts that leave through a channel: agent output cleaned of control markup, and the status
// line of a job for the conversation that started it.
#include <string>

#include "bridge/channel_routing.h"
#include "bridge/text.h"

namespace orrivel::channel_routing {

namespace {

constexpr std::string_view kCallTargetPrefix = "to=functions.";
constexpr std::string_view kControlOpen = "<|";
constexpr std::string_view kControlClose = "|>";

bool is_call_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first pass. The closing "|>" found for one "<|" is remembered, and so is a search that found
// none: a later "<|" can only look further on, so the text is scanned for "|>" once in all and a
// long run of unclosed "<|" stays linear.
std::string remove_control_tokens(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Where the "|>" found last starts; npos once a search found none, which then holds for every
  // later position too.
  std::size_t close_at = 0;
  bool close_searched = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::string_view rest = in.substr(i);
    if (rest.starts_with(kCallTargetPrefix)) {
      i += kCallTargetPrefix.size();
      while (i < in.size() && is_call_target_char(in[i])) ++i;
      continue;
    }
    if (rest.starts_with(kControlOpen)) {
      const std::size_t from = i + kControlOpen.size();
      if (!close_searched || (close_at != std::string_view::npos && close_at < from)) {
        close_at = in.find(kControlClose, from);
        close_searched = true;
      }
      if (close_at != std::string_view::npos) {
        i = close_at + kControlClose.size();
        continue;
      }
    }
    // A whole character: the tokens are ASCII, so they never start inside one.
    std::size_t next = i;
    text::decode_next(in, next);
    out.append(in.substr(i, next - i));
    i = next;
  }
  return out;
}

// The second pass: white space made single spaces within each line, lines trimmed, the whole
// trimmed.
std::string tidy_white_space(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t start = 0;
  while (true) {
    std::size_t end = in.find('\n', start);
    const std::string_view line = in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool first_word = true;
    for (std::string_view word : text::split_white_space(line)) {
      if (!first_word) out += ' ';
      first_word = false;
      out.append(word);
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return std::string(text::trim(out));
}

std::string job_field_trimmed_or(const std::optional<std::string>& value, std::string_view fallback) {
  const std::string_view t = value ? text::trim(*value) : std::string_view{};
  return std::string(t.empty() ? fallback : t);
}

}  // namespace

std::string strip_control_markup(std::string_view text) { return tidy_white_space(remove_control_tokens(text)); }

std::string outgoing_channel_text(std::string_view text) {
  std::string cleaned = strip_control_markup(text);
  if (cleaned.empty() && !text.empty()) return std::string(kControlMarkupPlaceholder);
  return cleaned;
}

std::string job_progress_reply(const jobs::Job& job) {
  using jobs::JobStatus;
  switch (job.status) {
    case JobStatus::pending:
    case JobStatus::planning:
    case JobStatus::running: {
      const std::string progress = job_field_trimmed_or(job.progress, "");
      if (progress.empty()) return "● still working on it. I'll follow up here when it settles. (job " + job.id + ")";
      return "● still working — " + progress + ". I'll follow up here when it settles. (job " + job.id + ")";
    }
    case JobStatus::waiting_user:
      return "⏸ " + job_field_trimmed_or(job.waitingReason, "I need a decision from you before continuing");
    case JobStatus::paused:
      return "⏸ paused — " + (job.progress && !job.progress->empty() ? *job.progress : "no progress recorded yet") +
             ". Send \"resume\" and I'll pick it back up.";
    case JobStatus::done: {
      const std::string answer = job_field_trimmed_or(job.answer, "");
      if (!answer.empty()) return answer;
      return "✓ done, but I produced no written answer. Ask me again and I'll reply directly. (job " + job.id + ")";
    }
    case JobStatus::failed: {
      const std::string reason = job_field_trimmed_or(job.failureReason, "no reason recorded");
      const std::string answer = job_field_trimmed_or(job.answer, "");
      if (!answer.empty()) return "✗ I stopped before finishing: " + reason + "\n\nHere's how far I got:\n" + answer;
      return "✗ I couldn't finish this: " + reason;
    }
    case JobStatus::cancelled:
      return "■ cancelled.";
  }
  return "■ cancelled.";
}

}  // namespace orrivel::channel_routing
