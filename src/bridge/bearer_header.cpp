/*
 * Copies the token into one header line, writes it to a close-on-exec memory file and returns the
 * owning descriptor.
 */
#include "bridge/bearer_header.h"

#include <cerrno>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "bridge/codec.h"

namespace orrivel {

Result<fs::UniqueFd> bearer_header_file(std::string_view token) {
  fs::UniqueFd fd(::memfd_create("orrivel-bearer-header", MFD_CLOEXEC));
  if (fd.get() < 0) return fail(network_error("bearer header: " + errno_text(errno)));
  std::string line;
  // The fixed text takes 23 bytes, so 32 spare ones prevent a reallocation that would leave token
  // bytes secure_zero cannot reach.
  line.reserve(token.size() + 32);
  line += "Authorization: Bearer ";
  line += token;
  line += '\n';
  int error = fs::write_all(fd.get(), line);
  secure_zero(line.data(), line.size());
  if (error != 0) return fail(network_error("bearer header: " + errno_text(error)));
  return fd;
}

}  // namespace orrivel
