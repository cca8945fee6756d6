// The real overlay and wizard pages in the real view, driven the way a person uses them: a click,
// typing into a field, Enter; each outcome is checked where it lands (the chat files on disk,
// the halt state of the core, what the page shows).
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include <unistd.h>

#include "bridge/chats.h"
#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/material_execution.h"
#include "bridge/local_tool_broker/material_proposals.h"
#include "desktop/desktop_support.h"
#include "lib/core/shell.h"
#include "lib/desktop/desktop_app.h"
#include "support/dispatch_producer.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace orrivel::chats;
using nlohmann::json;
using namespace std::chrono_literals;

// Page-side helpers, put in front of every script: a person's actions and a condition wait.
constexpr std::string_view kPersonJs = R"JS(
const $ = (selector) => document.querySelector(selector);
const type = (selector, text) => {
  const field = $(selector);
  field.focus();
  field.value = text;
  field.dispatchEvent(new InputEvent("input", { bubbles: true, data: text }));
};
const press = (selector, key, extra = {}) => {
  const field = $(selector);
  field.focus();
  field.dispatchEvent(new KeyboardEvent("keydown", Object.assign({ key, bubbles: true, cancelable: true }, extra)));
};
const click = (selector) => {
  const node = $(selector);
  if (!node) throw new Error("nothing to click at " + selector);
  node.click();
};
const choose = (selector, value) => {
  const field = $(selector);
  field.value = value;
  field.dispatchEvent(new Event("change", { bubbles: true }));
};
const until = async (condition, what) => {
  for (let i = 0; i < 2400; i++) {
    const value = condition();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error("timed out waiting for " + what);
};
)JS";

JsOutcome person(WebKitWebView* view, const std::string& body) {
  return run_js(view, std::string(kPersonJs) + body, 90s);
}

stdfs::path studio() { return stdfs::path(std::getenv("HOME")) / ".orrivel-studio"; }

// Both pages loaded; a loaded machine may need longer than a quiet one.
bool pages_ready(desktop::DesktopApp& app) {
  return pump_until([&] { return app.bridge().page_ready("overlay") && app.bridge().page_ready("wizard"); }, 90s);
}

json read_json(const stdfs::path& path) { return json::parse(read_file(path), nullptr, false); }

// The message billing fails with on this computer, as the core gives it.
std::string billing_failure() {
  auto answer = commands::registry().invoke("billing_status", json::object());
  EXPECT_FALSE(answer);
  return answer ? "" : answer.error().message;
}

// Waits in the page until `condition` (a script expression) holds, for a few seconds.
bool holds_in_page(WebKitWebView* view, const std::string& condition) {
  return run_js(view, "for (let i = 0; i < 200; i++) { if (" + condition +
                          ") return true; await new Promise((r) => setTimeout(r, 25)); } return false;")
             .value == true;
}

// Real input from the X server into one window of the app: typed text, keys and pointer clicks,
// as a person's keyboard and mouse send them. Windows that other tests open on the shared display
// take the focus, and the keys with it: each attempt presents the window again, and the page
// decides when an action has arrived. Hold a DesktopResourceLock while using it.
class RealInput {
 public:
  RealInput(desktop::DesktopApp& app, std::string label, const std::string& title)
      : window_(app.window(label)), view_(app.view(label)) {
    gtk_widget_show(GTK_WIDGET(window_));
    std::vector<std::string> ids;
    pump_until([&] { return !(ids = visible_windows(getpid(), title)).empty(); });
    if (!ids.empty()) xid_ = ids.front();
  }
  const std::string& xid() const { return xid_; }

  // Focuses `selector` (when given), sends the keys, and tries again until `arrived` holds.
  bool keys(const std::string& selector, const std::vector<std::string>& xdotool_args, const std::string& arrived) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      focus(selector);
      std::vector<std::string> argv = {"xdotool"};
      argv.insert(argv.end(), xdotool_args.begin(), xdotool_args.end());
      run_program(argv, {}, 20s);
      if (holds_in_page(view_, arrived)) return true;
    }
    return false;
  }
  bool type(const std::string& selector, const std::string& text) {
    const std::string field = "document.querySelector(" + json(selector).dump() + ")";
    for (int attempt = 0; attempt < 6; ++attempt) {
      run_js(view_, field + ".value = ''; return 1;");
      if (keys(selector, {"type", "--window", xid_, "--delay", "15", text}, field + ".value === " + json(text).dump()))
        return true;
    }
    return false;
  }
  bool key(const std::string& name, const std::string& arrived) {
    return keys("", {"key", "--window", xid_, name}, arrived);
  }
  bool click(const std::string& selector, const std::string& arrived) {
    return click(selector, [&] { return holds_in_page(view_, arrived); });
  }
  // Moves the pointer to the middle of the element and presses the left button.
  bool click(const std::string& selector, const std::function<bool()>& arrived) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      focus("");
      JsOutcome box = run_js(view_, "const r = document.querySelector(" + json(selector).dump() +
                                        ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), "
                                        "Math.round(r.y + r.height / 2)];");
      if (!box.ok) return false;
      run_program({"xdotool", "mousemove", "--window", xid_, std::to_string(box.value[0].get<int>()),
                   std::to_string(box.value[1].get<int>()), "click", "1"},
                  {}, 20s);
      if (arrived()) return true;
    }
    return false;
  }

 private:
  void focus(const std::string& selector) {
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    run_program({"xdotool", "windowraise", xid_}, {}, 10s);
    run_program({"xdotool", "windowfocus", "--sync", xid_}, {}, 10s);
    pump_for(50ms);
    if (!selector.empty()) run_js(view_, "document.querySelector(" + json(selector).dump() + ").focus(); return 1;");
  }
  GtkWindow* window_;
  WebKitWebView* view_;
  std::string xid_;
};

