/*
 * Lists the interactive elements of the open page as numbered refs and keeps the fuller record of
 * them on the host. A script run in the page collects the elements, leaves the array and a fresh
 * nonce on `window`, and returns JSON; the host parses that reply field by field, applies the
 * limits again, checks the address, stores the record and scans the visible words before the
 * snapshot is returned. Snapshot and navigation take the page lock first, so the stored record and
 * the page's array are not replaced by two of them at once.
 */
#include <mutex>

#include "bridge/browser_automation.h"
#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::browser_automation {

namespace {

// One record for the whole process, replaced as a unit. Its refs are indexes into the array the
// page holds, so they mean something only together with the nonce stored beside them.
struct SnapshotSlot {
  std::mutex mutex;
  std::optional<LastSnapshot> snapshot;
};

SnapshotSlot& snapshot_slot() {
  static auto* slot = new SnapshotSlot();
  return *slot;
}

void store_last_snapshot(LastSnapshot snapshot) {
  auto& slot = snapshot_slot();
  std::lock_guard lock(slot.mutex);
  slot.snapshot = std::move(snapshot);
}

// The first `limit` scalar values of a text (the page counts UTF-16 units; the host counts
// characters again, so a page cannot hand over a longer name).
std::string first_scalars(std::string_view value, std::size_t limit) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < value.size()) {
    if (count == limit) return std::string(value.substr(0, i));
    const auto byte = static_cast<unsigned char>(value[i]);
    // The lead byte gives the length of the character, which assumes well-formed UTF-8. With limit
    // 1, "éa" advances by 2 and returns "é".
    i += byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(value);
}

// The reply comes from the page, so a missing member or one of the wrong type reads as empty and
// does not throw.
std::string text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Keeps an absent value apart from an empty one; the script sends null for an element without a
// type attribute.
std::optional<std::string> optional_text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The script is one call of a function expression; the limits and the nonce are its only
// inserted values.
constexpr std::string_view kSnapshotScriptHead = R"js((() => {
  const maxName = )js";
// Follows the constants and `cut`, which it uses. Disabled, invisible and file inputs are skipped
// before a ref is given, so refs run from 0 without gaps and match the positions in the array left
// on `window`. Sensitive words must stand apart from other letters: "card-number" matches,
// "discard" does not. hrefOrigin is null outside a link and 'invalid' for an address that cannot
// be parsed.
constexpr std::string_view kSnapshotScriptBody = R"js(
  const selector = 'a[href],button,input,textarea,select,summary,[role="button"],[role="link"],[role="tab"],' +
    '[role="checkbox"],[role="textbox"],[contenteditable="true"]';
  const sensitiveWords = /(^|[^a-z])(cc|card|cardnumber|cvv|cvc|csc|ssn|social|passport|iban|routing|account[-_ ]?number|tax[-_ ]?id|ein|pin|otp|one[-_ ]?time|mfa|2fa)([^a-z]|$)/i;
  const fold = (value) => String(value).replace(/\s+/g, ' ').trim();
  const attr = (el, name) => el.getAttribute(name) || '';
  const refs = [];
  const out = [];
  for (const el of document.querySelectorAll(selector)) {
    if (out.length >= maxElements) break;
    if (el.matches(':disabled')) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none' || style.opacity === '0') continue;
    const rawType = el.getAttribute('type');
    const type = (rawType || '').toLowerCase();
    if (type === 'file') continue;
    const candidates = [attr(el, 'aria-label'), String(el.innerText || '').trim(), attr(el, 'placeholder'),
      attr(el, 'title'), attr(el, 'name'), attr(el, 'alt')];
    const name = cut(fold(candidates.find((c) => c !== '') || ''), maxName);
    const tag = el.tagName.toLowerCase();
    const inForm = !!(el.form || el.closest('form'));
    const role = attr(el, 'role');
    const submit = type === 'submit' || type === 'image' ||
      (tag === 'button' && inForm && (type === '' || type === 'submit')) ||
      (role === 'button' && inForm && attr(el, 'aria-label').toLowerCase().includes('submit'));
    const link = el.closest('a[href]');
    let hrefOrigin = null;
    let download = false;
    if (link) {
      try { hrefOrigin = new URL(link.getAttribute('href'), location.href).origin; } catch (e) { hrefOrigin = 'invalid'; }
      download = link.hasAttribute('download');
    }
    const autocomplete = attr(el, 'autocomplete').toLowerCase();
    const words = [attr(el, 'name'), el.id || '', autocomplete, attr(el, 'aria-label'), attr(el, 'placeholder')].join(' ');
    const sensitive = type === 'password' || autocomplete.startsWith('cc-') || autocomplete === 'one-time-code' ||
      sensitiveWords.test(words);
    const ref = refs.length;
    refs.push(el);
    out.push({ref, tag, type: rawType ? rawType : null, name, secret: type === 'password', sensitive, submit,
      hrefOrigin, download});
  }
  window.__lumivaneRefs = refs;
  window.__lumivaneSnapshotNonce = nonce;
  return JSON.stringify({url: location.href, origin: location.origin,
    title: cut(String(document.title || ''), 300), elements: out});
})())js";

}  // namespace

