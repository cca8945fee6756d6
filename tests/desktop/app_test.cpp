// The desktop application in this process under the test display: pages, the bridge, the
// permission table, events, navigation, global shortcuts and the single-instance hand-off.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "desktop/desktop_support.h"
#include "lib/desktop/app_config.h"
#include "lib/desktop/assets_scheme.h"
#include "lib/desktop/bridge.h"
#include "lib/desktop/desktop_app.h"
#include "lib/desktop/single_instance.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Stands in for both windows' pages: calls the bridge as soon as it loads and keeps what came
// back, and records an event that may arrive while it is still loading.
constexpr std::string_view kBridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title></head><body>
<script>
window.early = [];
orrivel.listen("orrivel:test-early", (event) => early.push(event.payload));
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
window.results = (async () => ({
  answer: await settle(orrivel.invoke("profile_load")),
  refusedArgument: await settle(orrivel.invoke("profile_save", { profile: { userName: 5 } })),
  notAllowed: await settle(orrivel.invoke("chats_list")),
  unknown: await settle(orrivel.invoke("no_such_command")),
  notAnObject: await settle(orrivel.invoke("profile_load", 5)),
  withDebug: await settle(orrivel.invoke("test_debug_error")),
  bare: await settle(orrivel.invoke("test_bare_error")),
}))();
</script></body></html>)HTML";

// Both windows get the same script, so a difference between their answers comes from the window
// and not from the page.
const assets::Asset kBridgePages[] = {{"/overlay.html", kBridgePage}, {"/wizard.html", kBridgePage}};

// Atomic because command bodies run on pool threads while the tests read it on their own. It lives
// as long as the process, so a test that reads it sets it to zero first.
std::atomic<int> g_chats_calls{0};

// Commands named as the permission table knows them, whose answers show what reached them. Never
// destroyed, like the application's own registry: a command the page asked for runs on the
// process-wide pool and may still run while the process exits.
const commands::CommandRegistry& test_registry() {
  // The lambda runs once, on the first call, and later tests share the same registry.
  // Initialisation of a function's static is thread-safe in C++.
  static const commands::CommandRegistry* registry = [] {
    commands::CommandRegistry r;
    using commands::ArgType;
    // Answers with the window label, which the page never sends, so the answer shows which window
    // the bridge took the call to come from.
    r.add({"profile_load", {}, [](const json&, const commands::CommandContext& ctx) -> Result<commands::Answer> {
             return commands::Answer{{"window", ctx.window}};
           }});
    // Static because the argument description below keeps its address, and the registry outlives
    // this lambda. The page sends the number 5 for userName, which has to be refused by this type
    // before the body reads it.
    static const commands::RecordSpec kInput{"ProfileInput", {{"userName", ArgType::string}}};
    r.add({"profile_save",
           {{"profile", ArgType::record, false, &kInput}},
           [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
             return commands::Answer{{"saved", args["profile"]["userName"]}};
           }});
    // The command that separates the two windows: the overlay may call it and the wizard may not.
    // The counter shows whether a refused call got as far as the body.
    r.add({"chats_list", {}, [](const json&, const commands::CommandContext&) -> Result<commands::Answer> {
             ++g_chats_calls;
             return commands::Answer::array();
           }});
    // The two richer failure forms: a record with a debug tree, and a bare value.
    r.add({"test_debug_error", {}, [](const json&, const commands::CommandContext&) -> commands::CommandResult {
             return std::unexpected(commands::CommandError::with_debug(ErrorRecord{"cancelled", "stopped"},
                                                                       json{{"turn_id", "t"}, {"reason", "user_stop"}}));
           }});
    // The page receives just the string "no" as its error. The kind in the record does not reach
    // it, unlike in the debug form above.
    r.add({"test_bare_error", {}, [](const json&, const commands::CommandContext&) -> commands::CommandResult {
             return std::unexpected(commands::CommandError::bare(ErrorRecord{"platform_unsupported", "no"}, "no"));
           }});
    return new commands::CommandRegistry(std::move(r));
  }();
  return *registry;
}

class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_DISPLAY(); }
};

// A null window counts as not visible, so a caller can pass the result of app.window() without
// checking it first.
bool visible(GtkWindow* window) { return window && gtk_widget_get_visible(GTK_WIDGET(window)); }

