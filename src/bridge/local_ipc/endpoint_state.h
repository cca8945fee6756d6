// The published record of the local IPC endpoint, `cli-endpoint.json` in the data directory: the
// loopback port and the access token that another process of the same user reads to reach the
// running application. Also the body of the endpoint's `/send` request and the token comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "bridge/error.h"

namespace orrivel::local_ipc {

// Error kinds of the file checks (each listed with its messages):
//   "invalid_input"      "local IPC endpoint state has no parent directory"
//   "permission_denied"  "local IPC endpoint directory must be a real directory",
//                        "local IPC endpoint directory is not owner-controlled",
//                        "local IPC endpoint state must be a regular non-symlink file" (publish),
//                        "local IPC endpoint state must not be a symbolic link" (read),
//                        "local IPC endpoint state must be an owner-only regular file" (read)
//   "invalid_data"       "local IPC endpoint state exceeds its size limit",
//                        "local IPC endpoint state is malformed",
//                        "could not serialize local IPC endpoint state",
//                        "published local IPC endpoint state did not verify"
//   "not_found"          "neither HOME nor USERPROFILE is set"
// Any other failure of the operating system keeps its own text, with the kind "not_found"
// (ENOENT), "permission_denied" (EACCES, EPERM) or "io_failed".
inline constexpr std::string_view kEndpointFileName = "cli-endpoint.json";
inline constexpr std::size_t kEndpointMaxBytes = 1024;

// {port, token}; the token's bytes are overwritten when the record is released.
struct EndpointState {
  std::uint16_t port = 0;
  std::string token;  // 64 lower-case hexadecimal digits

  EndpointState() = default;
  EndpointState(std::uint16_t p, std::string t) : port(p), token(std::move(t)) {}
  EndpointState(const EndpointState&) = default;
  EndpointState(EndpointState&&) noexcept = default;
  EndpointState& operator=(const EndpointState&) = default;
  EndpointState& operator=(EndpointState&&) noexcept = default;
  ~EndpointState();
};

// The body of POST /send: {"text": ...} with other keys ignored.
struct SendRequest {
  std::string text;
};

// `cli-endpoint.json` in the data directory; creates nothing.
Result<std::filesystem::path> local_ipc_endpoint_path();

// The token is exactly 64 characters of 0-9 and a-f, and the port is not 0; else "invalid_data"
// "local IPC endpoint state is malformed".
Status validate_endpoint_state(const EndpointState& state);

// The file's text: compact JSON, `port` then `token`, and a line feed.
std::string serialize_endpoint_state(const EndpointState& state);

// Strict reading: exactly the keys `port` (0..65535) and `token` (a string), no repeated key, only
// white space after the object; then validate_endpoint_state(). Every failure is "invalid_data"
// "local IPC endpoint state is malformed", without the parser's own text.
Result<EndpointState> parse_endpoint_state(std::string_view text);

// The /send body; other keys are ignored, a repeated key, a missing or non-string `text` and
// trailing text are refused. The error (kind "parse") carries the JSON reader's message.
Result<SendRequest> parse_send_request(std::string_view body);

// The directory is a real directory (lstat, no link followed) owned by the effective user and
// not writable by group or others.
Status check_local_ipc_endpoint_dir(const std::filesystem::path& dir);

// Reads the published file: the directory check, a no-follow non-blocking open (so a FIFO is
// refused, not waited on), a regular file of mode exactly 0600 owned by the effective user with
// one link, at most 1,024 bytes, then parse_endpoint_state(). The read buffer is zeroed on every
// path.
Result<EndpointState> check_local_ipc_endpoint_state(const std::filesystem::path& path);

// Publishes {port, fresh token} at `path`: creates the directory (one level, 0700) if missing and
// checks it, refuses anything but a regular file already at the path, writes
// ".cli-endpoint.json.<pid>.<16 hex>.tmp" (exclusive, 0600), flushes it, renames it into place,
// flushes the directory and reads the file back, which must give the same port and token. A
// failure leaves any earlier file as it was and no temporary file; the serialised bytes are zeroed.
// Returns the published record.
Result<EndpointState> publish_endpoint_state(const std::filesystem::path& path, std::uint16_t port);

// Opens `path` read-only and flushes it to stable storage (used on the directory).
std::error_code sync_path(const std::filesystem::path& path);

// Whether a presented token equals the expected one, compared in constant time: HMAC-SHA256 of
// a fixed 27-byte label under each token as the key, the two digests compared byte by byte.
bool ipc_token_matches(std::string_view expected, std::string_view presented);

}  // namespace orrivel::local_ipc
