// The readable text of the open page, bounded inside the page before it crosses the DevTools
// connection and again on the host (the page's cut runs page code, which the page may have
// replaced), and scanned for prompt injection before the agent sees it.
#include "bridge/browser_automation.h"
#include "bridge/text.h"

namespace orrivel::browser_automation {

namespace {

std::string extract_member(const nlohmann::json& reply, const char* key) {
  if (reply.is_object())
    if (auto it = reply.find(key); it != reply.end() && it->is_string()) return it->get<std::string>();
  return {};
}

bool extract_flag(const nlohmann::json& reply, const char* key) {
  if (reply.is_object())
    if (auto it = reply.find(key); it != reply.end() && it->is_boolean()) return it->get<bool>();
  return false;
}

}  // namespace

const std::string_view kPageCutFunction = R"js(const cut = (value, units) => {
    const part = value.slice(0, units);
    const last = part.charCodeAt(part.length - 1);
    return last >= 0xD800 && last <= 0xDBFF ? part.slice(0, -1) : part;
  };)js";

// `cut` tells whether the text was longer than its bound, which the text alone cannot (20,000
// units may hold only 10,000 characters).
std::string extract_script() {
  return "(() => {\n  " + std::string(kPageCutFunction) +
         "\n"
         "  const text = (document.body ? document.body.innerText : '').replace(/\\n{3,}/g, '\\n\\n');\n"
         "  return JSON.stringify({\n"
         "    url: location.href,\n"
         "    title: cut(String(document.title || ''), 300),\n"
         "    text: cut(text, " + std::to_string(kExtractTextUnits) + "),\n"
         "    cut: text.length > " + std::to_string(kExtractTextUnits) + "\n"
         "  });\n"
         "})()";
}

Result<ExtractRecord> browser_extract() {
  TRY(effect_gate());
  TRY(require_browser_session());
  const auto page = TRY(devtools_list_pages());
  const std::string reply = TRY(cdp_runtime_evaluate(page, extract_script()));
  auto parsed = parse_page_json(reply);
  if (!parsed) return fail("page_error", "snapshot was not JSON: " + parsed.error().message);
  ExtractRecord out;
  const std::string text = extract_member(*parsed, "text");
  out.text = std::string(cut_utf16_units(text, kExtractTextUnits));
  const bool cut_here = out.text.size() < text.size();
  out.url = extract_member(*parsed, "url");
  out.safety = TRY(withhold_injected_page(out.url, out.text, "browser.extract"));
  out.title = std::string(cut_utf16_units(extract_member(*parsed, "title"), kSnapshotTitleChars));
  out.chars = text::scalar_count(out.text);
  out.truncated = extract_flag(*parsed, "cut") || cut_here;
  return out;
}

Result<nlohmann::json> browser_extract_tool(const local_tool_host::HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  auto record = run_browser_work("extract", [] { return browser_extract(); });
  if (!record) return std::unexpected(error_of_kind(record.error().kind, record.error().message));
  nlohmann::json out{{"url", record->url},
                     {"title", record->title},
                     {"text", record->text},
                     {"chars", record->chars},
                     {"truncated", record->truncated}};
  if (record->safety) out["safety"] = nlohmann::json(scan_result_json(*record->safety));
  return out;
}

}  // namespace orrivel::browser_automation
