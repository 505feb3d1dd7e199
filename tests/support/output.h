#pragma once
// What the program's functions print, run in this process: captured, under a run-time bound,
// and compared message by message.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zor_test {

/// Runs `work` and returns what it printed on standard output.
std::string captured_stdout(const std::function<void()>& work);

/// Runs `work` inside a run-time limiter of `seconds`, capturing what it prints.
struct BoundedRun {
    bool timed_out = false;
    std::string out;
};
BoundedRun run_with_bound(int seconds, const std::function<void()>& work);

/// A printed message: exactly `start` when `fragment` is empty, else `start` then an error text
/// holding `fragment`.
struct Expected {
    std::string start;
    std::string fragment;
};

/// Whether a printed line opens a message; the lines after it, up to the next that opens one,
/// continue its error text.
using OpensMessage = bool (*)(std::string_view line);

/// Checks that `out` is, message by message, what `expected` says.
void expect_messages(const std::string& out, const std::vector<Expected>& expected, OpensMessage opens_message);

}  // namespace zor_test
