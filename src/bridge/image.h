// Image generation through the maker's model proxy: the request record and the body it becomes,
// the reading of input images, the exchange (credential, transport, reply), the writer that never
// overwrites a file, the one-use context grant of the app command, and the three image tools.
//
// This platform has no tenant credential store, so every request that passes its checks and has
// its inputs read ends at the credential step with "not_signed_in"; the transport answers
// "unsupported" and sends nothing. Both steps are seams (`ImageSeams`) so that the test tree can
// drive the reply rules and the writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/wizard.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::image {

struct ImageRequest {
  std::string operation{};  // "create", "edit", "remix"
  std::string prompt{};
  std::optional<std::string> aspectRatio{};
  std::optional<std::string> imagePath{};
  std::vector<std::string> referencePaths{};
  std::optional<std::string> outPath{};
  bool removeBackground = false;
  std::optional<std::string> version{};
  std::optional<double> testTimeScaling{};
  std::optional<std::string> contextHash{};
};

struct ImageResult {
  std::string operation;
  std::string path;
  std::optional<std::int64_t> creditsUsed;
  std::optional<std::string> version;
  bool contentViolation = false;
  std::optional<std::string> requestId;
};

// {ok, operation, path, creditsUsed, version, contentViolation, requestId}, in that order.
nlohmann::ordered_json image_result_json(const ImageResult& result);

// The request from the command's decoded `req` object (the command layer checked the types).
ImageRequest image_request_from_json(const nlohmann::json& req);

// An input image is read whole, so it is bounded: a device such as /dev/zero would otherwise
// fill memory. Only regular files are read, opened without blocking (a FIFO never hangs a call).
inline constexpr std::uint64_t kMaxInputImageBytes = 32ull * 1024 * 1024;

// Where an input is read for. The tools' inputs were admitted by the dispatcher's path rules
// against their names; the descriptor actually opened is classified again under the same rule,
// so a link swapped in after admission cannot carry a protected file out.
enum class InputRoad { command, tool };

// The file's base64 text. "input_read_failed" "cannot read <path>: <error>", "input_empty"
// "<path> is empty"; on the tool road "protected_path" for a descriptor in a protected place.
Result<std::string> read_input_image(const std::string& path, InputRoad road = InputRoad::command);

// The request body: validated, inputs read in order (the first error wins), keys sorted.
Result<nlohmann::json> parse_image_args(const ImageRequest& request, InputRoad road = InputRoad::command);

// The transport step: the URL, the bearer token and the compact body text in, the reply body out.
using ImageTransport =
    std::function<Result<std::string>(const std::string& url, const std::string& bearer, const std::string& body)>;

// This platform's transport: {unsupported, "image tool is only supported on macOS and Windows"},
// nothing sent.
Result<std::string> post_image_request(const std::string& url, const std::string& bearer, const std::string& body);

// Empty members mean the application's own: load_tenant_credential and post_image_request.
struct ImageSeams {
  CredentialSource credentials;
  ImageTransport transport;
};

// "lumivane-image-<unix seconds>.png".
std::string default_image_file_name();
// Where a request without an output path writes: the default name in the data directory's
// `workspace`, which is created when missing.
Result<std::filesystem::path> default_image_output_path();

// The proxy's reply turned into the result, the image written to `out_path` (none: the default
// output path).
Result<ImageResult> interpret_image_reply(std::string_view reply, std::string_view operation,
                                          const std::optional<std::filesystem::path>& out_path);

// Body, credential, URL (the proxy base + "/v1/images/" + operation), transport, reply.
Result<ImageResult> generate_image(ImageRequest request, const ImageSeams& seams = {},
                                   InputRoad road = InputRoad::command);

// Exclusive creation in an existing real directory, every byte written and flushed, the file
// removed again when that fails. "bad_args", "output_exists", "write_failed".
Status write_image_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Consumes the one-use grant the request names for "image." + operation; "approval_required".
Status authorize_image_request(const ImageRequest& request);

// "~" and "~/..." against the home directory; the result must be absolute.
Result<std::string> expand_image_path(std::string_view text);

// The executor of image.create, image.edit and image.remix.
Result<nlohmann::json> image_tool(const local_tool_host::HostPin& pin, std::string_view operation,
                                  const nlohmann::json& args, const ImageSeams& seams = {});

// image_generate_cmd.
void register_image_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::image
