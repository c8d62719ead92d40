#include "file.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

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

}  // namespace
}  // namespace zonepoint
