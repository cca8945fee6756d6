// The browser tools as a turn meets them: `dispatch --session` with Debian's Chromium on a private
// X server, its pages served by loopback servers behind test names. Each line is answered before
// the next is written, so the test can look at the browser between calls.
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include "bridge/browser_automation.h"
#include "browser_automation/session_fixture.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"
#include "support/private_x_server.h"
#include "support/temp_home.h"

namespace orrivel::browser_automation_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One `dispatch --session` process, fed a line at a time.
class SessionDriver {
 public:
  explicit SessionDriver(const fs::path& net) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    testing::shell_like_spawn_attributes(attr, true);
    std::vector<std::string> argv{ORRIVEL_DISPATCH_PATH, "--session", "--net", net.string()};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start dispatch");
    in_ = in[1];
    out_ = out[0];
  }
  ~SessionDriver() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      finish();
    }
  }

  // The answer to one line; null when none came within the limit.
  json call(const json& line, std::chrono::seconds limit = 90s) {
    const std::string text = line.dump() + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(answer, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json call(std::string_view tool, const json& args, std::chrono::seconds limit = 90s) {
    return call(json{{"tool", tool}, {"args", args}}, limit);
  }

  // End of input, then the driver's exit status.
  int finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

std::string page_of(std::string_view title) {
  return "<!doctype html><html><head><title>" + std::string(title) + "</title></head><body><button>" +
         std::string(title) + "</button></body></html>";
}

testing::HttpResponse html(std::string body) {
  testing::HttpResponse r;
  r.headers = {{"Content-Type", "text/html"}};
  r.body = std::move(body);
  return r;
}

testing::HttpResponse endless_page() {
  testing::HttpResponse r;
  r.headers = {{"Content-Type", "text/html"}};
  r.chunks = {"<!doctype html><html><body><p>loading</p>", "<p>more</p>"};
  r.chunk_interval = 250ms;
  r.endless = true;
  return r;
}

// The audit lines of one kind in this HOME.
std::vector<json> audit_events(const fs::path& state, std::string_view kind) {
  std::vector<json> out;
  std::istringstream lines(testing::read_file(state / "audit.log.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    auto event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("kind", "") == kind) out.push_back(event);
  }
  return out;
}

bool port_refuses(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

std::optional<std::uint16_t> proxy_port_of(pid_t browser) {
  for (const auto& arg : process_arguments(browser)) {
    constexpr std::string_view prefix = "--proxy-server=http://127.0.0.1:";
    if (arg.starts_with(prefix)) return static_cast<std::uint16_t>(std::stoi(arg.substr(prefix.size())));
  }
  return std::nullopt;
}

class BrowserDispatch : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps.sh installs Debian's chromium";
    x_ = std::make_unique<testing::PrivateXServer>();
    display_ = std::make_unique<testing::ScopedEnv>("DISPLAY", x_->display());
  }
  void TearDown() override {
    display_.reset();
    x_.reset();
  }

  // A network file naming `hosts` ({name: answer}).
  fs::path network(const json& hosts) {
    const fs::path file = home.path() / "net.json";
    testing::write_file(file, json{{"hosts", hosts}, {"ca", ca_.cert_file().string()}}.dump());
    return file;
  }
  fs::path profile() const { return home.state_dir() / "browser-automation" / "profile"; }

  testing::TestCa ca_;
  std::unique_ptr<testing::PrivateXServer> x_;
  std::unique_ptr<testing::ScopedEnv> display_;
};

TEST_F(BrowserDispatch, SessionIsReusedClosedRelaunchedAndEndedByTheHalt) {
  testing::LoopbackServer server({.handler = [](const testing::HttpRequest& r) { return html(page_of(r.target.substr(1))); }});
  const std::string site = "http://site.test:" + std::to_string(server.port());
  SessionDriver driver(network({{"site.test", {"203.0.113.7"}}}));

  auto first = driver.call("browser.navigate", {{"url", site + "/first"}});
  ASSERT_EQ(first.value("url", ""), site + "/first") << first.dump();
  EXPECT_EQ(first["title"], "first");
  EXPECT_EQ(first["elements"], json::parse(R"([{"name":"first","ref":0,"tag":"button"}])"));
  const pid_t browser = main_browser_process(profile());
  ASSERT_GT(browser, 0);
  auto second = driver.call("browser.navigate", {{"url", site + "/second"}});
  EXPECT_EQ(second.value("title", ""), "second") << second.dump();
  EXPECT_EQ(main_browser_process(profile()), browser);
  auto snapshot = driver.call("browser.snapshot", json::object());
  EXPECT_EQ(snapshot, second);
  const auto started = audit_events(home.state_dir(), "browser.session_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["details"], (json{{"browser", "chromium"}}));

  EXPECT_EQ(driver.call("browser.closePage", json::object()), (json{{"closed", true}}));
  EXPECT_EQ(driver.call("browser.closePage", json::object()), (json{{"closed", false}}));
  EXPECT_TRUE(eventually([&] { return browser_processes(profile()).empty(); }, 5s));
  EXPECT_EQ(audit_events(home.state_dir(), "browser.session_closed").size(), 1u);

  // Killed from outside: the next call finds no session, the next navigation starts a new one.
  EXPECT_EQ(driver.call("browser.navigate", {{"url", site + "/third"}}).value("title", ""), "third");
  const pid_t relaunched = main_browser_process(profile());
  ASSERT_GT(relaunched, 0);
  ::kill(-relaunched, SIGKILL);
  ASSERT_TRUE(eventually([&] { return process_ended(relaunched); }, 10s));
  EXPECT_EQ(driver.call("browser.snapshot", json::object()).value("kind", ""), "no_session");
  EXPECT_EQ(driver.call("browser.navigate", {{"url", site + "/fourth"}}).value("title", ""), "fourth");
  EXPECT_EQ(audit_events(home.state_dir(), "browser.session_started").size(), 3u);

  // The halt ends the browser and its proxy with no call in flight.
  const pid_t halted = main_browser_process(profile());
  ASSERT_GT(halted, 0);
  const auto proxy = proxy_port_of(halted);
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(driver.call(json{{"halt", true}}), (json{{"halted", true}}));
  // Unloaded this is well under 300 ms; the bound leaves room for a loaded machine.
  EXPECT_TRUE(eventually([&] { return browser_processes(profile()).empty(); }, 3s));
  EXPECT_TRUE(eventually([&] { return port_refuses(*proxy); }, 3s));
  EXPECT_EQ(driver.call("browser.navigate", {{"url", site + "/fifth"}}).value("kind", ""), "input_halted");
  EXPECT_EQ(driver.call(json{{"halt", false}}), (json{{"halted", false}}));
  EXPECT_EQ(driver.call("browser.snapshot", json::object()).value("kind", ""), "no_session");

  // At the end of input the browser goes with the driver.
  EXPECT_EQ(driver.call("browser.navigate", {{"url", site + "/last"}}).value("title", ""), "last");
  const pid_t last = main_browser_process(profile());
  ASSERT_GT(last, 0);
  driver.finish();
  EXPECT_TRUE(process_ended(last));
  EXPECT_TRUE(eventually([&] { return browser_processes(profile()).empty(); }, 3s));
}

TEST_F(BrowserDispatch, RefusedAddressesTogetherAndAHaltDuringTheLoad) {
  testing::LoopbackServer server({.handler = [](const testing::HttpRequest& r) {
    if (r.target == "/endless") return endless_page();
    return html(page_of(r.target.substr(1)));
  }});
  testing::LoopbackServer server6({.handler = [](const testing::HttpRequest& r) { return html(page_of(r.target.substr(1))); },
                                   .ipv6 = true});
  testing::LoopbackServer rebinding_server;
  const std::string port = std::to_string(server.port());
  const std::string site = "http://site.test:" + port;
  // Under the test network an address literal is looked up like a name: it answers itself.
  SessionDriver driver(network({{"site.test", {"203.0.113.7"}},
                                {"172.32.0.1", {"172.32.0.1"}},
                                {"2001:db8::1", {"2001:db8::1"}},
                                {"[2001:db8::1]", {"2001:db8::1"}},
                                {"private.test", {"192.168.1.10"}},
                                {"rebind.test", {{"answers", {{"203.0.113.8"}, {"192.168.1.10"}}}}}}));

  const std::vector<std::string> refused_urls{"http:///x",          "http://:80/",
                                              "http://user:pw@site.test:" + port + "/",
                                              "http://LOCALHOST./", "http://10.1.2.3/",
                                              "http://[fe80::1]/",  "http://private.test:" + port + "/"};
  for (const auto& url : refused_urls) {
    auto refused = driver.call("browser.navigate", {{"url", url}});
    EXPECT_EQ(refused.value("kind", ""), "invalid_args") << url << " " << refused.dump();
  }
  EXPECT_FALSE(fs::exists(home.state_dir() / "browser-automation"));
  EXPECT_TRUE(browser_processes(profile()).empty());

  // Two first navigations at once share one launch.
  auto together = driver.call(json{{"together",
                                    {{{"tool", "browser.navigate"}, {"args", {{"url", site + "/one"}}}},
                                     {{"tool", "browser.navigate"}, {"args", {{"url", site + "/two"}}}}}}});
  ASSERT_TRUE(together.is_array() && together.size() == 2) << together.dump();
  // Both drive the one page: each answers the snapshot of whichever page was loaded last.
  for (const auto& answer : together) {
    const std::string url = answer.value("url", "");
    EXPECT_TRUE(url == site + "/one" || url == site + "/two") << together.dump();
    EXPECT_EQ(answer.value("elementCount", 0), 1) << together.dump();
  }
  EXPECT_EQ(audit_events(home.state_dir(), "browser.session_started").size(), 1u);

  // Public addresses outside the private ranges load.
  auto near = driver.call("browser.navigate", {{"url", "http://172.32.0.1:" + port + "/near"}});
  EXPECT_EQ(near.value("title", ""), "near") << near.dump();
  auto six = driver.call("browser.navigate", {{"url", "http://[2001:db8::1]:" + std::to_string(server6.port()) + "/six"}});
  EXPECT_EQ(six.value("title", ""), "six") << six.dump();

  // A name that answers public to the check and private to the browser's proxy.
  auto rebound =
      driver.call("browser.navigate", {{"url", "http://rebind.test:" + std::to_string(rebinding_server.port()) + "/"}});
  EXPECT_EQ(rebound, (json{{"kind", "invalid_args"}, {"message", "url must start with http:// or https://"}}));
  EXPECT_EQ(rebinding_server.connections(), 0u);

  // A halt while the page loads ends the call at once, not at the load limit.
  const auto started = std::chrono::steady_clock::now();
  auto halted = driver.call(json{{"tool", "browser.navigate"}, {"args", {{"url", site + "/endless"}}}, {"haltAfterMs", 1500}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(halted.value("kind", ""), "input_halted") << halted.dump();
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(eventually([&] { return browser_processes(profile()).empty(); }, 3s));
  EXPECT_EQ(driver.finish(), 1);
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
