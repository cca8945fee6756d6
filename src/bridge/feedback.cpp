/*
 * Checks a feedback form, posts it as JSON through a curl child process and turns the outcome into
 * a receipt or an error. request_body rejects bad fields before a file or process is made; then
 * ReplyFile supplies a private file for curl to write the reply to, while the HTTP status comes
 * back on curl's standard output. Failures of curl itself are sorted out first, and only then are
 * the status and the reply looked at. The registered command is a thin layer that converts JSON
 * arguments to the request struct and the receipt back to JSON.
 */
#include "bridge/feedback.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include "bridge/audit.h"
#include "bridge/billing.h"
#include "bridge/json_strict.h"
#include "bridge/process.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel {
namespace {

constexpr std::string_view kFeedbackPath = "/api/orrivel/feedback";
constexpr std::array<std::string_view, 4> kFeedbackKinds = {"bug", "feature", "enhancement", "other"};
constexpr std::size_t kMaxTitleChars = 100;
constexpr std::size_t kMaxBodyChars = 4000;
constexpr std::size_t kReplyExcerptChars = 500;
constexpr std::string_view kCurlStartPrefix = "could not start curl: ";

ErrorRecord invalid_input(std::string_view field, std::string_view reason) {
  return error_of_kind("invalid_input", fmt::format("{}: {}", field, reason));
}

ErrorRecord network_failed(std::string_view detail) {
  return error_of_kind("network_failed",
                       fmt::format("couldn't reach the feedback service: {}. Try again in a minute.", detail));
}

std::string_view status_kind(std::uint16_t status) {
  // 429 has to be tested before the 4xx range, which would otherwise claim it as client_error.
  // Redirects end as unexpected_status, because curl is not told to follow them.
  if (status == 429) return "rate_limited";
  if (status >= 400 && status <= 499) return "client_error";
  if (status >= 500 && status <= 599) return "server_error";
  return "unexpected_status";
}

// A decimal u16 with an optional leading "+"; anything else is 0.
std::uint16_t parse_status(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return 0;
  std::uint16_t status = 0;
  // The whole text must be digits that fit 16 bits: "200" gives 200, while "20x" stops early and
  // "70000" overflows, so both give 0, which submit_feedback reports as unexpected_status.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return status;
}

// The reply lands in a file of this submission alone: created exclusively and owner-only by
// mkstemp, so a name planted in the shared temporary directory cannot redirect the write and two
// submissions never read each other's reply. It is removed whatever happens.
class ReplyFile {
 public:
  ReplyFile() = default;
  ~ReplyFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;

  Status create() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = (dir && *dir) ? dir : "/tmp";
    pattern += "/orrivel-feedback-response.XXXXXX";
    // mkostemp replaces the six X characters inside pattern itself, so pattern holds the real name
    // only after this call. path_ is set only on success, so the destructor never unlinks a name
    // this object did not create.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return fail(network_failed("response file: " + errno_text(errno)));
    path_ = std::move(pattern);
    return {};
  }

  const std::string& path() const { return path_; }

