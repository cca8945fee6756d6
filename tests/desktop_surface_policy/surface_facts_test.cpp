// The probe's parsing and validation of what xprop and /proc report, and the classification of a
// surface, in process.
#include <gtest/gtest.h>

#include "bridge/desktop_surface_policy.h"
#include "desktop_surface_policy/verdict.h"

namespace orrivel::desktop_surface_policy {
namespace {

TEST(SurfaceFacts, TheFirstHexTokenAloneGivesTheActiveWindow) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0x1e00007\n", "0x1e00007"},
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0x0\n", std::nullopt},
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0x0000\n", std::nullopt},
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0xAbC0\n", "0xabc0"},
      {"id 0x00012", "0x00012"},
      {"_NET_ACTIVE_WINDOW:  not found.\n", std::nullopt},
      {"0x", std::nullopt},
      {"0x1234567890abcdef", "0x1234567890abcdef"},
      // 17 digits decide, even with a good token after them.
      {"0x1234567890abcdef0 0x42", std::nullopt},
      {"0x12g4 0x42", std::nullopt},
      {"0X42 0x43", "0x43"},
      {"x\u00a00x7\u2003", "0x7"},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(parse_active_window_id(text), id) << text;
}

TEST(SurfaceFacts, TheFirstNonZeroPidLineCounts) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"_NET_WM_PID(CARDINAL) = 4242\n", 4242},
      {"_NET_WM_PID(CARDINAL) = 0\n_NET_WM_PID(CARDINAL) = 17\n", 17},
      {"  _NET_WM_PID(CARDINAL) = +9\r\n", 9},
      {"_NET_WM_PID(CARDINAL) = 4294967295\n", 4294967295u},
      {"_NET_WM_PID(CARDINAL) = 4294967296\n_NET_WM_PID = 5\n", 5},
      {"_NET_WM_PID(CARDINAL) = -3\n_NET_WM_PID(CARDINAL) = 12a\n", std::nullopt},
      {"_NET_WM_PID:  not found.\n", std::nullopt},
      {"WM_NAME = \"_NET_WM_PID = 3\"\n", std::nullopt},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_window_pid(text), pid) << text;
}

