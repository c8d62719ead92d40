#include "http/pacing.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "http/fake_clock_test.h"

namespace http {
namespace {

using std::chrono::seconds;

TEST(RateLimited, TheAnswersThatSayNotNow) {
  for (const long status : {429L, 502L, 503L}) EXPECT_TRUE(isRateLimited(status)) << status;
  for (const long status : {200L, 400L, 401L, 404L, 428L, 500L, 501L, 504L}) {
    EXPECT_FALSE(isRateLimited(status)) << status;
  }
}

TEST(RetryAfter, SecondsAndDatesUpToTheCap) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Row {
    const char* value;
    std::optional<long> want;
  };
  const Row rows[] = {
      {"0", 0},
      {"1", 1},
      {"7", 7},
      {" 12 ", 12},
      {"60", 60},
      {"61", 60},
      {"3600", 60},
      {"99999999999999999999999", 60},
      {"Sun, 06 Nov 1994 08:49:40 GMT", 3},
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30},
      {"Sun Nov  6 08:49:47 1994", 10},
      {"Sun, 06 Nov 1994 09:49:37 GMT", 60},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const auto got = retryAfter(row.value, now);
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *row.want);
    }
  }
  // The value is read to its own end, never into what follows it.
  EXPECT_EQ(retryAfter(std::string_view("7000").substr(0, 1), now), seconds(7));
}