// The application's commands with one replaced, for a state the core cannot leave again (a halt
// whose release is blocked lasts until the process ends).
class RegistryWith {
 public:
  // Never freed, like the application's own registry: a command the page asked for runs on the
  // process-wide pool and may still be running, or not yet started, when the test and its app are
  // gone, up to the process's exit.
  explicit RegistryWith(commands::Command replacement) : registry_(new commands::CommandRegistry) {
    commands::CommandRegistry all;
    commands::register_all_commands(all);
    for (const std::string& name : all.names())
      if (name != replacement.name) registry_->add(*all.find(name));
    registry_->add(std::move(replacement));
  }
  const commands::CommandRegistry* get() const { return registry_; }

 private:
  commands::CommandRegistry* registry_;
};

// The text a failure is shown with: its plain sentence first, the core's message only in the
// brackets at its end.
void expect_worded(const std::string& shown, const std::string& what, const std::string& raw) {
  EXPECT_TRUE(shown.starts_with(what + ": ")) << shown;
  EXPECT_TRUE(shown.ends_with(" (" + raw + ")")) << shown;
  const std::string sentence = shown.substr(0, shown.size() - raw.size() - 3);
  EXPECT_GT(sentence.size(), what.size() + 10) << shown;
  EXPECT_EQ(sentence.find("WizardError"), std::string::npos) << shown;
  EXPECT_EQ(sentence.find("unsupported on this platform"), std::string::npos) << shown;
  EXPECT_TRUE(sentence.ends_with(".")) << shown;
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_DISPLAY();
    release_halt();
    std::error_code ec;
    stdfs::remove_all(studio(), ec);
  }
  void TearDown() override { release_halt(); }

  // The overlay after its boot: lists read, the halt state known.
  WebKitWebView* overlay(desktop::DesktopApp& app) {
    EXPECT_TRUE(pages_ready(app));
    // A hidden view's timers are throttled: the person looks at the overlay they use.
    app.show_overlay_window();
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(app.window("overlay"))); }));
    WebKitWebView* view = app.view("overlay");
    JsOutcome booted = person(view, "await until(() => $('#chat-groups .group'), 'the chat list'); return 1;");
    EXPECT_TRUE(booted.ok) << booted.error << " " << run_js(view, "return document.getElementById('status').textContent;").value;
    return view;
  }
};

TEST_F(PagesTest, AProjectAndAChatAreMadeTalkedInMovedAndDeletedOnDisk) {
  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);

  JsOutcome made = person(view, R"JS(
    type('#project-name', '  Q3 plans  ');
    click('#new-project button[type=submit]');
    const group = await until(() => $('#chat-groups [data-project]'), 'the project');
    click('#new-chat');
    await until(() => $('#chat-groups [data-chat][aria-current=true]'), 'the new chat');
    return { project: group.dataset.project, name: group.querySelector('h3').textContent,
             chat: $('#chat-groups [data-chat][aria-current=true]').dataset.chat };)JS");
  ASSERT_TRUE(made.ok) << made.error;
  const std::string project = made.value["project"], chat = made.value["chat"];
  EXPECT_EQ(made.value["name"], "Q3 plans");
  EXPECT_EQ(read_json(studio() / "projects" / project / "project.json")["name"], "Q3 plans");
  ASSERT_TRUE(stdfs::exists(studio() / "chats" / (chat + ".json")));

  // Enter sends; the turn fails on this platform and the failure is the chat's reply.
  JsOutcome talked = person(view, R"JS(
    let animated = false;
    new MutationObserver(() => { animated = animated || $('#scene').classList.contains('busy'); })
        .observe($('#scene'), { attributes: true });
    type('#message', 'Draft the Q3 summary');
    press('#message', 'Enter');
    const reply = await until(() => $('#messages li.error'), 'the error reply');
    await until(() => !$('#send').disabled, 'the composer');
    return { reply: reply.textContent, composer: $('#message').value, animated,
             idle: !$('#scene').classList.contains('busy') };)JS");
  ASSERT_TRUE(talked.ok) << talked.error;
  EXPECT_NE(talked.value["reply"].get<std::string>().find("agent runtime is only wired for macOS + Windows in v0"),
            std::string::npos);
  EXPECT_EQ(talked.value["composer"], "");
  // The figure worked while the turn ran and rests after it.
  EXPECT_EQ(talked.value["animated"], true);
  EXPECT_EQ(talked.value["idle"], true);
  json stored = read_json(studio() / "chats" / (chat + ".json"));
  ASSERT_EQ(stored["messages"].size(), 2u) << stored.dump(2);
  EXPECT_EQ(stored["messages"][0]["role"], "user");
  EXPECT_EQ(stored["messages"][0]["text"], "Draft the Q3 summary");
  EXPECT_EQ(stored["messages"][1]["role"], "error");
  EXPECT_EQ(stored["messages"][1]["text"], "agent runtime is only wired for macOS + Windows in v0");
  EXPECT_EQ(stored["messages"][1]["terminalState"], "failed");
  // The page's own clock, with milliseconds.
  EXPECT_EQ(stored["messages"][0]["ts"].get<std::string>().size(), std::string("2026-01-01T00:00:00.000Z").size());
  // A chat started with New chat is named by its first message.
  EXPECT_EQ(stored["title"], "Draft the Q3 summary");

  // Shift+Enter is a new line, not a send.
  JsOutcome newline = person(view, R"JS(
    type('#message', 'one');
    press('#message', 'Enter', { shiftKey: true });
    await new Promise((r) => setTimeout(r, 300));
    return $('#messages').children.length;)JS");
  EXPECT_EQ(newline.value, 2);

  JsOutcome moved = person(view, "choose('#move-to', '" + project + "');" + R"JS(
    await until(() => $('#chat-groups [data-project] [data-chat]'), 'the chat in its project');
    type('#rename-title', 'Quarterly');
    click('#rename button');
    await until(() => $('#chat-title').textContent === 'Quarterly', 'the new title');
    return 1;)JS");
  ASSERT_TRUE(moved.ok) << moved.error;
  const stdfs::path filed = studio() / "projects" / project / "chats" / (chat + ".json");
  EXPECT_FALSE(stdfs::exists(studio() / "chats" / (chat + ".json")));
  ASSERT_TRUE(stdfs::exists(filed));
  stored = read_json(filed);
  EXPECT_EQ(stored["projectId"], project);
  EXPECT_EQ(stored["title"], "Quarterly");
  EXPECT_EQ(stored["messages"].size(), 2u);

  // Deleting asks first; Cancel keeps the chat, Delete removes it.
  JsOutcome deleted = person(view, R"JS(
    click('#delete-chat');
    await until(() => !$('#confirm').hidden, 'the question');
    click('#confirm-no');
    const kept = !!$('#chat-groups [data-chat]');
    click('#delete-chat');
    await until(() => !$('#confirm').hidden, 'the question');
    click('#confirm-yes');
    await until(() => !$('#chat-groups [data-chat]'), 'the chat to go');
    return kept;)JS");
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_EQ(deleted.value, true);
  EXPECT_FALSE(stdfs::exists(filed));

  JsOutcome dropped = person(view, R"JS(
    click('#chat-groups [data-delete-project]');
    await until(() => !$('#confirm').hidden, 'the question');
    click('#confirm-yes');
    await until(() => !$('#chat-groups [data-project]'), 'the project to go');
    return 1;)JS");
  ASSERT_TRUE(dropped.ok) << dropped.error;
  EXPECT_FALSE(stdfs::exists(studio() / "projects" / project));
}

