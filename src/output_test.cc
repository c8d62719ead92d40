#include "output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace zonepoint {
namespace {

std::string written(std::string_view line) {
  std::array<int, 2> fds{};
  EXPECT_EQ(pipe(fds.data()), 0);
  writeLine(fds[1], line, {});
  close(fds[1]);
  std::string out;
  std::array<char, 256> buffer{};
  ssize_t n = 0;
  while ((n = read(fds[0], buffer.data(), buffer.size())) > 0)
    out.append(buffer.data(), static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(WriteLine, EscapesAndEndsWithOneNewline) {
  EXPECT_EQ(written("checking a\x1b[2J.net"), "checking a\\x1b[2J.net\n");
  EXPECT_EQ(written("2026/01/05 07:03:09 failed and\nbody: x\n"),
            "2026/01/05 07:03:09 failed and\nbody: x\n");
  EXPECT_EQ(written(""), "\n");
}

TEST(WriteLine, AWriteCutShortGoesOnWhereItStopped) {
  // A signal that reaches a write blocked on a full pipe ends it short: the rest follows, in order.
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe(fds.data()), 0);
  const int room = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  std::string line;
  for (int i = 0; line.size() < 4 * static_cast<size_t>(room); ++i) line += std::to_string(i) + ' ';
  line += '\n';
  struct sigaction wake {};
  struct sigaction was {};
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &wake, &was), 0);
  std::thread writer([&] {
    writeLine(fds[1], line, {});
    close(fds[1]);
  });
  // Full, the pipe holds the writer inside its first write.
  int held = 0;
  while (ioctl(fds[0], FIONREAD, &held) == 0 && held < room) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(held, room);
  pthread_kill(writer.native_handle(), SIGUSR1);
  std::string out;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while ((n = read(fds[0], buffer.data(), buffer.size())) > 0) {
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &was, nullptr);
  EXPECT_EQ(out, line);
}

// Makes the calling thread's writes to `fd` take nothing (return 0), by a seccomp filter, which
// holds for this thread and its children alone. False where no filter can be set.
bool takesNothing(int fd) {
  constexpr unsigned kLowHalf = std::endian::native == std::endian::big ? 4 : 0;
  std::array<sock_filter, 6> code = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + kLowHalf),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),  // returns 0: nothing taken
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(WriteLine, AWriteThatTakesNothingEndsTheLine) {
  // A file that takes no byte (a write of none, as a FUSE file system may answer) ends the line
  // at once, whatever errno an earlier call left: a child whose writes to one descriptor take
  // nothing writes a line there with errno at EINTR.
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe(fds.data()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!takesNothing(fds[1])) {
      _exit(3);
    }
    errno = EINTR;
    writeLine(fds[1], "x", {});
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  // A guard against a hang only: the line ends in microseconds.
  for (int waited = 0; waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited == 10000) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fds[0]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the write was tried again and again";
}

// What a thread blocked in a system call is in, from /proc: the call's number, or -1 when it runs.
long blockedIn(pid_t thread) {
  const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  std::array<char, 64> text{};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, text.data(), text.size() - 1);
  close(fd);
  if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
  return std::strtol(text.data(), nullptr, 10);
}

// Set by the handler of SIGUSR1 below, which runs once the call it interrupted has returned.
std::atomic<bool> woken{false};

TEST(WriteLine, AWriteInterruptedEarlyGoesOn) {
  // A signal that reaches a write blocked on a pipe with `free` bytes of room left ends it having
  // written none (EINTR) or one byte: either way the line follows whole, after what was there.
  struct sigaction wake {};
  struct sigaction was {};
  wake.sa_handler = [](int) { woken = true; };
  sigemptyset(&wake.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &wake, &was), 0);
  for (const int free : {0, 1}) {
    SCOPED_TRACE(free);
    std::array<int, 2> fds{};
    ASSERT_EQ(pipe(fds.data()), 0);
    const int room = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    const std::string before(static_cast<size_t>(room - free), 'b');
    ASSERT_EQ(write(fds[1], before.data(), before.size()), static_cast<ssize_t>(before.size()));
    std::string line;
    for (int i = 0; line.size() < 2 * static_cast<size_t>(room); ++i)
      line += std::to_string(i) + ' ';
    line += '\n';
    std::atomic<pid_t> writerId{0};
    std::thread writer([&] {
      writerId = gettid();
      writeLine(fds[1], line, {});
      close(fds[1]);
    });
    // The writer waits inside its first write, the pipe full.
    int held = 0;
    while (writerId == 0 || blockedIn(writerId) != SYS_write ||
           (ioctl(fds[0], FIONREAD, &held) == 0 && held < room)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    woken = false;
    pthread_kill(writer.native_handle(), SIGUSR1);
    // The pipe is read only once the write has been cut: reading first would make room for it.
    while (!woken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string out;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = read(fds[0], buffer.data(), buffer.size())) > 0) {
      out.append(buffer.data(), static_cast<size_t>(n));
    }
    writer.join();
    close(fds[0]);
    EXPECT_EQ(out.size(), before.size() + line.size());
    EXPECT_EQ(out, before + line);
  }
  sigaction(SIGUSR1, &was, nullptr);
}

TEST(WriteLine, AWriteThatTakesNothingEndsTheLineAtOnce) {
  // As above, in a thread of this process rather than a child, whose coverage counts are never
  // written: the thread's writes to the pipe take nothing, with errno at EINTR from before.
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe(fds.data()), 0);
  std::atomic<int> ended{0};  // 1: the line ended, 3: no seccomp filter here
  std::thread writer([&] {
    if (!takesNothing(fds[1])) {
      ended = 3;
      return;
    }
    errno = EINTR;
    writeLine(fds[1], "x", {});
    ended = 1;
  });
  // A guard against a hang only: the line ends in microseconds. A writer that never ends cannot
  // be joined, so the test process ends with it.
  for (int waited = 0; ended == 0; ++waited) {
    if (waited == 10000) {
      std::fputs("the write was tried again and again\n", stderr);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  close(fds[0]);
  close(fds[1]);
  if (ended == 3) GTEST_SKIP() << "no seccomp filter here";
}

}  // namespace
}  // namespace zonepoint
