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

/// Finds, makes when needed, opens and checks the folder where this user's background jobs keep
/// their lock and log files: a real folder of the effective user, mode 0700. In order:
/// $XDG_RUNTIME_DIR/zor_clientes_postgres when that runtime folder is the user's own and private;
/// PACKAGE_STATE_FOLDER when it belongs to the user; else /tmp/zor_clientes_postgres-<uid>, or,
/// when another user holds that name, a private /tmp/zor_clientes_postgres-<uid>.XXXXXX.
/// Throws std::runtime_error naming the folder when the folder fails its check.
StateFolder open_state_folder();

/// The names, inside the state folder, of the files of the job for `identification`: one lock
/// that the job holds while it runs, and one log where it writes its output (the next launch
/// reports what in it is not the usual success). Both share the stem: the identification cleaned
/// for a file name, and a hash of it, so that names cleaned alike stay apart.
struct JobFileNames {
    std::string stem;
    std::string lock;
    std::string log;
};

JobFileNames job_file_names(std::string_view identification);

}  // namespace zor
