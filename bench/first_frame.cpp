// gapbird-first-frame: how long a game takes from its exec to its first
// frame on the screen, and its peak memory. It starts the program (on the X
// display in DISPLAY) several times; each time it waits for the window to be
// mapped and then for the frame's pixels to show, and records the peak
// resident memory of the whole process (Starter, runtime and game are one
// process: each exec keeps the process) once the game has ended.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

int usage(int status) {
  std::fprintf(status ? stderr : stdout,
               "Usage: gapbird-first-frame [--runs N] PROGRAM [ARG...]\n"
               "Starts PROGRAM N times (default 10) on the display in DISPLAY and prints,\n"
               "for each run and as medians, the time from its exec to its first frame on\n"
               "the screen and its peak resident memory. The program is left to end by\n"
               "itself (the game ends when the bird lands, in under a second).\n");
  return status;
}

// A pixel of the first frame that is white (the empty scene, right of the bird).
bool frame_shows(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return (p & 0xffffff) == 0xffffff;
}

// A window that went away between two requests is not an error here.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  int first = 1;
  if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) return usage(0);
  if (argc > 2 && !std::strcmp(argv[1], "--runs")) {
    runs = std::atoi(argv[2]);
    first = 3;
  }
  if (first >= argc || runs < 1) return usage(2);

  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "gapbird-first-frame: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);

  std::vector<double> firsts, peaks;
  for (int run = 0; run < runs; ++run) {
    XSync(d, True);  // drop events of earlier runs
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid == 0) {
      if (FILE* quiet = std::freopen("/dev/null", "w", stdout); !quiet) _exit(126);
      execv(argv[first], argv + first);
      _exit(127);
    }
    Window shown = 0;
    double first_frame = -1;
    while (first_frame < 0 && ms_since(start) < 20000) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) shown = e.xmap.window;
      }
      if (shown && frame_shows(d, shown)) {
        first_frame = ms_since(start);
        break;
      }
      usleep(200);
    }
    int status = 0;
    rusage use{};
    if (first_frame < 0) kill(pid, SIGKILL);
    wait4(pid, &status, 0, &use);
    const double peak_mb = use.ru_maxrss / 1024.0;
    std::printf("run %d: first frame %.1f ms, peak memory %.1f MB, exit %d\n", run + 1, first_frame,
                peak_mb, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    if (first_frame < 0) return 1;
    firsts.push_back(first_frame);
    peaks.push_back(peak_mb);
  }
  std::sort(firsts.begin(), firsts.end());
  std::sort(peaks.begin(), peaks.end());
  std::printf("median over %d runs: first frame %.1f ms, peak memory %.1f MB (largest %.1f MB)\n",
              runs, firsts[firsts.size() / 2], peaks[peaks.size() / 2], peaks.back());
  XCloseDisplay(d);
  return 0;
}
