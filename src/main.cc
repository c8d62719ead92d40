// zonepoint: points a domain's DNS A records at this machine's public IPv4 address.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "output.h"
#include "provider/curl.h"
#include "report.h"
#include "run.h"

int main() {
  // A closed stdout pipe or a reset connection must fail a write, not kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  try {
    const provider::CurlGlobal curl;
    try {
      zonepoint::run();
    } catch (const zonepoint::Failure& failure) {
      zonepoint::writeLine(STDERR_FILENO, zonepoint::reportNow(failure.what()));
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    zonepoint::writeLine(
        STDERR_FILENO, zonepoint::reportNow(std::string("zonepoint: internal error: ") + e.what()));
  } catch (...) {
    zonepoint::writeLine(STDERR_FILENO, zonepoint::reportNow("zonepoint: internal error"));
  }
  return 2;
}
