/*
 * Turns the argument list into an Options value in one pass from left to right. Flags are only
 * noted during the loop and the action is chosen after it, so a bad argument late in the line
 * still refuses what came before. A refusal returns at once with the error set, and may leave
 * edits or addresses from earlier arguments in the result.
 */
#include "options.h"

#include <optional>

namespace zonepoint {
namespace {

// Where `name` (--address, --address6) puts its address, or nothing for another option.
std::optional<std::string>* givenBy(GivenAddresses& given, std::string_view name) {
  // Names must match in full, so --address4 and --addr get null and end as unknown options. The
  // pointer returned leads into `given`, which must outlive it.
  if (name == "--address") return &given.ipv4;
  if (name == "--address6") return &given.ipv6;
  return nullptr;
}

}  // namespace

Options parseOptions(std::span<const char* const> args) {
  Options options;
  bool help = false;
  bool version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg(args[i]);
    const size_t equals = arg.find('=');
    // Without '=' the position is npos and substr yields the whole argument. Only the first '='
    // splits: --address=a=b gives the value "a=b".
    std::optional<std::string>* given = givenBy(options.given, arg.substr(0, equals));
    // The flags are compared with the whole argument, so --dry-run=yes does not count as
    // --dry-run.
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "-n" || arg == "--dry-run") {
      options.edits = Edits::show;
    } else if (given != nullptr) {
      // The address is what follows '=', or the next argument whatever it holds: it is never
      // read as an option, and the run checks it as it checks an address service's answer.
      const std::string name(arg.substr(0, equals));
      if (equals == std::string_view::npos && i + 1 == args.size()) {
        options.error = "option needs an address: " + name;
      } else if (*given) {
        options.error = "option given twice: " + name;
      } else {
        *given = equals == std::string_view::npos ? std::string(args[++i])
                                                  : std::string(arg.substr(equals + 1));
        continue;
      }
      // Reached from the two error branches alone, as a stored address continues the loop.
      options.action = Options::Action::refused;
      return options;
    } else {
      options.action = Options::Action::refused;
      options.error =
          (arg.starts_with('-') ? "unknown option: " : "unexpected argument: ") + std::string(arg);
      return options;
    }
  }
  options.action = help      ? Options::Action::help
                   : version ? Options::Action::version
                             : Options::Action::update;
  return options;
}

std::string usage() {
  return "usage: zonepoint [-n | --dry-run] [--address IP] [--address6 IP] [-h | --help]\n"
         "                 [--version]\n"
         "Points the A records of the domains listed in .env, in the working directory, at this\n"
         "machine's public IPv4 address, through Porkbun's DNS API.\n"
         "\n"
         "  -n, --dry-run      do everything but the edits: show which records would change\n"
         "      --address IP   use IP as the public IPv4 address: no address service is asked\n"
         "      --address6 IP  the same for the IPv6 address of AAAA records\n"
         "  -h, --help         show this help\n"
         "      --version      show the version and the libraries it runs with\n"
         "\n"
         ".env is one JSON object: {\"apikey\": \"pk1_...\", \"secretapikey\": \"sk1_...\",\n"
         "\"domains\": [\"example.com\"]}. Exit status: 0 done, 1 a failure (reported on standard\n"
         "error), 2 a usage error or an internal fault. See zonepoint(1).\n";
}

}  // namespace zonepoint
