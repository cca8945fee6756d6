// The local IPC endpoint's request table, run with raw sockets against a listening endpoint:
// the in-process server of the local_ipc suite and the real application of the desktop suite.
#pragma once

#include <cstdint>
#include <string>

namespace orrivel::testing {

// Every route with and without the token, each token form, repeated token headers, the line,
// header-block and body bounds, Content-Length forms, escaping and half-sent requests; failures
// are reported through gtest.
void expect_local_ipc_request_cases(std::uint16_t port, const std::string& token);

}  // namespace orrivel::testing
