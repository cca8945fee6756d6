// The file tools as the dispatcher calls them, each beside a baseline measured in the same run:
// files.list of 500 entries beside a bare directory listing of the same entries, a files.search
// twelve levels deep beside a bare walk that reads and scans the same files, and files.write
// calls beside plain durable writes of the same bytes. The tree has twelve levels of directories;
// the search reaches files down to depth twelve, so the needle sits one level up.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bridge/files/tools.h"
#include "bridge/fsutil.h"
#include "bridge/local_tool_host.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;
using namespace std::chrono_literals;

struct Fixture {
  stdfs::path home;
  std::optional<local_tool_host::HostPin> pin;
  Fixture() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-files-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("CFFIXED_USER_HOME");
    bench_support::make_file_trees(home);
    stdfs::copy_file("/bin/true", home / ".host-copy");
    auto p = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(home / ".host-copy"));
    if (p) pin = *p;
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BareListing500(benchmark::State& state) {
  const stdfs::path dir = fixture().home / "list";
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    std::size_t n = 0;
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
      ++n;
    }
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
}

void BM_FilesList500(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = files::files_list_tool(*f.pin, (f.home / "list").string(), 1);
    if (!r || (*r)["count"] != 500) state.SkipWithError("files.list failed");
  }
}

void BM_BareSearch12Levels(benchmark::State& state) {
  const stdfs::path root = fixture().home / "tree";
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line))
        if (line.find("needle") != std::string::npos) ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
}

void BM_FilesSearch12Levels(benchmark::State& state) {
  Fixture& f = fixture();
  files::FilesSearchRequest request;
  request.query = "needle";
  request.path = (f.home / "tree").string();
  for (auto _ : state) {
    auto r = files::files_search_tool(*f.pin, request);
    if (!r || (*r)["count"] != 1) state.SkipWithError("files.search failed");
  }
}

void BM_PlainDurableWrite4K(benchmark::State& state) {
  const stdfs::path target = fixture().home / "plain.txt";
  const std::string bytes(4096, 'p');
  for (auto _ : state) {
    if (auto done = fs::write_durable(target, bytes); !done) state.SkipWithError(done.error().message.c_str());
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FilesWrite4K(benchmark::State& state) {
  Fixture& f = fixture();
  const files::RollbackScope scope{"tenant-bench", "device-bench", "turn-bench"};
  const std::string target = (f.home / "governed.txt").string();
  const std::string bytes(4096, 'g');
  for (auto _ : state) {
    auto r = files::files_write_tool(*f.pin, scope, 60s, target, bytes);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BareListing500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilesList500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSearch12Levels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesSearch12Levels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDurableWrite4K)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FilesWrite4K)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