// Each page makes the same seven calls while it loads. The wizard's answers show the refusals, the
// overlay's the calls that get through and the forms an error can take.
TEST_F(DesktopAppTest, APageGetsAnswersAndErrorRecordsAndOnlyItsWindowsCommands) {
  g_chats_calls = 0;
  desktop::DesktopApp app(app_options(kBridgePages, &test_registry()));
  app.emit("orrivel:test-early", {{"n", 1}});  // before either page has loaded
  ASSERT_TRUE(wait_for_pages(app));

  // window.results is a promise that settles after all seven calls, so awaiting it here removes
  // any need for a fixed delay.
  JsOutcome wizard = run_js(app.view("wizard"), "return await window.results;");
  ASSERT_TRUE(wizard.ok) << wizard.error;
  EXPECT_EQ(wizard.value["answer"], (json{{"ok", true}, {"value", {{"window", "wizard"}}}}));
  EXPECT_EQ(wizard.value["refusedArgument"],
            (json{{"ok", false},
                  {"error",
                   {{"kind", "invalid_args"},
                    {"message", "invalid args `profile` for command `profile_save`: invalid type: integer `5`, "
                                "expected a string"}}}}));
  EXPECT_EQ(wizard.value["notAllowed"],
            (json{{"ok", false},
                  {"error", {{"kind", "not_allowed"}, {"message", "command `chats_list` is not allowed in the wizard window"}}}}));
  // A command that does not exist is reported to the wizard as not allowed, while the overlay is
  // told unknown_command below. The wizard's permission check comes before the lookup and does not
  // reveal which names exist.
  EXPECT_EQ(wizard.value["unknown"]["error"]["kind"], "not_allowed");
  // Arguments must be an object even for a command that declares none: the bare 5 is refused.
  EXPECT_EQ(wizard.value["notAnObject"]["error"]["kind"], "invalid_args");

  JsOutcome overlay = run_js(app.view("overlay"), "return await window.results;");
  ASSERT_TRUE(overlay.ok) << overlay.error;
  EXPECT_EQ(overlay.value["answer"]["value"], (json{{"window", "overlay"}}));
  EXPECT_EQ(overlay.value["notAllowed"], (json{{"ok", true}, {"value", json::array()}}));
  EXPECT_EQ(overlay.value["unknown"]["error"],
            (json{{"kind", "unknown_command"}, {"message", "command no_such_command not found"}}));
  // The debug tree sits beside kind and message in the same record. JSON objects compare without
  // regard to key order, so the order written here does not matter.
  EXPECT_EQ(overlay.value["withDebug"]["error"],
            (json{{"kind", "cancelled"}, {"message", "stopped"}, {"debug", {{"reason", "user_stop"}, {"turn_id", "t"}}}}));
  EXPECT_EQ(overlay.value["bare"], (json{{"ok", false}, {"error", "no"}}));
  // The refused call never reached its body; the allowed one did, once.
  EXPECT_EQ(g_chats_calls.load(), 1);

  for (const char* label : {"overlay", "wizard"}) {
    // An array with exactly one entry shows that the event sent before loading was kept for the
    // page and delivered once, neither lost nor repeated.
    JsOutcome early = run_js(app.view(label), "return window.early;");
    EXPECT_EQ(early.value, (json::array({{{"n", 1}}}))) << label;
  }
}

