// The container image's entry point. Without arguments it becomes one zonepoint run, whose exit
// status is the container's. "every [INTERVAL]" runs zonepoint again and again, one run at a time,
// starting one every INTERVAL (default 5m; "300", "30s", "5m" and "1h" are accepted): each run's
// output goes to the container log, a failed run does not stop the next, and SIGTERM or SIGINT
// (podman stop, Ctrl-C) ends the loop, after the run in progress if there is one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "/usr/bin/zonepoint";

std::optional<std::chrono::seconds> parseInterval(std::string_view text) {
  long count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || count <= 0) return std::nullopt;
  const std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  long scale = 0;
  if (unit.empty() || unit == "s") scale = 1;
  if (unit == "m") scale = 60;
  if (unit == "h") scale = 3600;
  if (scale == 0 || count > 366L * 86400 / scale) return std::nullopt;
  return std::chrono::seconds(count * scale);
}

[[noreturn]] void execProgram(const sigset_t& original) {
  sigprocmask(SIG_SETMASK, &original, nullptr);
  char* const argv[] = {const_cast<char*>(kProgram), nullptr};
  execv(kProgram, argv);
  std::fprintf(stderr, "zonepoint-container: cannot run %s: %s\n", kProgram, std::strerror(errno));
  _exit(127);
}

// Waits for one of `signals` for at most `timeout` (forever when empty); returns it, or 0.
int awaitSignal(const sigset_t& signals, std::optional<Clock::duration> timeout) {
  for (;;) {
    int got = 0;
    if (timeout) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
      if (ns <= 0) return 0;
      const timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
      got = sigtimedwait(&signals, nullptr, &wait);
    } else {
      got = sigwaitinfo(&signals, nullptr);
    }
    if (got > 0) return got;
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) return -1;
  }
}

int every(std::chrono::seconds interval) {
  // Signals are taken synchronously: no handler, no state shared with one.
  sigset_t signals;
  sigset_t original;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, &original);
  for (;;) {
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child < 0) {
      std::perror("zonepoint-container: fork");
    } else if (child == 0) {
      execProgram(original);
    } else {
      for (;;) {
        const int got = awaitSignal(signals, std::nullopt);
        int status = 0;
        if (got == SIGTERM || got == SIGINT) {
          kill(child, got);  // let the run end as it would outside a container
          waitpid(child, &status, 0);
          return 0;
        }
        if (waitpid(child, &status, WNOHANG) == child) break;
      }
    }
    // The next run starts one interval after this one started, or at once if this one took
    // longer: runs never overlap.
    const int got = awaitSignal(signals, start + interval - Clock::now());
    if (got == SIGTERM || got == SIGINT) return 0;
  }
}

int usage() {
  std::fputs(
      "usage: zonepoint-container                 one update; its exit status is the container's\n"
      "       zonepoint-container every [INTERVAL] an update every INTERVAL (default 5m;\n"
      "                                            300, 30s, 5m, 1h)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    sigset_t none;
    sigemptyset(&none);
    execProgram(none);
  }
  if (std::string_view(argv[1]) != "every" || argc > 3) return usage();
  const auto interval = argc == 3 ? parseInterval(argv[2]) : std::chrono::seconds(300);
  if (!interval) return usage();
  return every(*interval);
}
