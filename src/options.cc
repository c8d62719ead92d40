/*
 * Turns the command line into one Options value in a single pass from left to right, and holds the
 * help text that main prints on request or after a refusal.
 */
#include "options.h"

namespace zonepoint {

Options parseOptions(std::span<const char* const> args) {
  Options options;
  // These two are only noted in the loop and ranked after it, so that a bad argument further on
  // can still refuse the line: `--help --dry` is refused, not answered.
  bool help = false;
  bool version = false;
  for (const char* raw : args) {
    const std::string_view arg(raw);
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "-n" || arg == "--dry-run") {
      options.edits = Edits::show;
    } else {
      // An earlier -n may have left edits at Edits::show; main returns on a refusal without
      // reading it.
      options.action = Options::Action::refused;
      // An empty argument has no leading '-', so it is reported as unexpected, with nothing after
      // the colon.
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
  return "usage: zonepoint [-n | --dry-run] [-h | --help] [--version]\n"
         "Points the A records of the domains listed in .env, in the working directory, at this\n"
         "machine's public IPv4 address, through Porkbun's DNS API.\n"
         "\n"
         "  -n, --dry-run  do everything but the edits: show which records would change\n"
         "  -h, --help     show this help\n"
         "      --version  show the version and the libraries it runs with\n"
         "\n"
         ".env is one JSON object: {\"apikey\": \"pk1_...\", \"secretapikey\": \"sk1_...\",\n"
         "\"domains\": [\"example.com\"]}. Exit status: 0 done, 1 a failure (reported on standard\n"
         "error), 2 a usage error or an internal fault. See zonepoint(1).\n";
}

}  // namespace zonepoint