// Covers both directions: events from the core to the pages, then emits from a page back to the
// core, where the window that sent the event decides whether it counts.
TEST_F(DesktopAppTest, EventsReachEveryPageAndTheOverlaysReopenReachesTheCore) {
  desktop::DesktopApp app(app_options(kBridgePages, &test_registry()));
  ASSERT_TRUE(wait_for_pages(app));
  ASSERT_TRUE(app.listen_reopen_wizard());
  // The received events go into a global of the page, so that the later, separate scripts can read
  // what arrived in between.
  for (const char* label : {"overlay", "wizard"}) {
    ASSERT_TRUE(run_js(app.view(label),
                       "window.got = []; orrivel.listen('orrivel:wizard-route', (e) => got.push(['route', e.payload]));"
                       "orrivel.listen('orrivel:test', (e) => got.push([e.event, e.payload])); return 1;")
                    .ok);
  }
  // From a worker thread, as command bodies emit.
  std::thread([&] { app.emit("orrivel:test", {{"text", "caf\xC3\xA9 \xE2\x80\xA8 </script>"}}); }).join();
  // The worker has finished, but delivery needs the GTK loop, which turns while the test pumps it.
  // A fixed wait, rather than one that ends at the first arrival, also lets a duplicate show up.
  pump_for(300ms);
  for (const char* label : {"overlay", "wizard"}) {
    // The payload holds a non-ASCII letter, the line separator U+2028 and a closing script tag,
    // text that is easily damaged when data is placed inside JavaScript. It has to come back
    // unchanged.
    EXPECT_EQ(run_js(app.view(label), "return got;").value,
              (json::array({json::array({"orrivel:test", {{"text", "caf\xC3\xA9 \xE2\x80\xA8 </script>"}}})})))
        << label;
  }

  // Only the overlay's request opens the wizard.
  ASSERT_TRUE(run_js(app.view("wizard"), "await orrivel.emit('orrivel:reopen-wizard', null); return 1;").ok);
  // Something that must not happen cannot be waited for, so the loop gets a fixed time in which a
  // wrongly opened wizard would appear.
  pump_for(200ms);
  EXPECT_FALSE(visible(app.window("wizard")));
  ASSERT_TRUE(
      run_js(app.view("overlay"), "await orrivel.emit('orrivel:reopen-wizard', {route: 'permissions'}); return 1;").ok);
  EXPECT_TRUE(pump_until([&] { return visible(app.window("wizard")); }));
  pump_for(200ms);
  // The page's list still holds the earlier test event, hence the filter. One route entry is left,
  // the overlay's, so the wizard's own request with null produced none.
  EXPECT_EQ(run_js(app.view("wizard"), "return got.filter((g) => g[0] === 'route');").value,
            (json::array({json::array({"route", {{"route", "permissions"}}})})));

  // A refused emit rejects its promise with an error record, whose kind the catch returns. Had the
  // emit gone through, the value would be "sent".
  JsOutcome bad = run_js(app.view("overlay"), "try { await orrivel.emit('not-ours', 1); return 'sent'; } catch (e) { return e.kind; }");
  EXPECT_EQ(bad.value, "invalid_args");
}

// No test page or test registry is passed here, so the page elements and the saved profile come
// from the application's own pages and commands.
TEST_F(DesktopAppTest, TheRealPagesLoadTheProfileAndSaveIt) {
  desktop::DesktopApp app(app_options());
  ASSERT_TRUE(wait_for_pages(app));
  // The overlay shows the agent's name and its office image, both from the app's origin.
  ASSERT_TRUE(pump_until([&] {
    // Polled because the name and the image arrive after the page has loaded. naturalWidth stays 0
    // until the image data has been fetched and decoded, so a broken image does not pass just
    // because its element exists.
    return run_js(app.view("overlay"),
                  "return document.getElementById('agent').textContent === 'Lumivane' && "
                  "document.querySelector('.scene img').naturalWidth > 0;")
               .value == true;
  }));
  // requestSubmit goes through the form's validation and its submit handler, as a click on the
  // button would, where submit() skips both. The loop waits at most 200 times 25 ms, or 5 seconds,
  // and then returns an empty status that fails the comparison.
  JsOutcome saved = run_js(app.view("wizard"), R"JS(
    document.getElementById('userName').value = 'Ada';
    document.getElementById('agentName').value = 'Nova';
    document.getElementById('profile').requestSubmit();
    for (let i = 0; i < 200 && !document.getElementById('status').textContent; i++)
      await new Promise((r) => setTimeout(r, 25));
    return document.getElementById('status').textContent;)JS");
  EXPECT_EQ(saved.value, "Saved. Nova will call you Ada.") << saved.error;
  // Reads the file itself, so the status text alone cannot pass the test. The quotes in the search
  // make it match a whole JSON string.
  std::string stored = read_file(std::filesystem::path(std::getenv("HOME")) / ".orrivel-studio/profile.json");
  EXPECT_NE(stored.find("\"Nova\""), std::string::npos) << stored;
}

