// Reading a small security-relevant file whole (the owner-only active-tenant marker), refusing
// anything but a plain single-link regular file of at most 200 bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "bridge/error.h"

namespace orrivel::agent_runtime_backend {

inline constexpr std::size_t kBoundedEvidenceMaxBytes = 200;

// The file's bytes. Opened read-only without following a final symbolic link, close-on-exec and
// non-blocking (so a FIFO put at the path after the caller's own checks is refused, not waited
// on). Every error has kind "io_failed"; its message is the system error's text for the open,
// status and read failures (a final symbolic link: "Too many levels of symbolic links"), or one of
//   "bounded shadow file must be a regular file within the size limit"
//   "bounded evidence file must have exactly one link"
//   "bounded shadow file exceeded the size limit while reading"   (it grew after the status check)
Result<std::string> check_bounded_evidence_file(const std::filesystem::path& path);

}  // namespace orrivel::agent_runtime_backend
