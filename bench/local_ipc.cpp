// GET /health requests per second on the local IPC endpoint, one fresh connection per request
// (the endpoint closes every connection after its answer), beside a minimal loopback server
// that writes a fixed answer to each accepted connection, in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bridge/local_ipc.h"
#include "lib/core/shell.h"

namespace {

constexpr char kRequest[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One request on a new connection; true when an answer arrived.
bool one_request(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1);
  ::shutdown(fd, SHUT_WR);
  char buf[512];
  ssize_t total = 0, n;
  while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) total += n;
  ::close(fd);
  return ok && total > 0;
}

void BM_LocalIpcHealth(benchmark::State& state) {
  static orrivel::shell::RecordingShell shell;
  std::string tmpl = (std::filesystem::temp_directory_path() / "orrivel-bench-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(tmpl.data());
  auto started = orrivel::local_ipc::start_local_ipc_at(dir / "ipc" / "cli-endpoint.json", &shell);
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  for (auto _ : state)
    if (!one_request(started->port)) state.SkipWithError("no answer");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalIpcHealth)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: accept, write a fixed answer, close, on one thread, reading nothing.
void BM_LoopbackBaseline(benchmark::State& state) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(s, 128);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  std::thread server([s] {
    static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
    while (true) {
      int c = ::accept(s, nullptr, nullptr);
      if (c < 0) return;
      ::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  for (auto _ : state)
    if (!one_request(port)) state.SkipWithError("no answer");
  state.SetItemsProcessed(state.iterations());
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
  server.join();
}
BENCHMARK(BM_LoopbackBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