// The page tries three things the content policy has to stop: an image from another origin, a
// handler in an attribute and a script element inserted by code. Its own script has to run all the
// same.
TEST_F(DesktopAppTest, ThePolicyKeepsOtherOriginsAndInjectedCodeOut) {
  LoopbackServer server;
  // Put together at run time because the server's address is known only once it is listening.
  const std::string page = std::string(R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<img id="far" src=")HTML") + server.url("/far.png") + R"HTML(">
<img id="attr" src="/missing.png" onerror="window.attributeRan = true">
<script>
const s = document.createElement("script");
s.textContent = "window.injectedRan = true";
document.body.appendChild(s);
window.pageRan = true;
</script></body></html>)HTML";
  const assets::Asset pages[] = {{"/overlay.html", page}, {"/wizard.html", page}};
  desktop::DesktopApp app(app_options(pages, &test_registry()));
  ASSERT_TRUE(wait_for_pages(app));
  // Gives the failed image time to raise its error event and a forbidden request time to reach the
  // server. Without the wait, the checks below could pass because nothing had happened yet.
  pump_for(500ms);
  // The double negation turns a flag that was never set from undefined into false, so the answer
  // is three plain booleans.
  JsOutcome ran = run_js(app.view("overlay"),
                         "return [!!window.pageRan, !!window.injectedRan, !!window.attributeRan];");
  EXPECT_EQ(ran.value, json::array({true, false, false}));
  // The image was blocked before any request left: the other origin saw no traffic at all.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DesktopAppTest, NavigationAwayIsRefusedAndOutsideLinksGoToTheBrowser) {
  // Stands in for the program that opens links and records the arguments of each call, so no real
  // browser or mail program starts.
  FakeProgram xdg_open("xdg-open");
  LoopbackServer server;
  desktop::DesktopApp app(app_options(kBridgePages, &test_registry()));
  ASSERT_TRUE(wait_for_pages(app));
  WebKitWebView* overlay = app.view("overlay");

  // Assigning location.href only begins a navigation, so the script still returns. The pumping
  // that follows gives the navigation time to be decided.
  ASSERT_TRUE(run_js(overlay, "location.href = '" + server.url("/away") + "'; return 1;").ok);
  pump_for(1s);
  EXPECT_TRUE(desktop::is_app_origin(webkit_web_view_get_uri(overlay))) << webkit_web_view_get_uri(overlay);
  EXPECT_TRUE(server.requests().empty());

  // Three kinds of link: https and mailto have to go to the opener, the file link nowhere.
  ASSERT_TRUE(run_js(overlay, R"JS(
    for (const href of ['https://example.invalid/docs?a=1', 'mailto:someone@example.invalid', 'file:///etc/passwd']) {
      const a = document.createElement('a');
      a.href = href;
      document.body.appendChild(a);
      a.click();
    }
    return 1;)JS").ok);
  EXPECT_TRUE(pump_until([&] { return xdg_open.calls().size() >= 2; }, 10s));
  // The wait above ends at the second call. This extra time lets a third one, such as the file
  // link, arrive and be counted.
  pump_for(300ms);
  // The two openers run side by side: their order is not fixed.
  std::set<std::vector<std::string>> opened;
  for (const FakeCall& call : xdg_open.calls()) opened.insert(call.args);
  // The set below drops repeats, so it could not show one link being opened twice. The separate
  // count does.
  EXPECT_EQ(xdg_open.call_count(), 2u);
  // Each opener gets the link as its single argument, with the query string intact.
  EXPECT_EQ(opened, (std::set<std::vector<std::string>>{{"https://example.invalid/docs?a=1"},
                                                        {"mailto:someone@example.invalid"}}));
  EXPECT_TRUE(desktop::is_app_origin(webkit_web_view_get_uri(overlay)));
}

