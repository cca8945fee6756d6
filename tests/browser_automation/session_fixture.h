// A browser session whose "browser" is a shell with a grandchild in its process group, its proxy
// a real one and its DevTools pipe answered by a fake peer in the test, so the tests can watch
// what dropping the session does to each part and script what the browser says.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/browser_automation.h"
#include "browser_proxy/proxy_fixture.h"

namespace orrivel::browser_automation_testing {

using namespace std::chrono_literals;

// Polls (bounded) until the condition holds.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds wait = 10s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// The text of /proc/<pid>/<name>, empty once the process has gone (a read of a process that ends
// meanwhile fails with ESRCH, which a stream iterator would throw).
inline std::string proc_text(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Gone, or a zombie nobody has reaped yet.
inline bool process_ended(pid_t pid) {
  const std::string text = proc_text(pid, "stat");
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// The browser's side of a DevTools pipe: every NUL-ended command is recorded and handed to the
// script, whose messages go back each with its NUL (raw bytes through send_raw). close() ends
// both of the browser's ends, as a browser that exits does.
class FakePipePeer {
 public:
  // The messages that answer one command; none leaves it unanswered.
  using Script = std::function<std::vector<std::string>(const nlohmann::json& command)>;

  FakePipePeer(fs::UniqueFd commands, fs::UniqueFd replies, Script script)
      : commands_(std::move(commands)), replies_(std::move(replies)), script_(std::move(script)) {
    [[maybe_unused]] int rc = ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePipePeer() {
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  FakePipePeer(const FakePipePeer&) = delete;
  FakePipePeer& operator=(const FakePipePeer&) = delete;

  std::vector<nlohmann::json> commands() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits (bounded) until `count` commands have come.
  bool wait_commands(std::size_t count, std::chrono::milliseconds wait = 10s) const {
    return eventually([&] { return commands().size() >= count; }, wait);
  }
  void send_raw(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    while (!bytes.empty() && replies_.valid()) {
      const ssize_t n = ::write(replies_.get(), bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view message) {
    std::string framed(message);
    framed.push_back('\0');
    send_raw(framed);
  }
  void close() {
    std::lock_guard lock(write_mutex_);
    replies_.reset();
    [[maybe_unused]] auto n = ::write(stop_[1], "c", 1);
  }
  // Closes only the end commands come in on, as a browser that is going does before its replies'
  // end has closed, and waits (bounded) until it is closed: a command written then meets EPIPE.
  bool stop_reading() {
    [[maybe_unused]] auto n = ::write(stop_[1], "r", 1);
    return eventually([&] { return !reading_; });
  }

 private:
  void serve() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      pollfd p[2] = {{commands_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) break;
      const ssize_t n = ::read(commands_.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nul = buffer.find('\0'); nul != std::string::npos; nul = buffer.find('\0')) {
        auto command = nlohmann::json::parse(buffer.substr(0, nul), nullptr, false);
        buffer.erase(0, nul + 1);
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(command);
        }
        if (script_)
          for (const auto& message : script_(command)) send(message);
      }
    }
    commands_.reset();
    reading_ = false;
  }

  fs::UniqueFd commands_;
  fs::UniqueFd replies_;
  Script script_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::mutex write_mutex_;
  std::vector<nlohmann::json> seen_;
  std::atomic<bool> reading_{true};
};

// A reply to a command: {"id": its id, "result": result}.
inline std::string reply_to(const nlohmann::json& command, const nlohmann::json& result) {
  return nlohmann::json{{"id", command["id"]}, {"result", result}}.dump();
}

struct ShellBrowser {
  std::unique_ptr<browser_automation::BrowserSession> session;
  std::unique_ptr<FakePipePeer> peer;
  pid_t shell = -1;
  pid_t grandchild = -1;
};

// The shell writes its background child's pid to `pid_file` and waits for it; the session's pipe
// is answered by `script`.
inline ShellBrowser shell_browser(const std::filesystem::path& pid_file, FakePipePeer::Script script = {}) {
  ShellBrowser out;
  auto lease = acquire_outbound_lease(LeaseForm::halt_bound);
  auto proxy = browser_proxy::start_browser_proxy(*lease);
  auto child = process::spawn({"/bin/sh", "-c", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait"});
  auto ends = browser_automation::make_devtools_pipe_ends();
  if (!lease || !proxy || !child || !ends) return out;
  auto pipe = browser_automation::DevToolsPipe::open(std::move(ends->to_browser), std::move(ends->from_browser));
  if (!pipe) return out;
  out.peer = std::make_unique<FakePipePeer>(std::move(ends->browser_in), std::move(ends->browser_out), std::move(script));
  out.shell = child->pid();
  eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> out.grandchild);
  });
  out.session = std::make_unique<browser_automation::BrowserSession>(std::move(*proxy), *lease, std::move(*child),
                                                                     std::move(*pipe));
  return out;
}

// The shell was reaped by the session (not merely killed).
inline bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The arguments of a running process; empty when it has gone. Chromium rewrites its command line
// as one text with the arguments joined by spaces (none of those looked for holds a space), so
// both forms are split.
inline std::vector<std::string> process_arguments(pid_t pid) {
  std::istringstream in(proc_text(pid, "cmdline"));
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) {
    std::istringstream words(arg);
    std::string word;
    while (words >> word) out.push_back(word);
  }
  return out;
}

// The live (not zombie) processes started with this profile: the browser and its helpers.
inline std::vector<pid_t> browser_processes(const std::filesystem::path& profile) {
  const std::string marker = "--user-data-dir=" + profile.string();
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (process_ended(pid)) continue;
    for (const auto& arg : process_arguments(pid))
      if (arg == marker) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// The browser itself among them: the one that is no helper ("--type=").
inline pid_t main_browser_process(const std::filesystem::path& profile) {
  for (pid_t pid : browser_processes(profile)) {
    bool helper = false;
    for (const auto& arg : process_arguments(pid)) helper = helper || arg.starts_with("--type=");
    if (!helper) return pid;
  }
  return -1;
}

// The TCP listening sockets the processes hold, as "pid socket:[inode]"; empty when none does.
inline std::vector<std::string> listening_sockets_of(const std::vector<pid_t>& pids) {
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") listening.insert("socket:[" + inode + "]");
    }
  }
  std::vector<std::string> out;
  for (pid_t pid : pids) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
      if (!link_ec && listening.contains(target)) out.push_back(std::to_string(pid) + " " + target);
    }
  }
  return out;
}

}  // namespace orrivel::browser_automation_testing