TEST_F(PagesTest, TheHaltBannerFollowsStopAllAndReleaseAndAHaltFromTheCore) {
  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  JsOutcome stopped = person(view, R"JS(
    if (!$('#halted').hidden) throw new Error('halted before STOP ALL');
    click('#stop');
    await until(() => !$('#halted').hidden, 'the banner');
    return $('#release').hidden;)JS");
  ASSERT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(stopped.value, false);
  EXPECT_TRUE(halt_state_snapshot().halted);

  JsOutcome released = person(view, "click('#release'); await until(() => $('#halted').hidden, 'the banner to go'); return 1;");
  ASSERT_TRUE(released.ok) << released.error;
  EXPECT_FALSE(halt_state_snapshot().halted);

  // A halt from the core reaches the page through its event.
  engage_halt("host integrity lost", false);
  app.emit("orrivel:input-halted", true);
  JsOutcome engaged = person(view, R"JS(
    await until(() => !$('#halted').hidden && $('#halt-reason').textContent, 'the banner and its reason');
    return $('#halt-reason').textContent;)JS");
  ASSERT_TRUE(engaged.ok) << engaged.error;
  EXPECT_EQ(engaged.value, "Reason: host integrity lost.");
}

// A halt the person may not release shows without its button. The core's own would outlast the
// test, so the page asks a stand-in.
TEST_F(PagesTest, AHaltThatCannotBeReleasedShowsWithoutItsButton) {
  RegistryWith blocked_status({"input_halt_status", {}, [](const json&, const commands::CommandContext&) {
                                 return commands::CommandResult(
                                     commands::Answer{{"halted", true}, {"releaseBlocked", true}, {"reason", "host integrity lost"}});
                               }});
  desktop::DesktopApp app(app_options(assets::all(), blocked_status.get()));
  WebKitWebView* view = overlay(app);
  JsOutcome blocked = person(view, R"JS(
    await until(() => !$('#halted').hidden && $('#release').hidden, 'the blocked banner');
    return $('#halt-reason').textContent;)JS");
  ASSERT_TRUE(blocked.ok) << blocked.error;
  EXPECT_NE(blocked.value.get<std::string>().find("cannot be released"), std::string::npos) << blocked.value;
  EXPECT_FALSE(halt_state_snapshot().halted);
}

TEST_F(PagesTest, AgentAndFileTextIsShownAsTextNeverAsMarkup) {
  // A chat whose title and message carry markup, as a hostile turn or a planted file would.
  const std::string markup = "<img src=x onerror=\"window.pwned=1\"><b>bold</b>";
  Chat chat{new_store_id(), markup, std::nullopt, now_iso8601(), now_iso8601(), {}};
  chat.messages.push_back(ChatMessage{"assistant", markup, "2026-01-01T00:00:00.000Z", {}, {}, {}, {}});
  auto dir = chats_dir();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(write_chat(*dir / (chat.id + ".json"), chat));

  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  JsOutcome shown = person(view, R"JS(
    click('#chat-groups [data-chat]');
    await until(() => $('#messages li'), 'the message');
    await new Promise((r) => setTimeout(r, 200));
    return { list: $('#chat-groups [data-chat]').textContent, title: $('#chat-title').textContent,
             message: $('#messages li').lastChild.textContent,
             elements: document.querySelectorAll('main img:not(.scene img), main b').length,
             ran: !!window.pwned };)JS");
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value["list"], markup);
  EXPECT_EQ(shown.value["title"], markup);
  EXPECT_EQ(shown.value["message"], markup);
  EXPECT_EQ(shown.value["elements"], 0);
  EXPECT_EQ(shown.value["ran"], false);
}

