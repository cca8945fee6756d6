/*
 * Builds the kind and message pairs that calls hand back on failure. Small constructors fix the
 * kind, while file_io_error picks one from an operating-system error and, for a missing path,
 * calls list_directory_hint, which reads the parent folder to suggest what could have been meant.
 * No state is kept between calls. errno_text and diagnostic_line stand apart: one turns an errno
 * value into text, the other writes a line to standard error.
 */
#include "bridge/error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge/text.h"

namespace orrivel {

ErrorRecord error_of_kind(std::string_view kind, std::string message) {
  return ErrorRecord{std::string(kind), std::move(message)};
}
ErrorRecord io_failed_error(std::string message) { return {"io_failed", std::move(message)}; }
ErrorRecord invalid_request_error(std::string message) { return {"invalid_request", std::move(message)}; }
ErrorRecord invalid_error(std::string message) { return {"invalid", std::move(message)}; }
ErrorRecord invalid_args_error(std::string message) { return {"invalid_args", std::move(message)}; }
ErrorRecord auth_error(std::string message) { return {"auth", std::move(message)}; }
ErrorRecord network_error(std::string message) { return {"network", std::move(message)}; }
ErrorRecord upstream_error(std::string message) { return {"upstream", std::move(message)}; }
// Shares the kind "io" with profile_io_error, so a caller that matches on kind cannot tell the two
// apart; the fallback of file_io_error is a different kind, "io_error".
ErrorRecord io_error(std::string message) { return {"io", std::move(message)}; }
ErrorRecord profile_io_error(std::string message) { return {"io", std::move(message)}; }
ErrorRecord parse_error(std::string message) { return {"parse", std::move(message)}; }
ErrorRecord not_found_error(std::string message) { return {"not_found", std::move(message)}; }
ErrorRecord file_error(std::string_view kind, std::string message) {
  return ErrorRecord{std::string(kind), std::move(message)};
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

std::string list_directory_hint(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string shown = path.string();
  const fs::path parent = path.parent_path();
  const fs::path name = path.filename();
  std::error_code ec;
  // A bare "notes.txt" has no parent and "dir/" has no file name, so neither gives both a folder
  // to read and a name to look for.
  if (parent.empty() || name.empty()) return shown + " does not exist";
  fs::directory_iterator it(parent, ec);
  if (ec) return shown + " does not exist";

  const std::string wanted = text::to_lower_full(name.string());
  std::vector<std::string> names;
  // Entries come in no set order, and a name that differs only in case ends the search at once,
  // dropping the names gathered so far. If reading fails midway, the hint is built from the names
  // already seen.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string entry = it->path().filename().string();
    if (entry.empty() || entry.front() == '.') continue;
    if (text::to_lower_full(entry) == wanted) {
      return shown + " does not exist. " + (parent / entry).string() + " does — use that exact spelling.";
    }
    names.push_back(std::move(entry));
  }
  if (names.empty()) return shown + " does not exist, and " + parent.string() + " is empty";
  std::sort(names.begin(), names.end());
  std::string listed;
  // With 15 names the first 12 in byte order are listed, followed by ", and 3 more"; with exactly
  // 12 nothing is added.
  const size_t shown_count = std::min<size_t>(names.size(), 12);
  for (size_t i = 0; i < shown_count; ++i) {
    if (i) listed += ", ";
    listed += names[i];
  }
  std::string out = shown + " does not exist. " + parent.string() + " contains: " + listed;
  if (names.size() > 12) out += ", and " + std::to_string(names.size() - 12) + " more";
  return out;
}

ErrorRecord file_io_error(const std::filesystem::path& path, std::error_code error) {
  const std::string shown = path.string();
  // Comparing with std::errc matches by meaning, so codes of the system category and of the
  // generic category both land in the right branch.
  if (error == std::errc::no_such_file_or_directory) return {"path_not_found", list_directory_hint(path)};
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return {"permission_denied",
            shown + " cannot be opened with this user's permissions. On macOS, folders like Desktop, Documents and "
                    "Downloads need Full Disk Access granted to Lumivane in System Settings › Privacy & Security."};
  }
  if (error == std::errc::file_exists) return {"already_exists", shown + " already exists"};
  return {"io_error", shown + ": " + error.message()};
}

void diagnostic_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fputs(whole.c_str(), stderr);
}

}  // namespace orrivel
