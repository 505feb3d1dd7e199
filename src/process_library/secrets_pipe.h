#pragma once
/// The pipe through which a background job receives its secrets instead of its arguments.

#include <string>
#include <vector>

#include "process_library/posix.h"

namespace zor {

/// The environment variable that tells a background job which descriptor holds its secrets.
inline constexpr const char* SECRETS_FD_VARIABLE = "ZOR_LAUNCH_SECRETS_FD";

/// The descriptor number of the secrets pipe in the background job.
inline constexpr int SECRETS_FD = 3;

/// A pipe that holds `secrets`, each written as its length, a line feed and its bytes; returns
/// the reading end (close-on-exec), the writing end already closed.
Descriptor secrets_pipe(const std::vector<std::string>& secrets);

/// In a background job: the secrets that the launcher passed through an inherited pipe, in the
/// order of their positions; empty when this process was not started by the launcher.
std::vector<std::string> receive_launch_secrets();

}  // namespace zor
