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
//
// The scheduled mode passes each run's output on to the container log as it comes, and records
// each run's end (its start, end, exit status and last line) in the status file, replaced whole
// (a new file renamed over it), so that a reader never sees half of one. "health" prints that
// record and exits 0 when the last run succeeded and started at most two intervals ago, else 1:
// the container's health check. The one-shot mode records nothing: its exit status is its health.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "health.h"

#ifndef ZONEPOINT_PROGRAM
#define ZONEPOINT_PROGRAM "/usr/bin/zonepoint"
#endif
// On the image's /tmp: writable by its user, and a tmpfs of its own in a read-only container.
#ifndef ZONEPOINT_STATUS_FILE
#define ZONEPOINT_STATUS_FILE "/tmp/zonepoint-last-run"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using zonepoint::container::LastLine;
using zonepoint::container::RunRecord;

constexpr char kProgram[] = ZONEPOINT_PROGRAM;
constexpr char kStatusFile[] = ZONEPOINT_STATUS_FILE;
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP};
// A run's output read at a time, and at most drained after its end (an orphan may go on writing).
constexpr size_t kChunk = 4096;
constexpr size_t kMaxDrain = 1 << 20;
constexpr size_t kMaxRecord = 64 * 1024;

// A file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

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

// One stream of a run's output, passed on to this program's own `to` as it comes.
struct Stream {
  int to = STDOUT_FILENO;
  Fd from;  // the read end of the run's pipe, open until its end or the run's
  Fd into;  // the write end, for the run alone
  LastLine last;

  // Passes on what there is to read; false once the stream has ended.
  bool pass() {
    std::array<char, kChunk> buffer{};
    const ssize_t got = read(from.get(), buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    const std::string_view chunk(buffer.data(), static_cast<size_t>(got));
    writeAll(to, chunk);  // when the log is gone, the run goes on all the same
    last.feed(chunk);
    return true;
  }

  // After the run's end: what it left in the pipe, without waiting for anything more.
  void drain() {
    if (!from.open()) return;
    fcntl(from.get(), F_SETFL, fcntl(from.get(), F_GETFL) | O_NONBLOCK);
    for (size_t drained = 0; drained < kMaxDrain; drained += kChunk) {
      if (!pass()) break;
      pollfd ready{from.get(), POLLIN, 0};
      if (poll(&ready, 1, 0) <= 0) break;
    }
    from.reset();
  }
};

// The run's standard output and error, each through a pipe of its own.
struct Capture {
  Stream out{STDOUT_FILENO, {}, {}, {}};
  Stream err{STDERR_FILENO, {}, {}, {}};

  bool open() {
    for (Stream* stream : {&out, &err}) {
      int ends[2] = {-1, -1};
      if (pipe2(ends, O_CLOEXEC) != 0) return false;
      stream->from.reset(ends[0]);
      stream->into.reset(ends[1]);
    }
    return true;
  }

