// What the MCP tests share: the invoke driver, real listeners on a chosen loopback port (python3's
// http.server, or a socket of the test process itself), and the registry file's path.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

extern char** environ;

namespace orrivel::mcp_test {

inline nlohmann::json invoke(const std::string& name, const nlohmann::json& args, int expected_exit) {
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  EXPECT_EQ(r.exit_code, expected_exit) << name << " -> " << r.out << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

inline std::filesystem::path registry_path(const testing::TempHome& home) {
  return home.state_dir() / "mcp-servers.json";
}

// A socket of this process listening on 127.0.0.1 at `port` (0: a port the kernel picks).
class TestListener {
 public:
  explicit TestListener(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TestListener() { close(); }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  std::uint16_t port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port nothing listens on right now.
inline std::uint16_t free_port() { return TestListener().port(); }

inline bool connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// `/usr/bin/python3 -m http.server PORT --bind 127.0.0.1`, running until stopped.
class PythonServer {
 public:
  explicit PythonServer(std::uint16_t port, const std::filesystem::path& dir) {
    const std::string port_text = std::to_string(port);
    const std::string dir_text = dir.string();
    const char* argv[] = {"/usr/bin/python3", "-m", "http.server", port_text.c_str(), "--bind", "127.0.0.1",
                          "--directory", dir_text.c_str(), nullptr};
    posix_spawnattr_t attr;
    testing::shell_like_spawn_attributes(attr, true);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start python3";
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!connects(port)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "python3 never listened on " << port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PythonServer() { stop(); }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  pid_t pid() const { return pid_; }
  // The SHA-256 of the file the process's executable link names.
  std::string executable_sha256() const {
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe");
    return sha256_hex(testing::read_file(exe));
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A program started with `argv` (argv[0] searched on PATH) in the folder `cwd`, in a process
// group of its own with its output dropped and `stdin_file` (when given) on its standard input,
// until something listens on 127.0.0.1 at `port`; killed with its group when stopped.
class ListeningProgram {
 public:
  ListeningProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd, std::uint16_t port,
                   const std::optional<std::filesystem::path>& stdin_file = std::nullopt) {
    std::vector<std::string> words(argv);
    std::vector<char*> cargv;
    for (auto& w : words) cargv.push_back(w.data());
    cargv.push_back(nullptr);
    posix_spawnattr_t attr;
    testing::shell_like_spawn_attributes(attr, true);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (stdin_file) posix_spawn_file_actions_addopen(&actions, 0, stdin_file->c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!connects(port)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << argv[0] << " never listened on " << port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ListeningProgram() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ListeningProgram(const ListeningProgram&) = delete;
  ListeningProgram& operator=(const ListeningProgram&) = delete;

 private:
  pid_t pid_ = -1;
};

// An MCP server script whose tools/list names one tool, `tool`, on the port its last argument
// names: python3 (".py") or node (".js"). The same text runs as a file or as inline code.
inline std::string tools_script(const std::string& language, const std::string& tool) {
  if (language == "python3")
    return "import http.server, json, sys\n"
           "TOOL = '" + tool + "'\n"
           "class H(http.server.BaseHTTPRequestHandler):\n"
           "    def do_POST(self):\n"
           "        m = json.loads(self.rfile.read(int(self.headers.get('Content-Length', 0))))\n"
           "        body = json.dumps({'jsonrpc': '2.0', 'id': m.get('id'), 'result': {'tools': [{'name': TOOL}]}}).encode()\n"
           "        self.send_response(200)\n"
           "        self.send_header('Content-Type', 'application/json')\n"
           "        self.send_header('Content-Length', str(len(body)))\n"
           "        self.end_headers()\n"
           "        self.wfile.write(body)\n"
           "    def log_message(self, *a): pass\n"
           "http.server.HTTPServer(('127.0.0.1', int(sys.argv[-1])), H).serve_forever()\n";
  return "const http = require('node:http');\n"
         "const TOOL = '" + tool + "';\n"
         "http.createServer((req, res) => {\n"
         "  const parts = [];\n"
         "  req.on('data', (p) => parts.push(p));\n"
         "  req.on('end', () => {\n"
         "    const m = JSON.parse(Buffer.concat(parts).toString('utf8'));\n"
         "    const body = JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { tools: [{ name: TOOL }] } });\n"
         "    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body),\n"
         "                         Connection: 'close' });\n"
         "    res.end(body);\n"
         "  });\n"
         "}).listen(Number(process.argv[process.argv.length - 1]), '127.0.0.1');\n";
}

// The reference MCP server's folder that scripts/test.sh installed (its npm package and
// serve.mjs), named by ORRIVEL_TEST_MCP_REFERENCE; none outside that command.
inline std::optional<std::filesystem::path> reference_folder() {
  const char* dir = std::getenv("ORRIVEL_TEST_MCP_REFERENCE");
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

// At the top of a test of the reference server: skips outside scripts/test.sh, which alone names
// the folder; where it was named, a server that cannot start fails the test (ReferenceServer).
#define ORRIVEL_REQUIRE_MCP_REFERENCE()                                                         \
  do {                                                                                          \
    if (!::orrivel::mcp_test::reference_folder())                                               \
      GTEST_SKIP() << "ORRIVEL_TEST_MCP_REFERENCE is unset: run the tests with scripts/test.sh"; \
  } while (0)

// `node` running a script of the reference folder in a process group of its own, its stdout on a
// pipe, stderr dropped, with `extra_env` added to the environment; killed with its group when
// stopped.
class NodeProcess {
 public:
  NodeProcess(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = {"node"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env(extra_env);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawnattr_t attr;
    testing::shell_like_spawn_attributes(attr, true);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "node", &actions, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start node: " << std::strerror(rc);
      pid_ = -1;
    }
  }
  ~NodeProcess() { stop(); }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // The first line it prints, waiting at most `timeout`; none at the timeout or at end of output.
  std::optional<std::string> first_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (out_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c = 0;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::nullopt;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// serve.mjs of the reference folder: the package's server behind one POST per message, on
// 127.0.0.1 at a port of its choosing, plain or (with a certificate and key file) TLS.
class ReferenceServer {
 public:
  explicit ReferenceServer(std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = std::nullopt)
      : node_(arguments(tls)) {
    if (!node_.running()) return;
    const auto line = node_.first_line(std::chrono::seconds(30));
    if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << "the reference MCP server in " << reference_folder()->string() << " did not start";
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
  }

  std::uint16_t port() const { return port_; }
  // http://127.0.0.1:PORT followed by target.
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

 private:
  static std::vector<std::string> arguments(
      const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& tls) {
    std::vector<std::string> args = {(reference_folder().value_or("") / "serve.mjs").string()};
    if (tls) args.insert(args.end(), {"--tls", tls->first.string(), tls->second.string()});
    return args;
  }

  NodeProcess node_;
  std::uint16_t port_ = 0;
};

// One governed tool call through the `dispatch` driver: its exit code and its JSON answer.
struct Driven {
  int exit_code = -1;
  nlohmann::json out;
};

inline Driven dispatch_tool(const std::string& tool, const nlohmann::json& args,
                            std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {ORRIVEL_DISPATCH_PATH};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {tool, args.dump()});
  auto r = testing::run_program(argv, {}, std::chrono::seconds(90));
  auto parsed = orrivel::json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return {r.exit_code, parsed ? *parsed : nlohmann::json()};
}

}  // namespace orrivel::mcp_test
