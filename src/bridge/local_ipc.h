// The local IPC endpoint: a small HTTP/1.1 server on 127.0.0.1 through which other processes of
// the same user (the `--cli-send` mode above all) summon or hide the overlay, hand it a text as if
// it came by deep link, or probe its health. It never grants control: POST /control is always
// refused with a pointer to the governed tool broker, and /send never carries owner authority.
//
// Routes (exact, case-sensitive method and path; every body ends with a line feed):
//   GET  /health   no token   200 ok
//   GET  /summon   token      200 {"ok":true,"action":"summon"}   shows the overlay
//   GET  /hide     token      200 {"ok":true,"action":"hide"}     hides the overlay
//   POST /send     token      200 {"ok":true,"sent_chars":n}      emits orrivel:deep-link-send
//   POST /control  token      403 {"ok":false,"error":"broker_required",...}
//   anything else             404 {"error":"not_found","method":...,"path":...}
// Any method on /summon, /send, /hide or /control without exactly one valid token header
// ("Authorization: Bearer <token>" or "X-Lumivane-IPC-Token: <token>") is 401, answered before
// the body is read. Header syntax, more than 32,768 bytes of header lines and a bad or repeated
// Content-Length (at most 65,536) are 400. A line over 8,192 bytes, invalid UTF-8, a short body
// or a timed-out read closes the connection without an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "bridge/error.h"
#include "bridge/local_ipc/endpoint_state.h"
#include "lib/core/shell.h"

namespace orrivel::local_ipc {

struct LocalIpcLimits {
  // Connections served at once; one more is closed as soon as it is accepted, so no local
  // process can make the endpoint start threads without bound.
  std::size_t max_connections = 32;
  // Each read and each write.
  std::chrono::milliseconds io_timeout{5000};
  // The whole request, from accept to the last body byte: a client that trickles bytes cannot
  // hold a connection slot longer than this.
  std::chrono::milliseconds request_deadline{10000};
};

// Binds 127.0.0.1 on a port the system chooses, publishes `cli-endpoint.json` in the data
// directory with a fresh token, writes "[local-ipc] listening on 127.0.0.1:<port>" and starts the
// "orrivel-local-ipc" thread, which serves until the process ends. Called once by the set-up; a
// failure writes "[local-ipc] failed to start: <message>" to standard error and nothing else
// happens (the application runs on without the endpoint). The token is never logged. Window
// actions and events go to the process's shell (shell::app()) as it is at each request.
void start_local_ipc();

// The same with an explicit state path, shell (nullptr: shell::app() per request) and limits;
// gives the published record (tests).
Result<EndpointState> start_local_ipc_at(const std::filesystem::path& state_path, shell::AppShell* app,
                                         const LocalIpcLimits& limits = {});

}  // namespace orrivel::local_ipc