TEST_F(PagesTest, TheRecoveryBannerRestoresChatsMissingSinceTheSnapshot) {
  Chat chat{new_store_id(), "Kept safe", std::nullopt, now_iso8601(), now_iso8601(), {}};
  auto dir = chats_dir();
  ASSERT_TRUE(dir);
  const stdfs::path file = *dir / (chat.id + ".json");
  ASSERT_TRUE(write_chat(file, chat));
  snapshot_chats_history();
  stdfs::remove(file);

  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  JsOutcome restored = person(view, R"JS(
    await until(() => !$('#recovery').hidden, 'the recovery banner');
    const said = $('#recovery-text').textContent;
    click('#restore');
    await until(() => $('#recovery').hidden && $('#chat-groups [data-chat]'), 'the restored chat');
    return { said, chat: $('#chat-groups [data-chat]').textContent, status: $('#status').textContent,
             failed: $('#status').classList.contains('error') };)JS");
  ASSERT_TRUE(restored.ok) << restored.error;
  EXPECT_NE(restored.value["said"].get<std::string>().find("1 chat is missing"), std::string::npos) << restored.value;
  EXPECT_EQ(restored.value["chat"], "Kept safe");
  EXPECT_EQ(restored.value["status"], "Restored 1 chat and 0 projects.");
  EXPECT_EQ(restored.value["failed"], false);
  EXPECT_TRUE(stdfs::exists(file));
}

TEST_F(PagesTest, SettingsSayWhatIsUnavailableAndRecoverARuntimeConfigurationSection) {
  const stdfs::path runtime = studio() / "agent-runtime";
  stdfs::create_directories(runtime);
  write_file(runtime / "openclaw.json", R"({"gateway": {"mode": "local"}})");
  write_file(runtime / "openclaw.json.pre-heal.2026-12-15T00-34-24Z",
             R"({"gateway": {"mode": "local"}, "channels": {"telegram": {}}, "models": {"<b>x</b>": 1}})");
  write_file(runtime / "openclaw.json.clobbered.2026-12-01T08-00-00Z", R"({"skills": {}})");

  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  JsOutcome settings = person(view, R"JS(
    click('#open-settings');
    await until(() => document.querySelectorAll('#snapshots [data-snapshot]').length === 2, 'the two copies');
    await until(() => $('#billing-state').textContent !== 'Loading…', 'the billing answer');
    const first = $('#snapshots [data-snapshot]');
    // An empty amount is refused in the page, not sent as none.
    type('#threshold', '');
    $('#threshold-form').requestSubmit();
    await until(() => $('#billing-result').textContent, 'the threshold answer');
    const seen = { threshold: [$('#billing-result').textContent, $('#billing-result').classList.contains('error')],
                   billing: $('#billing-state').textContent, keys: $('#key-status').textContent,
                   catalogue: $('#catalogue').children.length, first: first.querySelector('span').textContent,
                   preview: first.querySelector('pre').textContent.includes('<b>x</b>'),
                   markup: !!first.querySelector('pre b') };
    first.querySelector('input[value=models]').click();
    first.querySelector('.row button').click();
    await until(() => $('#snapshot-result').textContent.startsWith('Restored'), 'the restore');
    seen.restored = $('#snapshot-result').textContent;
    await until(() => document.querySelectorAll('#snapshots [data-snapshot]').length === 2, 'the list again');
    const clobbered = Array.from(document.querySelectorAll('#snapshots [data-snapshot]'))
                           .find((li) => li.dataset.snapshot.includes('clobbered'));
    clobbered.querySelectorAll('.row button')[1].click();
    await until(() => $('#snapshot-result').textContent === 'Dismissed.', 'the dismissal');
    seen.left = document.querySelectorAll('#snapshots [data-snapshot]').length;
    click('#update-check');
    await until(() => $('#update-state').textContent, 'the update answer');
    seen.update = [$('#update-state').textContent, $('#update-install').hidden];
    return seen;)JS");
  ASSERT_TRUE(settings.ok) << settings.error;
  expect_worded(settings.value["billing"], "Billing is unavailable", billing_failure());
  EXPECT_EQ(settings.value["threshold"], json::array({"Enter a whole number of cents.", true}));
  EXPECT_NE(settings.value["keys"].get<std::string>().find("openai"), std::string::npos);
  EXPECT_GT(settings.value["catalogue"].get<int>(), 0);
  EXPECT_EQ(settings.value["first"], "Before a repair · 2026-12-15T00:34:24Z");
  EXPECT_EQ(settings.value["preview"], true);
  EXPECT_EQ(settings.value["markup"], false);
  EXPECT_NE(settings.value["restored"].get<std::string>().find("Restored 1 section;"), std::string::npos);
  // Only the chosen section came back; the copy still offers the one left out.
  json current = read_json(runtime / "openclaw.json");
  EXPECT_TRUE(current.contains("channels")) << current.dump();
  EXPECT_FALSE(current.contains("models")) << current.dump();
  EXPECT_EQ(settings.value["left"], 1);
  // Not an AppImage: nothing to install in place.
  EXPECT_TRUE(settings.value["update"][0].get<std::string>().starts_with("You have the latest version (")) << settings.value;
  EXPECT_EQ(settings.value["update"][1], true);
  EXPECT_TRUE(stdfs::exists(runtime / ".dismissed" / "openclaw.json.clobbered.2026-12-01T08-00-00Z"));
}

