// Tests the run-time limiter, in this process and in the program run as a process.
//
// The run-time limiter: the deadline, the waits that honour it, and the program's report of a
// time-out.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "pg/connection.h"
#include "pg/error.h"
#include "pg/poll.h"
#include "pg/statement.h"
#include "process_library/process_library.h"
#include "support.h"

using namespace zor_test;

namespace {

// Tests the run-time limiter, whose guard from runtime_limiter arms the deadline only when entered
// and disarms it when left or destroyed, with milliseconds_left reporting -1 while nothing is
// armed. outcome_of sorts each call into returned, ordinary error or time-out, and the wait tests
// use it against a SilentServer that accepts connections but never answers. Elapsed times are
// checked on both sides of the bound. The last test runs the program with a short limit and
// compares its output with the text the limiter raises in this process.
static_assert(!std::is_base_of_v<std::exception, zor::TimeoutException>,
              "a time-out must pass the handlers of ordinary errors");

// Uses the steady clock, so a change of the wall clock during a wait does not alter the measured
// time.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How a call ended: by a time-out, by an ordinary error, or normally.
enum class Outcome { RETURNED, ORDINARY_ERROR, TIMEOUT };

// The inner try catches only std::exception, so a TimeoutException passes it to the outer handler.
// If it derived from std::exception, which the static_assert rules out, every time-out would be
// counted as ORDINARY_ERROR. A null `text` skips storing the message.
template <typename Call>
Outcome outcome_of(Call call, std::string* text = nullptr) {
    try {
        try {
            call();
        } catch (const std::exception& e) {
            if (text) *text = e.what();
            return Outcome::ORDINARY_ERROR;
        }
    } catch (const zor::TimeoutException& e) {
        if (text) *text = e.text;
        return Outcome::TIMEOUT;
    }
    return Outcome::RETURNED;
}

// ---------------------------------------------------------------------------------------------
// The deadline

TEST(RuntimeLimiter, NoDeadlineWhenNotEntered) {
    EXPECT_EQ(zor::milliseconds_left(), -1);
    EXPECT_NO_THROW(zor::check_deadline());
    {
        zor::RuntimeLimiter guard = zor::runtime_limiter(60);
        EXPECT_EQ(zor::milliseconds_left(), -1) << "creating the guard does not arm it";
        zor::enter(guard);
        const int left = zor::milliseconds_left();
        // With a 60 s bound the value is in milliseconds, and the lower limit of 50000 leaves room
        // for a slow machine.
        EXPECT_GT(left, 50000);
        EXPECT_LE(left, 60000);
        EXPECT_NO_THROW(zor::leave(guard));
        EXPECT_EQ(zor::milliseconds_left(), -1) << "leaving disarms the deadline";
    }
    {
        zor::RuntimeLimiter guard = zor::runtime_limiter(60);
        zor::enter(guard);
    }
    // The guard here ends its scope without leave, so the destructor alone must disarm the
    // deadline.
    EXPECT_EQ(zor::milliseconds_left(), -1) << "a guard that goes out of scope disarms the deadline";
}

TEST(RuntimeLimiter, LeavingAfterTheDeadlineRaisesTheTimeout) {
    zor::RuntimeLimiter guard = zor::runtime_limiter(1);
    zor::enter(guard);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Sleeping 1500 ms past a 1 s bound shows the value stops at 0 rather than going negative.
    EXPECT_EQ(zor::milliseconds_left(), 0);
    std::string text;
    // Leave raises the time-out once the deadline has passed, yet the next check shows it still
    // disarms.
    EXPECT_EQ(outcome_of([&] { zor::leave(guard); }, &text), Outcome::TIMEOUT);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(zor::milliseconds_left(), -1);
}

TEST(RuntimeLimiter, DeadlinePassedIsRaisedByTheCheck) {
    zor::RuntimeLimiter guard = zor::runtime_limiter(1);
    zor::enter(guard);
    // Called right after enter, well inside the 1 s bound, so the check must return.
    EXPECT_EQ(outcome_of([] { zor::check_deadline(); }), Outcome::RETURNED);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(outcome_of([] { zor::check_deadline(); }), Outcome::TIMEOUT);
}

// ---------------------------------------------------------------------------------------------
// Waits that honour the deadline

TEST(RuntimeLimiter, ConnectToAServerThatNeverAnswersTimesOut) {
    SilentServer server;
    zor::RuntimeLimiter guard = zor::runtime_limiter(2);
    zor::enter(guard);
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    const auto connect_to_silent_server = [&] {
        zor::connect({"127.0.0.1", server.port(), "erp", "user", "secret"}, zor::run_deadline());
    };
    const Outcome outcome = outcome_of(connect_to_silent_server, &text);
    const double elapsed = seconds_since(start);
    EXPECT_EQ(outcome, Outcome::TIMEOUT) << text;
    // Against a 2 s bound, 1.5 s allows for timer slack while catching an early give-up, and 15 s
    // catches a wait with no bound.
    EXPECT_GE(elapsed, 1.5) << "gave up before the deadline";
    EXPECT_LT(elapsed, 15.0);
    // At least one accepted connection shows the time-out came while waiting on the server, not
    // from a refused connect.
    EXPECT_GE(server.accepted(), 1) << "the connection never reached the server";
}

TEST(RuntimeLimiter, WaitForASocketThatStaysSilentTimesOut) {
    SilentServer server;
    const int client = server.connect_client();
    zor::RuntimeLimiter guard = zor::runtime_limiter(2);
    zor::enter(guard);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_of([&] { zor::wait_for_socket(client, false, zor::run_deadline()); }), Outcome::TIMEOUT);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 1.5);
    EXPECT_LT(elapsed, 15.0);
    close(client);
}

