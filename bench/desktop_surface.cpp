// One probe of the foreground surface (three xprop runs, the window's properties parsed, the exe
// link read) beside three bare `xprop -root _NET_ACTIVE_WINDOW` runs, on the same private X server
// with the same active window. The ratio is what the probe adds to the three processes it starts:
// the cleared environment, the trusted-program check, the bounded capture and the parsing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "bridge/desktop_surface_policy.h"
#include "bridge/process.h"
#include "support/private_x_server.h"

// Last: Xlib defines macros (Status, Bool) that would rename names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace orrivel;

// A private server whose active window is one of this process, titled and with its pid.
struct Desktop {
  testing::PrivateXServer server;
  Display* display = nullptr;

  Desktop() {
    setenv("DISPLAY", server.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    display = XOpenDisplay(server.display().c_str());
    if (!display) throw std::runtime_error("cannot open the private display");
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window window = XCreateSimpleWindow(display, root, 0, 0, 100, 100, 0, 0, 0);
    const char title[] = "Benchmark window";
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), sizeof title - 1);
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    const long active = static_cast<long>(window);
    XChangeProperty(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    XSync(display, False);
  }
  ~Desktop() { XCloseDisplay(display); }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

// The baseline runs first; the probe's ratio is taken against its mean.
double g_bare_mean = 0;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ThreeBareXpropRuns(benchmark::State& state) {
  process::RunOptions options;
  options.argv = {"/usr/bin/xprop", "-root", "_NET_ACTIVE_WINDOW"};
  options.env = {{"DISPLAY", desktop().server.display()}};
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      auto ran = process::run(options);
      if (!ran || ran->exit_code != 0) {
        state.SkipWithError("xprop failed");
        return;
      }
      benchmark::DoNotOptimize(ran->out.bytes.size());
    }
  }
  g_bare_mean = seconds_since(t0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ThreeBareXpropRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeActiveSurface(benchmark::State& state) {
  desktop();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto probed = desktop_surface_policy::probe_active_x11_surface();
    if (!probed) {
      state.SkipWithError(probed.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(probed->pid);
  }
  const double mean = seconds_since(t0) / static_cast<double>(state.iterations());
  if (g_bare_mean > 0) state.counters["ratio_to_three_bare_xprop"] = mean / g_bare_mean;
}
BENCHMARK(BM_ProbeActiveSurface)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
