// zonepoint: points the A and AAAA records of Porkbun domains at this machine's public address.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "health/pings.h"
#include "http/curl.h"
#include "http/libraries.h"
#include "options.h"
#include "output.h"
#include "report.h"
#include "run.h"

namespace {

// The exit status and the dated report of a run that ended with `error`: a Failure is the
// report of status 1, anything else an internal error, status 2.
std::pair<int, std::string> ended(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const zonepoint::Failure& failure) {
    return {1, zonepoint::reportNow(failure.what())};
  } catch (const std::exception& e) {
    return {2, zonepoint::reportNow(std::string("zonepoint: internal error: ") + e.what())};
  } catch (...) {
    return {2, zonepoint::reportNow("zonepoint: internal error")};
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout pipe or a reset connection must fail a write, not kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  using Action = zonepoint::Options::Action;
  const zonepoint::Options options = zonepoint::parseOptions(
      std::span<const char* const>(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0));
  switch (options.action) {
    case Action::help:
      zonepoint::writeLine(STDOUT_FILENO, zonepoint::usage(), {});
      return 0;
    case Action::version:
      zonepoint::writeLine(STDOUT_FILENO, http::versionText(), {});
      return 0;
    case Action::refused:
      zonepoint::writeLine(STDERR_FILENO, "zonepoint: " + options.error + "\n" + zonepoint::usage(),
                           {});
      return 2;
    case Action::update:
      break;
  }
  // libcurl stays set up until the end, for the health pings that tell how the run ended.
  std::optional<http::CurlGlobal> curl;
  health::HealthPings pings;
  // Empty until the run has read the keys from `.env`; then what every line and ping masks.
  zonepoint::KeyMask mask;
  int status = 0;
  std::optional<std::string> report;
  try {
    curl.emplace();
    zonepoint::run(options.edits, options.given, pings, mask);
  } catch (...) {
    std::tie(status, report) = ended(std::current_exception());
  }
  if (report) zonepoint::writeLine(STDERR_FILENO, *report, mask);
  if (curl) pings.send(report, mask);
  return status;
}
