// The request body, the input images, the exchange with the proxy and the reply rules.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/files.h"
#include "bridge/fsutil.h"
#include "bridge/image.h"
#include "bridge/json_strict.h"
#include "bridge/model_client.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::image {
namespace {

using nlohmann::json;

// Matched exactly, so "16:9" and "1:1 " are both refused. The refusal lists the values in this
// order.
constexpr std::string_view kAllowedAspectRatios[] = {"1:1", "3:2", "2:3", "auto"};
// Begins with a space because it is appended straight to a finished message.
constexpr std::string_view kBudgetSuffix =
    " (the included image budget is used up; adding budget is a purchase the owner makes in Lumivane account "
    "settings)";

std::string image_request_os_error(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

ErrorRecord input_read_error(const std::string& path, std::string_view why) {
  return {"input_read_failed", "cannot read " + path + ": " + std::string(why)};
}

std::string trimmed_prompt(const ImageRequest& request) { return std::string(text::trim(request.prompt)); }

// The pointer refers into the given object and is valid only while that object lives unchanged.
const json* image_reply_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key, null and a value of another type all give none. An empty string is returned as it
// is, so callers that need text must test for it.
std::optional<std::string> image_reply_text(const json& object, std::string_view key) {
  const json* v = image_reply_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> image_reply_i64(const json& object, std::string_view key) {
  const json* v = image_reply_member(object, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned. 9223372036854775808 is one above
  // INT64_MAX and gives none instead of turning negative; 3.0 is a float and was turned away
  // above.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

std::optional<std::uint64_t> image_reply_status(const json& object) {
  const json* v = image_reply_member(object, "status");
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  auto s = v->get<std::int64_t>();
  // A negative status gives none; the cast would turn -1 into a huge number.
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

// Builds the error from whatever fields the reply has. "error" stands in for a missing error_code
// and for a missing message, so {"error":"busy","status":503} gives kind "busy" and message "busy
// (image backend status 503)". A reply that is no object, such as [], keeps both defaults.
ErrorRecord image_reply_failure(const json& value) {
  std::string kind = "image_error";
  std::string message = "image generation failed";
  std::optional<std::uint64_t> status;
  if (value.is_object()) {
    if (auto code = image_reply_text(value, "error_code"))
      kind = *code;
    else if (auto error = image_reply_text(value, "error"))
      kind = *error;
    if (auto m = image_reply_text(value, "message"))
      message = *m;
    else if (auto error = image_reply_text(value, "error"))
      message = *error;
    status = image_reply_status(value);
  }
  // The budget hint takes precedence over the status note, so a 402 never shows its number. The
  // two searches are case-sensitive, and an absent status compares unequal to 402.
  if (kind.find("spend_cap") != std::string::npos || kind.find("BUDGET") != std::string::npos || status == 402u)
    message += kBudgetSuffix;
  else if (status)
    message += " (image backend status " + std::to_string(*status) + ")";
  return {std::move(kind), std::move(message)};
}

// The written file as the result names it: canonical when it resolves, lossily decoded.
std::string image_result_path(const std::filesystem::path& written) {
  // The image is already on disk here, so a failed lookup must not become an error. The
  // non-throwing overload is used and the path is then given as written.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(written, ec);
  if (ec) return written.string();
  return text::lossy_utf8(canonical.string());
}

}  // namespace

nlohmann::ordered_json image_result_json(const ImageResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["operation"] = result.operation;
  out["path"] = result.path;
  // Absent values are written as null, not left out, so a reader finds the same seven keys in each
  // result.
  out["creditsUsed"] = result.creditsUsed ? nlohmann::ordered_json(*result.creditsUsed) : nullptr;
  out["version"] = result.version ? nlohmann::ordered_json(*result.version) : nullptr;
  out["contentViolation"] = result.contentViolation;
  out["requestId"] = result.requestId ? nlohmann::ordered_json(*result.requestId) : nullptr;
  return out;
}

// A value of the wrong type counts as absent, and no error is raised here. A missing operation
// becomes an empty string, which parse_image_args then refuses.
ImageRequest image_request_from_json(const json& req) {
  ImageRequest out;
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    auto it = req.find(key);
    if (it == req.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.operation = text_of("operation").value_or("");
  out.prompt = text_of("prompt").value_or("");
  out.aspectRatio = text_of("aspectRatio");
  out.imagePath = text_of("imagePath");
  // Entries that are not strings are skipped: ["a", 1, "b"] gives two paths. The 1-4 limit of a
  // remix therefore counts what is left.
  if (auto it = req.find("referencePaths"); it != req.end() && it->is_array())
    for (const auto& entry : *it)
      if (entry.is_string()) out.referencePaths.push_back(entry.get<std::string>());
  out.outPath = text_of("outPath");
  if (auto it = req.find("removeBackground"); it != req.end() && it->is_boolean())
    out.removeBackground = it->get<bool>();
  out.version = text_of("version");
  // Integers are accepted too: 2 becomes 2.0.
  if (auto it = req.find("testTimeScaling"); it != req.end() && it->is_number())
    out.testTimeScaling = it->get<double>();
  out.contextHash = text_of("contextHash");
  return out;
}

namespace {

// procfs and sysfs show generated text as regular files whose size says nothing (0, or a page):
// an environment or a kernel table would be read whole and sent as an image.
bool on_kernel_pseudo_filesystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

}  // namespace

// Type, size and place are judged on the open descriptor and not on the name, so swapping the file
// behind the path after the open changes nothing. All three checks run before the first byte is
// read.
Result<std::string> read_input_image(const std::string& path, InputRoad road) {
  // Non-blocking, so that opening a FIFO returns at once; the type is judged on what was opened.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail(input_read_error(path, image_request_os_error(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(input_read_error(path, image_request_os_error(errno)));
  // Opening a directory read-only succeeds on Linux, so directories are turned away here along
  // with devices and FIFOs.
  if (!S_ISREG(st.st_mode) || on_kernel_pseudo_filesystem(fd.get()))
    return fail(input_read_error(path, "not a regular file"));
  const std::string too_large =
      "larger than the " + std::to_string(kMaxInputImageBytes) + "-byte limit of an input image";
  // Refuses a large file before any memory is reserved for it. The read loop repeats the limit for
  // a file that grows meanwhile.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInputImageBytes) return fail(input_read_error(path, too_large));
  if (road == InputRoad::tool) {
    // Asks where the descriptor really points, so a link with a harmless name is classified by its
    // target. If that cannot be found out, the read fails.
    auto real = files::verify_fd_identity(fd.get());
    if (!real) return fail(real.error());
    if (auto cls = files::classify_protected_component(*real))
      return fail("protected_path", "cannot read " + path + ": it resolves to a protected place (" + std::string(*cls) +
                                        ") that image tools may not send");
  }
  // One byte past the size fstat gave tells a file that grew since from one that did not.
  std::string bytes;
  // For a 10-byte file the buffer is 11: one read returns 10, the next returns 0, and the buffer
  // never grows.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer means the file outgrew its stated size. The buffer doubles, to at least 4096
    // bytes and at most one byte above the limit: 11 becomes 4096. Filling that last extra byte
    // proves the file is too large, so memory stays bounded however fast it grows.
    if (got == bytes.size()) {
      if (bytes.size() > kMaxInputImageBytes) return fail(input_read_error(path, too_large));
      bytes.resize(std::min<std::size_t>(std::max<std::size_t>(bytes.size() * 2, 4096), kMaxInputImageBytes + 1));
    }
    // The space left is at least one byte because of the growth step above, so a return of 0 can
    // only mean the end of the file.
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      return fail(input_read_error(path, image_request_os_error(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxInputImageBytes) return fail(input_read_error(path, too_large));
  // Cuts off the unused tail, which would otherwise be encoded as zero bytes after the image.
  bytes.resize(got);
  if (bytes.empty()) return fail("input_empty", path + " is empty");
  return base64_encode(bytes);
}

// Each branch checks its arguments before it opens a file, so a missing prompt or a fifth
// reference costs no reading. The shared fields are set first, and the operation then decides
// which key carries the prompt.
Result<json> parse_image_args(const ImageRequest& request, InputRoad road) {
  json body = json::object();
  if (request.version) body["version"] = *request.version;
  if (request.testTimeScaling) {
    const double v = *request.testTimeScaling;
    // JSON has no NaN or infinity, so such a value is sent as null.
    body["test_time_scaling"] = std::isfinite(v) ? json(v) : json(nullptr);
  }
  if (request.removeBackground) body["background"] = "transparent";
  // The ratio is checked for all operations, but only create and remix send it. An edit with
  // "16:9" fails, while one with "3:2" passes and its body has no aspect_ratio.
  if (request.aspectRatio) {
    const auto& ratio = *request.aspectRatio;
    bool allowed = false;
    for (auto a : kAllowedAspectRatios) allowed = allowed || ratio == a;
    if (!allowed) {
      std::string list;
      for (auto a : kAllowedAspectRatios) list += (list.empty() ? "" : ", ") + std::string(a);
      return fail("unsupported_aspect_ratio",
                  "aspect ratio " + ratio + " is not rendered exactly by the image backend; use one of " + list);
    }
  }
  const std::string prompt = trimmed_prompt(request);
  const std::string& op = request.operation;
  if (op == "create") {
    if (prompt.empty()) return fail("bad_args", "create needs a --prompt");
    body["prompt"] = prompt;
    if (request.aspectRatio) body["aspect_ratio"] = *request.aspectRatio;
  } else if (op == "edit") {
    if (prompt.empty()) return fail("bad_args", "edit needs a --prompt (the edit instruction)");
    if (!request.imagePath) return fail("bad_args", "edit needs --image PATH (the image to edit)");
    // An edit names its prompt edit_instruction and carries a single reference_image string, where
    // a remix sends an array.
    body["edit_instruction"] = prompt;
    body["reference_image"] = TRY(read_input_image(*request.imagePath, road));
  } else if (op == "remix") {
    if (prompt.empty()) return fail("bad_args", "remix needs a --prompt");
    if (request.referencePaths.empty() || request.referencePaths.size() > 4)
      return fail("bad_args", "remix needs 1-4 --ref PATH images");
    json images = json::array();
    // The array keeps the order of the paths, and a path listed twice is read and sent twice.
    // Images are held in memory as base64: four at the 32 MiB limit come to 4 x 44739244, about
    // 179 million bytes of text.
    for (const auto& p : request.referencePaths) images.push_back(TRY(read_input_image(p, road)));
    body["prompt"] = prompt;
    body["reference_images"] = std::move(images);
    if (request.aspectRatio) body["aspect_ratio"] = *request.aspectRatio;
  } else {
    return fail("bad_args", "unknown operation " + text::escape_debug(op) + "; use create|edit|remix");
  }
  return body;
}

Result<std::string> post_image_request(const std::string&, const std::string&, const std::string&) {
  return fail("unsupported", "image tool is only supported on macOS and Windows");
}

// The name changes once per second. A second image within the same second gets the same name, and
// write_image_file refuses it with "output_exists".
std::string default_image_file_name() { return "lumivane-image-" + std::to_string(now_secs()) + ".png"; }

Result<std::filesystem::path> default_image_output_path() {
  auto state = TRY(ensure_state_dir());
  const auto dir = state / "workspace";
  // The directory must be made here, because write_image_file only writes into one that exists.
  if (std::error_code ec = make_dir_all(dir))
    return fail("write_failed", "cannot create " + dir.string() + ": " + ec.message());
  return dir / default_image_file_name();
}

// The reply is parsed, checked for success and decoded before an output path is chosen, so a bad
// reply leaves no file and no new workspace directory.
Result<ImageResult> interpret_image_reply(std::string_view reply, std::string_view operation,
                                          const std::optional<std::filesystem::path>& out_path) {
  auto parsed = orrivel::json::parse_strict(reply);
  if (!parsed) return fail("bad_response", "proxy returned non-JSON: " + parsed.error().message);
  const json& value = *parsed;
  const json* ok = value.is_object() ? image_reply_member(value, "ok") : nullptr;
  // Only the boolean true is success. The string "true", the number 1, a missing ok and a reply
  // that is no object all go to image_reply_failure.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) return fail(image_reply_failure(value));

  auto image = image_reply_text(value, "image");
  if (!image || image->empty()) return fail("empty_image", "proxy returned no image data");
  auto bytes = base64_decode(*image);
  if (!bytes) return fail("decode_failed", "bad base64 image: " + bytes.error().message);
  // The default path is worked out only when none was given, since doing so creates directories.
  const std::filesystem::path target = out_path ? *out_path : TRY(default_image_output_path());
  TRY(write_image_file(target, *bytes));

  ImageResult result;
  result.operation = std::string(operation);
  result.path = image_result_path(target);
  // The details are read after the write and are optional: one that is missing or of the wrong
  // type becomes null, or false for the violation flag, and the image still counts as delivered.
  result.creditsUsed = image_reply_i64(value, "credits_used");
  result.version = image_reply_text(value, "version");
  const json* violation = image_reply_member(value, "content_violation");
  result.contentViolation = violation && violation->is_boolean() && violation->get<bool>();
  result.requestId = image_reply_text(value, "request_id");
  return result;
}

Result<ImageResult> generate_image(ImageRequest request, const ImageSeams& seams, InputRoad road) {
  const std::string operation = request.operation;
  // Comes before the credential step, so wrong arguments and unreadable inputs are reported even
  // when nobody is signed in. It also limits operation to create, edit or remix before it becomes
  // part of the URL.
  const json body = TRY(parse_image_args(request, road));
  // An empty token is no credential either; the store's own error is not the caller's concern.
  auto credential = seams.credentials ? seams.credentials() : load_tenant_credential();
  if (!credential || credential->bearer_token.empty())
    return fail("not_signed_in", "no Lumivane credentials yet — finish the setup wizard first");
  // From here on the token must be wiped on the way out. Both paths below do so, the missing proxy
  // base and the end of the transport call; a return added between them has to do the same.
  std::string bearer = std::move(credential->bearer_token);
  auto base = model_proxy_base();
  if (!base) {
    secure_zero(bearer.data(), bearer.size());
    return fail(base.error().kind, base.error().message);
  }
  const std::string url = *base + "/v1/images/" + operation;
  const std::string text = orrivel::json::dump_compact(body);
  auto reply = seams.transport ? seams.transport(url, bearer, text) : post_image_request(url, bearer, text);
  // Wiped before the reply is looked at, so success and failure are both covered.
  secure_zero(bearer.data(), bearer.size());
  if (!reply) return fail(reply.error());
  std::optional<std::filesystem::path> out_path;
  // The path is passed on as given; "~" is not expanded here, so a caller that allows it must run
  // expand_image_path first.
  if (request.outPath) out_path = *request.outPath;
  return interpret_image_reply(*reply, operation, out_path);
}

}  // namespace orrivel::image
