// `keyboard.type` of 4,000 characters on the executor's road (host pin, the surface guard with its
// probe of the private desktop, the US mapping, one hold of the device, the re-check and every
// record through the uinput stand-in without a log) beside writing the same 24-byte records to a
// pipe in one call. The ratio is what the road costs over the bare bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/keyboard.h"
#include "bridge/local_tool_host.h"
#include "bridge/uinput.h"
#include "bridge/uinput_calls.h"

// Last: it includes Xlib, whose macros (Status, Bool) would rename names of the headers above.
#include "bench_desktop.h"

namespace {

using namespace orrivel;

std::string text_of_4000() {
  std::string text;
  while (text.size() < 4000) text += "Hello, World! typing (fast) ";
  text.resize(4000);
  return text;
}

double g_pipe_mean = 0;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SameRecordsToAPipeInOneWrite(benchmark::State& state) {
  std::string bytes;
  for (char c : text_of_4000()) {
    const auto batch = keyboard::char_key_events(static_cast<unsigned char>(c));
    for (const auto& event : batch.value_or(uinput::Batch{})) {
      const auto record = uinput::event_record(event);
      bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < static_cast<int>(bytes.size())) {
    state.SkipWithError("no pipe large enough for one write");
    return;
  }
  std::vector<char> sink(bytes.size());
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fds[1], bytes.data(), bytes.size()));
    for (std::size_t got = 0; got < bytes.size();) got += static_cast<std::size_t>(::read(fds[0], sink.data(), sink.size()));
  }
  g_pipe_mean = seconds_since(t0) / static_cast<double>(state.iterations());
  ::close(fds[0]);
  ::close(fds[1]);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_SameRecordsToAPipeInOneWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KeyboardTypeExecutor(benchmark::State& state) {
  bench::desktop();
  uinput::set_test_seam(uinput::TestSeam{});
  const auto exe = std::filesystem::temp_directory_path() / ("bench-host-" + std::to_string(::getpid()));
  std::filesystem::copy_file("/bin/true", exe, std::filesystem::copy_options::overwrite_existing);
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
  auto expected = desktop_surface_policy::vet_foreground_surface();
  if (!pin || !expected) {
    state.SkipWithError(!pin ? pin.error().message.c_str() : expected.error().message.c_str());
    return;
  }
  const std::string text = text_of_4000();
  // The device exists before timing starts: its 120 ms creation is paid once per process.
  (void)uinput::uinput_send({});
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto typed = keyboard::keyboard_type_tool(*pin, text, &*expected);
    if (!typed) {
      state.SkipWithError(typed.error().message.c_str());
      break;
    }
  }
  const double mean = seconds_since(t0) / static_cast<double>(state.iterations());
  if (g_pipe_mean > 0) state.counters["ratio_to_one_pipe_write"] = mean / g_pipe_mean;
  std::filesystem::remove(exe);
}
BENCHMARK(BM_KeyboardTypeExecutor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
