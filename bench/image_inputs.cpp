// What an image remix does on this platform before its credential step: reading and encoding
// four reference images of 32 MiB each (the bound of an input) into the request body, beside
// `base64 -w0` of the same four files, run one after another by one shell, output discarded.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bridge/image.h"
#include "bridge/process.h"

namespace {

namespace stdfs = std::filesystem;

// Owns the reference files on disk: the constructor writes them and the destructor removes the
// directory. The process id in its name keeps concurrent runs apart.
struct Inputs {
  stdfs::path dir;
  std::vector<std::string> files;
  Inputs() {
    dir = stdfs::temp_directory_path() / ("orrivel-bench-image-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    // The fixed seed gives every run the same bytes. One buffer is refilled for each file from the
    // continuing generator, so the four contents differ.
    std::mt19937_64 rng(45);
    std::string bytes(orrivel::image::kMaxInputImageBytes, '\0');
    for (int i = 0; i < 4; ++i) {
      for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t v = rng();
        std::memcpy(bytes.data() + at, &v, 8);
      }
      const stdfs::path file = dir / ("ref-" + std::to_string(i) + ".png");
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      files.push_back(file.string());
    }
  }
  ~Inputs() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// Built on the first call, which both benchmarks make before their timed loops, and destroyed at
// normal exit.
Inputs& inputs() {
  static Inputs made;
  return made;
}

// Stays 0 until the base64 baseline has run, for example when a filter leaves it out; the remix
// benchmark then reports no ratio.
double g_base64_seconds = 0;

void BM_Base64W0FourFiles(benchmark::State& state) {
  orrivel::process::RunOptions options;
  // The last "bash" becomes $0, so the appended paths are $1 to $4, which `for f` walks.
  options.argv = {"bash", "-c", "for f; do base64 -w0 \"$f\" >/dev/null || exit 1; done", "bash"};
  options.argv.insert(options.argv.end(), inputs().files.begin(), inputs().files.end());
  options.inherit_env = true;
  g_base64_seconds = bench_support::timed_loop(state, [&] {
    auto run = orrivel::process::run(options);
    if (!run || run->exit_code != 0) state.SkipWithError("base64 failed");
    benchmark::DoNotOptimize(run);
  });
}
// Registered before the remix benchmark so that its mean is there to divide by.
BENCHMARK(BM_Base64W0FourFiles)->Unit(benchmark::kMillisecond);

void BM_RemixBodyOfFourBoundedReferences(benchmark::State& state) {
  const orrivel::image::ImageRequest request{
      .operation = "remix", .prompt = "mix these", .referencePaths = inputs().files};
  const double mean = bench_support::timed_loop(state, [&] {
    auto body = orrivel::image::parse_image_args(request);
    if (!body) state.SkipWithError(body.error().message.c_str());
    benchmark::DoNotOptimize(body);
  });
  // Counts raw image bytes, four full inputs per iteration, not the longer base64 text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * orrivel::image::kMaxInputImageBytes));
  if (g_base64_seconds > 0) state.counters["ratio_to_base64_w0"] = mean / g_base64_seconds;
}
BENCHMARK(BM_RemixBodyOfFourBoundedReferences)->Unit(benchmark::kMillisecond);

}  // namespace
