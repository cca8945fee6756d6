// documents.read of a large DOCX (a main part just under the 8 MiB limit, about 360000 XML
// nodes) beside `pandoc -f docx -t plain` on the same file in the same run. Each benchmark also
// reports the peak resident memory of one run in a child process of its own (a forked read,
// and pandoc itself), read from wait4.
//
//   build/bench/bench_documents_read
//
// The host pin is taken over a copy of /bin/true, so its hash is a negligible share here.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
