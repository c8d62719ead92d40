#include "file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace zonepoint {
namespace {

TEST(ReadWholeFile, ReportsTheOperationPathAndReason) {
  const TempDir dir;
  const std::string file = (dir.path() / "data").string();
  std::ofstream(file, std::ios::binary) << std::string("a\0b", 3);

  EXPECT_EQ(readWholeFile(file, 100).data, std::string("a\0b", 3));
  EXPECT_FALSE(readWholeFile(file, 100).error);
  const std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(readWholeFile(missing, 100).error, "open " + missing + ": no such file or directory");
  EXPECT_EQ(readWholeFile(dir.path().string(), 100).error,
            "read " + dir.path().string() + ": is a directory");
  // A read that fails is reported at once, not tried again: nothing is mapped at offset 0 of a
  // process's own memory.
  EXPECT_EQ(readWholeFile("/proc/self/mem", 100).error, "read /proc/self/mem: input/output error");
}

TEST(ReadWholeFile, ReadsOnlyRegularFilesUpToTheBound) {
  const TempDir dir;
  const std::string file = (dir.path() / "data").string();
  std::ofstream(file, std::ios::binary) << std::string(10, 'x');
  EXPECT_EQ(readWholeFile(file, 10).data, std::string(10, 'x'));
  EXPECT_EQ(readWholeFile(file, 9).error, "read " + file + ": larger than 9 bytes");
  EXPECT_EQ(readWholeFile(file, 9).data, "");

  // A FIFO without a writer is refused at once, not waited for; so is a device.
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readWholeFile(fifo, 100).error, "read " + fifo + ": is a FIFO, not a regular file");
  // A socket cannot even be opened, yet is named as what it is.
  const std::string socketPath = (dir.path() / "socket").string();
  const struct Closed {
    int fd;
    ~Closed() {
      if (fd >= 0) ::close(fd);
    }
  } listener{::socket(AF_UNIX, SOCK_STREAM, 0)};
  ASSERT_GE(listener.fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(readWholeFile(socketPath, 100).error,
            "read " + socketPath + ": is a socket, not a regular file");
  EXPECT_EQ(readWholeFile("/dev/zero", 100).error,
            "read /dev/zero: is a character device, not a regular file");
  // A block device is named too, where one can be made and opened (as root, outside a jail).
  const std::string block = (dir.path() / "block").string();
  if (mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0 && std::ifstream(block).is_open()) {
    EXPECT_EQ(readWholeFile(block, 100).error,
              "read " + block + ": is a block device, not a regular file");
  }
  // An inode of no kind at all (an eventfd's, reached through /proc) cannot be opened either, and
  // is said to be no regular file, where the kernel gives such inodes no type.
  const Closed event{::eventfd(0, EFD_CLOEXEC)};
  ASSERT_GE(event.fd, 0);
  const std::string anonymous = "/proc/self/fd/" + std::to_string(event.fd);
  struct stat info {};
  if (::stat(anonymous.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == 0) {
    EXPECT_EQ(readWholeFile(anonymous, 100).error, "read " + anonymous + ": not a regular file");
  }
  // Files that report no size (as /proc's do) are read to their end, still bounded.
  EXPECT_EQ(readWholeFile("/proc/self/stat", 1 << 20).error, std::nullopt);
  EXPECT_EQ(readWholeFile("/proc/self/stat", 4).error, "read /proc/self/stat: larger than 4 bytes");
  // One that holds many pages (a few dozen lines for each of this program's mappings) is read
  // past the first ones to its last line, however its buffer grows.
  const FileContents pages = readWholeFile("/proc/self/smaps", size_t{16} << 20);
  EXPECT_EQ(pages.error, std::nullopt);
  EXPECT_GT(pages.data.size(), size_t{4} * 4096);
  EXPECT_TRUE(pages.data.ends_with("\n"));
}

// Whether descriptor `fd` is open in this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ReadWholeFile, ClosesWhatItOpens) {
  const TempDir dir;
  const std::string file = (dir.path() / "data").string();
  std::ofstream(file, std::ios::binary) << "x";
  // The descriptor the next open gets is the lowest free one.
  const int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  for (const std::string& path : {file, dir.path().string()}) {
    SCOPED_TRACE(path);
    readWholeFile(path, 100);
    EXPECT_FALSE(isOpen(next));
  }
  // Started with standard input closed, the file is opened as descriptor 0, and closed too.
  const int input = ::dup(0);
  ASSERT_GE(input, 0);
  ::close(0);
  const FileContents got = readWholeFile(file, 100);
  const bool leaked = isOpen(0);
  ASSERT_EQ(::dup2(input, 0), 0);
  ::close(input);
  EXPECT_EQ(got.data, "x");
  EXPECT_FALSE(leaked);
}

TEST(ReadWholeFile, ReadsAFileOfNoSizeThatHoldsExactlyTheBound) {
  // A process's command line, under /proc, reports no size; this one is 4096 bytes long: its
  // first argument, a NUL, "60" and a NUL.
  constexpr size_t kBound = 4096;
  const std::string first(kBound - 4, 'a');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", first.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string path = "/proc/" + std::to_string(child) + "/cmdline";
  const std::string want = first + '\0' + "60" + '\0';
  // Until the child has run sleep, its command line is this program's.
  std::string seen;
  for (int tries = 0; tries < 1000 && seen != want; ++tries) {
    std::ifstream in(path, std::ios::binary);
    seen.assign(std::istreambuf_iterator<char>(in), {});
    if (seen != want) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const FileContents whole = readWholeFile(path, kBound);
  const FileContents over = readWholeFile(path, kBound - 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(seen, want);
  EXPECT_EQ(whole.error, std::nullopt);
  EXPECT_EQ(whole.data, want);
  EXPECT_EQ(over.error, "read " + path + ": larger than 4095 bytes");
}

}  // namespace
}  // namespace zonepoint