TEST_F(PagesTest, FeedbackSendsOneSubmissionAtATimeAndShowsItsFailure) {
  FakeProgram curl("curl", {.stderr_text = "curl: (7) Failed to connect\n", .exit_code = 7,
                            .sleep_before_output = std::chrono::milliseconds(1500)});
  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  JsOutcome sent = person(view, R"JS(
    click('#open-feedback');
    await until(() => !$('#feedback').hidden, 'the dialog');
    choose('#feedback-kind', 'bug');
    type('#feedback-subject', 'The list jumps');
    type('#feedback-body', 'After a move the list scrolls to the top.');
    $('#feedback-form').requestSubmit();
    await until(() => $('#feedback-send').disabled, 'the running submission');
    $('#feedback-form').requestSubmit();
    await until(() => !$('#feedback-send').disabled, 'the answer');
    const said = $('#feedback-result').textContent;
    press('#feedback-body', 'Escape');
    return { said, closed: $('#feedback').hidden, focus: document.activeElement.id };)JS");
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_NE(sent.value["said"].get<std::string>().find("Could not send the feedback: "), std::string::npos) << sent.value;
  EXPECT_NE(sent.value["said"].get<std::string>().find("Failed to connect"), std::string::npos) << sent.value;
  EXPECT_EQ(sent.value["closed"], true);
  EXPECT_EQ(sent.value["focus"], "open-feedback");
  EXPECT_EQ(curl.call_count(), 1u);
}

TEST_F(PagesTest, AnAttachedFileIsStoredUnderItsTurnAndNamedInTheMessage) {
  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  JsOutcome sent = person(view, R"JS(
    const picked = new DataTransfer();
    picked.items.add(new File(["quarter figures\n"], "notes.txt", { type: "text/plain" }));
    $('#attach').files = picked.files;
    $('#attach').dispatchEvent(new Event('change', { bubbles: true }));
    const chip = await until(() => $('#attachments li'), 'the attached file');
    const shown = chip.textContent;
    type('#message', 'Sum these up');
    press('#message', 'Enter');
    await until(() => $('#messages li.error') && !$('#send').disabled, 'the reply');
    return { shown, left: $('#attachments').children.length,
             chat: $('#chat-groups [data-chat][aria-current=true]').dataset.chat };)JS");
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value["shown"], "notes.txt (text)");
  EXPECT_EQ(sent.value["left"], 0);
  json stored = read_json(studio() / "chats" / (sent.value["chat"].get<std::string>() + ".json"));
  const std::string text = stored["messages"][0]["text"];
  const std::string marker = "Sum these up\n\nAttached files:\n";
  ASSERT_TRUE(text.starts_with(marker)) << text;
  const stdfs::path file = text.substr(marker.size());
  EXPECT_EQ(file.filename(), "notes.txt");
  EXPECT_EQ(file.parent_path().parent_path(), studio() / "attachments");
  EXPECT_EQ(read_file(file), "quarter figures\n");
}

// The profile step is saved by Continue, as by its own button; a save that fails keeps the step.
// The overlay, booted before, shows the new name when it is shown again.
TEST_F(PagesTest, AProfileTypedInTheReopenedWizardIsSavedByContinueAndNamesTheOverlay) {
  DesktopResourceLock lock;  // the keyboard and pointer belong to the whole display
  desktop::DesktopApp app(app_options());
  shell::set_app(&app);
  struct Unset { ~Unset() { shell::set_app(nullptr); } } unset;
  ASSERT_TRUE(app.listen_reopen_wizard());
  WebKitWebView* over = overlay(app);
  auto loaded = commands::registry().invoke("profile_load", json::object());
  ASSERT_TRUE(loaded);
  const std::string before = (*loaded)["agent"]["name"];
  ASSERT_TRUE(holds_in_page(over, "document.getElementById('agent').textContent === " + json(before).dump()));

  ASSERT_TRUE(person(over, "click('#setup'); return 1;").ok);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(app.window("wizard"))); }));
  WebKitWebView* wizard = app.view("wizard");
  RealInput input(app, "wizard", "^Orrivel Studio Setup$");
  ASSERT_FALSE(input.xid().empty());
  auto on = [](const char* step) { return std::string("!document.querySelector('section[data-step=") + step + "]').hidden"; };
  ASSERT_TRUE(input.click("#next", on("plan")));
  ASSERT_TRUE(input.click("#next", on("profile")));
  ASSERT_TRUE(input.type("#userName", "Ada"));
  ASSERT_TRUE(input.type("#agentName", "Orla"));

  // The profile cannot be written where a folder holds its name: Continue says so and stays.
  stdfs::create_directories(studio() / "profile.json");
  ASSERT_TRUE(input.click("#next", "document.getElementById('status').classList.contains('error')"));
  JsOutcome kept = run_js(wizard, "return [document.getElementById('status').textContent, "
                                  "!document.querySelector('section[data-step=profile]').hidden];");
  EXPECT_TRUE(kept.value[0].get<std::string>().starts_with("Could not save the profile: ")) << kept.value;
  EXPECT_EQ(kept.value[1], true);
  stdfs::remove(studio() / "profile.json");

  ASSERT_TRUE(input.click("#next", on("permissions")));
  loaded = commands::registry().invoke("profile_load", json::object());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["user"]["name"], "Ada");
  EXPECT_EQ((*loaded)["agent"]["name"], "Orla");
  EXPECT_EQ(read_json(studio() / "profile.json")["agent"]["name"], "Orla");
  // Ready tells what was done, and only that.
  ASSERT_TRUE(input.click("#next", on("done")));
  JsOutcome ready = run_js(wizard, "return document.getElementById('done-summary').textContent;");
  EXPECT_TRUE(ready.value.get<std::string>().starts_with("Your profile is saved: Orla will call you Ada.")) << ready.value;
  EXPECT_NE(ready.value.get<std::string>().find("You are not signed in"), std::string::npos) << ready.value;

  ASSERT_TRUE(input.click("#summon", [&] { return gtk_widget_get_visible(GTK_WIDGET(app.window("overlay"))) &&
                                                  !gtk_widget_get_visible(GTK_WIDGET(app.window("wizard"))); }));
  EXPECT_TRUE(holds_in_page(over, "document.getElementById('agent').textContent === 'Orla'"))
      << run_js(over, "return document.getElementById('agent').textContent;").value;
}