// The foreign page does not get the bridge's script, so it tries the raw message channel
// underneath. Both a made-up token and a missing one must be refused.
TEST_F(DesktopAppTest, APageAtAnotherOriginCannotReachTheBridge) {
  g_chats_calls = 0;
  // The probe files each outcome under the message's token, or under "none" where it has none,
  // which gives the keys compared below.
  LoopbackServer server({.handler = [](const HttpRequest&) {
    HttpResponse r;
    r.headers = {{"Content-Type", "text/html"}};
    r.body = R"HTML(<!doctype html><html><body><script>
window.probe = (async () => {
  const out = { orrivel: typeof window.orrivel, deliver: typeof window.__orrivelDeliver };
  const channel = window.webkit.messageHandlers.orrivel;
  for (const message of [{ t: "guess", k: "invoke", name: "chats_list", args: {} }, { k: "invoke", name: "chats_list" }]) {
    try { await channel.postMessage(JSON.stringify(message)); out[message.t || "none"] = "answered"; }
    catch (e) { out[message.t || "none"] = "rejected: " + e.message; }
  }
  return out;
})();
</script></body></html>)HTML";
    return r;
  }});
  // The bridge on a view without the app's navigation policy, so the foreign page does load.
  desktop::PageBridge bridge(test_registry(), desktop::window_command_permissions());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  // The view holds its own reference to the content manager, so the one from creation can go.
  g_object_unref(content);
  // A new GTK widget starts with a floating reference that a container would normally take over.
  // This view has no parent, so the test takes the reference itself and gives it back at the end.
  g_object_ref_sink(view);
  // Attached under the overlay's label, the window that may call chats_list. The refusal therefore
  // comes from the page and its token, not from the permission table.
  bridge.attach(WEBKIT_WEB_VIEW(view), "overlay");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), server.url("/").c_str());
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); }));

  JsOutcome probe = run_js(WEBKIT_WEB_VIEW(view), "return await window.probe;");
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.value, (json{{"orrivel", "undefined"},
                               {"deliver", "undefined"},
                               {"guess", "rejected: refused"},
                               {"none", "rejected: refused"}}));
  // The foreign page never counts as ready, so loading some page in the view is not enough to make
  // the bridge treat it as its own.
  EXPECT_FALSE(bridge.page_ready("overlay"));
  EXPECT_EQ(g_chats_calls.load(), 0);
  // Destroying the widget takes it apart, and the unref after it drops the reference taken above.
  // In the other order the destroy could act on a freed object.
  gtk_widget_destroy(view);
  g_object_unref(view);
}

TEST_F(DesktopAppTest, CtrlBackslashTogglesTheOverlayAndAltSpaceTalks) {
  // Declared before the application, so it is released only after the application has been torn
  // down.
  DesktopResourceLock lock;
  desktop::DesktopApp app(app_options(kBridgePages, &test_registry()));
  ASSERT_TRUE(wait_for_pages(app));
  ASSERT_TRUE(app.register_global_shortcuts());
  const char* listen =
      "window.keys = []; orrivel.listen('orrivel:hotkey-summon', (e) => keys.push(['summon', e.payload]));"
      "orrivel.listen('orrivel:voice-pth', (e) => keys.push(['pth', e.payload])); return 1;";
  ASSERT_TRUE(run_js(app.view("overlay"), listen).ok);
  ASSERT_TRUE(run_js(app.view("wizard"), listen).ok);
  // The window has to start hidden, because the first key press toggles it: from visible, both
  // waits below would look for the wrong state.
  ASSERT_FALSE(visible(app.window("overlay")));

  // A key event through the display, not a call into the application, so the whole path from the
  // grabbed shortcut is tested. Each press waits for its effect before the next, since a toggle
  // depends on the state it finds.
  ASSERT_EQ(run_program({"xdotool", "key", "ctrl+backslash"}).exit_code, 0);
  EXPECT_TRUE(pump_until([&] { return visible(app.window("overlay")); }, 10s));
  ASSERT_EQ(run_program({"xdotool", "key", "ctrl+backslash"}).exit_code, 0);
  EXPECT_TRUE(pump_until([&] { return !visible(app.window("overlay")); }, 10s));
  // One key stroke is a press and a release, which is why talking yields two events below, pressed
  // true and then false.
  ASSERT_EQ(run_program({"xdotool", "key", "alt+space"}).exit_code, 0);
  pump_for(500ms);

  // Both toggles, the one that shows and the one that hides, send the same summon event with a
  // null payload. The exact list also rules out repeated events, and it must be the same in both
  // windows.
  const json expected = json::array({json::array({"summon", nullptr}), json::array({"summon", nullptr}),
                                     json::array({"pth", {{"pressed", true}}}),
                                     json::array({"pth", {{"pressed", false}}})});
  EXPECT_EQ(run_js(app.view("overlay"), "return keys;").value, expected);
  EXPECT_EQ(run_js(app.view("wizard"), "return keys;").value, expected);
}

