/*
 * Runs parseOptions over a table of command lines and compares the action, the error text and, for
 * an update, the edits and addresses. Each row starts from a fresh Options, so rows do not affect
 * one another. The rows cover the precedence of the flags, the refusals, and values that look like
 * options.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zonepoint {
namespace {

// Precedence is tested in mixed lines: "--help --version" must give help, whereas "--help --dry"
// must be refused although --help came first.
TEST(ParseOptions, OneActionOrARefusal) {
  using Action = Options::Action;
  struct Row {
    std::vector<const char*> args;
    Action action;
    // Rows for help, version and refusal put {} here, a placeholder that is not compared.
    Edits edits;  // what a run would do; looked at only for Action::update
    const char* error;
    // An empty string and no value are different results: --address= expects "" while a line
    // without the option expects nullopt. The default lets rows without addresses leave these two
    // out.
    std::optional<std::string> ipv4 = {};  // the addresses given, looked at only for an update
    std::optional<std::string> ipv6 = {};
  };
  // Two rows show where reading stops. In "--address --help" the second argument is consumed as
  // the value, so the action stays update. In "--address6 ::1 --address6=::2 --help" the third
  // argument refuses the line and --help is never reached.
  const Row rows[] = {
      {{}, Action::update, Edits::send, ""},
      {{"-n"}, Action::update, Edits::show, ""},
      {{"--dry-run"}, Action::update, Edits::show, ""},
      {{"-h"}, Action::help, {}, ""},
      {{"--help"}, Action::help, {}, ""},
      {{"--version"}, Action::version, {}, ""},
      {{"--dry-run", "--help"}, Action::help, {}, ""},
      {{"--version", "-n"}, Action::version, {}, ""},
      {{"--help", "--version"}, Action::help, {}, ""},
      {{"-n", "-n"}, Action::update, Edits::show, ""},
      // Anything else refuses the whole line, even beside an option that would answer.
      {{"--help", "--dry"}, Action::refused, {}, "unknown option: --dry"},
      {{"-N"}, Action::refused, {}, "unknown option: -N"},
      {{"--dry-run=yes"}, Action::refused, {}, "unknown option: --dry-run=yes"},
      {{"-"}, Action::refused, {}, "unknown option: -"},
      {{""}, Action::refused, {}, "unexpected argument: "},
      {{"example.com"}, Action::refused, {}, "unexpected argument: example.com"},
      // An address, in the next argument or after '=', taken as it is: the run checks it.
      {{"--address", "203.0.113.7"}, Action::update, Edits::send, "", "203.0.113.7"},
      {{"--address=203.0.113.7", "-n"}, Action::update, Edits::show, "", "203.0.113.7"},
      {{"--address6=2001:db8::1"}, Action::update, Edits::send, "", {}, "2001:db8::1"},
      {{"--address6", "2001:db8::1", "--address", "1.2.3.4"},
       Action::update,
       Edits::send,
       "",
       "1.2.3.4",
       "2001:db8::1"},
      {{"--address=a=b"}, Action::update, Edits::send, "", "a=b"},
      {{"--address="}, Action::update, Edits::send, "", ""},
      // What follows --address is its address even when it looks like an option.
      {{"--address", "--help"}, Action::update, Edits::send, "", "--help"},
      {{"--address", "-n"}, Action::update, Edits::send, "", "-n"},
      {{"--address6", "--address=1.2.3.4"},
       Action::update,
       Edits::send,
       "",
       {},
       "--address=1.2.3.4"},
      {{"--address", "1.2.3.4\n--dry-run"}, Action::update, Edits::send, "", "1.2.3.4\n--dry-run"},
      {{"--address=1.2.3.4", "--version"}, Action::version, {}, ""},
      {{"--help", "--address6", "::1"}, Action::help, {}, ""},
      {{"--address"}, Action::refused, {}, "option needs an address: --address"},
      {{"-n", "--address6"}, Action::refused, {}, "option needs an address: --address6"},
      {{"--help", "--address"}, Action::refused, {}, "option needs an address: --address"},
      {{"--address=1.2.3.4", "--address", "1.2.3.4"},
       Action::refused,
       {},
       "option given twice: --address"},
      {{"--address6", "::1", "--address6=::2", "--help"},
       Action::refused,
       {},
       "option given twice: --address6"},
      {{"--address4=1.2.3.4"}, Action::refused, {}, "unknown option: --address4=1.2.3.4"},
      {{"--addr=1.2.3.4"}, Action::refused, {}, "unknown option: --addr=1.2.3.4"},
      {{"-a", "1.2.3.4"}, Action::refused, {}, "unknown option: -a"},
  };
  for (const auto& row : rows) {
    const Options options = parseOptions(row.args);
    // Prints the arguments themselves, since the rows have no name to identify a failure by.
    SCOPED_TRACE(::testing::PrintToString(row.args));
    EXPECT_EQ(options.action, row.action);
    // The parser may have set edits or addresses before help, version or a refusal decided the
    // action, as with "--version -n", so they are compared for updates alone.
    if (row.action == Action::update) {
      EXPECT_EQ(options.edits, row.edits);
      EXPECT_EQ(options.given.ipv4, row.ipv4);
      EXPECT_EQ(options.given.ipv6, row.ipv6);
    }
    // Checked for every row, which also proves that an accepted line leaves the error empty.
    EXPECT_EQ(options.error, row.error);
  }
}

}  // namespace
}  // namespace zonepoint
