// zonepoint: points a domain's DNS A records at this machine's public IPv4 address.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <span>
#include <string>

#include "options.h"
#include "output.h"
#include "provider/curl.h"
#include "provider/libraries.h"
#include "report.h"
#include "run.h"

int main(int argc, char** argv) {
  // A closed stdout pipe or a reset connection must fail a write, not kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  using Action = zonepoint::Options::Action;
  const zonepoint::Options options = zonepoint::parseOptions(
      std::span<const char* const>(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0));
  switch (options.action) {
    case Action::help:
      zonepoint::writeLine(STDOUT_FILENO, zonepoint::usage());
      return 0;
    case Action::version:
      zonepoint::writeLine(STDOUT_FILENO, provider::versionText());
      return 0;
    case Action::refused:
      zonepoint::writeLine(STDERR_FILENO,
                           "zonepoint: " + options.error + "\n" + zonepoint::usage());
      return 2;
    case Action::update:
      break;
  }
  try {
    const provider::CurlGlobal curl;
    try {
      zonepoint::run(options.edits);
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
