#include <string>
#include <string_view>
#include <vector>

#include "bridge/librarian.h"
#include "bridge/text.h"

namespace orrivel::librarian {
namespace {

constexpr std::size_t kSingleChunkBytes = 1800;
constexpr std::size_t kPackTarget = 1800;
constexpr std::size_t kLongParagraph = 3600;
constexpr std::size_t kWindow = 1800;
constexpr std::size_t kWindowOverlap = 240;
constexpr std::size_t kTailChars = 240;

struct Paragraph {
  std::size_t start = 0;
  std::string_view text;
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t back_to_boundary(std::string_view s, std::size_t at) {
  while (at > 0 && at < s.size() && is_continuation(s[at])) --at;
  return at;
}

// The last `n` characters of a text (all of it when shorter).
std::string_view last_chars(std::string_view s, std::size_t n) {
  const std::size_t total = text::scalar_count(s);
  if (total <= n) return s;
  std::size_t pos = 0;
  for (std::size_t skipped = 0; skipped < total - n && pos < s.size(); ++skipped) text::decode_next(s, pos);
  return s.substr(pos);
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

std::vector<Paragraph> paragraphs_of(std::string_view input) {
  std::vector<Paragraph> out;
  auto close = [&](std::size_t from, std::size_t to) {
    std::string_view span = input.substr(from, to - from);
    std::size_t front = 0, back = span.size();
    while (front < back && is_line_end(span[front])) ++front;
    while (back > front && is_line_end(span[back - 1])) --back;
    std::string_view t = span.substr(front, back - front);
    if (!text::trim(t).empty()) out.push_back({from + front, t});
  };
  std::size_t span_start = 0;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t nl = input.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? input.size() : nl + 1;
    const std::string_view trimmed = text::trim(input.substr(pos, end - pos));
    const bool blank = trimmed.empty();
    const bool heading = !blank && trimmed.front() == '#';
    if ((blank || heading) && pos > span_start) {
      close(span_start, pos);
      span_start = blank ? end : pos;
    }
    pos = end;
  }
  if (span_start < input.size()) close(span_start, input.size());
  return out;
}

}  // namespace

std::vector<TextChunk> chunk_text(std::string_view input) {
  std::vector<TextChunk> chunks;
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return chunks;
  if (trimmed.size() <= kSingleChunkBytes) {
    chunks.push_back({std::string(trimmed), 0, 0, input.size()});
    return chunks;
  }

  std::string buffer;
  bool holds_paragraph = false;
  std::size_t buffer_start = 0, last_end = 0;
  std::uint64_t ordinal = 0;
  auto flush = [&] {
    const std::string_view content = text::trim(buffer);
    if (!content.empty()) chunks.push_back({std::string(content), ordinal++, buffer_start, last_end});
    buffer.clear();
    holds_paragraph = false;
  };

  for (const Paragraph& p : paragraphs_of(input)) {
    const std::size_t n = p.text.size();
    if (n <= kLongParagraph) {
      if (!buffer.empty() && buffer.size() + 2 + n > kPackTarget) {
        flush();
        if (!chunks.empty()) buffer = last_chars(chunks.back().content, kTailChars);
        buffer += "\n\n";
        buffer_start = p.start;
      } else if (!holds_paragraph) {
        buffer_start = p.start;
      }
      buffer += p.text;
      buffer += "\n\n";
      holds_paragraph = true;
      last_end = p.start + n;
      continue;
    }
    flush();
    std::size_t from = 0;
    for (;;) {
      std::size_t to = from + kWindow;
      const bool last = to >= n;
      to = last ? n : back_to_boundary(p.text, to);
      chunks.push_back({std::string(text::trim(p.text.substr(from, to - from))), ordinal++, p.start + from,
                        p.start + to});
      if (last) break;
      from = back_to_boundary(p.text, to <= kWindowOverlap ? 0 : to - kWindowOverlap);
    }
  }
  flush();
  return chunks;
}

}  // namespace orrivel::librarian