  // Read through the descriptor made at creation, never by reopening the name. Text that is not
  // UTF-8 counts as unreadable, hence empty.
  std::string read_text() const {
    std::string out;
    char buffer[16384];
    off_t offset = 0;
    for (;;) {
      // The explicit offset makes each call start at the beginning of the file, whatever the
      // descriptor's own position. curl writes through a separate open of the same file, and its
      // bytes are visible here once it has exited.
      ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {};
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    if (!text::is_valid_utf8(out)) return {};
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

Result<std::string> request_body(const SubmitFeedbackArgs& args) {
  // Kind is matched after trimming and ASCII lower-casing, so " Bug " is accepted and sent as
  // "bug".
  std::string kind(text::trim(args.kind));
  for (char& c : kind)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::find(kFeedbackKinds.begin(), kFeedbackKinds.end(), kind) == kFeedbackKinds.end())
    return fail(invalid_input("kind", "must be bug, feature, enhancement, or other"));
  std::string_view title = text::trim(args.title);
  if (title.empty()) return fail(invalid_input("title", "required"));
  // Limits apply to the trimmed text and count characters rather than bytes: a title of 100 "é"
  // passes although it takes 200 bytes in UTF-8.
  if (text::scalar_count(title) > kMaxTitleChars) return fail(invalid_input("title", "max 100 characters"));
  std::string_view body = text::trim(args.body);
  if (body.empty()) return fail(invalid_input("body", "required"));
  if (text::scalar_count(body) > kMaxBodyChars) return fail(invalid_input("body", "max 4000 characters"));

  // nlohmann::json keeps members in byte order of their names, the order the service expects.
  nlohmann::json request = {
      {"appVersion", app_version},
      {"body", body},
      {"contact", args.contact ? nlohmann::json(*args.contact) : nlohmann::json(nullptr)},
      {"kind", kind},
      {"osVersion", "non-macos"},
      {"tenantId", args.tenant_id ? nlohmann::json(*args.tenant_id) : nlohmann::json(nullptr)},
      {"title", title},
  };
  return orrivel::json::dump_compact(request);
}

std::string text_member(const nlohmann::json& reply, std::string_view name) {
  // A member that is absent or not a string becomes an empty string, so a 2xx reply without an id
  // still yields a receipt, with that field blank.
  const nlohmann::json* member = orrivel::json::find_field(reply, name);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

Result<FeedbackReceipt> submit_feedback(const SubmitFeedbackArgs& args) {
  std::string body = TRY(request_body(args));
  std::string origin = TRY(maker_service_origin());
  // Declared before curl runs so that its destructor closes and removes the file on every return
  // below, including those made inside TRY.
  ReplyFile reply_file;
  TRY(reply_file.create());

  // The body travels on standard input: an argument would show the person's text and contact to
  // every local user through /proc/*/cmdline.
  process::RunOptions options;
  // "--data-binary @-" sends standard input unchanged, line feeds included. "-o" diverts the reply
  // to the file, leaving only the "%{http_code}" digits on standard output. "-sS" hides progress
  // but keeps error text for the message below, "--max-time" bounds the whole transfer to 15
  // seconds, and "--globoff" stops curl from expanding brackets or braces in the URL. Without
  // "--fail", an HTTP error status still exits 0 and reaches the status check.
  options.argv = {"curl",          "-sS",         "-X",   "POST",        "-H", "Content-Type: application/json",
                  "--max-time",    "15",          "--data-binary", "@-", "-o", reply_file.path(),
                  "-w",            "%{http_code}", "--globoff",    origin + std::string(kFeedbackPath)};
  options.inherit_env = true;
  options.stdin_data = std::move(body);

  auto run = process::run(options);
  if (!run) {
    const ErrorRecord& error = run.error();
    if (error.kind == "io_error" || error.kind == "termination_failed")
      return fail(network_failed("curl spawn: " + error.message));
    // Dropping the prefix avoids saying the same thing twice: "could not start curl: X" is
    // reported as "curl spawn: X".
    std::string_view message = error.message;
    if (message.starts_with(kCurlStartPrefix)) message.remove_prefix(kCurlStartPrefix.size());
    return fail(network_failed(fmt::format("curl spawn: {}", message)));
  }
  // Tested before stdin_error because a curl that quits early can also break the pipe, and its own
  // exit code and error text explain the failure better.
  if (run->exit_code != 0) {
    return fail(network_failed(fmt::format("curl exit {}: {}", text::debug_option(run->exit_code),
                                           text::trim(text::lossy_utf8(run->err.bytes)))));
  }
  if (run->stdin_error) return fail(network_failed("write body: " + *run->stdin_error));

  std::uint16_t status = parse_status(text::trim(text::lossy_utf8(run->out.bytes)));
  std::string reply = reply_file.read_text();

  if (status >= 200 && status <= 299) {
    // Repeated keys are tolerated here. A reply that could not be read arrives as empty text,
    // which is not JSON and so ends as network_failed despite the 2xx status.
    auto value = orrivel::json::parse_strict(reply, {.refuse_duplicate_keys = false});
    if (!value) return fail(network_failed("malformed server response: " + value.error().message));
    return FeedbackReceipt{text_member(*value, "feedbackId"), text_member(*value, "savedAt")};
  }
  // Only the first 500 characters of the reply are quoted, so a long error page cannot flood the
  // message.
  return fail(error_of_kind(status_kind(status), fmt::format("feedback service returned HTTP {}: {}", status,
                                                             text::cut_scalars(reply, kReplyExcerptChars))));
}

void register_feedback_commands(commands::CommandRegistry& registry) {
  using commands::Answer;
  using commands::ArgType;
  // Static because the registry entry is given its address, which must stay valid after this
  // function returns. The trailing true marks the two fields that may be left out.
  static const commands::RecordSpec kArgs{"SubmitFeedbackArgs",
                                          {{"kind", ArgType::string},
                                           {"title", ArgType::string},
                                           {"body", ArgType::string},
                                           {"contact", ArgType::string, true},
                                           {"tenant_id", ArgType::string, true}}};
  registry.add({"submit_feedback",
                {{"args", ArgType::record, false, &kArgs}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<Answer> {
                  const nlohmann::json& record = args["args"];
                  // On a const json, operator[] must not be used with a missing key, so these
                  // three reads rely on the arguments already matching kArgs; the optional fields
                  // are tested with contains first.
                  SubmitFeedbackArgs request{record["kind"].get<std::string>(), record["title"].get<std::string>(),
                                             record["body"].get<std::string>(), std::nullopt, std::nullopt};
                  if (record.contains("contact")) request.contact = record["contact"].get<std::string>();
                  if (record.contains("tenant_id")) request.tenant_id = record["tenant_id"].get<std::string>();
                  FeedbackReceipt receipt = TRY(submit_feedback(request));
                  Answer out = Answer::object();
                  out["feedback_id"] = receipt.feedback_id;
                  out["saved_at"] = receipt.saved_at;
                  return out;
                }});
}

}  // namespace orrivel