  // What the run said last: its failure report when it failed, else its last progress line;
  // the other stream's when that one is silent.
  std::string lastLine(int status) const {
    const std::string said = status != 0 ? err.last.line() : out.last.line();
    return said.empty() ? (status != 0 ? out.last.line() : err.last.line()) : said;
  }
};

// Starts one run of the program with `args` (argv of the program's own options, ending in a null
// pointer), as a shell would: default dispositions (this program's own), nothing blocked. With a
// capture, its standard output and error are the capture's pipes.
pid_t startRun(char* const* args, const Capture* capture) {
  const pid_t child = fork();
  if (child != 0) return child;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (capture != nullptr) {
    dup2(capture->out.into.get(), STDOUT_FILENO);
    dup2(capture->err.into.get(), STDERR_FILENO);
  }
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

// Waits for one of the signals `signalFd` takes, passing on the run's output meanwhile (standard
// output first of what has come at once): the signal, or -1 on an error.
int awaitSignalPassing(int signalFd, Capture& capture) {
  for (;;) {
    std::array<pollfd, 3> ready{{{signalFd, POLLIN, 0},
                                 {capture.out.from.get(), POLLIN, 0},
                                 {capture.err.from.get(), POLLIN, 0}}};
    if (poll(ready.data(), ready.size(), -1) < 0) {  // an ended stream's -1 is left out
      if (errno == EINTR) continue;
      return -1;
    }
    for (auto [stream, index] : {std::pair{&capture.out, 1}, std::pair{&capture.err, 2}}) {
      if (ready[static_cast<size_t>(index)].revents != 0 && !stream->pass()) stream->from.reset();
    }
    if ((ready[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      const ssize_t got = read(signalFd, &info, sizeof info);
      if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      if (got < 0 && errno != EAGAIN && errno != EINTR) return -1;
    }
  }
}

struct Outcome {
  int status = 0;     // the run's wait status
  bool stop = false;  // SIGTERM or SIGINT came while it ran
};

// Runs the program once, to its end, passing on every signal that comes meanwhile, and with a
// capture (and the signals' `signalFd`) its output too.
std::optional<Outcome> runOnce(const sigset_t& signals, char* const* args,
                               Capture* capture = nullptr, int signalFd = -1) {
  const pid_t run = startRun(args, capture);
  if (capture != nullptr) {  // only the run writes into the pipes: their ends come with its end
    capture->out.into.reset();
    capture->err.into.reset();
  }
  if (run < 0) {
    std::perror("zonepoint-container: fork");
    return std::nullopt;
  }
  Outcome outcome;
  for (;;) {
    const int got = capture != nullptr ? awaitSignalPassing(signalFd, *capture)
                                       : awaitSignal(signals, std::nullopt);
    if (got < 0) {
      std::perror("zonepoint-container: waiting for the run");
      return std::nullopt;
    }
    if (got == SIGCHLD) {
      if (const auto status = reapChildren(run)) {
        outcome.status = *status;
        if (capture != nullptr) {
          capture->out.drain();
          capture->err.drain();
        }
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

// Replaces the status file with `record`: written whole beside it, then renamed over it.
void recordRun(const RunRecord& record) {
  std::string temporary = std::string(kStatusFile) + ".XXXXXX";
  bool done = false;
  {
    const Fd file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.open()) temporary.clear();
    done = file.open() && fchmod(file.get(), 0644) == 0 &&
           writeAll(file.get(), zonepoint::container::formatRecord(record));
  }
  done = done && rename(temporary.c_str(), kStatusFile) == 0;
  if (done) return;
  const int error = errno;
  if (!temporary.empty()) unlink(temporary.c_str());
  std::fprintf(stderr, "zonepoint-container: cannot record the run's end in %s: %s\n", kStatusFile,
               std::strerror(error));
}

int every(std::chrono::seconds interval, const sigset_t& signals) {
  char* const plainRun[] = {const_cast<char*>(kProgram), nullptr};
  const Fd signalFd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd.open()) {
    std::perror("zonepoint-container: signalfd");
    return 1;
  }
  for (;;) {
    const auto start = Clock::now();
    const std::int64_t started = wallSeconds();
    Capture capture;
    const bool captured = capture.open();
    if (!captured)
      std::perror("zonepoint-container: pipe (the run's output goes to the log unread)");
    const auto outcome = runOnce(signals, plainRun, captured ? &capture : nullptr, signalFd.get());
    if (outcome && WIFSIGNALED(outcome->status)) {
      // The run could write nothing of its own: say in the log how it ended.
      const int sig = WTERMSIG(outcome->status);
      const char* name = sigabbrev_np(sig);
      std::fprintf(stderr, "zonepoint-container: the run was ended by signal %d (SIG%s)\n", sig,
                   name != nullptr ? name : "?");
    }
    if (outcome && outcome->stop) return 0;
    if (outcome) {
      const int status = exitStatus(outcome->status);
      recordRun(
          RunRecord{started, wallSeconds(), status, interval.count(), capture.lastLine(status)});
    }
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

// Prints the last scheduled run's record and how it stands: 0 when healthy, else 1.
int health() {
  const Fd file(open(kStatusFile, O_RDONLY | O_CLOEXEC));
  if (!file.open()) {
    if (errno == ENOENT) {
      std::printf(
          "unhealthy: no run has ended yet (%s is written by the scheduled mode, every INTERVAL, "
          "at the end of each run)\n",
          kStatusFile);
    } else {
      std::printf("unhealthy: cannot read %s: %s\n", kStatusFile, std::strerror(errno));
    }
    return 1;
  }
  std::string text;
  std::array<char, kChunk> buffer{};
  ssize_t got = 0;
  while (text.size() <= kMaxRecord && (got = read(file.get(), buffer.data(), buffer.size())) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::printf("unhealthy: cannot read %s: %s\n", kStatusFile, std::strerror(errno));
      return 1;
    }
    text.append(buffer.data(), static_cast<size_t>(got));
  }
  const auto record = zonepoint::container::parseRecord(text);
  if (!record) {
    std::printf("unhealthy: %s holds no run record\n", kStatusFile);
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  const auto verdict = zonepoint::container::judge(*record, wallSeconds());
  std::printf("%s\n", verdict.text.c_str());
  return verdict.healthy ? 0 : 1;
}

int usage() {
  std::fputs(
      "usage: zonepoint-container [OPTION]         one update; its exit status is the "
      "container's\n"
      "       zonepoint-container every [INTERVAL] an update every INTERVAL (default 5m;\n"
      "                                            300, 30s, 5m, 1h)\n"
      "       zonepoint-container health           the last scheduled run's end; exit status 0\n"
      "                                            when it succeeded and started within two\n"
      "                                            intervals, else 1\n"
      "OPTION is zonepoint's own, passed on: -n/--dry-run (no edit sent), -h/--help, "
      "--version\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "health") return argc == 2 ? health() : usage();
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
  // A log that has gone away fails this program's writes instead of ending it (and the schedule).
  // A run starts with nothing blocked, and a pending signal is not handed down to it.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);
  // One run takes the program's own options as they were given: the program judges them.
  argv[0] = const_cast<char*>(kProgram);
  return interval ? every(*interval, signals) : once(signals, argv);
}
