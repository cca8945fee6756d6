/*
 * Scans page text for prompt injection and remembers, process-wide, the page flagged last. A clean
 * scan empties that slot; a flagged one is audited and stored before the recommendation decides
 * between refusal and handing the scan back.
 */
#include <mutex>

#include "bridge/browser_automation.h"

namespace orrivel::browser_automation {

namespace {

struct FlaggedPageSlot {
  std::mutex mutex;
  std::optional<FlaggedPage> page;
};

FlaggedPageSlot& flagged_page_slot() {
  // Allocated once and never freed, so threads still running at process exit can use the mutex.
  static auto* slot = new FlaggedPageSlot();
  return *slot;
}

}  // namespace

void set_flagged_page(std::optional<FlaggedPage> page) {
  auto& slot = flagged_page_slot();
  std::lock_guard lock(slot.mutex);
  slot.page = std::move(page);
}

void clear_flagged_page() { set_flagged_page(std::nullopt); }

std::optional<FlaggedPage> flagged_page() {
  auto& slot = flagged_page_slot();
  std::lock_guard lock(slot.mutex);
  return slot.page;
}

Result<std::optional<ScanResult>> withhold_injected_page(std::string_view page_url, std::string_view text,
                                                         std::string_view label) {
  ScanResult scan = scan_prompt_injection(text, "browser_page");
  if (!scan.flagged) {
    clear_flagged_page();
    return std::optional<ScanResult>();
  }
  audit_scanner_flag(scan, label, kBrowserSurface);
  // Stored ahead of the block test, so a refused page is remembered too.
  set_flagged_page(FlaggedPage{std::string(page_url), scan.severity});
  if (scan.recommendation == ScanRecommendation::block)
    return fail("refused", std::string(kWithheldPageMessage));
  return std::optional<ScanResult>(std::move(scan));
}

}  // namespace orrivel::browser_automation
