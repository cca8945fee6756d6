/*
 * States which arguments the screen, cursor, keyboard, application, browser, image and web tools
 * accept, and which they refuse. Each test passes rows of tool, arguments, expected verdict and
 * label to check. Arguments are mostly built directly in code, while parse is used where the exact
 * JSON spelling matters, such as 1.0 or null. Tools that look alike are set side by side because
 * their rules differ on purpose, for example over blanks in a URL or over userConfirmed.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/tools/validation.h"
#include "tool_rules/rule_cases.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;
using namespace rule_cases;

// screen.capture works with no arguments or with path alone; the other tools here accept only an
// empty object.
TEST(DesktopBrowserImageWebRules, ScreenAndArgumentlessTools) {
  check({
      {"screen.capture", json::object(), true, "no keys"},
      {"screen.capture", {{"path", "/tmp/shot.png"}}, true, "path"},
      {"screen.capture", {{"path", "/tmp/s.png"}, {"format", "png"}}, false, "path and another key"},
      {"screen.capture", {{"path", "   "}}, false, "path of spaces"},
      {"screen.capture", {{"path", repeat("p", 4097)}}, false, "path of 4097 characters"},
      {"screen.capture", {{"userConfirmed", true}}, false, "userConfirmed"},
  });
  // Each tool gets its own call to check with three cases: no keys, the confirmation key and an
  // ordinary key.
  for (const auto* tool : {"cursor.position", "apps.list", "browser.snapshot", "browser.extract", "browser.closePage"}) {
    check({{tool, json::object(), true, "empty"},
           {tool, {{"userConfirmed", true}}, false, "userConfirmed"},
           {tool, {{"x", 1}}, false, "a key"}});
  }
}

// Covers number handling, where tools differ in range and in whether fractions are allowed, and
// then the text and modifier rules of the keyboard.
TEST(DesktopBrowserImageWebRules, PointerAndKeyboard) {
  // A null amount is tolerated but does not count as movement: with horizontal 3 beside it the
  // call passes, while a null horizontal alone is refused below.
  const json scroll_null_vertical = parse(R"({"vertical":null,"horizontal":3})");
  // cursor.move takes any finite number, so 1e308 passes but infinity fails. cursor.moveRelative
  // allows fractions within 20000 either way, so 20000.5 is just outside. cursor.scroll wants
  // integers within 10000 either way, refuses 1.0, and needs at least one amount other than 0.
  // keyboard.type accepts a lone blank as text to type, whereas keyboard.press refuses it as a key
  // name. Modifiers may be an empty object, but shift must be a real boolean: 1 and null both
  // fail.
  check({
      {"cursor.move", {{"x", 10}, {"y", -4.5}, {"userConfirmed", true}}, true, "move"},
      {"cursor.move", parse(R"({"x":1e308,"y":0})"), true, "1e308"},
      {"cursor.move", {{"x", 1}}, false, "no y"},
      {"cursor.move", {{"x", "1"}, {"y", 1}}, false, "x a string"},
      {"cursor.move", {{"x", std::numeric_limits<double>::infinity()}, {"y", 1}}, false, "an infinity built in code"},
      {"cursor.click", {{"button", "middle"}, {"userConfirmed", false}}, true, "middle"},
      {"cursor.click", {{"button", "Left"}}, false, "button case"},
      {"cursor.click", json::object(), false, "no button"},
      {"cursor.scroll", json::object(), false, "no key"},
      {"cursor.scroll", {{"vertical", 0}, {"horizontal", 0}}, false, "both amounts 0"},
      {"cursor.scroll", parse(R"({"horizontal":null})"), false, "only horizontal null"},
      {"cursor.scroll", scroll_null_vertical, true, "vertical null and horizontal 3"},
      {"cursor.scroll", {{"vertical", -10000}}, true, "-10000"},
      {"cursor.scroll", {{"vertical", -10001}}, false, "-10001"},
      {"cursor.scroll", {{"vertical", 10000}, {"horizontal", 0}}, true, "10000"},
      {"cursor.scroll", {{"vertical", 10001}}, false, "10001"},
      {"cursor.scroll", parse(R"({"vertical":1.0})"), false, "1.0"},
      {"cursor.scroll", {{"vertical", 1}, {"userConfirmed", true}}, false, "userConfirmed"},
      {"cursor.moveRelative", parse(R"({"dx":20000.5,"dy":0})"), false, "20000.5"},
      {"cursor.moveRelative", parse(R"({"dx":-20000.0,"dy":20000})"), true, "-20000.0 and 20000"},
      {"cursor.moveRelative", {{"dx", 1}}, false, "no dy"},
      {"cursor.drag", {{"button", "left"}, {"toX", 1}, {"toY", 2.5}, {"userConfirmed", true}}, true, "drag"},
      {"cursor.drag", {{"button", "left"}, {"toX", 1}}, false, "no toY"},
      {"cursor.drag", {{"button", "back"}, {"toX", 1}, {"toY", 1}}, false, "other button"},
      {"keyboard.type", {{"text", " "}, {"userConfirmed", true}}, true, "blank text"},
      {"keyboard.type", {{"text", ""}}, false, "empty text"},
      {"keyboard.type", {{"text", repeat("t", 4001)}}, false, "4001 characters"},
      {"keyboard.press", {{"key", "Enter"}}, true, "key"},
      {"keyboard.press", {{"key", "a"}, {"modifiers", json::object()}}, true, "empty modifiers"},
      {"keyboard.press", {{"key", "a"}, {"modifiers", {{"shift", true}, {"control", false}}}}, true, "modifiers"},
      {"keyboard.press", {{"key", "a"}, {"modifiers", {{"alt", true}}}}, false, "alt"},
      {"keyboard.press", {{"key", "a"}, {"modifiers", {{"shift", 1}}}}, false, "shift 1"},
      {"keyboard.press", parse(R"({"key":"a","modifiers":{"shift":null}})"), false, "shift null"},
      {"keyboard.press", {{"key", "a"}, {"modifiers", json::array()}}, false, "modifiers an array"},
      {"keyboard.press", {{"key", repeat("k", 33)}}, false, "key of 33"},
      {"keyboard.press", {{"key", " "}}, false, "blank key"},
  });
}

// Names may hold dots and outer blanks, but not path separators, doubled dots or control
// characters.
TEST(DesktopBrowserImageWebRules, ApplicationNames) {
  // The literal with U+0085 is split in two because b is a hex digit and would otherwise be read
  // as part of the \x85 escape. That character is two bytes in UTF-8, both above the ASCII range,
  // so a test for bytes below 0x20 would miss it.
  check({
      {"apps.launch", {{"name", "  Firefox  "}}, true, "surrounded by blanks"},
      {"apps.launch", {{"name", "org.gnome.Calculator"}, {"userConfirmed", true}}, true, "dotted id"},
      {"apps.launch", {{"name", repeat("a", 128)}}, true, "128 characters"},
      {"apps.launch", {{"name", repeat("a", 129)}}, false, "129 characters"},
      {"apps.launch", {{"name", "a..b"}}, false, "two dots in a row"},
      {"apps.launch", {{"name", "bin/sh"}}, false, "slash"},
      {"apps.launch", {{"name", "a\\b"}}, false, "backslash"},
      {"apps.launch", {{"name", "a\tb"}}, false, "tab"},
      {"apps.launch", {{"name", "a\xc2\x85"
                                "b"}},
       false, "C1 control U+0085 inside"},
      {"apps.launch", {{"name", "   "}}, false, "blank"},
      {"apps.launch", json::object(), false, "no name"},
  });
}

// Covers the URL form shared by opening and navigating, the range of element references, and the
// texts for filling fields.
TEST(DesktopBrowserImageWebRules, BrowserUrlsAndReferences) {
  // The prefix is 14 characters long, so 2034 letters bring the URL to exactly 2048, the longest
  // accepted. Adding one more letter below crosses the limit.
  const std::string long_url = "https://e.com/" + repeat("a", 2048 - 14);
  // Outer blanks and an upper-case scheme are accepted, but a blank or tab inside the URL is not.
  // A ref runs from 0 to 4294967295, the largest unsigned 32-bit value. browser.fill may take
  // empty text, which browser.fillSensitive refuses, though blanks are fine there. The string with
  // a NUL is built with an explicit length of 3; built from the bare literal it would end after
  // the a and the case would test nothing. userConfirmed is accepted by open, click and fill, but
  // refused by navigate, submit and fillSensitive.
  check({
      {"browser.open", {{"url", "  HTTPS://Example.com/  "}, {"userConfirmed", true}}, true, "blanks and upper case"},
      {"browser.open", {{"url", "http://a.b/x y"}}, false, "blank inside"},
      {"browser.open", {{"url", "http://a.b/\tx"}}, false, "tab inside"},
      {"browser.open", {{"url", "ftp://a.b/"}}, false, "ftp"},
      {"browser.open", {{"url", "javascript:alert(1)"}}, false, "javascript"},
      {"browser.open", {{"url", long_url}}, true, "2048 characters"},
      {"browser.open", {{"url", long_url + "a"}}, false, "2049 characters"},
      {"browser.navigate", {{"url", "https://example.com"}}, true, "navigate"},
      {"browser.navigate", {{"url", "https://example.com"}, {"userConfirmed", true}}, false, "userConfirmed"},
      {"browser.click", {{"ref", 0}, {"userConfirmed", true}}, true, "ref 0"},
      {"browser.click", {{"ref", "1"}}, false, "ref a string"},
      {"browser.submit", {{"ref", 4294967295ULL}}, true, "ref max"},
      {"browser.submit", {{"ref", 4294967296ULL}}, false, "ref max + 1"},
      {"browser.submit", {{"ref", -1}}, false, "ref -1"},
      {"browser.submit", {{"ref", 1}, {"userConfirmed", true}}, false, "userConfirmed"},
      {"browser.fill", {{"ref", 3}, {"text", ""}, {"userConfirmed", true}}, true, "empty text"},
      {"browser.fill", {{"ref", 3}, {"text", repeat("t", 4001)}}, false, "4001 characters"},
      {"browser.fill", {{"ref", 3}, {"text", std::string("a\0b", 3)}}, false, "NUL"},
      {"browser.fill", {{"ref", 3}}, false, "no text"},
      {"browser.fillSensitive", {{"ref", 3}, {"text", "  "}}, true, "blank text"},
      {"browser.fillSensitive", {{"ref", 3}, {"text", ""}}, false, "empty text"},
      {"browser.fillSensitive", {{"ref", 3}, {"text", "x"}, {"userConfirmed", true}}, false, "userConfirmed"},
  });
}

// Groups tools that take paths or addresses. The web.fetch rows deserve comparison with
// browser.open, since several verdicts are reversed.
TEST(DesktopBrowserImageWebRules, ImagesAndFetch) {
  // The three base objects are valid as they stand and const, so a case that alters one cannot
  // affect the cases after it.
  const json create = {{"prompt", "a fox"}, {"outputPath", "~/fox.png"}};
  const json edit = {{"prompt", "make it blue"}, {"inputPath", "/a.png"}, {"outputPath", "/b.png"}};
  // The braces around the single path make a JSON array of one string, the smallest reference list
  // that is accepted.
  const json remix = {{"prompt", "mix"}, {"outputPath", "/c.png"}, {"referencePaths", {"/a.png"}}};
  check({
      {"image.create", create, true, "create"},
      {"image.create", with(with(create, "aspectRatio", "3:2"), "removeBackground", true), true, "every key"},
      {"image.create", with(create, "aspectRatio", "16:9"), false, "other ratio"},
      {"image.create", with(create, "prompt", repeat("p", 4001)), false, "prompt 4001 bytes"},
      {"image.create", with(create, "outputPath", " "), false, "blank outputPath"},
      {"image.create", {{"prompt", "a"}}, false, "no outputPath"},
      {"image.edit", edit, true, "edit"},
      {"image.edit", with(edit, "aspectRatio", "1:1"), false, "aspectRatio"},
      {"image.edit", with(edit, "inputPath", repeat("i", 4097)), false, "inputPath 4097 bytes"},
      {"image.remix", with(remix, "aspectRatio", "auto"), true, "remix"},
      {"image.remix", with(remix, "referencePaths", {"/1", "/2", "/3", "/4"}), true, "four references"},
      {"image.remix", with(remix, "referencePaths", {"/1", "/2", "/3", "/4", "/5"}), false, "five references"},
      {"image.remix", with(remix, "referencePaths", json::array()), false, "no references"},
      {"image.remix", with(remix, "referencePaths", {" "}), false, "a blank reference"},
      {"image.remix", with(remix, "removeBackground", true), false, "removeBackground"},
      {"web.fetch", {{"url", "https://example.com/"}}, true, "fetch"},
      {"web.fetch", {{"url", "http://"}}, true, "scheme alone"},
      {"web.fetch", {{"url", "https://a.b/x y"}}, true, "blank inside"},
      {"web.fetch", {{"url", "HTTPS://a.b/"}}, false, "upper-case scheme"},
      {"web.fetch", {{"url", " https://a.b/"}}, false, "leading blank"},
      {"web.fetch", {{"url", "https:/"}}, false, "short"},
      {"web.fetch", {{"url", "http://" + repeat("a", 2041)}}, true, "2048 characters"},
      {"web.fetch", {{"url", "http://" + repeat("a", 2042)}}, false, "2049 characters"},
      {"web.fetch", {{"url", "https://a.b/"}, {"userConfirmed", true}}, false, "userConfirmed"},
  });
}

}  // namespace
}  // namespace orrivel::tools
