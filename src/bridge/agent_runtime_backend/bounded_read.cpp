/*
 * Reads a small file whole through a single descriptor. The open settles which file is meant,
 * `fstat` checks that same descriptor, and the loop reads from it, so a path replaced midway
 * changes nothing. Failures go through `failed`.
 */
#include "bridge/agent_runtime_backend/bounded_read.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/fsutil.h"

namespace orrivel::agent_runtime_backend {
namespace {

std::unexpected<ErrorRecord> failed(std::string message) { return fail(io_failed_error(std::move(message))); }

}  // namespace

Result<std::string> check_bounded_evidence_file(const std::filesystem::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return failed(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kBoundedEvidenceMaxBytes))
    return failed("bounded shadow file must be a regular file within the size limit");
  // A count of 0, left by an unlink after the open, is refused as well as a second hard link.
  if (st.st_nlink != 1) return failed("bounded evidence file must have exactly one link");
  // One byte past the bound tells a file that grew since the status check from one that did not.
  std::string bytes(kBoundedEvidenceMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // With the limit of 200, a 200-byte file ends at got = 200; a longer one reaches 201.
  if (got > kBoundedEvidenceMaxBytes) return failed("bounded shadow file exceeded the size limit while reading");
  bytes.resize(got);
  return bytes;
}

}  // namespace orrivel::agent_runtime_backend
