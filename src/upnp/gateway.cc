#include "upnp/gateway.h"

#include <fcntl.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "report.h"

namespace upnp {
namespace {

using zonepoint::Failure;

struct FreeDevices {
  void operator()(UPNPDev* list) const noexcept { freeUPNPDevlist(list); }
};
using Devices = std::unique_ptr<UPNPDev, FreeDevices>;

// The control URLs of one gateway, which UPNP_GetValidIGD fills: zeroed until then, so that
// FreeUPNPUrls frees nothing when no gateway was chosen.
class Urls {
 public:
  Urls() = default;
  Urls(const Urls&) = delete;
  Urls& operator=(const Urls&) = delete;
  ~Urls() { FreeUPNPUrls(&urls_); }
  UPNPUrls* get() { return &urls_; }

 private:
  UPNPUrls urls_{};
};

std::string seconds(std::chrono::milliseconds bound) {
  const auto tenths = bound.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 == 0 ? "" : "." + std::to_string(tenths % 10)) +
         " s";
}

// The exchange itself, bounded only by miniupnpc's own timeouts on each connection and read.
std::string ask(std::chrono::milliseconds discovery) {
  // What a gateway answers to: the device, or either of the services that hold its WAN address.
  // All are searched for at once (searchalltypes), so that discovery waits its delay once, not
  // once a type as miniupnpc's upnpDiscover does when nothing answers.
  static constexpr const char* kSearched[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                              "urn:schemas-upnp-org:service:WANIPConnection:1",
                                              "urn:schemas-upnp-org:service:WANPPPConnection:1",
                                              nullptr};
  int error = 0;
  // MiniSSDPd's list where it runs, IPv4, ttl 2 (miniupnpc's default): the gateway is on this link.
  const Devices devices(upnpDiscoverDevices(kSearched, static_cast<int>(discovery.count()), nullptr,
                                            nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 1));
  if (!devices && error == UPNPDISCOVER_SOCKET_ERROR) {
    throw Failure("the search for a UPnP gateway could not be sent: no network to send it on");
  }
  if (!devices) {
    throw Failure("no UPnP device on the LAN answered a search within " + seconds(discovery));
  }
  Urls urls;
  IGDdatas data{};
  std::array<char, 64> lanAddress{};
#if MINIUPNPC_API_VERSION >= 18
  // 1: a connected gateway; 2: one whose WAN address is private or reserved; 3: one that says
  // it is not connected, which still knows the address its WAN side holds, if any; 4: UPnP
  // devices, none of them a gateway.
  std::array<char, 64> wanAddress{};
  const int found = UPNP_GetValidIGD(devices.get(), urls.get(), &data, lanAddress.data(),
                                     static_cast<int>(lanAddress.size()), wanAddress.data(),
                                     static_cast<int>(wanAddress.size()));
  const bool gateway = found >= 1 && found <= 3;
#else
  // 1: a connected gateway; 2: one that says it is not connected (as when its WAN address is
  // private or reserved), which still knows the address its WAN side holds, if any; 3: UPnP
  // devices, none of them a gateway.
  const int found = UPNP_GetValidIGD(devices.get(), urls.get(), &data, lanAddress.data(),
                                     static_cast<int>(lanAddress.size()));
  const bool gateway = found == 1 || found == 2;
#endif
  if (!gateway) {
    throw Failure("no UPnP device that answered on the LAN is an Internet gateway");
  }
  // miniupnpc's buffer for the address: 15 characters of a dotted quad and the NUL.
  std::array<char, 16> external{};
  const int status =
      UPNP_GetExternalIPAddress(urls.get()->controlURL, data.first.servicetype, external.data());
  if (status != UPNPCOMMAND_SUCCESS) {
    const char* reason = strupnperror(status);
    throw Failure("the router refused GetExternalIPAddress: " +
                  (reason != nullptr ? std::string(reason) : "error " + std::to_string(status)));
  }
  external.back() = '\0';
  return external.data();
}

// One end of a pipe, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The child that runs the exchange: killed, if it still runs, and reaped when it goes.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
};

// What the child tells its parent: a first byte, 'A' for an address or 'F' for a failure, then
// the text.
[[noreturn]] void tellAndEnd(int fd, char kind, std::string_view text) noexcept {
  std::string message(1, kind);
  message.append(text);
  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::_exit(0);
}

// The child's side: standard output and error go nowhere, for miniupnpc writes its socket
// errors there ("sendto: Network is unreachable"), which are not the program's lines.
[[noreturn]] void runChild(int fd, std::chrono::milliseconds discovery) noexcept {
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere >= 0) {
    ::dup2(nowhere, STDOUT_FILENO);
    ::dup2(nowhere, STDERR_FILENO);
  }
  // The failure is copied out of its handler before the child ends: an exception still being
  // handled at _exit would be memory a leak checker (valgrind's, in the child too) calls lost.
  char kind = 'F';
  std::string told;
  try {
    told = ask(discovery);
    kind = 'A';
  } catch (const Failure& failure) {
    told = failure.what();
  } catch (...) {
    told = "the UPnP exchange failed";
  }
  tellAndEnd(fd, kind, told);
}

}  // namespace

std::string routerAddress(const Bounds& bounds) {
  // miniupnpc bounds each connection and each read, not a whole exchange: a router that trickles
  // its answer could hold the run for minutes. The exchange runs in a child process, killed
  // when the whole bound passes first, which also keeps what miniupnpc prints of its own out of
  // the program's output.
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw Failure(std::string("cannot ask the router: pipe: ") + std::strerror(errno));
  }
  const Fd from(ends[0]);
  std::optional<Fd> into(std::in_place, ends[1]);
  const auto deadline = std::chrono::steady_clock::now() + bounds.whole;
  const pid_t pid = ::fork();
  if (pid < 0) throw Failure(std::string("cannot ask the router: fork: ") + std::strerror(errno));
  if (pid == 0) runChild(ends[1], bounds.discovery);
  const Child child(pid);
  into.reset();                      // the child's end: end of file once the child ends
  constexpr size_t kLargest = 4096;  // a failure's text; an address is at most 15 bytes
  std::string told;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw Failure("the router did not answer within " + seconds(bounds.whole));
    }
    pollfd ready{from.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0)
      throw Failure(std::string("cannot ask the router: poll: ") + std::strerror(errno));
    if (polled == 0) continue;  // the deadline, said above
    std::array<char, 512> chunk{};
    const ssize_t n = ::read(from.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    told.append(chunk.data(), static_cast<size_t>(n));
    if (told.size() > kLargest) break;
  }
  if (told.empty()) throw Failure("the UPnP exchange ended without an answer");
  if (told[0] == 'A' && told.size() <= 16) return told.substr(1);
  throw Failure(told.substr(1, kLargest));
}

}  // namespace upnp
