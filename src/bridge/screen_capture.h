// Screen capture to a file. This platform has no capture backend: the operation passes the effect
// gate and then refuses, writing nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/error.h"

namespace orrivel::screen {

struct CaptureRecord {
  std::string path;
  std::uint64_t bytes = 0;
};

// {"platform_unsupported", operation + " is macOS-only in v0"}.
ErrorRecord platform_unsupported_error(std::string_view operation);

// The effect gate's refusal (approval pending, halt engaged) unchanged; otherwise, on this
// platform, platform_unsupported_error("screen_capture_to_file"). The target is never written.
Result<CaptureRecord> screen_capture_to_file(std::string_view target);

}  // namespace orrivel::screen
