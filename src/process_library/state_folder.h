#pragma once
/// The state folder of this user's background jobs, and the names of each job's files in it.

#include <string>
#include <string_view>

#include "process_library/posix.h"

namespace zor {

/// The folder that the installed package prepares for the zabbix user's jobs (a tmpfiles.d entry).
inline constexpr const char* PACKAGE_STATE_FOLDER = "/run/zor_clientes_postgres";

/// The folder of this user's job files, open: every file in it is opened relative to `dir`, so
/// that nothing renamed or linked on the way to it can send a file elsewhere.
struct StateFolder {
    std::string path;
    Descriptor dir;
};

/// Finds, makes when needed, opens and checks this user's state folder (see state_folder()).
StateFolder open_state_folder();

/// The folder where this user's background jobs keep their lock and log files, made when
/// missing and checked (a real folder of the effective user, mode 0700). In order:
/// $XDG_RUNTIME_DIR/zor_clientes_postgres when that runtime folder is the user's own and private;
/// PACKAGE_STATE_FOLDER when it belongs to the user; else /tmp/zor_clientes_postgres-<uid>, or,
/// when another user holds that name, a private /tmp/zor_clientes_postgres-<uid>.XXXXXX.
/// Throws std::runtime_error naming the folder when the folder fails its check.
std::string state_folder();

/// Name, inside the state folder, of the files of the job for `identification` (without the
/// ".lock" or ".log" ending).
std::string job_file_stem(std::string_view identification);

/// Where a background job for `identification` writes its output; the next launch reports what
/// in it is not the usual success.
std::string job_log_path(std::string_view identification);

/// The lock file that a background job for `identification` holds while it runs; one per user
/// and identification, in the user's state folder.
std::string job_lock_path(std::string_view identification);

}  // namespace zor