// This test takes the single-instance name in its own process and then runs the real program
// twice, once with a link it understands and once with one it does not.
TEST_F(DesktopAppTest, ASecondStartHandsItsDeepLinkToTheFirstAndEnds) {
  DesktopResourceLock lock;
  desktop::DesktopApp app(app_options(kBridgePages, &test_registry()));
  ASSERT_TRUE(wait_for_pages(app));
  ASSERT_TRUE(app.install_deep_link_handler());
  auto first = desktop::acquire_single_instance(
      desktop::kAppIdentifier, {"first"}, "/",
      [&app](std::vector<std::string> argv, std::string cwd) { app.handle_second_instance(argv, cwd); });
  ASSERT_TRUE(first) << first.error().message;
  // The result can also hold another alternative. This one means that the name was free and this
  // process now owns it, and `first` has to stay alive while the programs below run.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<desktop::SingleInstance>>(*first));
  ASSERT_TRUE(run_js(app.view("overlay"),
                     "window.links = []; orrivel.listen('orrivel:deep-link-send', (e) => links.push(e.payload));"
                     "orrivel.listen('orrivel:deep-link-unknown', (e) => links.push(e.payload)); return 1;")
                  .ok);

  // The %20 in the link must reach the page as a space, as the "hi there" below shows.
  ProgramResult second = run_program({ORRIVEL_APP_PATH, "orrivel-studio://send?text=hi%20there"}, {}, 30s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // It ended before any set-up step (the tray step always writes a line here).
  EXPECT_EQ(second.err.find("[tray]"), std::string::npos) << second.err;
  EXPECT_TRUE(pump_until([&] { return visible(app.window("overlay")); }));
  ASSERT_EQ(run_program({ORRIVEL_APP_PATH, "orrivel-studio://nope"}, {}, 30s).exit_code, 0);
  // The handed-over links arrive through the GTK loop, so the page is polled until both are there
  // before their content is compared.
  EXPECT_TRUE(pump_until([&] { return run_js(app.view("overlay"), "return links.length;").value == 2; }));
  // The order is the order of the two starts. A text from a link is marked as not authenticated by
  // the owner, and an unknown link passes on its whole URL.
  EXPECT_EQ(run_js(app.view("overlay"), "return links;").value,
            (json::array({{{"text", "hi there"}, {"source", "deep-link"}, {"ownerAuthenticated", false}},
                          {{"url", "orrivel-studio://nope"}}})));
}

}  // namespace
}  // namespace orrivel::testing

