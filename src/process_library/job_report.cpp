// Reads the previous background job's log back and keeps what is not the usual success.
#include "process_library/job_report.h"

#include <fcntl.h>

#include "messages/messages.h"
#include "process_library/posix.h"

namespace zor {

namespace {

// Whether a line of a background discovery's log is one it writes when all goes well.
bool is_success_line(std::string_view line) {
    if (line.empty() || line == messages::DONE || line == messages::STORE_CONNECTED || line == messages::UPSERT_DONE ||
        line == messages::RETENTION_DONE) {
        return true;
    }
    constexpr std::string_view head = messages::SENDING_HEAD;
    constexpr std::string_view tail = messages::SENDING_TAIL;
    return line.size() > head.size() + tail.size() && line.substr(0, head.size()) == head &&
           line.substr(line.size() - tail.size()) == tail;
}

}  // namespace

std::string previous_job_report(int folder, const std::string& log_name) {
    const Descriptor log(openat(folder, log_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (log.fd < 0) return "";
    const std::string text = read_all(log.fd);
    if (text.empty()) return "";
    std::string report;
    std::string_view last;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string_view line(text.data() + pos, nl - pos);
        if (!line.empty()) last = line;
        if (!is_success_line(line)) {
            report += line;
            report += '\n';
        }
        pos = nl + 1;
    }
    if (report.empty() && last != messages::DONE) {
        report = std::string(messages::UNFINISHED_JOB) + "\n";
    }
    return report;
}

}  // namespace zor