TEST(Pacer, CallsThatSucceedAreNeverHeldBack) {
  FakeClock clock;
  const RunBound run(clock, kRunBound);
  Pacer pacer(clock);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(pacer.beforeRequest(run));
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(Pacer, WaitsTwoFourEightThenGivesUp) {
  FakeClock clock;
  Pacer pacer(clock);
  std::vector<std::optional<seconds>> waits;
  for (int resends = 0; resends <= Pacer::kMaxResends; ++resends) {
    waits.push_back(pacer.waitBeforeResend("", resends));
  }
  const std::vector<std::optional<seconds>> want{seconds(2), seconds(4), seconds(8), std::nullopt};
  EXPECT_EQ(waits, want);
}

TEST(Pacer, RetryAfterWinsWhenReadable) {
  FakeClock clock;
  Pacer pacer(clock);
  EXPECT_EQ(pacer.waitBeforeResend("5", 0), seconds(5));
  EXPECT_EQ(pacer.waitBeforeResend("Sun, 06 Nov 1994 08:50:07 GMT", 1), seconds(30));
  EXPECT_EQ(pacer.waitBeforeResend("later", 2), seconds(8));
  EXPECT_EQ(pacer.waitBeforeResend("1", 3), std::nullopt);
}

TEST(Pacer, AfterTheFirstLimitCallsStartASecondApart) {
  FakeClock clock;
  const RunBound run(clock, kRunBound);
  Pacer pacer(clock);
  pacer.beforeRequest(run);
  clock.pass(std::chrono::milliseconds(300));
  pacer.waitBeforeResend("0", 0);
  pacer.beforeRequest(run);  // 300 ms after the one before
  clock.pass(std::chrono::milliseconds(1500));
  pacer.beforeRequest(run);  // already more than a second after it
  clock.pass(std::chrono::milliseconds(100));
  pacer.beforeRequest(run);
  const std::vector<std::chrono::milliseconds> want{std::chrono::milliseconds(700),
                                                    std::chrono::milliseconds(900)};
  EXPECT_EQ(clock.sleeps, want);
}

TEST(EndedByAttemptBound, TheBoundNearerTheTimeTakenFired) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    milliseconds taken, remaining, connect;
    bool want;
  };
  const Row rows[] = {
      // A ping: its 10 s end before connecting's 30 s, whatever either clock read.
      {"a ping's bound, read a little short", milliseconds(9'990), seconds(10), seconds(30), true},
      {"a ping's bound, read long", milliseconds(10'050), seconds(10), seconds(30), true},
      {"a ping that never connected", seconds(10), seconds(10), seconds(30), true},
      {"bounds alike", milliseconds(9'990), seconds(10), seconds(10), true},
      // A lookup: 60 s for the attempt, 30 s to connect.
      {"a lookup's bound, read a little short", milliseconds(59'990), seconds(60), seconds(30),
       true},
      {"a lookup that never connected", milliseconds(30'010), seconds(60), seconds(30), false},
      {"connecting, read a little short", milliseconds(29'990), seconds(60), seconds(30), false},
      // Past a third of the way from connecting's bound to the attempt's, short of half:
      // connecting's.
      {"a lookup, a third of the way on", milliseconds(42'000), seconds(60), seconds(30), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(endedByAttemptBound(row.taken, row.remaining, row.connect), row.want) << row.name;
  }
}

TEST(RunBound, AnAttemptGetsItsOwnBoundOrWhatIsLeftOfTheRun) {
  struct Row {
    long passed;  // seconds into the run when the attempt starts
    long ends;    // seconds into the run when it must end
    bool endsWithRun;
  };
  const Row rows[] = {{0, 60, false},   {100, 160, false}, {180, 240, false},
                      {181, 240, true}, {239, 240, true},  {300, 240, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.passed);
    FakeClock clock;
    const auto start = clock.now();
    const RunBound run(clock, kRunBound);
    clock.pass(seconds(row.passed));
    const auto attempt = run.attempt(seconds(60));
    EXPECT_EQ(attempt.end - start, seconds(row.ends));
    EXPECT_EQ(attempt.endsWithRun, row.endsWithRun);
  }
}

TEST(RunBound, AWaitIsStartedOnlyIfTheRunOutlastsIt) {
  struct Row {
    long passed;
    long wait;
    bool started;
  };
  const Row rows[] = {{0, 60, true},    {120, 60, true}, {179, 60, true}, {180, 60, false},
                      {181, 60, false}, {237, 2, true},  {238, 2, false}, {239, 0, true},
                      {240, 0, false},  {300, 0, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.passed) + " s in, a wait of " + std::to_string(row.wait));
    FakeClock clock;
    const RunBound run(clock, kRunBound);
    clock.pass(seconds(row.passed));
    EXPECT_EQ(run.outlasts(seconds(row.wait)), row.started);
  }
}

TEST(RunBound, APauseOfThePaceIsTakenOnlyIfTheRunOutlastsIt) {
  // Paced calls a second apart; a call 300 ms after the one before waits the 700 ms left.
  struct Row {
    long startMs;  // milliseconds into the run of the call before
    bool sent;
  };
  const Row rows[] = {
      {100, true}, {238'000, true}, {238'999, true}, {239'000, false}, {239'500, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.startMs);
    FakeClock clock;
    const RunBound run(clock, kRunBound);
    Pacer pacer(clock);
    pacer.waitBeforeResend("0", 0);
    clock.pass(std::chrono::milliseconds(row.startMs));
    ASSERT_TRUE(pacer.beforeRequest(run));
    clock.pass(std::chrono::milliseconds(300));
    EXPECT_EQ(pacer.beforeRequest(run), row.sent);
    EXPECT_EQ(clock.sleeps,
              row.sent ? std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(700)}
                       : std::vector<std::chrono::milliseconds>{});
  }
}

TEST(RunBound, ARetryAfterOfAMinuteIsWaitedOutWhileTheRunHasTime) {
  // The longest wait a provider can ask for, three times over: the run's bound holds them all,
  // so a call asked to wait each time is still sent four times.
  // The last attempt has less than a minute left, and says so.
  FakeClock clock;
  const auto start = clock.now();
  const RunBound run(clock, kRunBound);
  Pacer pacer(clock);
  std::vector<std::pair<seconds, bool>> attempts;  // when each must end, and whether the run does
  for (int resends = 0;; ++resends) {
    const auto attempt = run.attempt(seconds(60));
    attempts.emplace_back(std::chrono::duration_cast<seconds>(attempt.end - start),
                          attempt.endsWithRun);
    clock.pass(seconds(1));  // the answer
    const auto wait = pacer.waitBeforeResend("60", resends);
    if (!wait) break;
    ASSERT_TRUE(run.outlasts(*wait)) << resends;
    clock.sleepFor(*wait);
  }
  const std::vector<std::pair<seconds, bool>> want{
      {seconds(60), false}, {seconds(121), false}, {seconds(182), false}, {seconds(240), true}};
  EXPECT_EQ(attempts, want);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(3, seconds(60)));
  // A second call asked the same finds the run too short for the wait.
  EXPECT_FALSE(run.outlasts(*pacer.waitBeforeResend("60", 0)));
}

}  // namespace
}  // namespace http
