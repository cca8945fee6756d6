/*
 * Fills one buffer of `limit` bytes until end of file or until it is full, then splits what was
 * read into words.
 */
#include "bridge/proc_cmdline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/fsutil.h"

namespace orrivel::proc {

std::expected<Cmdline, int> read_cmdline(pid_t pid, std::size_t limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected(errno);
  std::string bytes;
  bytes.resize(limit);
  std::size_t used = 0;
  while (used < limit) {
    const ssize_t n = ::read(fd.get(), bytes.data() + used, limit - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  Cmdline cmdline;
  // Testing limit > 0 keeps back() off an empty string; a full buffer ending in NUL has its last
  // word whole.
  cmdline.last_word_cut = used == limit && limit > 0 && bytes.back() != '\0';
  std::vector<std::string>& argv = cmdline.words;
  std::size_t start = 0;
  // "a\0\0b\0" gives "a", "", "b": empty arguments stay words, and the final NUL adds none.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    argv.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return cmdline;
}

}  // namespace orrivel::proc
