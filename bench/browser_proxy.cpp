// The browser's filtering proxy beside curl talking to the same loopback server directly (the
// baseline: report the ratio): 256 MiB through a CONNECT tunnel, and 1,000 small GETs forwarded
// over one proxy connection. The proxy runs in this process with the test network, whose name
// the connector dials at 127.0.0.1.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>

#include "bridge/browser_proxy.h"
#include "bridge/endpoint_validation.h"
#include "bridge/process.h"

namespace {

using namespace orrivel;

// 256u << 20 is 268,435,456 bytes; the same constant sets the Content-Length header, the send loop
// and the throughput figure, so the three stay in agreement.
constexpr std::size_t kBigBody = 256u << 20;

// Answers every request of a connection: "/big" with 256 MiB of zeros, anything else with "ok".
class BodyServer {
 public:
  // Leaves sin_port at zero, so the kernel picks a free port; getsockname then reads back the one
  // it chose.
  BodyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([c] { serve(c); });
      }
    });
  }
  // The shutdown makes the blocked accept4 fail, which ends the acceptor's loop. The acceptor is
  // joined before the workers because it alone appends to workers_; after that the list can be
  // walked without a lock.
  ~BodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Reads one byte at a time so that it stops exactly at the blank line ending a request head,
  // leaving the next request on a kept-alive connection unread. Request bodies are not handled.
  static void serve(int c) {
    std::string head;
    char byte;
    static const std::string zeros(64 * 1024, '\0');
    while (::recv(c, &byte, 1, 0) == 1) {
      head.push_back(byte);
      if (!head.ends_with("\r\n\r\n")) continue;
      const bool big = head.find(" /big ") != std::string::npos;
      head.clear();
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big ? kBigBody : 2) + "\r\n\r\n" + (big ? "" : "ok");
      // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE
      // that would end the whole benchmark process.
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      // For "/big" this takes 4,096 sends of 64 KiB; for other paths the loop never runs.
      for (std::size_t sent = 0; big && sent < kBigBody; sent += zeros.size())
        if (::send(c, zeros.data(), zeros.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::list<std::thread> workers_;
};

struct Fixture {
  Fixture() {
    TestNetwork net;
    net.hosts["site.test"] = {{*IpAddress::parse("192.0.2.10")}};
    set_test_network(std::move(net));
    auto lease = acquire_outbound_lease(LeaseForm::halt_bound);
    if (!lease) throw std::runtime_error("lease");
    auto started = browser_proxy::start_browser_proxy(*lease);
    if (!started) throw std::runtime_error(started.error().message);
    proxy.emplace(std::move(*started));
  }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy->address().port); }
  std::string site(std::string_view path) const { return "http://site.test:" + std::to_string(server.port()) + std::string(path); }
  // curl's --resolve form, host:port:address, which lets the direct runs use the same URLs as the
  // proxied ones without a DNS lookup.
  std::string resolve() const { return "site.test:" + std::to_string(server.port()) + ":127.0.0.1"; }

  // Declared before proxy, so it is destroyed after it; its destructor waits for workers that may
  // still be reading from open connections.
  BodyServer server;
  std::optional<browser_proxy::BrowserProxyHandle> proxy;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// --fail turns an HTTP error status into a non-zero exit code, so an error reply is not timed as a
// success.
void curl(benchmark::State& state, std::vector<std::string> args) {
  process::RunOptions options;
  options.argv = {"curl", "-sS", "--fail", "-o", "/dev/null", "--max-time", "120"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_capture.head = 0;
  auto run = process::run(options);
  if (!run || run->exit_code != 0) state.SkipWithError("curl failed");
}

// --proxytunnel is needed because curl would otherwise forward a plain http URL as an ordinary GET
// instead of opening a CONNECT tunnel.
void BM_Tunnel256MiB_Proxy(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) curl(state, {"--proxytunnel", "-x", f.proxy_url(), f.site("/big")});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}
void BM_Tunnel256MiB_Direct(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) curl(state, {"--resolve", f.resolve(), f.site("/big")});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}
void BM_Get1000_Proxy(benchmark::State& state) {
  auto& f = fixture();
  // curl expands [1-1000] itself, so one process makes all the requests and its start-up cost is
  // paid once per iteration.
  for (auto _ : state) curl(state, {"-x", f.proxy_url(), f.site("/[1-1000]")});
}
void BM_Get1000_Direct(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) curl(state, {"--resolve", f.resolve(), f.site("/[1-1000]")});
}

// Real time is used because the transfer happens in the curl process and in other threads, which
// this thread's CPU time would miss.
BENCHMARK(BM_Tunnel256MiB_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Tunnel256MiB_Proxy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Get1000_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Get1000_Proxy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
