/*
 * Resolves the data directory from the environment on every call, with nothing cached, and creates
 * directories on demand. Each lookup builds on the one before it, so a missing home travels up as
 * nullopt until ensure_state_dir turns it into an error.
 */
#include "bridge/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "bridge/text.h"

namespace orrivel {

std::optional<HomeDir> home_dir_with_source() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    if (text::trim(text::lossy_utf8(value)).empty()) continue;
    return HomeDir{std::filesystem::path(value), name};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> home_dir() {
  auto home = home_dir_with_source();
  if (!home) return std::nullopt;
  return std::move(home->path);
}

std::optional<std::filesystem::path> state_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".orrivel-studio";
}

std::error_code make_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  // The data directory holds keys, ledgers and the IPC endpoint, whose checks refuse a directory
  // others can write to: whoever creates it first creates it owner-only, whatever the umask.
  if (auto root = state_dir()) {
    // Compared component by component, so a sibling such as `.orrivel-studio-old` does not match;
    // reaching root's end means dir is the data directory or lies below it.
    auto [end, _] = std::mismatch(root->begin(), root->end(), dir.begin(), dir.end());
    if (end == root->end()) {
      std::filesystem::create_directories(root->parent_path(), ec);
      // mkdir makes one level only, hence the parents first; an entry that already exists is
      // accepted with its mode unchanged.
      if (!ec && ::mkdir(root->c_str(), 0700) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
      if (ec) return ec;
    }
  }
  std::filesystem::create_directories(dir, ec);
  // What counts is that the directory exists, whatever create_directories reported.
  if (ec && std::filesystem::is_directory(dir)) ec.clear();
  return ec;
}

Result<std::filesystem::path> ensure_state_dir() {
  auto dir = state_dir();
  if (!dir) return fail(io_failed_error("neither HOME nor USERPROFILE set"));
  if (auto ec = make_dir_all(*dir)) return fail(io_failed_error("mkdir state dir: " + ec.message()));
  return *dir;
}

}  // namespace orrivel
