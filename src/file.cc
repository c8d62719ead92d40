#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zonepoint {
namespace {

std::string describe(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return std::string(op) + " " + path + ": " + reason;
}

// Why a file that is neither regular nor a folder is refused.
std::string notRegular(mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : nullptr;
  return kind == nullptr ? "not a regular file"
                         : "is " + std::string(kind) + ", not a regular file";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileContents readWholeFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one.
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    const int err = errno;
    // A socket cannot be opened (ENXIO): name what it is, as for any other kind that is no file.
    struct stat info {};
    if (err == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISDIR(info.st_mode)) {
      return {"", "read " + path + ": " + notRegular(info.st_mode)};
    }
    return {"", describe("open", path, err)};
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return {"", describe("read", path, errno)};
  if (S_ISDIR(info.st_mode)) return {"", describe("read", path, EISDIR)};
  if (!S_ISREG(info.st_mode)) return {"", "read " + path + ": " + notRegular(info.st_mode)};
  const auto tooLarge = [&] {
    return FileContents{"",
                        "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"};
  };
  if (info.st_size > 0 && static_cast<unsigned long long>(info.st_size) > maxBytes)
    return tooLarge();
  FileContents out;
  // The size can change while the file is read: read one byte past the bound to tell.
  out.data.resize(std::min(maxBytes, static_cast<size_t>(std::max<off_t>(info.st_size, 0))) + 1);
  size_t have = 0;
  for (;;) {
    if (have == out.data.size()) {
      if (have > maxBytes) return tooLarge();
      out.data.resize(std::min(maxBytes + 1, std::max<size_t>(have * 2, 4096)));
    }
    const ssize_t n = ::read(file.get(), out.data.data() + have, out.data.size() - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0) {
      out.data.resize(have);
      return out;
    } else if (errno != EINTR) {
      return {"", describe("read", path, errno)};
    }
  }
}

}  // namespace zonepoint
