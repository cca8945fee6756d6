// A browser session whose "browser" is a shell with a grandchild in its process group, its proxy
// a real one, so the tests can watch what dropping the session does to each part.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Gone, or a zombie nobody has reaped yet.
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

struct ShellBrowser {
  std::unique_ptr<browser_automation::BrowserSession> session;
  pid_t shell = -1;
  pid_t grandchild = -1;
};

// The shell writes its background child's pid to `pid_file` and waits for it.
inline ShellBrowser shell_browser(const std::filesystem::path& pid_file, std::uint16_t port = 9) {
  ShellBrowser out;
  auto lease = acquire_outbound_lease(LeaseForm::halt_bound);
  auto proxy = browser_proxy::start_browser_proxy(*lease);
  auto child = process::spawn({"/bin/sh", "-c", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait"});
  if (!lease || !proxy || !child) return out;
  out.shell = child->pid();
  eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> out.grandchild);
  });
  out.session = std::make_unique<browser_automation::BrowserSession>(std::move(*proxy), *lease, std::move(*child), port);
  return out;
}

// The shell was reaped by the session (not merely killed).
inline bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The arguments of a running process; empty when it has gone. Chromium rewrites its command line
// as one text with the arguments joined by spaces (none of those looked for holds a space), so
// both forms are split.
inline std::vector<std::string> process_arguments(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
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

}  // namespace orrivel::browser_automation_testing