// Without an indicator host nothing but the windows reaches the application: the overlay's
// header offers the tray's Quit, and closing the last window ends the program.
TEST_F(PagesTest, WithoutATrayQuitIsInTheHeaderAndClosingTheLastWindowQuits) {
  DesktopResourceLock lock;
  std::vector<bool> asked;
  desktop::DesktopOptions options = app_options();
  options.on_exit_request = [&](bool relaunch) { asked.push_back(relaunch); };
  desktop::DesktopApp app(std::move(options));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(app.install_tray());
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(said.find("[tray] no StatusNotifierWatcher"), std::string::npos) << said;
  WebKitWebView* view = overlay(app);
  ASSERT_TRUE(holds_in_page(view, "!document.getElementById('quit').hidden"));

  // Closing the overlay while the wizard is open leaves the application running.
  app.show_wizard_window();
  RealInput overlay_input(app, "overlay", "^Orrivel Studio$");
  RealInput wizard_input(app, "wizard", "^Orrivel Studio Setup$");
  ASSERT_FALSE(overlay_input.xid().empty());
  ASSERT_FALSE(wizard_input.xid().empty());
  close_like_window_manager(overlay_input.xid());
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(app.window("overlay"))); }, 20s));
  pump_for(300ms);
  EXPECT_TRUE(asked.empty());
  close_like_window_manager(wizard_input.xid());
  ASSERT_TRUE(pump_until([&] { return !asked.empty(); }, 20s));
  EXPECT_EQ(asked, std::vector<bool>{false});

  app.show_overlay_window();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(app.window("overlay"))); }));
  RealInput input(app, "overlay", "^Orrivel Studio$");
  ASSERT_TRUE(input.click("#quit", [&] { return pump_until([&] { return asked.size() == 2; }, 3s); }));
  EXPECT_EQ(asked, (std::vector<bool>{false, false}));
}

// At the default size, with every banner and card the overlay can show at once, the composer
// stays in the window and the page itself never scrolls.
TEST_F(PagesTest, TheComposerStaysInTheWindowUnderEveryBannerAndCard) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  namespace broker = local_tool_broker;
  TempHome home;
  struct Cleanup {
    ~Cleanup() {
      (void)broker::material_approval_list(std::numeric_limits<std::uint64_t>::max());  // empties the table
      set_approval_pending_until(0);
    }
  } cleanup;
  // A chat missing since its snapshot, for the recovery banner.
  Chat lost{new_store_id(), "Lost", std::nullopt, now_iso8601(), now_iso8601(), {}};
  auto dir = chats_dir();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(write_chat(*dir / (lost.id + ".json"), lost));
  snapshot_chats_history();
  stdfs::remove(*dir / (lost.id + ".json"));
  // A proposal waiting for the owner, for the approvals card.
  auto producer = DispatchProducer::open();
  ASSERT_TRUE(producer) << producer.error().message;
  write_file(home.path() / "old.txt", "x");
  auto call = producer->prepare("files.deletePermanent", {{"path", "~/old.txt"}});
  ASSERT_TRUE(call) << call.error().message;
  call->ctx.routing = nullptr;
  DispatchOutcome outcome = DispatchProducer::run(*call);
  const auto* proposal = std::get_if<broker::MaterialProposal>(&outcome);
  ASSERT_TRUE(proposal);
  submit_proposal(*call, *proposal);

  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  gtk_window_resize(app.window("overlay"), 960, 640);
  JsOutcome laid = person(view, R"JS(
    await until(() => window.innerWidth === 960 && window.innerHeight === 640, 'the default size');
    await until(() => !$('#recovery').hidden && !$('#approval').hidden, 'the banner and the card');
    click('#stop');
    await until(() => !$('#halted').hidden, 'the halt banner');
    click('#new-chat');
    await until(() => !$('#chat-tools').hidden, 'the new chat');
    click('#delete-chat');
    await until(() => !$('#confirm').hidden, 'the question');
    await new Promise((r) => requestAnimationFrame(r));
    const send = $('#send').getBoundingClientRect(), attach = $('#attach').getBoundingClientRect();
    const inside = (r) => r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
    const seen = { send: inside(send), attach: inside(attach), height: send.height,
                   scroll: document.documentElement.scrollHeight - window.innerHeight };
    click('#confirm-no');
    return seen;)JS");
  ASSERT_TRUE(laid.ok) << laid.error;
  EXPECT_EQ(laid.value["send"], true) << laid.value;
  EXPECT_EQ(laid.value["attach"], true) << laid.value;
  EXPECT_GT(laid.value["height"].get<double>(), 10) << laid.value;
  EXPECT_LE(laid.value["scroll"].get<int>(), 0) << laid.value;
}

// The feedback dialog is modal: real Tab presses go round its own controls, and Escape closes it.
TEST_F(PagesTest, TabNeverLeavesTheOpenFeedbackDialogAndEscapeClosesIt) {
  DesktopResourceLock lock;
  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  RealInput input(app, "overlay", "^Orrivel Studio$");
  ASSERT_FALSE(input.xid().empty());
  ASSERT_TRUE(input.click("#open-feedback", "!document.getElementById('feedback').hidden"));
  ASSERT_TRUE(run_js(view, "window.tabs = 0; document.addEventListener('keydown', (e) => { if (e.key === 'Tab') "
                           "window.tabs++; }, true); return 1;").ok);
  // More presses than the dialog has controls: the focus goes round them. (Shift+Tab is not sent:
  // the test display's keymap gives it no key the page can read.)
  for (int sent = 1; sent <= 12; ++sent) {
    // The count tells the press arrived; a lost one is sent again.
    run_js(view, "window.tabs = " + std::to_string(sent - 1) + "; return 1;");
    ASSERT_TRUE(input.key("Tab", "window.tabs >= " + std::to_string(sent))) << sent;
    JsOutcome where = run_js(view, "return document.getElementById('feedback').contains(document.activeElement) ? '' "
                                   ": (document.activeElement.id || document.activeElement.tagName);");
    EXPECT_EQ(where.value, "") << "after press " << sent << " the focus is on " << where.value;
  }
  ASSERT_TRUE(input.key("Escape", "document.getElementById('feedback').hidden"));
  EXPECT_EQ(run_js(view, "return document.activeElement.id;").value, "open-feedback");
}

