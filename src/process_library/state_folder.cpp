// The state folder of this user's background jobs: found, made when missing, opened and checked.
#include "process_library/state_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace zor {

namespace {

constexpr const char* FOLDER_NAME = "zor_clientes_postgres";

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// What the check of one candidate folder found.
struct FolderCheck {
    Descriptor dir;        // open when the folder passed
    bool foreign = false;  // missing, not a real folder, or another user's
    std::string problem;   // why it did not pass
};

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Opens `name` in `parent` without following a link, then checks what the descriptor is: a real
// folder of the effective user that no one else may enter. In a folder that fails this, another
// user could read, replace or block the job's files.
FolderCheck check_folder(int parent, const std::string& name) {
    FolderCheck check;
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        check.foreign = true;
        struct stat entry = {};
        if (fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
            check.problem = "é um link simbólico";
        } else if (err == ENOTDIR) {
            check.problem = "não é uma pasta";
        } else {
            check.problem = std::strerror(err);
        }
        return check;
    }
    Descriptor dir(fd);
    struct stat st = {};
    if (fstat(dir.fd, &st) != 0) {
        check.foreign = true;
        check.problem = std::strerror(errno);
        return check;
    }
    if (!S_ISDIR(st.st_mode)) {
        check.foreign = true;
        check.problem = "não é uma pasta";
        return check;
    }
    if (st.st_uid != geteuid()) {
        check.foreign = true;
        check.problem = "pertence ao uid " + std::to_string(st.st_uid) + ", não ao uid " + std::to_string(geteuid());
        return check;
    }
    if ((st.st_mode & 07777) != 0700) {
        check.problem = "modo " + octal_mode(st.st_mode) + ", esperado 0700";
        return check;
    }
    check.dir = std::move(dir);
    return check;
}

[[noreturn]] void refuse_folder(const std::string& path, const std::string& problem) {
    throw std::runtime_error("launch: pasta de estado recusada: " + path + " (" + problem +
                             "); nenhum job foi iniciado");
}

// Gives a folder just made mode 0700 whatever the umask took away.
void settle_mode(int parent, const char* name) {
    Descriptor made(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.fd >= 0) (void)fchmod(made.fd, 0700);
}

// Makes `name` in `parent` unless something already has that name; the check that follows
// judges whatever is there.
void make_folder(int parent, const char* name) {
    if (mkdirat(parent, name, 0700) == 0) settle_mode(parent, name);
}

// The first by name of this user's private folders in /tmp (`prefix` and six characters), so
// that every launch of the user settles on the same one.
std::optional<std::string> first_private_folder(int tmp, const std::string& prefix) {
    Descriptor listing(openat(tmp, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.fd < 0) throw std::runtime_error(system_error("launch: não foi possível ler /tmp"));
    DirPtr dir(fdopendir(listing.fd));
    if (!dir) throw std::runtime_error(system_error("launch: não foi possível ler /tmp"));
    listing.fd = -1;  // closedir closes it now
    std::optional<std::string> first;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
        struct stat st = {};
        if (fstatat(tmp, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid()) {
            continue;  // another user's, or a link: never ours
        }
        if (!first || name < *first) first = std::string(name);
    }
    return first;
}

// A folder of the user's own in /tmp when another user holds the plain name there: the name has a
// random ending that no one can plant in advance.
StateFolder private_tmp_folder(int tmp, const std::string& prefix) {
    std::optional<std::string> name = first_private_folder(tmp, prefix);
    if (!name) {
        std::string made_path = "/tmp/" + prefix + "XXXXXX";
        if (mkdtemp(made_path.data()) == nullptr) {
            throw std::runtime_error(system_error("launch: não foi possível criar " + made_path));
        }
        const std::string made = made_path.substr(std::strlen("/tmp/"));
        settle_mode(tmp, made.c_str());
        // Two first launches at the same moment may each have made one: both keep the first.
        name = first_private_folder(tmp, prefix);
        if (!name) name = made;
        if (*name != made) unlinkat(tmp, made.c_str(), AT_REMOVEDIR);
    }
    const std::string path = "/tmp/" + *name;
    FolderCheck check = check_folder(tmp, *name);
    if (!check.problem.empty()) refuse_folder(path, check.problem);
    return {path, std::move(check.dir)};
}

// Folders of the user's session (XDG_RUNTIME_DIR) count only when private to the effective user:
// a run as root with another user's environment must not write there.
std::optional<std::string> private_runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
    Descriptor dir(open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st = {};
    if (dir.fd < 0 || fstat(dir.fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    std::string path = runtime;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

StateFolder open_state_folder() {
    if (const std::optional<std::string> runtime = private_runtime_folder()) {
        const std::string path = (*runtime == "/" ? "" : *runtime) + "/" + FOLDER_NAME;
        Descriptor parent(open(runtime->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.fd < 0) refuse_folder(path, std::strerror(errno));
        make_folder(parent.fd, FOLDER_NAME);
        FolderCheck check = check_folder(parent.fd, FOLDER_NAME);
        if (!check.problem.empty()) refuse_folder(path, check.problem);
        return {path, std::move(check.dir)};
    }

    // Only root can make the package's folder under /run: it is used when it is this user's.
    const std::string package = PACKAGE_STATE_FOLDER;
    const std::string package_parent = package.substr(0, package.rfind('/'));
    const std::string package_name = package.substr(package.rfind('/') + 1);
    Descriptor run(open(package_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (run.fd >= 0) {
        FolderCheck check = check_folder(run.fd, package_name);
        if (!check.foreign) {
            if (!check.problem.empty()) refuse_folder(package, check.problem);
            return {package, std::move(check.dir)};
        }
    }

    Descriptor tmp(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tmp.fd < 0) throw std::runtime_error(system_error("launch: não foi possível abrir /tmp"));
    const std::string name = std::string(FOLDER_NAME) + "-" + std::to_string(geteuid());
    make_folder(tmp.fd, name.c_str());
    FolderCheck check = check_folder(tmp.fd, name);
    if (!check.foreign) {
        if (!check.problem.empty()) refuse_folder("/tmp/" + name, check.problem);
        return {"/tmp/" + name, std::move(check.dir)};
    }
    // Anyone can make an entry of that name in /tmp before this user does; such an entry is
    // never used, nor may it stop the user's jobs.
    return private_tmp_folder(tmp.fd, name + ".");
}

JobFileNames job_file_names(std::string_view identification) {
    std::string stem;
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (const char ch : identification) {
        const auto c = static_cast<unsigned char>(ch);
        hash = (hash ^ c) * 1099511628211ULL;
        if (stem.size() < 64)
            stem += (std::isalnum(c) || c == '.' || c == '-' || c == '_') ? static_cast<char>(c) : '_';
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    stem += '-';
    stem += hex;
    return {stem, stem + ".lock", stem + ".log"};
}

}  // namespace zor
