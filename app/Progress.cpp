#include "app/Progress.h"

#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

bool shown = false;  // standard error is a terminal and a run is being read
unsigned long long total = 0;
Clock::time_point started;
Clock::time_point lastDrawn;
size_t lastWidth = 0;
// The width of the line on the terminal, as a signal handler may read it.
volatile std::sig_atomic_t drawnWidth = 0;

constexpr double kMB = 1024.0 * 1024.0;
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

}  // namespace

std::string FormatProgress(unsigned long long bytesRead, unsigned long long totalBytes,
                           double seconds, double fractionDone, unsigned long long events) {
  const double rate = seconds > 0 ? bytesRead / kMB / seconds : 0.0;
  char left[32];
  if (fractionDone > 0 && seconds > 0) {
    const double remaining = fractionDone >= 1 ? 0.0 : seconds * (1 - fractionDone) / fractionDone;
    const unsigned long long s = static_cast<unsigned long long>(remaining + 0.5);
    std::snprintf(left, sizeof left, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(left, sizeof left, "?");
  }
  char line[160];
  std::snprintf(line, sizeof line, "read %.1f of %.1f MB, %.1f MB/s, %llu events built, %s left",
                bytesRead / kMB, totalBytes / kMB, rate, events, left);
  return line;
}

void ProgressBegin(unsigned long long totalBytes, bool stdoutOnSameScreen) {
  shown = ::isatty(STDERR_FILENO) == 1 && !stdoutOnSameScreen;
  total = totalBytes;
  started = Clock::now();
  lastDrawn = started - kRedrawInterval;  // the first cycle draws at once
  lastWidth = 0;
}

void ProgressUpdate(unsigned long long bytesRead, double fractionDone, unsigned long long events) {
  if (!shown) return;
  const auto now = Clock::now();
  if (now - lastDrawn < kRedrawInterval) return;
  lastDrawn = now;
  const double seconds = std::chrono::duration<double>(now - started).count();
  const std::string text = FormatProgress(bytesRead, total, seconds, fractionDone, events);
  // Pad over the rest of a longer previous line.
  const size_t pad = lastWidth > text.size() ? lastWidth - text.size() : 0;
  std::fprintf(stderr, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
  std::fflush(stderr);
  lastWidth = text.size();
  drawnWidth = static_cast<std::sig_atomic_t>(lastWidth);
}

void ProgressClear() {
  if (shown && lastWidth > 0) {
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(lastWidth), "");
    std::fflush(stderr);
    lastDrawn = Clock::now() - kRedrawInterval;
  }
  lastWidth = 0;
  drawnWidth = 0;
}

void ProgressEnd() {
  ProgressClear();
  shown = false;
}

void ProgressEraseFromSignal() {
  const std::sig_atomic_t width = drawnWidth;
  if (width <= 0) return;
  // The line is at most the size of FormatProgress's buffer.
  char blank[162];
  const size_t n = static_cast<size_t>(width) < sizeof blank - 2 ? static_cast<size_t>(width) : sizeof blank - 2;
  blank[0] = '\r';
  for (size_t i = 1; i <= n; i++) blank[i] = ' ';
  blank[n + 1] = '\r';
  const ssize_t written = ::write(STDERR_FILENO, blank, n + 2);
  (void)written;  // nothing more can be done about a terminal that is gone
  drawnWidth = 0;
}
