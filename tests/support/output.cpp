// Captures what the program's functions print, and compares printed messages with the expected ones.
#include "output.h"

#include <gtest/gtest.h>

#include "process_library/process_library.h"

namespace zor_test {

std::string captured_stdout(const std::function<void()>& work) {
    // If `work` throws, the capture is ended before rethrowing, so later output is not swallowed
    // by a capture left running.
    testing::internal::CaptureStdout();
    try {
        work();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

BoundedRun run_with_bound(int seconds, const std::function<void()>& work) {
    BoundedRun run;
    run.out = captured_stdout([&] {
        try {
            // The timeout is caught inside the capture, so whatever was printed before the limit
            // struck stays in run.out.
            zor::RuntimeLimiter guard = zor::runtime_limiter(seconds);
            zor::enter(guard);
            work();
        } catch (const zor::TimeoutException&) {
            run.timed_out = true;
        }
    });
    return run;
}

void expect_messages(const std::string& out, const std::vector<Expected>& expected, OpensMessage opens_message) {
    SCOPED_TRACE("printed:\n" + out.substr(0, 4000));
    // Every message must end in a newline; output ending mid-line fails here before any message is
    // compared.
    ASSERT_TRUE(out.empty() || out.back() == '\n');
    std::vector<std::string> got;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        // The first line always opens a message; with "A\n  x\nB\n" and opens_message true for A
        // and B only, got is {"A\n  x", "B"}.
        if (got.empty() || opens_message(line)) {
            got.push_back(line);
        } else {
            got.back() += "\n" + line;
        }
        pos = end + 1;
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        if (expected[i].fragment.empty()) {
            EXPECT_EQ(got[i], expected[i].start);
        } else {
            EXPECT_EQ(got[i].substr(0, expected[i].start.size()), expected[i].start);
            // The fragment is searched only after `start`, so text inside `start` cannot satisfy
            // it.
            EXPECT_NE(got[i].find(expected[i].fragment, expected[i].start.size()), std::string::npos);
        }
    }
}

}  // namespace zor_test
