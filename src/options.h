#pragma once

#include <span>
#include <string>
#include <string_view>

#include "edits.h"
#include "given.h"

namespace zonepoint {

/// What the command line asks for.
struct Options {
  enum class Action : unsigned char {
    update,   // no arguments, or only -n: one run
    help,     // -h, --help
    version,  // --version
    refused,  // anything else: `error` says why
  };
  Action action = Action::update;
  Edits edits = Edits::send;  // -n, --dry-run: Edits::show
  GivenAddresses given;       // --address IP, --address6 IP (or --address=IP): unchecked
  std::string error;
};

/// Reads the arguments after the program's name. --help wins over every other option and
/// --version over --dry-run and the addresses; an argument of any other kind, an address option
/// given twice or without its address refuses the whole line.
Options parseOptions(std::span<const char* const> args);

/// The usage text, ending in a newline.
std::string usage();

}  // namespace zonepoint
