#pragma once
/// The background launcher: `launch` starts the job that a "launch_" mode names as a detached
/// process. The state folder, the secrets pipe and the previous job's report have files of their own.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zor {

/// What `launch` needs of this run: the program path, the parameters after it, and which of
/// them are secrets that must not show in the background job's arguments.
struct LaunchContext {
    std::string program_path;
    std::vector<std::string> params;
    std::vector<std::size_t> secret_positions;  // indexes into params
};

/// Sets what `launch` needs of this run; done once at start.
void set_launch_context(LaunchContext context);

/// Runs the job that a "launch_" mode names (the text after "launch_"). "discovery_clientes"
/// starts this program again as a detached background job and returns at once, after printing
/// what the previous job of the same identification reported other than success.
void launch(std::string_view mode);

}  // namespace zor
