// zonepoint: points a domain's DNS A records at this machine's public IPv4 address.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "provider/curl.h"
#include "report.h"
#include "run.h"

namespace {

void writeStderr(const std::string& text) {
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, at, left);
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int main() {
  // A closed stdout pipe or a reset connection must fail a write, not kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  try {
    const provider::CurlGlobal curl;
    try {
      zonepoint::run();
    } catch (const zonepoint::Failure& failure) {
      writeStderr(zonepoint::reportNow(failure.what()));
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    writeStderr(std::string("zonepoint: internal error: ") + e.what() + "\n");
  } catch (...) {
    writeStderr("zonepoint: internal error\n");
  }
  return 2;
}
