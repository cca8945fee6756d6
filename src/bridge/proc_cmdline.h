// The argument vector of another process, as /proc shows it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace orrivel::proc {

// A command line longer than this is cut here: no caller needs more than the program and its
// first words, and a hostile process can make its own as long as the kernel allows.
inline constexpr std::size_t kCmdlineReadLimit = 64 * 1024;

struct Cmdline {
  std::vector<std::string> words;  // argv[0] first
  // The read stopped at its limit inside the last word: that word is only the start of one, and
  // a caller that takes a name from it would take a different name than the process shows.
  bool last_word_cut = false;
};

// Reads /proc/<pid>/cmdline (at most `limit` bytes) and splits it at the NULs. A final
// unterminated word (a cut, or a process that rewrote its arguments) is kept as it is; it is
// marked cut when the read filled the limit. The error is the errno of the open or the read; a
// process that has exited or is a zombie reads as no words.
std::expected<Cmdline, int> read_cmdline(pid_t pid, std::size_t limit = kCmdlineReadLimit);

}  // namespace orrivel::proc
