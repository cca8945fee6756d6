// One probe of the foreground surface (three xprop runs, the window's properties parsed, the exe
// link read) beside three bare `xprop -root _NET_ACTIVE_WINDOW` runs, on the same private X server
// with the same active window. The ratio is what the probe adds to the three processes it starts:
// the cleared environment, the trusted-program check, the bounded capture and the parsing.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "bridge/desktop_surface_policy.h"
#include "bridge/process.h"
#include "support/private_x_server.h"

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

void BM_ProbeActiveSurface(benchmark::State& state) {
  desktop();
  for (auto _ : state) {
    auto probed = desktop_surface_policy::probe_active_x11_surface();
    if (!probed) {
      state.SkipWithError(probed.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(probed->pid);
  }
}
BENCHMARK(BM_ProbeActiveSurface)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreeBareXpropRuns(benchmark::State& state) {
  process::RunOptions options;
  options.argv = {"/usr/bin/xprop", "-root", "_NET_ACTIVE_WINDOW"};
  options.env = {{"DISPLAY", desktop().server.display()}};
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
}
BENCHMARK(BM_ThreeBareXpropRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
