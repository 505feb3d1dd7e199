#pragma once
/// What the previous background job of an identification reported, other than success.

#include <string>
#include <string_view>

namespace zor {

/// The lines of the log `log_name` in the open folder `folder` that are not success, one per
/// line, or a note when the log ends without the closing "OK"; empty when there is no log, it is
/// empty, or all went well. The next launch prints it, so that the Zabbix item shows it.
std::string previous_job_report(int folder, const std::string& log_name);

}  // namespace zor