TEST(RuntimeLimiter, WaitForAReadySocketReturns) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // One byte written to pair[1] makes pair[0] readable, and a fresh socket is writable, so both
    // kinds of wait can end at once.
    ASSERT_EQ(write(pair[1], "x", 1), 1);

    // With no deadline armed the wait has no bound and simply returns when the socket is ready.
    EXPECT_EQ(outcome_of([&] { zor::wait_for_socket(pair[0], false, zor::run_deadline()); }), Outcome::RETURNED);
    EXPECT_EQ(outcome_of([&] { zor::wait_for_socket(pair[0], true, zor::run_deadline()); }), Outcome::RETURNED);

    zor::RuntimeLimiter guard = zor::runtime_limiter(60);
    zor::enter(guard);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_of([&] { zor::wait_for_socket(pair[0], false, zor::run_deadline()); }), Outcome::RETURNED);
    EXPECT_EQ(outcome_of([&] { zor::wait_for_socket(pair[0], true, zor::run_deadline()); }), Outcome::RETURNED);
    // Finishing well under 5 s shows the waits ended on readiness rather than on the 60 s bound.
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_NO_THROW(zor::leave(guard));
    close(pair[0]);
    close(pair[1]);
}

// ---------------------------------------------------------------------------------------------
// The program's report of a time-out

// The time-out text of the limiter for a bound of `seconds`.
std::string timeout_text(int seconds) {
    zor::RuntimeLimiter guard = zor::runtime_limiter(seconds);
    zor::enter(guard);
    std::string text;
    // raise_timeout is called at once, so the captured text is what the program should print for
    // the same bound.
    EXPECT_EQ(outcome_of([] { zor::raise_timeout(); }, &text), Outcome::TIMEOUT);
    zor::leave(guard);
    return text;
}

TEST(RuntimeLimiter, ProgramReportsTheTimeoutAndEndsWithStatusZero) {
    const int bound = short_limit_seconds();
    // The expected output is that text followed by exactly one newline.
    const std::string expected = timeout_text(bound) + "\n";
    ASSERT_GT(expected.size(), 1u);

    SilentServer erp;
    const std::vector<std::string> params = {
        "discovery_clientes", "host",     "127.0.0.1", erp.port(),   "erp",   "erp_user",    "senha", "1",
        "127.0.0.1",          erp.port(), "store",     "store_user", "senha", "limiter-test"};
    // The outer limit of bound + 60 s lets a hung program show up as timed_out instead of stalling
    // the suite.
    const ProcessResult r = run_process(with_program(params, short_limit_program()), bound + 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected) << "the time-out text is the only line on standard output";
    EXPECT_EQ(r.err, "");
    // Half a second of slack below the bound and ten above it allow for process start-up and
    // shutdown.
    EXPECT_GE(r.seconds, bound - 0.5);
    EXPECT_LT(r.seconds, bound + 10.0);
    EXPECT_GE(erp.accepted(), 1);
}

}  // namespace
