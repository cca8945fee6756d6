/*
 * Consults the effect gate first, so a pending approval or a halt is reported in preference to the
 * platform error.
 */
#include "bridge/screen_capture.h"

#include "bridge/input_halt.h"

namespace orrivel::screen {

ErrorRecord platform_unsupported_error(std::string_view operation) {
  return {"platform_unsupported", std::string(operation) + " is macOS-only in v0"};
}

Result<CaptureRecord> screen_capture_to_file(std::string_view) {
  TRY(effect_gate());
  return fail(platform_unsupported_error("screen_capture_to_file"));
}

}  // namespace orrivel::screen
