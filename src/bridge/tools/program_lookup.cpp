/*
 * Searches PATH text entry by entry and returns the first candidate that stat() shows to be an
 * executable regular file. The lookups build on each other: detect_toolchain() calls
 * find_program_on_path(), which supplies the login shell's PATH to find_program_in_path().
 */
#include "bridge/tools/program_lookup.h"

#include <sys/stat.h>

#include "bridge/shell/login_env.h"
#include "bridge/text.h"

namespace orrivel::tools {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories usually carry execute bits too, so the file type has to be tested as well.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::filesystem::path> find_program_in_path(std::string_view name,
                                                          std::optional<std::string_view> path_value) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty() || trimmed.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  // No PATH differs from an empty one: "" still goes through the loop once, as a single empty
  // entry.
  if (!path_value) return std::nullopt;
  std::string_view rest = *path_value;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry yields the bare name, which the kernel resolves against the working directory.
    std::filesystem::path candidate = std::filesystem::path(entry) / std::filesystem::path(trimmed);
    if (is_executable_file(candidate)) return candidate;
    // This test comes after the candidate's, so the last entry is not skipped.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  return find_program_in_path(name, env_path_value(login_shell_environment()));
}

std::optional<Toolchain> detect_toolchain(std::string_view name) {
  auto path = find_program_on_path(name);
  if (!path) return std::nullopt;
  return Toolchain{std::string(name), std::move(*path)};
}

}  // namespace orrivel::tools
