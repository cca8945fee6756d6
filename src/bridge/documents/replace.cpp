/*
 * Applies text edits to Word document XML while carrying the XML between text runs over byte for
 * byte. An edit is parsed into runs and paragraphs, its oldText is located exactly or in a
 * normalized form, the run texts are changed, and the escaped runs are spliced back between the
 * untouched stretches. Edits run in order, each on the output of the one before, and the first
 * failure ends the call with an error in place of a document. Match offsets refer to paragraph
 * text as it was parsed, so replacements are made from the last match back to the first.
 */
#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <set>

#include "bridge/documents.h"
#include "bridge/text.h"

namespace orrivel::documents {
namespace {

// One character of normalized text with the byte range of source it stands for. The range can
// cover several source characters: in "a", space, tab, space, "b" the middle entry is one space
// covering bytes 1 to 4, end excluded.
struct MatchChar {
  std::size_t source_start = 0;
  std::size_t source_end = 0;
  char32_t ch = 0;
};

// Offsets are bytes and end is exclusive. For a match over several paragraphs, paragraph and start
// refer to the first one, while end is an offset in the last one.
struct TextMatch {
  std::size_t paragraph = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

ErrorRecord invalid_args(std::string message) { return document_error("invalid_args", std::move(message)); }

// These are the code points with the Unicode White_Space property. The zero width space U+200B is
// not among them; normalize_for_match drops it instead.
bool is_match_space(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one character at a time and folds variants to a plain form, keeping the source offsets
// beside the result. Those offsets let find_matches compare normalized characters and still report
// a byte range of the original text.
std::vector<MatchChar> normalize_for_match(std::string_view s) {
  std::vector<MatchChar> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = text::decode_next(s, i);
    if (is_match_space(c)) {
      // Every white space entry reads as a space, and only white space does.
      if (!out.empty() && out.back().ch == U' ' && out.back().source_end == start) {
        // Stretching the pending space makes white space of any length compare equal to a single
        // space in the pattern.
        out.back().source_end = i;
        continue;
      }
      out.push_back({start, i, U' '});
      continue;
    }
    // Soft hyphens, zero width spaces and byte order marks yield no entry, so "co", U+00AD, "op"
    // compares equal to "coop". Their bytes still fall inside a match that has characters on both
    // sides of them.
    if (c == 0xAD || c == 0x200B || c == 0xFEFF) continue;
    char32_t ch = c;
    // Dashes and the minus sign fold to a hyphen, curly quotes and primes to straight ones.
    // Pattern and paragraph both pass through here, so either side may use either form.
    if (c == 0x2012 || c == 0x2013 || c == 0x2014 || c == 0x2212) ch = U'-';
    else if (c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x2032) ch = U'\'';
    else if (c == 0x201C || c == 0x201D || c == 0x201E || c == 0x2033) ch = U'"';
    else if (c == 0x2026) ch = U'.';
    out.push_back({start, i, ch});
  }
  return out;
}

// Empty text counts as blank, so checks on the text before or after a match also hold at the very
// edge of a paragraph.
bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Returns one line more than there are line feeds, and one empty line for empty input. "a\r\n"
// gives "a" and "", so a trailing line break in oldText turns the edit into a two-paragraph match.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (true) {
    const std::size_t lf = s.find('\n', at);
    std::string_view piece = s.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    while (piece.ends_with('\r')) piece.remove_suffix(1);
    lines.emplace_back(piece);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return lines;
}

// Without a line feed, find returns npos and the whole text is taken as the line.
std::string first_line(std::string_view s) {
  std::string_view line = s.substr(0, s.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The first range with only white space before it in the paragraph.
std::optional<TextRange> match_at_paragraph_start(std::string_view paragraph, const std::vector<TextRange>& ranges) {
  for (const TextRange& r : ranges)
    if (is_blank(paragraph.substr(0, r.start))) return r;
  return std::nullopt;
}

// One paragraph's runs as a contiguous slice of the model.
struct RunSlice {
  // Half-open index range into the model's runs. Equal bounds mean that the paragraph has no run,
  // which apply_one_edit tests before it places text there.
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Needs the runs of a paragraph to be adjacent in model.runs and each paragraph index to be below
// model.paragraphs. Runs belonging to paragraphs 0, 0 and 2 give the slices 0-2, 0-0 and 2-3.
std::vector<RunSlice> paragraph_slices(const DocxTextModel& model) {
  std::vector<RunSlice> slices(model.paragraphs);
  for (std::size_t i = 0; i < model.runs.size(); ++i) {
    RunSlice& s = slices[model.runs[i].paragraph];
    // Equal bounds show that this is the paragraph's first run; later runs only move end.
    if (s.begin == s.end) s.begin = i;
    s.end = i + 1;
  }
  return slices;
}

// Replaces bytes start to end of the paragraph's joined run text. The whole replacement goes into
// the first run touched and so takes that run's formatting. With runs "Hel", "lo w", "orld", range
// 1 to 8 and replacement "X", the runs become "HX", "" and "rld".
void replace_in_runs(std::vector<DocxTextRun>& runs, RunSlice slice, std::size_t start, std::size_t end,
                     std::string_view replacement) {
  std::size_t cumulative = 0;
  std::size_t first = slice.end, last = slice.end;
  std::size_t first_start = 0, last_start = 0;
  for (std::size_t i = slice.begin; i < slice.end; ++i) {
    const std::size_t run_start = cumulative;
    const std::size_t run_end = cumulative + runs[i].text.size();
    // The strict comparison puts a match that starts on a run boundary into the run after it, and
    // passes over empty runs. With runs "ab" and "cd", start 2 selects "cd".
    if (first == slice.end && run_end > start) {
      first = i;
      first_start = run_start;
    }
    // Accepting equality keeps a match that ends on a run boundary inside this run, so the next
    // run is left alone.
    if (run_start < end && run_end >= end) {
      last = i;
      last_start = run_start;
      break;
    }
    cumulative = run_end;
  }
  // A range that the runs do not cover leaves them unchanged.
  if (first == slice.end || last == slice.end) return;
  if (first == last) {
    std::string& t = runs[first].text;
    // start and end count from the paragraph's beginning, so the run's own offset is subtracted
    // before cutting its text.
    t = t.substr(0, start - first_start) + std::string(replacement) + t.substr(end - first_start);
    return;
  }
  runs[first].text = runs[first].text.substr(0, start - first_start) + std::string(replacement);
  // Runs in between are emptied but stay in the list, because rebuild_document_xml must still
  // overwrite their old text in the XML.
  for (std::size_t i = first + 1; i < last; ++i) runs[i].text.clear();
  runs[last].text = runs[last].text.substr(end - last_start);
}

// Walks the runs in source order, copying the XML between them as it stands and writing each run's
// current text over its old range. The source ranges must not overlap, since the copy position
// only moves forward.
std::string rebuild_document_xml(std::string_view xml, const std::vector<DocxTextRun>& runs) {
  std::vector<const DocxTextRun*> order;
  order.reserve(runs.size());
  for (const DocxTextRun& r : runs) order.push_back(&r);
  // Sorting pointers leaves the runs themselves in place and uncopied. Out of order, the
  // subtraction of at from source_start below would wrap around.
  std::sort(order.begin(), order.end(),
            [](const DocxTextRun* a, const DocxTextRun* b) { return a->source_start < b->source_start; });
  std::string out;
  // The extra eighth is only room for growth to save reallocations; the string can still grow past
  // it.
  out.reserve(xml.size() + xml.size() / 8);
  std::size_t at = 0;
  for (const DocxTextRun* r : order) {
    out.append(xml.substr(at, r->source_start - at));
    out += escape_xml_text(r->text);
    at = r->source_end;
  }
  out.append(xml.substr(at));
  return out;
}

// Builds the error and points to the paragraph that shares the most words with the first line of
// old_text. Each occurrence in the paragraph scores, so a wanted word that appears twice counts
// two. With no shared word the message names no paragraph.
ErrorRecord no_match_error(const std::vector<std::string>& paragraphs, std::string_view old_text) {
  const std::vector<std::string> words = match_words(text::trim(first_line(old_text)));
  const std::set<std::string> wanted(words.begin(), words.end());
  std::optional<std::size_t> best;
  std::size_t best_score = 0;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (is_blank(paragraphs[p])) continue;
    std::size_t score = 0;
    for (const std::string& w : match_words(paragraphs[p]))
      if (wanted.contains(w)) ++score;
    if (score == 0) continue;
    // On equal scores the shorter paragraph wins, and among equal lengths the later one.
    if (!best || score > best_score || (score == best_score && paragraphs[p].size() <= paragraphs[*best].size())) {
      best = p;
      best_score = score;
    }
  }
  std::string message =
      "oldText does not appear in the document (searched exactly and with quotes, dashes, and spacing normalized). "
      "oldText must be text from one paragraph as documents.read shows it (one paragraph per line), or several "
      "consecutive whole lines to span paragraphs.";
  if (best) message += " The closest paragraph in the document reads: \"" + clip_chars(paragraphs[*best], 220) + "\".";
  message += " No revised copy was written.";
  return document_error(kNoMatch, std::move(message));
}

ErrorRecord ambiguous_error(std::size_t count) {
  return document_error(kAmbiguousMatch, "oldText appears " + std::to_string(count) +
                                             " times. Include more surrounding text or pass replaceAll. No revised "
                                             "copy was written.");
}

struct EditResult {
  std::string xml;
  std::uint64_t replacements = 0;
};

// Searches paragraph by paragraph, so no match crosses a paragraph border here. Results come out
// in ascending paragraph and offset order, which the reverse replacement loop in apply_one_edit
// depends on.
Result<std::vector<TextMatch>> single_paragraph_matches(const std::vector<std::string>& paragraphs,
                                                        const std::string& line, bool replace_all) {
  // Without this check a pattern of one space would match literally between words.
  if (is_blank(line)) return fail(invalid_args("oldText must contain text, not only whitespace"));
  std::vector<TextMatch> matches;
  for (std::size_t p = 0; p < paragraphs.size(); ++p)
    for (const TextRange& r : find_matches(paragraphs[p], line)) matches.push_back({p, r.start, r.end});
  if (matches.empty()) return fail(no_match_error(paragraphs, line));
  if (matches.size() > 1 && !replace_all) return fail(ambiguous_error(matches.size()));
  if (matches.size() > kMaxReplacements)
    return fail(document_error(kReplacementLimit, "The edit would make " + std::to_string(matches.size()) +
                                                      " replacements, above the " + std::to_string(kMaxReplacements) +
                                                      " safety limit"));
  return matches;
}

// The place where the lines of a multi-paragraph oldText match from paragraph s on, if any.
std::optional<TextMatch> match_lines_at(const std::vector<std::string>& paragraphs, const std::vector<std::string>& lines,
                                        std::size_t s) {
  // The caller passes at least two lines and an s with s + count within the paragraph list. The
  // first line may be the tail of its paragraph and the last line the head of its own, while lines
  // between need whole paragraphs. Lines "b", "c", "d" on paragraphs "a b", "c", "d e" give start
  // 2 and end 1.
  const std::size_t count = lines.size();
  TextMatch m{s, 0, 0};
  // First line: its last occurrence followed only by white space.
  if (is_blank(lines[0])) {
    if (!is_blank(paragraphs[s])) return std::nullopt;
  } else {
    std::optional<std::size_t> start;
    for (const TextRange& r : find_matches(paragraphs[s], lines[0]))
      if (is_blank(std::string_view(paragraphs[s]).substr(r.end))) start = r.start;
    if (!start) return std::nullopt;
    m.start = *start;
  }
  for (std::size_t k = 1; k + 1 < count; ++k) {
    const std::string& para = paragraphs[s + k];
    if (is_blank(lines[k])) {
      if (!is_blank(para)) return std::nullopt;
      continue;
    }
    bool found = false;
    // find_matches also reports hits inside longer text, so both sides must be blank for the line
    // to count as the whole paragraph.
    for (const TextRange& r : find_matches(para, lines[k]))
      if (is_blank(std::string_view(para).substr(0, r.start)) && is_blank(std::string_view(para).substr(r.end))) found = true;
    if (!found) return std::nullopt;
  }
  const std::string& last = paragraphs[s + count - 1];
  if (is_blank(lines[count - 1])) {
    if (!is_blank(last)) return std::nullopt;
    // A blank last line takes in the whole blank paragraph, including any white space it holds.
    m.end = last.size();
  } else {
    const auto r = match_at_paragraph_start(last, find_matches(last, lines[count - 1]));
    if (!r) return std::nullopt;
    m.end = r->end;
  }
  return m;
}

// Runs one edit from parsing to rebuilt XML and leaves its input untouched. A single-line oldText
// may match anywhere inside a paragraph, while several lines must match consecutive paragraphs.
// The paragraphs vector is a snapshot and is not refreshed as the runs change.
Result<EditResult> apply_one_edit(std::string_view xml, const DocxEdit& edit) {
  if (edit.oldText.empty()) return fail(invalid_args("oldText must not be empty"));
  if (edit.oldText == edit.newText) return fail(invalid_args("oldText and newText are identical"));
  if (!is_xml_char_text(edit.newText)) return fail(invalid_args("newText contains a character XML 1.0 cannot represent"));
  DocxTextModel model = TRY(parse_document_xml(xml));
  const std::vector<std::string> paragraphs = paragraph_texts(model);
  const std::vector<RunSlice> slices = paragraph_slices(model);
  const std::vector<std::string> lines = split_lines(edit.oldText);
  std::uint64_t replacements = 0;

  if (lines.size() == 1) {
    const std::vector<TextMatch> matches = TRY(single_paragraph_matches(paragraphs, lines[0], edit.replaceAll));
    // Size is measured after escaping, because that is what gets written: one ampersand in newText
    // takes five bytes.
    const std::uint64_t escaped = escape_xml_text(edit.newText).size();
    const std::uint64_t count = matches.size();
    // Dividing instead of multiplying tests for overflow without causing it, and the zero check
    // keeps an empty newText from dividing by zero.
    if (escaped != 0 && count > (std::numeric_limits<std::uint64_t>::max() - xml.size()) / escaped)
      return fail(document_error(kDocumentTooLarge, "The requested replacement expansion is too large"));
    // An early estimate that does not subtract the removed text. It stops a huge expansion before
    // any of it is built; the exact size is tested after the rebuild.
    if (count * escaped + xml.size() > kDocumentXmlMaxBytes)
      return fail(document_error(kDocumentTooLarge, "The requested replacements would exceed the safe Word XML size limit"));
    // Going backwards keeps the remaining offsets valid. With matches at 0-1 and 4-5 in one
    // paragraph, changing the first one first could shift the second.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it)
      replace_in_runs(model.runs, slices[it->paragraph], it->start, it->end, edit.newText);
    replacements = count;
  } else {
    const std::size_t span = lines.size();
    std::vector<TextMatch> matches;
    // Written as an addition because paragraphs.size() - span would wrap around when oldText has
    // more lines than the document has paragraphs.
    for (std::size_t s = 0; s + span <= paragraphs.size(); ++s)
      if (auto m = match_lines_at(paragraphs, lines, s)) matches.push_back(*m);
    if (matches.empty()) return fail(no_match_error(paragraphs, edit.oldText));
    if (matches.size() > 1 && !edit.replaceAll) return fail(ambiguous_error(matches.size()));
    if (matches.size() > kMaxReplacements)
      return fail(document_error(kReplacementLimit, "The edit would make " + std::to_string(matches.size()) +
                                                        " replacements, above the " + std::to_string(kMaxReplacements) +
                                                        " safety limit"));
    // An empty newText gives no lines, so the matched text is deleted while the paragraphs
    // themselves stay.
    const std::vector<std::string> new_lines = edit.newText.empty() ? std::vector<std::string>{} : split_lines(edit.newText);
    if (new_lines.size() > span)
      return fail(invalid_args("oldText spans " + std::to_string(span) + " paragraphs but newText has " +
                               std::to_string(new_lines.size()) + " lines; a text edit cannot add paragraphs. Use at most " +
                               std::to_string(span) +
                               " lines, split the change into separate edits, or write the restructured document with "
                               "documents.write. No revised copy was written."));
    if (!edit.replaceAll) matches.resize(1);
    // Overlapping spans would apply ranges computed on text an earlier match already changed.
    for (std::size_t i = 1; i < matches.size(); ++i)
      if (matches[i].paragraph < matches[i - 1].paragraph + span)
        return fail(invalid_args("oldText matches overlapping paragraphs (from paragraph " +
                                 std::to_string(matches[i - 1].paragraph + 1) + " and from paragraph " +
                                 std::to_string(matches[i].paragraph + 1) +
                                 "), so replaceAll cannot apply it safely. Include more surrounding text or make "
                                 "separate edits. No revised copy was written."));
    // A line for a paragraph without any text run would have nowhere to go.
    for (const TextMatch& m : matches)
      for (std::size_t k = 0; k < span; ++k) {
        const RunSlice slice = slices[m.paragraph + k];
        if (slice.begin == slice.end && k < new_lines.size() && !new_lines[k].empty())
          return fail(invalid_args("paragraph " + std::to_string(m.paragraph + k + 1) +
                                   " has no text run to hold newText line " + std::to_string(k + 1) +
                                   "; leave that line empty or write the restructured document with documents.write. "
                                   "No revised copy was written."));
      }
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
      for (std::size_t k = 0; k < span; ++k) {
        const std::size_t p = it->paragraph + k;
        // The first paragraph keeps what precedes the match and the last keeps what follows it.
        // Replacing "b", "c", "d" with "x", "y" in "a b", "c", "d e" leaves "a x", "y" and " e",
        // as paragraphs past the last new line get an empty replacement.
        const std::size_t from = k == 0 ? it->start : 0;
        const std::size_t to = k + 1 < span ? paragraphs[p].size() : it->end;
        const std::string_view line = k < new_lines.size() ? std::string_view(new_lines[k]) : std::string_view{};
        if (from < to) {
          replace_in_runs(model.runs, slices[p], from, to, line);
        } else if (!line.empty()) {
          // An empty paragraph has no range to replace, so the line is added to its last run. The
          // check above guarantees that such a run exists; without one, end - 1 would point
          // outside the slice.
          model.runs[slices[p].end - 1].text += line;
        }
      }
    }
    // A match over several paragraphs counts as one replacement.
    replacements = matches.size();
  }

  std::string rebuilt = rebuild_document_xml(xml, model.runs);
  if (rebuilt.size() > kDocumentXmlMaxBytes)
    return fail(document_error(kDocumentTooLarge, "The revised Word XML exceeds the safe size limit"));
  // Parsed only for the error it may return, so that an edit does not hand on XML that
  // parse_document_xml rejects.
  TRY(parse_document_xml(rebuilt));
  return EditResult{std::move(rebuilt), replacements};
}

}  // namespace

// Tries a literal search first and compares normalized text only if the paragraph has no literal
// hit, so one exact hit hides looser ones in the same paragraph. Ranges are ascending, do not
// overlap, and count bytes of the original: the pattern "it's" found against a curly apostrophe
// gives 0 to 6, as that character takes three bytes.
std::vector<TextRange> find_matches(std::string_view paragraph, std::string_view pattern) {
  std::vector<TextRange> out;
  if (!pattern.empty()) {
    // Searching resumes behind the hit, so "aa" is found once in "aaa".
    for (std::size_t at = paragraph.find(pattern); at != std::string_view::npos;
         at = paragraph.find(pattern, at + pattern.size()))
      out.push_back({at, at + pattern.size()});
  }
  if (!out.empty()) return out;
  const std::vector<MatchChar> text = normalize_for_match(paragraph);
  // Only this second search trims the pattern, so white space around oldText is then not part of
  // the reported range.
  const std::vector<MatchChar> pat = normalize_for_match(text::trim(pattern));
  // A pattern made up of dropped characters ends up empty here. It would match at every position,
  // and pat.size() - 1 below would wrap around.
  if (pat.empty()) return out;
  std::size_t i = 0;
  while (i + pat.size() <= text.size()) {
    bool same = true;
    for (std::size_t k = 0; k < pat.size() && same; ++k) same = text[i + k].ch == pat[k].ch;
    if (same) {
      // Running from the start of the first character to the end of the last takes in dropped
      // characters and folded white space between them.
      out.push_back({text[i].source_start, text[i + pat.size() - 1].source_end});
      i += pat.size();
    } else {
      ++i;
    }
  }
  return out;
}

// Splits at characters that are neither alphabetic nor numeric and keeps case, so "Report" and
// "report" are different words to no_match_error.
std::vector<std::string> match_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    // The length is in bytes: "of" is dropped as too common to help, while a single three-byte
    // character is kept.
    if (current.size() > 2) words.push_back(current);
    current.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = text::decode_next(s, i);
    const bool word_char =
        text::is_alphabetic(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (word_char) {
      current.append(s.substr(start, i - start));
    } else {
      flush();
    }
  }
  // The last word has no separator after it to trigger the flush in the loop.
  flush();
  return words;
}

// The appended bytes are an ellipsis in UTF-8. It comes on top of the n characters kept and only
// when something was cut.
std::string clip_chars(std::string_view s, std::size_t n) {
  const std::string_view head = text::cut_scalars(s, n);
  if (head.size() == s.size()) return std::string(s);
  return std::string(head) + "\xE2\x80\xA6";
}

// Since edits build on each other, a later oldText can match text that an earlier edit put in. The
// result is returned only after the last edit succeeds, so no partly edited document gets out.
Result<ReplaceOutcome> apply_docx_edits(std::string_view document_xml, const std::vector<DocxEdit>& edits) {
  if (edits.empty()) return fail(invalid_args("edits must contain at least one replacement"));
  ReplaceOutcome out;
  out.document_xml = std::string(document_xml);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto edited = apply_one_edit(out.document_xml, edits[i]);
    if (!edited) {
      ErrorRecord e = std::move(edited).error();
      // The edit's number and opening words are added only where the caller can correct a
      // particular edit, and only if there are several. Other errors, such as size limits, pass
      // through as they are.
      if (edits.size() > 1 && (e.kind == "invalid_args" || e.kind == kAmbiguousMatch || e.kind == kNoMatch))
        e.message = "edit #" + std::to_string(i + 1) + " of " + std::to_string(edits.size()) + " (oldText begins \"" +
                    clip_chars(first_line(edits[i].oldText), 60) + "\"): " + e.message;
      return fail(std::move(e));
    }
    out.document_xml = std::move(edited->xml);
    if (edited->replacements > std::numeric_limits<std::uint64_t>::max() - out.replacements)
      return fail(document_error(kReplacementLimit, "Replacement count overflowed"));
    out.replacements += edited->replacements;
    // The check inside an edit sees only its own matches. This one covers the sum, since edits
    // that each stay under the limit can exceed it together.
    if (out.replacements > kMaxReplacements)
      return fail(document_error(kReplacementLimit,
                                 "A call may make at most " + std::to_string(kMaxReplacements) + " replacements"));
  }
  return out;
}

}  // namespace orrivel::documents
