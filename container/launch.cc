// The container image's entry point and the container's init (PID 1).
//
// Without arguments, or with zonepoint's own options (--dry-run, --help, --version), it runs
// zonepoint once with them and exits with the run's status (128 + the signal's number when the
// run died of one). "every [INTERVAL]" starts a run every INTERVAL (default 5m;
// "300", "30s", "5m" and "1h" are accepted), never two at a time: each run's output goes to the
// container log and a failed run does not stop the next.
//
// The kernel gives a namespace's init no default action for SIGTERM, SIGINT or SIGHUP, so this
// program takes them itself and passes each on to the run in progress, which then ends as it
// would outside a container. SIGTERM or SIGINT (podman stop, Ctrl-C) also ends the scheduled mode,
// with status 0: at once between runs, or as soon as the run in progress has ended. As an init it
// reaps every child, including orphans left by `podman exec` or by a run, and no child's end
// moves the next run's start.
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

#ifndef ZONEPOINT_PROGRAM
#define ZONEPOINT_PROGRAM "/usr/bin/zonepoint"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = ZONEPOINT_PROGRAM;
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP};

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

bool stops(int sig) { return sig == SIGTERM || sig == SIGINT; }

// The signals this program takes synchronously (no handler, no state shared with one); they stay
// blocked for its whole life, so none is lost between two waits.
sigset_t takenSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int sig : kPassedOn) sigaddset(&signals, sig);
  sigaddset(&signals, SIGCHLD);
  return signals;
}

// Starts one run of the program with `args` (argv of the program's own options, ending in a null
// pointer), as a shell would: default dispositions (this program's own), nothing blocked.
pid_t startRun(char* const* args) {
  const pid_t child = fork();
  if (child != 0) return child;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(kProgram, args);
  std::fprintf(stderr, "zonepoint-container: cannot run %s: %s\n", kProgram, std::strerror(errno));
  _exit(127);
}

// Reaps every child that has ended; returns the wait status of `run` if it was one of them.
std::optional<int> reapChildren(pid_t run) {
  std::optional<int> ended;
  int status = 0;
  pid_t pid = 0;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == run) ended = status;
  }
  return ended;
}

// Waits for one of `signals` until `deadline` (forever when empty): the signal, 0 once the
// deadline has passed, -1 on an error.
int awaitSignal(const sigset_t& signals, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int got = 0;
    if (deadline) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
      if (ns <= 0) return 0;
      const timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
      got = sigtimedwait(&signals, nullptr, &wait);
    } else {
      got = sigwaitinfo(&signals, nullptr);
    }
    if (got > 0) return got;
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

struct Outcome {
  int status = 0;     // the run's wait status
  bool stop = false;  // SIGTERM or SIGINT came while it ran
};

// Runs the program once, to its end, passing on every signal that comes meanwhile.
std::optional<Outcome> runOnce(const sigset_t& signals, char* const* args) {
  const pid_t run = startRun(args);
  if (run < 0) {
    std::perror("zonepoint-container: fork");
    return std::nullopt;
  }
  Outcome outcome;
  for (;;) {
    const int got = awaitSignal(signals, std::nullopt);
    if (got < 0) {
      std::perror("zonepoint-container: waiting for the run");
      return std::nullopt;
    }
    if (got == SIGCHLD) {
      if (const auto status = reapChildren(run)) {
        outcome.status = *status;
        return outcome;
      }
    } else {
      kill(run, got);
      outcome.stop = outcome.stop || stops(got);
    }
  }
}

int exitStatus(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return WEXITSTATUS(waitStatus);
}

int once(const sigset_t& signals, char* const* args) {
  const auto outcome = runOnce(signals, args);
  return outcome ? exitStatus(outcome->status) : 127;
}

int every(std::chrono::seconds interval, const sigset_t& signals) {
  char* const plainRun[] = {const_cast<char*>(kProgram), nullptr};
  for (;;) {
    const auto start = Clock::now();
    const auto outcome = runOnce(signals, plainRun);
    if (outcome && WIFSIGNALED(outcome->status)) {
      // The run could write nothing of its own: say in the log how it ended.
      const int sig = WTERMSIG(outcome->status);
      const char* name = sigabbrev_np(sig);
      std::fprintf(stderr, "zonepoint-container: the run was ended by signal %d (SIG%s)\n", sig,
                   name != nullptr ? name : "?");
    }
    if (outcome && outcome->stop) return 0;
    // The next run starts one interval after this one started, or at once if this one took
    // longer. Between runs a SIGHUP has no run to go to, and a child's end moves nothing.
    const auto next = start + interval;
    for (;;) {
      const int got = awaitSignal(signals, next);
      if (got == 0) break;
      if (got < 0) {
        std::perror("zonepoint-container: waiting for the next run");
        return 1;
      }
      if (stops(got)) return 0;
      if (got == SIGCHLD) reapChildren(0);
    }
  }
}

int usage() {
  std::fputs(
      "usage: zonepoint-container [OPTION]         one update; its exit status is the "
      "container's\n"
      "       zonepoint-container every [INTERVAL] an update every INTERVAL (default 5m;\n"
      "                                            300, 30s, 5m, 1h)\n"
      "OPTION is zonepoint's own, passed on: -n/--dry-run (no edit sent), -h/--help, "
      "--version\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::chrono::seconds> interval;
  if (argc > 1 && std::string_view(argv[1]) == "every") {
    if (argc > 3) return usage();
    interval = argc == 3 ? parseInterval(argv[2]) : std::chrono::seconds(300);
    if (!interval) return usage();
  }
  // An ignored signal would be thrown away even while blocked, and an ignored SIGCHLD also
  // leaves no child to wait for: whoever started this program (a shell's background job ignores
  // SIGINT; any parent may ignore SIGCHLD, which survives exec), the signals it takes must reach
  // it.
  for (const int sig : kPassedOn) signal(sig, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  const sigset_t signals = takenSignals();
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  // One run takes the program's own options as they were given: the program judges them.
  argv[0] = const_cast<char*>(kProgram);
  return interval ? every(*interval, signals) : once(signals, argv);
}
