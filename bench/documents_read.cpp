// documents.read of a large DOCX (a main part just under the 8 MiB limit, about 360000 XML
// nodes) beside `pandoc -f docx -t plain` on the same file in the same run. Each benchmark also
// reports the peak resident memory of one run in a child process of its own (a forked read,
// and pandoc itself), read from wait4.
//
//   build/bench/bench_documents_read
//
// BM_ManyAttributes/N reads a document whose one paragraph carries N attributes, beside a
// document of plain paragraphs of the same main-part size read in the same run: the ratio of the
// two medians (ratio_to_plain) and the extra time per attribute stay flat as N doubles when the
// attribute work grows linearly. The sizes run in one process, one after another, as a long-lived
// caller would meet them: what a large read leaves on the heap is part of the next one's cost.
//
// The host pin is taken over a copy of /bin/true, so its hash is a negligible share here.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/documents.h"
#include "bridge/local_tool_broker/documents_tools.h"
#include "bridge/local_tool_host.h"
#include "bridge/process.h"

extern char** environ;

namespace {

namespace docs = orrivel::documents;

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path docx;
  std::size_t xml_bytes = 0;
  std::optional<orrivel::local_tool_host::HostPin> pin;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    char tmpl[] = "/tmp/orrivel-bench-docx-XXXXXX";
    out.dir = ::mkdtemp(tmpl);
    std::string paragraphs;
    const std::size_t budget = docs::kDocumentXmlMaxBytes - 4096;
    for (std::size_t n = 0;; ++n) {
      std::string p = "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Paragraph " + std::to_string(n) +
                      " of the quarterly report</w:t></w:r><w:r><w:t xml:space=\"preserve\"> with plain text that "
                      "runs on for a while, caf\xC3\xA9 and \xE2\x80\x9Cquotes\xE2\x80\x9D &amp; more.</w:t></w:r></w:p>";
      if (paragraphs.size() + p.size() > budget) break;
      paragraphs += p;
    }
    const std::string xml = docs::new_document_xml(paragraphs);
    out.xml_bytes = xml.size();
    auto bytes = docs::build_new_docx_package(xml);
    out.docx = out.dir / "large.docx";
    std::ofstream(out.docx, std::ios::binary) << bytes.value_or("");
    std::filesystem::copy_file("/bin/true", out.dir / "host");
    auto pin = orrivel::local_tool_host::pin_host_read_only(orrivel::local_tool_host::path_attestor(out.dir / "host"));
    if (pin) out.pin = *pin;
    return out;
  }();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(f.dir, ec);
    }
  } cleanup;
  return f;
}

double peak_rss_mb(const rusage& usage) { return static_cast<double>(usage.ru_maxrss) / 1024.0; }

void BM_DocumentsRead(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.pin) {
    state.SkipWithError("host pin unavailable");
    return;
  }
  for (auto _ : state) {
    auto r = orrivel::local_tool_broker::documents_read_tool(*f.pin, f.docx.string(), 0, 40000);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    auto r = orrivel::local_tool_broker::documents_read_tool(*f.pin, f.docx.string(), 0, 40000);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  state.counters["peak_rss_mb"] = peak_rss_mb(usage);
  state.counters["xml_mb"] = static_cast<double>(f.xml_bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.xml_bytes));
}
BENCHMARK(BM_DocumentsRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: pandoc's plain-text conversion of the same file, process start included.
void BM_PandocPlainBaseline(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!std::filesystem::exists("/usr/bin/pandoc")) {
    state.SkipWithError("pandoc is not installed");
    return;
  }
  orrivel::process::RunOptions options;
  options.argv = {"/usr/bin/pandoc", "-f", "docx", "-t", "plain", f.docx.string(), "-o", (f.dir / "out.txt").string()};
  options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", f.dir.string()}};
  options.timeout = std::chrono::minutes(5);
  for (auto _ : state) {
    auto outcome = orrivel::process::run(options);
    if (!outcome || outcome->exit_code != 0) state.SkipWithError("pandoc failed");
  }
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    state.counters["peak_rss_mb"] = peak_rss_mb(usage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.xml_bytes));
}
BENCHMARK(BM_PandocPlainBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The attribute documents and their same-size plain twins, one pair per attribute count.
struct AttributePair {
  std::filesystem::path attributes;
  std::filesystem::path plain;
  std::size_t xml_bytes = 0;
};

const AttributePair& attribute_pair(std::int64_t count) {
  static std::map<std::int64_t, AttributePair> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  const Fixture& f = fixture();
  AttributePair pair;
  std::string element = "<w:p";
  for (std::int64_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "=\"\"";
  element += "><w:r><w:t>attributes</w:t></w:r></w:p>";
  const std::string xml = docs::new_document_xml(element);
  pair.xml_bytes = xml.size();
  const std::size_t wrapper = docs::new_document_xml("").size();
  std::string paragraphs;
  for (std::size_t n = 0; wrapper + paragraphs.size() < xml.size(); ++n)
    paragraphs += "<w:p><w:r><w:t>Paragraph " + std::to_string(n) + " of plain text</w:t></w:r></w:p>";
  pair.attributes = f.dir / ("attributes-" + std::to_string(count) + ".docx");
  pair.plain = f.dir / ("plain-" + std::to_string(count) + ".docx");
  std::ofstream(pair.attributes, std::ios::binary) << docs::build_new_docx_package(xml).value_or("");
  std::ofstream(pair.plain, std::ios::binary) << docs::build_new_docx_package(docs::new_document_xml(paragraphs)).value_or("");
  return made.emplace(count, std::move(pair)).first->second;
}

orrivel::Result<nlohmann::ordered_json> read_once(const Fixture& f, const std::filesystem::path& docx) {
  return orrivel::local_tool_broker::documents_read_tool(*f.pin, docx.string(), 0, 40000);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The plain twin is read first, outside the timed loop (read in the same loop, each attribute
// read would change the heap the plain one meets); the iterations time the attribute document.
void BM_ManyAttributes(benchmark::State& state) {
  const AttributePair& pair = attribute_pair(state.range(0));
  const Fixture& f = fixture();
  if (!f.pin) {
    state.SkipWithError("host pin unavailable");
    return;
  }
  const auto timed_ms = [&](const std::filesystem::path& docx) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = read_once(f, docx);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  std::vector<double> plain_ms, attributes_ms;
  for (int i = 0; i < 15; ++i) plain_ms.push_back(timed_ms(pair.plain));
  for (auto _ : state) {
    attributes_ms.push_back(timed_ms(pair.attributes));
    state.SetIterationTime(attributes_ms.back() / 1e3);
  }
  if (attributes_ms.empty()) return;
  const double a = median(attributes_ms), p = median(plain_ms);
  state.counters["xml_mb"] = static_cast<double>(pair.xml_bytes) / 1e6;
  state.counters["plain_ms"] = p;
  state.counters["ratio_to_plain"] = a / p;
  // Flat as N doubles when the attribute work grows linearly.
  state.counters["extra_ns_per_attribute"] = (a - p) * 1e6 / static_cast<double>(state.range(0));
}
BENCHMARK(BM_ManyAttributes)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Arg(160000)
    ->MinTime(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