// Real key presses from the X server, as a keyboard sends them, into the composer.
TEST_F(PagesTest, TypedKeysAndReturnSendAMessageIntoANewChat) {
  DesktopResourceLock lock;  // the keyboard belongs to the whole display
  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  GtkWindow* window = app.window("overlay");
  std::vector<std::string> windows;
  ASSERT_TRUE(pump_until([&] { return !(windows = visible_windows(getpid(), "^Orrivel Studio$")).empty(); }));
  const std::string xid = windows.front();
  // Windows that other tests open on the shared display take the focus, and the keys with it:
  // each attempt focuses the composer again; the page decides when the keys have arrived.
  auto focus = [&] {
    gtk_window_present(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    run_program({"xdotool", "windowfocus", "--sync", xid}, {}, 10s);
    pump_for(50ms);
    run_js(view, "document.getElementById('message').focus(); return 1;");
  };
  auto wait_in_page = [&](const std::string& condition) {
    return run_js(view, "for (let i = 0; i < 200; i++) { if (" + condition +
                            ") return true; await new Promise((r) => setTimeout(r, 25)); } return false;")
               .value == true;
  };
  bool typed = false;
  for (int attempt = 0; attempt < 6 && !typed; ++attempt) {
    focus();
    run_js(view, "document.getElementById('message').value = ''; return 1;");
    run_program({"xdotool", "type", "--window", xid, "--delay", "15", "Plan my week"});
    typed = wait_in_page("document.getElementById('message').value === 'Plan my week'");
  }
  ASSERT_TRUE(typed);
  // A late Return on the then empty composer sends nothing, so pressing again is safe.
  bool started = false;
  for (int attempt = 0; attempt < 6 && !started; ++attempt) {
    if (attempt > 0) focus();
    run_program({"xdotool", "key", "--window", xid, "Return"});
    started = wait_in_page("document.querySelector('#messages li')");
  }
  ASSERT_TRUE(started);

  JsOutcome sent = person(view, R"JS(
    await until(() => $('#messages li.error') && !$('#send').disabled, 'the reply');
    return $('#chat-groups [data-chat][aria-current=true]').dataset.chat;)JS");
  ASSERT_TRUE(sent.ok) << sent.error;
  json stored = read_json(studio() / "chats" / (sent.value.get<std::string>() + ".json"));
  // The first message names the chat it started.
  EXPECT_EQ(stored["title"], "Plan my week");
  ASSERT_EQ(stored["messages"].size(), 2u) << stored.dump(2);
  EXPECT_EQ(stored["messages"][0]["text"], "Plan my week");
  EXPECT_EQ(stored["messages"][1]["role"], "error");
}

TEST_F(PagesTest, TheWizardShowsWhatThisComputerCannotDoAndGoesOnToTheOverlay) {
  desktop::DesktopApp app(app_options());
  // The window commands reach the application as in the running program.
  shell::set_app(&app);
  struct Unset { ~Unset() { shell::set_app(nullptr); } } unset;
  ASSERT_TRUE(pages_ready(app));
  WebKitWebView* view = app.view("wizard");
  JsOutcome walked = person(view, R"JS(
    const visible = () => document.querySelector('section[data-step]:not([hidden])').dataset.step;
    const seen = {};
    await until(() => $('#account-state').classList.contains('error'), 'the account answer');
    seen.account = [$('#account-state').textContent, !$('#account-help').hidden];
    click('#next');
    await until(() => $('#plan-state').textContent, 'the plan answer');
    seen.plan = $('#plan-state').textContent;
    click('#next');
    seen.profile = visible();
    click('#next');
    await until(() => $('#permission-state').textContent, 'the permission answer');
    seen.permissions = $('#permission-state').textContent;
    $('#full-control').click();
    await until(() => $('#permission-result').textContent, 'the full control answer');
    seen.fullControl = [$('#permission-result').textContent, $('#full-control').checked];
    choose('#pane', 'input_monitoring');
    click('#open-pane');
    await until(() => $('#permission-result').textContent.includes('system settings:'), 'the settings answer');
    seen.pane = $('#permission-result').textContent;
    click('#next');
    seen.last = [visible(), $('#next').hidden];
    click('#summon');
    return seen;)JS");
  ASSERT_TRUE(walked.ok) << walked.error;
  expect_worded(walked.value["account"][0], "Could not check for an account",
                "wizard_load_credentials is unsupported on this platform");
  EXPECT_EQ(walked.value["account"][1], true);
  expect_worded(walked.value["plan"], "Billing is unavailable", billing_failure());
  EXPECT_EQ(walked.value["profile"], "profile");
  expect_worded(walked.value["permissions"], "Could not check the permissions",
                "wizard_check_permissions is unsupported on this platform");
  // The refused consent leaves the box as it was.
  EXPECT_EQ(walked.value["fullControl"][1], false);
  expect_worded(walked.value["pane"], "Could not open the system settings",
                "wizard_open_system_settings is unsupported on this platform");
  EXPECT_EQ(walked.value["last"], json::array({"done", true}));
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(app.window("overlay"))); }));

  // The overlay's Setup button may name a step to open.
  app.emit("orrivel:wizard-route", {{"route", "permissions"}});
  JsOutcome routed = person(view, R"JS(
    await until(() => !document.querySelector('section[data-step=permissions]').hidden, 'the permissions step');
    return 1;)JS");
  EXPECT_TRUE(routed.ok) << routed.error;
}

