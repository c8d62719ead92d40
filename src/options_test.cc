/*
 * Checks parseOptions against a table of command lines: the action chosen, the error text and, for
 * an update, whether edits are sent or shown.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace zonepoint {
namespace {

TEST(ParseOptions, OneActionOrARefusal) {
  using Action = Options::Action;
  struct Row {
    std::vector<const char*> args;
    Action action;
    Edits edits;  // what a run would do; looked at only for Action::update
    const char* error;
  };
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
  };
  for (const auto& row : rows) {
    // An empty vector becomes an empty span, so the parser's loop does not run and the defaults,
    // an update that sends its edits, come back.
    const Options options = parseOptions(row.args);
    SCOPED_TRACE(row.error);
    EXPECT_EQ(options.action, row.action);
    // `--dry-run --help` does leave Edits::show behind, but main reads edits for an update only,
    // so the other rows leave it unchecked.
    if (row.action == Action::update) {
      EXPECT_EQ(options.edits, row.edits);
    }
    // Compared in each row: an accepted line must leave the error empty.
    EXPECT_EQ(options.error, row.error);
  }
}

}  // namespace
}  // namespace zonepoint