// The window pointer input at a point is judged by: the root's topmost child there (C) and the
// window manager's first listed window there (W), which never names an override-redirect window.
// The active window 0x1400003 is of the client 0x1400000 under the mask 0x1fffff.
TEST(SurfaceFacts, TheWindowAtAPointIsTheListedOneOnlyWithinTheRootsChildThere) {
  const std::string active = "0x1400003";
  using Listed = std::optional<std::optional<std::string>>;
  const Listed no_list, none_listed{std::in_place};  // no list; a list naming no window at the point
  struct Case {
    std::string name;
    std::optional<RootChild> top;
    Listed listed;
    bool within;
    std::optional<WindowAt> chosen;
    bool passes = false;
  };
  const std::vector<Case> cases = {
      {"no list: the root's child", RootChild{0x2200001, false}, no_list, false, WindowAt{"0x2200001", false}},
      {"no list, an override-redirect child", RootChild{0x2200001, true}, no_list, false, WindowAt{"0x2200001", true}},
      {"no list, the bare root", std::nullopt, no_list, false, std::nullopt},
      {"the listed window within its frame", RootChild{0x2200001, true}, Listed{"0x1400003"}, true,
       WindowAt{"0x1400003", false}, true},
      {"the listed window itself", RootChild{0x1400003, false}, Listed{"0x1400003"}, true,
       WindowAt{"0x1400003", false}, true},
      {"another's override-redirect window over the listed one", RootChild{0x2200001, true}, Listed{"0x1400003"},
       false, WindowAt{"0x2200001", true}},
      {"an override-redirect window where the list names none", RootChild{0x2200001, true}, none_listed,
       false, WindowAt{"0x2200001", true}},
      {"a managed child not holding the listed one", RootChild{0x2200001, false}, Listed{"0x1400003"}, false,
       WindowAt{"0x1400003", false}, true},
      {"a managed child where the list names none", RootChild{0x2200001, false}, none_listed, false,
       std::nullopt},
      {"the active client's own override-redirect popup", RootChild{0x1400009, true}, Listed{"0x1400003"}, false,
       WindowAt{"0x1400009", true}, true},
      {"the active client's own popup, no list", RootChild{0x1400009, true}, no_list, false,
       WindowAt{"0x1400009", true}, true},
      // A managed window of the active client is probed as any other; the client part is compared,
      // not the whole id.
      {"the active client's managed window", RootChild{0x1400009, false}, no_list, false,
       WindowAt{"0x1400009", false}},
      {"the next client's override-redirect window", RootChild{0x1600009, true}, no_list, false,
       WindowAt{"0x1600009", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = choose_window_at(c.top, c.listed, c.within);
    EXPECT_EQ(chosen, c.chosen);
    if (chosen) {
      EXPECT_EQ(passes_unprobed(*chosen, active, 0x1fffff), c.passes);
    }
  }
}

TEST(SurfaceFacts, TheFirstScreenCountLineAloneCounts) {
  const std::string head = "name of display:    :7\nversion number:    11.0\nvendor string:    The X.Org Foundation\n";
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {head + "number of screens:    1\n\nscreen #0:\n", 1},
      {head + "number of screens:    2\r\n", 2},
      {head + "default screen number:    0\nnumber of screens:    12\n", 12},
      // Only the first such line is read, and it must hold a whole positive number.
      {head + "number of screens:    two\nnumber of screens:    1\n", std::nullopt},
      {head + "number of screens:    0\n", std::nullopt},
      {head + "number of screens:    -1\n", std::nullopt},
      {head + "number of screens:    2 3\n", std::nullopt},
      {head + "number of screens:\n", std::nullopt},
      {head + "  number of screens:    1\n", std::nullopt},
      {head, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(parse_screen_count(text), count) << text;
}

TEST(SurfaceFacts, TheFocusIsOneDecimalNumber) {
  using Kind = InputFocus::Kind;
  const std::vector<std::pair<std::string, std::optional<InputFocus>>> cases = {
      {"0\n", InputFocus{Kind::none, 0}},
      {"1\n", InputFocus{Kind::pointer_root, 0}},
      {"2097153\n", InputFocus{Kind::window, 2097153}},
      {"2097153", InputFocus{Kind::window, 2097153}},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"2097153\n\n", std::nullopt},
      {"2097153\n1\n", std::nullopt},
      {"0x200001\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"+5\n", std::nullopt},
      {" 5\n", std::nullopt},
      {"5\r\n", std::nullopt},
      {"99999999999999999999\n", std::nullopt},
  };
  for (const auto& [text, focus] : cases) EXPECT_EQ(parse_input_focus(text), focus) << text;
}

TEST(SurfaceFacts, AWindowsRootAndParentAreEachReportedOnce) {
  const std::string root = "  Root window id: 0x50d (the root window) (has no name)\n";
  const std::string parent = "  Parent window id: 0x200001 \"Notes\"\n";
  const std::string no_children = "     0 children.\n";
  const std::vector<std::pair<std::string, std::optional<WindowFamily>>> cases = {
      {"\nxwininfo: Window id: 0x200002 (has no name)\n\n" + root + parent + no_children,
       WindowFamily{0x50d, 0x200001}},
      {"\nxwininfo: Window id: 0x50d (the root window) (has no name)\n\n" + root +
           "  Parent window id: 0x0 (none)\n" + no_children,
       WindowFamily{0x50d, 0}},
      // A title's line feed puts a false parent line before the real one.
      {"\nxwininfo: Window id: 0x400001 \"Home\n  Parent window id: 0x200001 (notes)\"\n\n" + root +
           "  Parent window id: 0x50d (the root window) (has no name)\n" + no_children,
       std::nullopt},
      // A child's name puts one after it.
      {"\nxwininfo: Window id: 0x400001 \"Home\"\n\n" + root +
           "  Parent window id: 0x50d (the root window) (has no name)\n     1 child:\n"
           "     0x400002 \"x\n  Parent window id: 0x200001 (notes)\": ()  100x50+0+0  +10+10\n",
       std::nullopt},
      // The parent's own name, printed on its line, puts a false root line after it.
      {"\nxwininfo: Window id: 0x200002 (has no name)\n\n" + root +
           "  Parent window id: 0x200001 \"x\n  Root window id: 0x200001 (r)\"\n" + no_children,
       std::nullopt},
      {"\nxwininfo: Window id: 0x200002 (has no name)\n\n" + root + no_children, std::nullopt},
      {"\nxwininfo: Window id: 0x200002 (has no name)\n\n" + parent + no_children, std::nullopt},
      {root + "  Parent window id: (none)\n", std::nullopt},
      {root + "  Parent window id: 0x20g001\n", std::nullopt},
      // The lines count only with their own indent.
      {root + "    Parent window id: 0x200001\n", std::nullopt},
      {root + "Parent window id: 0x200001\n", std::nullopt},
  };
  for (const auto& [text, family] : cases) EXPECT_EQ(parse_window_family(text), family) << text;
}

TEST(SurfaceFacts, TheTitleIsDecodedFromTheFirstReadableProperty) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"_NET_WM_NAME(UTF8_STRING) = \"Notes\"\nWM_NAME(STRING) = \"Other\"\n", "Notes"},
      {"_NET_WM_NAME(UTF8_STRING) = \"\"\nWM_NAME(STRING) = \"Plain\"\n", "Plain"},
      {"_NET_WM_NAME(UTF8_STRING) = \"  \"\n_NET_WM_NAME(UTF8_STRING) = \"later\"\nWM_NAME(STRING) = \"w\"\n", "w"},
      {"_NET_WM_NAME(UTF8_STRING) = \"open\nWM_NAME(STRING) = \"closed\"\n", "closed"},
      {"_NET_WM_NAME(UTF8_STRING) = \"say \\\"hi\\\" \\\\ \\t\\n\"\n", "say \"hi\" \\ \t\n"},
      {"_NET_WM_NAME(UTF8_STRING) = \"caf\\\u00e9\"\n", "caf\u00e9"},
      {"_NET_WM_NAME(UTF8_STRING) = not quoted\n", std::nullopt},
      {"_NET_WM_NAME:  not found.\nWM_NAME:  not found.\n", std::nullopt},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(parse_window_title(text), title) << text;
}

TEST(SurfaceFacts, BasenameIsTheLastNonEmptyComponent) {
  EXPECT_EQ(path_basename("/usr/bin/bash"), "bash");
  EXPECT_EQ(path_basename("C:\\Apps\\Code.exe"), "Code.exe");
  EXPECT_EQ(path_basename("/opt/app//"), "app");
  EXPECT_EQ(path_basename("plain"), "plain");
  EXPECT_EQ(path_basename("/"), std::nullopt);
  EXPECT_EQ(path_basename(""), std::nullopt);
}

ActiveSurface surface(std::string name, std::string path, std::string title) {
  return {4242, std::move(name), std::move(path), std::move(title), std::string("0x1e00007"), std::nullopt};
}

TEST(SurfaceFacts, ValidationBoundsAndCleansEachField) {
  struct Case {
    const char* name;
    ActiveSurface in;
    std::string outcome;
  };
  ActiveSurface zero = surface("notes", "/usr/bin/notes", "Notes");
  zero.pid = 0;
  ActiveSurface long_id = surface("notes", "/usr/bin/notes", "Notes");
  long_id.window_id = "0x" + std::string(63, '1');
  const std::vector<Case> cases = {
      {"pid zero", zero, "surface_metadata_invalid: the active surface reported process id zero"},
      {"title at its limit", surface("notes", "/usr/bin/notes", std::string(4096, 't')), "ok"},
      {"title one past", surface("notes", "/usr/bin/notes", std::string(4097, 't')),
       "surface_metadata_invalid: window title exceeds 4096 characters"},
      // Counted before cleaning: the blanks that cleaning would fold still count.
      {"title long before cleaning", surface("notes", "/usr/bin/notes", "a" + std::string(4096, ' ') + "b"),
       "surface_metadata_invalid: window title exceeds 4096 characters"},
      {"title of 4096 scalars, more bytes", surface("notes", "/usr/bin/notes", [] {
         std::string s;
         for (int i = 0; i < 4096; ++i) s += "\u00e9";
         return s;
       }()),
       "ok"},
      {"bell in the title", surface("notes", "/usr/bin/notes", "ding\adong"),
       "surface_metadata_invalid: window title contains control characters"},
      {"C1 control in the title", surface("notes", "/usr/bin/notes", "a\u009bb"),
       "surface_metadata_invalid: window title contains control characters"},
      {"white-space controls in the title", surface("notes", "/usr/bin/notes", "a\tb\nc\vd\fe\rf\u0085g"), "ok"},
      {"blank title", surface("notes", "/usr/bin/notes", " \t\u0085 "),
       "surface_probe_unavailable: the active window title is unavailable"},
      {"process name past 256", surface(std::string(257, 'n'), "/usr/bin/notes", "Notes"),
       "surface_metadata_invalid: process name exceeds 256 characters"},
      {"tab in the path", surface("notes", "/usr/bin/no\ttes", "Notes"),
       "surface_metadata_invalid: executable path contains control characters"},
      {"U+0085 in the path", surface("notes", "/usr/bin/no\u0085tes", "Notes"),
       "surface_metadata_invalid: executable path contains control characters"},
      {"path past 32768", surface("notes", "/" + std::string(32768, 'p'), "Notes"),
       "surface_metadata_invalid: executable path exceeds 32768 characters"},
      {"blank path", surface("notes", "   ", "Notes"),
       "surface_probe_unavailable: the active process executable path is unavailable"},
      {"deleted executable", surface("notes", "/usr/bin/notes (deleted)", "Notes"),
       "surface_probe_unavailable: the active process executable has been replaced or deleted"},
      {"path without a file name", surface("notes", "/", "Notes"),
       "surface_metadata_invalid: the active process executable has no file name"},
      {"window id past 64", long_id, "surface_metadata_invalid: window id exceeds 64 characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(validate_surface_facts(c.in)), c.outcome) << c.name;

  auto cleaned = validate_surface_facts(surface("  my   notes ", "  /usr/bin/notes ", "\"Q\" and\u2003more\n"));
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->process_name, "my notes");
  EXPECT_EQ(cleaned->executable_path, "/usr/bin/notes");
  EXPECT_EQ(cleaned->window_title, "\"Q\" and more");
}

TEST(SurfaceClassification, NamesAreCanonicalWords) {
  const std::vector<std::pair<std::string, std::string>> canonical = {
      {"gnome-terminal-server", "gnome terminal server"},
      {"  KeePassXC!! ", "keepassxc"},
      {"/usr/bin/bash", "usr bin bash"},
      {"Stra\u00dfe \u0130x", "stra\u00dfe i\u0307x"},
      {"\u0661\u0662-\u00bd", "\u0661\u0662 \u00bd"},
      {"***", ""},
  };
  for (const auto& [in, out] : canonical) EXPECT_EQ(canonical_surface_text(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> normalized = {
      {"Code.exe", "code"}, {"Code.app", "code"}, {"tool-bin", "tool"},
      {"tool.exe.app", "tool exe"}, {"exe", "exe"}, {"binary", "binary"},
  };
  for (const auto& [in, out] : normalized) EXPECT_EQ(normalize_app_name(in), out) << in;

  EXPECT_TRUE(matches_surface_term("chase", "chase"));
  EXPECT_TRUE(matches_surface_term("chase bank", "chase"));
  EXPECT_TRUE(matches_surface_term("my chase", "chase"));
  EXPECT_TRUE(matches_surface_term("my chase app", "chase"));
  EXPECT_FALSE(matches_surface_term("purchase tracker", "chase"));
  EXPECT_FALSE(matches_surface_term("chaser", "chase"));
  EXPECT_FALSE(matches_surface_term("", "chase"));
  EXPECT_TRUE(matches_surface_term("gnome terminal server", "gnome terminal"));
  EXPECT_FALSE(matches_surface_term("gnome terminals", "gnome terminal"));
}

TEST(SurfaceClassification, ApplicationClassesComeBeforeTitleClasses) {
  const std::string terminal = "surface_blocked: real-host desktop control is blocked while the active surface is a "
                               "terminal, shell, or scripting host";
  const std::string prefix = "surface_blocked: real-host desktop control is blocked while the active surface is ";
  struct Case {
    const char* name;
    ActiveSurface in;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"gnome terminal", surface("gnome-terminal-server", "/usr/libexec/gnome-terminal-server", "Home"), terminal},
      {"KeePassXC", surface("KeePassXC", "/usr/bin/KeePassXC", "Database"),
       prefix + "a password, keychain, or credential manager"},
      {"purchase tracker", surface("purchase-tracker", "/opt/purchase-tracker", "Orders"), "ok"},
      {"bash as the executable", surface("helper", "/usr/bin/bash", "Orders"), terminal},
      {"a folder named chase", surface("viewer", "/opt/chase/viewer", "Statements"),
       prefix + "a financial, payment, or banking application"},
      {"firefox signing in", surface("firefox", "/usr/lib/firefox/firefox", "Sign in - Accounts"),
       prefix + "a password, keychain, credential, or authentication window"},
      {"a terminal asking for a password", surface("xterm", "/usr/bin/xterm", "Enter password"), terminal},
      // Earlier classes win: a credential manager named after a bank is a credential manager.
      {"class order", surface("chase-keepass", "/opt/x/chase-keepass", "Terminal"),
       prefix + "a password, keychain, or credential manager"},
      // The process name is tried before the executable, the executable before its path, but the
      // class decides before the candidate.
      {"path class before name class", surface("paypal", "/usr/bin/keeper/paypal", "x"),
       prefix + "a password, keychain, or credential manager"},
      {"this system's own window", surface("notes", "/usr/bin/notes", "Orrivel approval"),
       prefix + "the Lumivane approval or review boundary"},
      {"elevation title", surface("notes", "/usr/bin/notes", "Administrator privileges needed"),
       prefix + "an operating-system elevation prompt"},
      {"title classes in order", surface("notes", "/usr/bin/notes", "Enter your password to allow this"),
       prefix + "a password, keychain, credential, or authentication window"},
      {"title words only", surface("notes", "/usr/bin/notes", "Passwords and more"), "ok"},
      {"banking title", surface("notes", "/usr/bin/notes", "Online-Banking"),
       prefix + "a financial, payment, or banking window"},
      {"a Code.exe normalised", surface("Code.exe", "/opt/code/Code.exe", "main.cpp"), "ok"},
      {"invalid before classified", surface("bash", "/usr/bin/bash", "a\ab"),
       "surface_metadata_invalid: window title contains control characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(protected_surface_reason(c.in)), c.outcome) << c.name;

  EXPECT_EQ(expected_surface_of(*validate_surface_facts(surface("Code.exe", "/opt/x/Code-bin", "t"))),
            (ExpectedSurface{4242, "code", "code"}));
}

}  // namespace
}  // namespace orrivel::desktop_surface_policy