namespace orrivel::testing {
namespace {

// A StatusNotifierWatcher on its own bus connection: the indicator host the tray looks for.
class FakeIndicatorHost {
 public:
  // Opens a private connection instead of the process-wide shared one, so the host has its own
  // name on the bus and can be closed without cutting off the application in the same process. If
  // any step fails, owned_ stays false, which the tests assert on first.
  FakeIndicatorHost() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The message-bus flag makes GLib greet the bus on connecting, which gives the connection its
    // unique name. Without that, the name request below would be refused.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface></node>)XML", nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          // GDBus calls this in the main context of the thread that registered the object. So
          // items_ fills only while the test pumps the loop, and needs no lock.
          auto* self = static_cast<FakeIndicatorHost*>(data);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // The "&s" format lends a pointer into params instead of copying. The emplace_back
            // below makes the copies that outlive the call.
            g_variant_get(params, "(&s)", &service);
            // The sender is the item's unique bus name and the second string is whatever it
            // registered with. In the tray tests that is an object path, so the pair is enough to
            // call the item back.
            self->items_.emplace_back(sender, service);
          }
          // Both methods get the same empty reply. Registering a host is accepted and otherwise
          // ignored.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          std::string_view name(property);
          // An indicator looks at this to decide whether anyone will show its icon.
          if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (name == "ProtocolVersion") return g_variant_new_int32(0);
          // The remaining property, the list of items, is always answered as empty, even after
          // items have registered. The tests read items() instead.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr, {}};
    // The object goes up before the name is requested, so whoever sees the name appear finds the
    // object already answering. It keeps `this` as its data, which is why the destructor
    // unregisters it.
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // With the DO_NOT_QUEUE flag the bus answers at once if someone else has the name, instead of
    // putting this connection in a queue and handing the name over later.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      guint32 rc = 0;
      g_variant_get(reply, "(u)", &rc);
      // In the D-Bus protocol 1 means that the caller is now the primary owner. Another answer,
      // such as 3 for a name that is taken, leaves owned_ false.
      owned_ = rc == 1;
      g_variant_unref(reply);
    }
  }
  // Unregisters first, so no call can reach this object while it goes away. Closing the connection
  // also makes the bus release the watcher name, which the next test's host needs.
  ~FakeIndicatorHost() {
    if (!connection_) return;
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  bool owned() const { return owned_; }
  // A reference to the live list, which grows while the loop is pumped. The tests copy the pair
  // they need, because a later registration may move the elements.
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

  // The labels of the item's menu entries, in order (separators have none and are left out).
  std::vector<std::string> menu_labels(const std::string& sender, const std::string& item_path) {
    std::vector<std::string> labels;
    for (const auto& [id, label] : menu_entries(sender, item_path)) labels.push_back(label);
    return labels;
  }
  // What the host does when the person picks an entry of the icon's menu.
  bool click(const std::string& sender, const std::string& item_path, const std::string& label) {
    // The path and the entry ids are fetched again for each click, so an id is never carried over
    // from an earlier menu or from the process before a relaunch.
    std::string menu = menu_path(sender, item_path);
    for (const auto& [id, entry] : menu_entries(sender, item_path)) {
      if (entry != label) continue;
      // The arguments are the entry id, the event name, an unused data variant and a timestamp of
      // 0. The call waits up to 5 seconds for the reply.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, sender.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      // False after an error or a timeout, just as when the menu or the label is not found, so a
      // caller can simply click again. The pointer is only compared with null here, since its
      // reference is already gone.
      return reply != nullptr;
    }
    return false;
  }

  // What the host does when the person middle-clicks the icon.
  void secondary_activate(const std::string& sender, const std::string& path) {
    // Sent without waiting for a reply. In the test that uses it the icon lives in the same
    // process and answers from the same GTK loop, which a synchronous call would block until it
    // timed out.
    g_dbus_connection_call(connection_, sender.c_str(), path.c_str(), "org.kde.StatusNotifierItem",
                           "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, nullptr, nullptr);
  }

 private:
  // Reads the item's Menu property, the object path where its menu is served. An empty string
  // means the item did not answer, and menu_entries then returns no entries.
  std::string menu_path(const std::string& sender, const std::string& item_path) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, sender.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!reply) return {};
    GVariant* value = nullptr;
    // The "v" format hands over a new reference to the inner value, so it needs its own unref
    // besides the one for the reply. The string is copied before either is dropped.
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
  }
  std::vector<std::pair<int, std::string>> menu_entries(const std::string& sender, const std::string& item_path) {
    std::vector<std::pair<int, std::string>> entries;
    std::string menu = menu_path(sender, item_path);
    if (menu.empty()) return entries;
    // An empty, null-terminated list of names, which the menu protocol takes as a request for all
    // properties.
    const gchar* no_properties[] = {nullptr};
    // Parent 0 is the root of the menu and depth -1 asks for the whole tree below it. The loop
    // further down reads only the first level.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, sender.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return entries;
    // The reply is a revision number followed by the layout, hence child 1. The layout in turn
    // holds an id, the properties and the children, hence child 2 on the next line.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child comes wrapped in a variant, so it has to be unboxed before its id at position 0
      // and its properties at position 1 can be read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      // The label is borrowed from props and copied into the list before props is released. An
      // entry without a label, such as a separator, is skipped.
      if (g_variant_lookup(props, "label", "&s", &label) && label) entries.emplace_back(id, label);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  GDBusConnection* connection_ = nullptr;
  // GDBus never gives out 0 as a registration id, so 0 means there is nothing to unregister.
  guint registration_ = 0;
  bool owned_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
};

TEST_F(DesktopAppTest, TheTrayIconSummonsTheOverlay) {
  DesktopResourceLock lock;
  FakeIndicatorHost host;
  ASSERT_TRUE(host.owned());
  desktop::DesktopApp app(app_options(kBridgePages, &test_registry()));
  ASSERT_TRUE(app.install_tray());
  ASSERT_TRUE(pump_until([&] { return !host.items().empty(); }, 30s));
  // Copies the pair out of the list. The service string serves as the object path for the
  // activation below.
  auto [sender, service] = host.items().front();
  EXPECT_EQ(service, "/org/ayatana/NotificationItem/ai_orrivel_studio");
  ASSERT_FALSE(visible(app.window("overlay")));
  host.secondary_activate(sender, service);
  EXPECT_TRUE(pump_until([&] { return visible(app.window("overlay")); }, 30s));
}