// Returns a view into the argument, which must outlive it. A character above 0xFFFF takes two
// units and is never split: with a limit of 2, "a" followed by an emoji needs 3 units and is cut
// to "a".
std::string_view cut_utf16_units(std::string_view utf8, std::size_t units) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t next = pos;
    const char32_t c = text::decode_next(utf8, next);
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (used + width > units) break;
    used += width;
    pos = next;
  }
  return utf8.substr(0, pos);
}

Result<PageLock> lock_page() {
  static auto* page_mutex = new std::mutex();
  PageLock lock(*page_mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  // Another call held the page, and a halt may have come during the wait, so the gate is asked
  // again. A refusal releases the lock on return.
  lock.lock();
  TRY(effect_gate());
  return lock;
}

std::string snapshot_script(std::string_view nonce) {
  std::string script(kSnapshotScriptHead);
  script += std::to_string(kSnapshotNameChars);
  script += ";\n  const maxElements = ";
  script += std::to_string(kSnapshotElements);
  script += ";\n  const nonce = ";
  // Dumped as JSON, the nonce becomes a quoted and escaped string literal.
  script += json::dump_compact(nlohmann::json(std::string(nonce)));
  script += ";\n  ";
  script += kPageCutFunction;
  script += kSnapshotScriptBody;
  return script;
}

// An entry without an integer ref and a string tag is rejected as a whole; the other members fall
// back to empty or false.
std::optional<ElementDescriptor> parse_element_descriptor(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto ref = entry.find("ref");
  auto tag = entry.find("tag");
  if (ref == entry.end() || !ref->is_number_integer() || tag == entry.end() || !tag->is_string()) return std::nullopt;
  std::uint64_t value = 0;
  // The parser may hold the integer as signed or unsigned. A negative one is refused before the
  // cast, which would turn -1 into a huge ref.
  if (ref->is_number_unsigned()) {
    value = ref->get<std::uint64_t>();
  } else {
    const auto signed_value = ref->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    value = static_cast<std::uint64_t>(signed_value);
  }
  // 4294967295 is still accepted; 4294967296 is refused, since narrowing would turn it into ref 0.
  if (value > 0xFFFF'FFFFull) return std::nullopt;
  ElementDescriptor out;
  out.ref = static_cast<std::uint32_t>(value);
  out.tag = tag->get<std::string>();
  out.type = optional_text_member(entry, "type");
  out.name = first_scalars(text_member(entry, "name"), kSnapshotNameChars);
  out.secret = true_member(entry, "secret");
  // A secret field is sensitive even if the page's reply says otherwise.
  out.sensitive = true_member(entry, "sensitive") || out.secret;
  out.submit = true_member(entry, "submit");
  out.hrefOrigin = optional_text_member(entry, "hrefOrigin");
  out.download = true_member(entry, "download");
  return out;
}

void clear_last_snapshot() {
  auto& slot = snapshot_slot();
  std::lock_guard lock(slot.mutex);
  slot.snapshot.reset();
}

// Returns a copy, so the caller can read it without the lock while another thread replaces the
// record.
std::optional<LastSnapshot> last_snapshot() {
  auto& slot = snapshot_slot();
  std::lock_guard lock(slot.mutex);
  return slot.snapshot;
}

// type and secret appear only when set, so a missing "secret" means false.
nlohmann::json page_snapshot_json(const PageSnapshot& snapshot) {
  nlohmann::json elements = nlohmann::json::array();
  for (const auto& element : snapshot.elements) {
    nlohmann::json item{{"ref", element.ref}, {"tag", element.tag}, {"name", element.name}};
    if (element.type) item["type"] = *element.type;
    if (element.secret) item["secret"] = true;
    elements.push_back(std::move(item));
  }
  nlohmann::json out{{"url", snapshot.url},
                     {"title", snapshot.title},
                     {"elements", std::move(elements)},
                     {"elementCount", snapshot.elementCount}};
  if (snapshot.safety) out["safety"] = nlohmann::json(scan_result_json(*snapshot.safety));
  return out;
}

// The caller holds the page lock.
Result<PageSnapshot> page_snapshot_script(std::string_view page_session) {
  const std::string nonce = random_hex(16);
  // Cleared before the script replaces the page's array, so a failure from here on leaves no
  // record of refs that no longer match.
  clear_last_snapshot();
  const std::string reply = TRY(cdp_runtime_evaluate(page_session, snapshot_script(nonce)));
  auto parsed = parse_page_json(reply);
  if (!parsed) return fail("page_error", "snapshot was not JSON: " + parsed.error().message);
  if (!parsed->is_object()) return fail("page_error", "snapshot carried no element list");
  auto list = parsed->find("elements");
  if (list == parsed->end() || !list->is_array()) return fail("page_error", "snapshot carried no element list");

  LastSnapshot last;
  last.nonce = nonce;
  last.url = text_member(*parsed, "url");
  auto origin = parsed->find("origin");
  last.origin = origin != parsed->end() && origin->is_string() ? origin->get<std::string>() : page_origin(last.url);
  // The script stops at the same limit, but its reply is not relied on for that. Malformed entries
  // are dropped without failing the snapshot.
  const std::size_t examined = std::min(list->size(), kSnapshotElements);
  for (std::size_t i = 0; i < examined; ++i)
    if (auto descriptor = parse_element_descriptor((*list)[i])) last.elements.push_back(std::move(*descriptor));

  // The page may have moved on since it was opened, so its present address passes the same checks
  // as a navigation. The blank start page is exempt.
  if (last.url != "about:blank") {
    TRY(validate_browser_url(last.url));
    TRY(resolve_browser_host(last.url));
  }

  PageSnapshot out;
  out.url = last.url;
  out.title = std::string(cut_utf16_units(text_member(*parsed, "title"), kSnapshotTitleChars));
  // Only what the reader needs is copied; submit, sensitive, hrefOrigin and download stay in the
  // stored record.
  for (const auto& d : last.elements)
    out.elements.push_back(SnapshotElement{.ref = d.ref, .tag = d.tag, .type = d.type, .name = d.name, .secret = d.secret});
  // Counts the accepted elements: 5 entries with 2 malformed ones give 3.
  out.elementCount = out.elements.size();
  // One line per text, so neighbouring names do not run together: title "Shop" with "Buy" and
  // "Help" is scanned as three lines.
  std::string scanned = out.title;
  for (const auto& element : out.elements) {
    scanned += '\n';
    scanned += element.name;
  }
  // The move empties `last`, so it comes after the last read of it.
  store_last_snapshot(std::move(last));
  out.safety = TRY(withhold_injected_page(out.url, scanned, "browser.snapshot"));
  return out;
}

// The session is checked after the lock, since it may have ended during the wait. browser_navigate
// calls page_snapshot_script directly because it already holds this lock, which is not recursive.
Result<PageSnapshot> browser_snapshot() {
  TRY(effect_gate());
  const auto page_lock = TRY(lock_page());
  TRY(require_browser_session());
  const auto page = TRY(devtools_list_pages());
  return page_snapshot_script(page);
}

}  // namespace orrivel::browser_automation
