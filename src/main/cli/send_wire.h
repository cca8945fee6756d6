// The bytes `--cli-send` puts on the connection, apart from the mode so that they can be checked
// on their own.
#pragma once

#include <string>
#include <string_view>

namespace orrivel::cli {

// The whole request: the request line, Host (no port), Content-Type, X-Lumivane-IPC-Token,
// Content-Length (bytes of the body), Connection: close, each line ended by CR LF, an empty line
// and the compact body {"text": ...}. `text` must already be UTF-8.
std::string build_send_request(std::string_view token, std::string_view text);

// Writes all of `bytes`, going on after partial and interrupted writes; 0, or the errno of the
// write that failed. A peer that has gone away is an error here (EPIPE), never a SIGPIPE.
int write_all(int fd, std::string_view bytes);

}  // namespace orrivel::cli