// The updater restarts through the tray's relaunch: asked from a worker thread, the owner of the
// main loop hears it on the GTK thread, where it may end the loop.
TEST_F(DesktopAppTest, ARelaunchAskedFromAWorkerReachesTheLoopsOwnerOnTheGtkThread) {
  auto options = app_options(kBridgePages, &test_registry());
  const auto gtk_thread = std::this_thread::get_id();
  // Filled by the callback without a lock, which is sound only if the callback runs on this
  // thread. The second value of each pair records exactly that. The list is declared before the
  // application and so outlives it.
  std::vector<std::pair<bool, bool>> heard;  // relaunch, on the GTK thread
  options.on_exit_request = [&](bool relaunch) {
    heard.emplace_back(relaunch, std::this_thread::get_id() == gtk_thread);
  };
  desktop::DesktopApp app(std::move(options));
  // Joined before the loop is pumped, so request_exit must hand over the request and return. If it
  // waited for the GTK thread, this line would never finish.
  std::thread([&] { app.request_exit(true); }).join();
  ASSERT_TRUE(pump_until([&] { return !heard.empty(); }, 10s));
  EXPECT_EQ(heard, (std::vector<std::pair<bool, bool>>{{true, true}}));
}

// The real application: its tray menu shows, relaunches and quits. It was started from another
// application's AppImage, whose APPIMAGE and APPDIR it inherited: the relaunch starts this program
// again, not that image.
TEST_F(DesktopAppTest, TheTrayMenuRelaunchesAndQuitsTheApplication) {
  DesktopResourceLock lock;
  FakeIndicatorHost host;
  ASSERT_TRUE(host.owned());
  // A program that records its calls. Its path goes into APPIMAGE below, so a relaunch that
  // trusted the inherited variable would start it and show up in the count.
  FakeProgram other_image("Terminal.AppImage");
  RunningApp app({"--demo"}, {"APPIMAGE=" + other_image.path().string(), "APPDIR=/tmp/.mount_Termin",
                              "ORRIVEL_SERVICE_ORIGIN=https://127.0.0.1:9"});
  ASSERT_GT(app.pid(), 0);
  const int pid = app.pid();
  ASSERT_TRUE(pump_until([&] { return !host.items().empty(); }, 60s)) << app.err();
  auto [first, path] = host.items().front();
  EXPECT_EQ(host.menu_labels(first, path), (std::vector<std::string>{"Show Orrivel Studio", "Relaunch", "Quit"}));

  // On a loaded machine the menu may not answer the first click yet: click until it lands, or
  // until the relaunch it asked for shows.
  ASSERT_TRUE(pump_until([&] { return host.items().size() >= 2 || host.click(first, path, "Relaunch"); }, 30s))
      << app.err();
  // The same process starts afresh, takes the single-instance name again and shows a new icon.
  ASSERT_TRUE(pump_until([&] { return host.items().size() >= 2; }, 60s)) << app.err();
  EXPECT_FALSE(app.exited()) << app.err();
  EXPECT_EQ(app.pid(), pid);
  auto [second, second_path] = host.items().back();
  // A restarted program connects to the bus anew and gets a new unique name. Together with the
  // unchanged process id above, this tells a fresh start in the same process from an old icon that
  // registered twice.
  EXPECT_NE(second, first);
  EXPECT_EQ(other_image.call_count(), 0u);

  // The application may end before it answers the click, which makes click() return false.
  // Checking for the exit first counts that as success.
  ASSERT_TRUE(pump_until([&] { return app.exited() || host.click(second, second_path, "Quit"); }, 30s)) << app.err();
  ASSERT_TRUE(pump_until([&] { return app.exited(); }, 20s)) << app.err();
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first. An application
  // ended by a signal fails here.
  EXPECT_TRUE(WIFEXITED(app.status()) && WEXITSTATUS(app.status()) == 0) << app.status() << "\n" << app.err();
}

}  // namespace
}  // namespace orrivel::testing