// A material action the dispatcher stopped as a proposal waits on the overlay's card with its
// summary and arguments as text. Deny refuses it; a confirmed one runs through the application's
// execution, which on this computer cannot confirm the account again (said in plain words, the
// file kept), and which carries it out once the test stands in for the control plane.
TEST_F(PagesTest, AProposedActionWaitsOnTheCardAndIsDeniedOrConfirmed) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  namespace broker = local_tool_broker;
  TempHome home;
  struct Cleanup {
    ~Cleanup() {
      broker::set_material_execution_seam({});
      (void)broker::material_approval_list(std::numeric_limits<std::uint64_t>::max());  // empties the table
      set_approval_pending_until(0);
    }
  } cleanup;
  auto producer = DispatchProducer::open();
  ASSERT_TRUE(producer) << producer.error().kind << ": " << producer.error().message;
  // Asks, as a turn would, to delete ~/name for good, through the application's routing and its
  // real preflight; gives the sentence the owner is asked to approve.
  auto propose = [&](const std::string& name) -> std::string {
    write_file(home.path() / name, "doomed");
    auto call = producer->prepare("files.deletePermanent", {{"path", "~/" + name}});
    if (!call) {
      ADD_FAILURE() << call.error().message;
      return "";
    }
    call->ctx.routing = nullptr;
    DispatchOutcome outcome = DispatchProducer::run(*call);
    const auto* proposal = std::get_if<broker::MaterialProposal>(&outcome);
    if (!proposal) {
      ADD_FAILURE() << "no proposal for " << name;
      return "";
    }
    submit_proposal(*call, *proposal);
    return proposal->summary;
  };
  const std::string markup = "<img src=x onerror=window.pwned=1>.txt";
  const std::string summary = propose(markup);
  ASSERT_NE(summary.find("<img"), std::string::npos) << summary;

  desktop::DesktopApp app(app_options());
  WebKitWebView* view = overlay(app);
  JsOutcome denied = person(view, R"JS(
    await until(() => !$('#approval').hidden, 'the card');
    const shown = { summary: $('#approval-summary').textContent, args: JSON.parse($('#approval-args').textContent),
                    elements: $('#approval').querySelectorAll('img, b').length, ran: !!window.pwned };
    click('#approval-deny');
    await until(() => $('#approval').hidden, 'the card to go');
    shown.said = $('#status').textContent;
    return shown;)JS");
  ASSERT_TRUE(denied.ok) << denied.error;
  EXPECT_EQ(denied.value["summary"], summary);
  EXPECT_EQ(denied.value["args"], (json{{"path", "~/" + markup}}));
  EXPECT_EQ(denied.value["elements"], 0);
  EXPECT_EQ(denied.value["ran"], false);
  EXPECT_EQ(denied.value["said"], "Denied, it will not run: " + summary);
  EXPECT_TRUE(broker::material_approval_list(now_ms()).empty());
  EXPECT_TRUE(stdfs::exists(home.path() / markup));

  // Review, then Confirm, as the person does it; gives what the status line said after.
  const std::string confirm = R"JS(
    await until(() => !$('#approval').hidden && !$('#approval-review').hidden, 'the card');
    click('#approval-review');
    await until(() => !$('#approval-confirm').hidden, 'the confirm button');
    if (!$('#approval-review').hidden) throw new Error('review still offered under review');
    click('#approval-confirm');
    await until(() => $('#approval').hidden, 'the card to go');
    return $('#status').textContent;)JS";
  ASSERT_FALSE(propose("kept.txt").empty());
  JsOutcome refused = person(view, confirm);
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.value,
            "The approved action did not run: your account could not be confirmed again on this computer, so nothing "
            "was done (wizard authority credential load failed: platform_unsupported)");
  EXPECT_TRUE(stdfs::exists(home.path() / "kept.txt"));
  EXPECT_TRUE(broker::material_approval_list(now_ms()).empty());

  broker::set_material_execution_seam(
      {[&]() -> Result<broker::LocalToolAuthority> { return producer->test_authority(now_ms()); }, {}, {}});
  const std::string gone = propose("gone.txt");
  JsOutcome approved = person(view, confirm);
  ASSERT_TRUE(approved.ok) << approved.error;
  EXPECT_EQ(approved.value, "Approved and carried out: " + gone);
  EXPECT_FALSE(stdfs::exists(home.path() / "gone.txt"));
  EXPECT_EQ(approval_pending_until(), 0u);
}

TEST_F(PagesTest, BothPagesFitAWindowSevenHundredTwentyPixelsWide) {
  desktop::DesktopApp app(app_options());
  WebKitWebView* overlay_view = overlay(app);
  for (const char* label : {"overlay", "wizard"}) {
    GtkWindow* window = app.window(label);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_resize(window, 720, 600);
  }
  for (WebKitWebView* view : {overlay_view, app.view("wizard")}) {
    JsOutcome fits = person(view, R"JS(
      await until(() => window.innerWidth <= 720, 'the narrow window');
      const views = ['#settings-view', '#chats-view'].filter((s) => $(s));
      const widths = [];
      for (const selector of views.length ? views : ['main']) {
        if (views.length) { click(selector === '#settings-view' ? '#open-settings' : '#open-chats'); }
        await new Promise((r) => requestAnimationFrame(r));
        widths.push(document.documentElement.scrollWidth - window.innerWidth);
      }
      return widths;)JS");
    ASSERT_TRUE(fits.ok) << fits.error;
    for (const json& overflow : fits.value) EXPECT_LE(overflow.get<int>(), 0) << fits.value;
  }
}

}  // namespace
}  // namespace orrivel::testing
