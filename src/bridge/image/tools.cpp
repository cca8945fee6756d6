// The executor of the three image tools: the agent's paths confined to a new absolute PNG, the
// generation on the calling pool worker or an "image-" thread, and the file read back.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/cursor.h"
#include "bridge/fsutil.h"
#include "bridge/image.h"
#include "bridge/local_tool_broker/asset_ids.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::image {
namespace {

using nlohmann::json;

// A missing key, a value that is not a string and a blank string all come back as nullopt, so
// image_tool can refuse a required path or fall back to a default with one test.
std::optional<std::string> image_tool_trimmed_text(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string value(text::trim(it->get_ref<const std::string&>()));
  if (value.empty()) return std::nullopt;
  return value;
}

// Compares the last four bytes with ASCII letters folded to lower case, so "/a/B.PNG" passes and
// "/a/b.jpeg" does not.
bool image_tool_ends_in_png(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".png";
}

// Reads the finished file in blocks until end of file. A failure is reported as write_failed with
// the errno, which the lambda takes as an argument right after the failing call.
Result<std::string> image_tool_read_back(const std::string& path) {
  auto failed = [&](int err) {
    return fail("write_failed", "re-read " + path + ": " + errno_text(err) + " (os error " + std::to_string(err) + ")");
  };
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return failed(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal has consumed nothing, so it is repeated instead of failing
      // the whole tool call.
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

// With home /home/u, "~/a.png" becomes "/home/u/a.png". The form "~bob/a.png" is not expanded, and
// neither is "~/" when no home directory is known; both then fail the absolute path test.
Result<std::string> expand_image_path(std::string_view input) {
  std::string out(input);
  if (auto home = home_dir()) {
    if (input == "~")
      out = home->string();
    else if (input.starts_with("~/"))
      out = (*home / std::string(input.substr(2))).string();
  }
  if (!out.starts_with("/"))
    return fail("bad_args", text::escape_debug(input) + " must be an absolute or ~-relative path");
  return out;
}

Result<json> image_tool(const local_tool_host::HostPin& pin, std::string_view operation, const json& args,
                        const ImageSeams& seams) {
  // The pin is verified before the arguments are looked at, so a failed check ends the call with
  // no path touched.
  TRY(local_tool_host::verify_host_pin(pin));
  // Arguments that are not an object are treated as an empty one, which makes the lookups below
  // valid and ends in "outputPath is required".
  const json object = args.is_object() ? args : json::object();
  auto output = image_tool_trimmed_text(object, "outputPath");
  if (!output) return fail("bad_args", "outputPath is required");
  const std::string out_path = TRY(expand_image_path(*output));
  if (!image_tool_ends_in_png(out_path)) return fail("bad_args", "outputPath must end in .png");
  std::error_code ec;
  // Testing here avoids paying for a generation whose target is already taken. It reserves
  // nothing: another process can still create the file while the image is being made. The
  // error_code form reports a failed lookup as false instead of throwing.
  if (std::filesystem::exists(out_path, ec))
    return fail("output_exists", out_path + " already exists; generated images never overwrite a file");
  const std::filesystem::path parent = std::filesystem::path(out_path).parent_path();
  if (parent.empty()) return fail("bad_args", "outputPath has no parent directory");
  // This test follows links, so a link to a directory passes; write_image_file judges the parent
  // more strictly.
  if (!std::filesystem::is_directory(parent, ec))
    return fail("bad_args", "output directory " + parent.string() + " does not exist");

  ImageRequest request;
  request.operation = std::string(operation);
  // A missing prompt is passed on as an empty string and not refused here.
  request.prompt = image_tool_trimmed_text(object, "prompt").value_or("");
  request.aspectRatio = image_tool_trimmed_text(object, "aspectRatio");
  // A value that is not a boolean is ignored and leaves the field at its default.
  if (auto it = object.find("removeBackground"); it != object.end() && it->is_boolean())
    request.removeBackground = it->get<bool>();
  request.outPath = out_path;
  if (operation == "edit") {
    auto input = image_tool_trimmed_text(object, "inputPath");
    if (!input) return fail("bad_args", "inputPath is required for image.edit");
    request.imagePath = TRY(expand_image_path(*input));
  } else if (operation == "remix") {
    auto it = object.find("referencePaths");
    if (it == object.end() || !it->is_array()) return fail("bad_args", "referencePaths is required");
    // Entries are expanded without trimming, unlike inputPath, so one with a leading space fails
    // the absolute path test. One bad entry fails the whole call, while an empty array passes this
    // loop.
    for (const auto& entry : *it) {
      if (!entry.is_string()) return fail("bad_args", "referencePaths must be strings");
      request.referencePaths.push_back(TRY(expand_image_path(entry.get_ref<const std::string&>())));
    }
  } else if (operation != "create") {
    return fail("bad_args", "unknown image operation " + text::escape_debug(operation));
  }

  // The lambda borrows request and seams from this frame, and the result is taken before the
  // function goes on. The request is moved from, so nothing below may read it.
  ImageResult result = TRY(cursor::run_desktop_work("image.generate", "image-", [&]() -> Result<ImageResult> {
    return generate_image(std::move(request), seams, InputRoad::tool);
  }));
  // The asset id and the size are computed from what is on disk at the path the generator reports,
  // not from the requested path.
  const std::string bytes = TRY(image_tool_read_back(result.path));
  json out = json::object();
  out["assetId"] = local_tool_broker::local_file_asset_id(bytes);
  out["bytes"] = bytes.size();
  // Absent credits or request id are written as null, so the answer has the same keys whatever the
  // generator returned.
  out["creditsUsed"] = result.creditsUsed ? json(*result.creditsUsed) : json(nullptr);
  out["operation"] = result.operation;
  out["path"] = result.path;
  out["requestId"] = result.requestId ? json(*result.requestId) : json(nullptr);
  return out;
}

}  // namespace orrivel::image
