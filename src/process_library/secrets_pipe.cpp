// Both ends of the secrets pipe: the launcher fills it, the background job reads it at start.
#include "process_library/secrets_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace zor {

Descriptor secrets_pipe(const std::vector<std::string>& secrets) {
    std::string data;
    for (const std::string& secret : secrets) data += std::to_string(secret.size()) + '\n' + secret;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(system_error("launch: pipe"));
    Descriptor read_end(ends[0]);
    const Descriptor write_end(ends[1]);
    // The secrets are small: they fit in the pipe's buffer and wait there for the job to read them.
    const ssize_t written = write(write_end.fd, data.data(), data.size());
    if (written != static_cast<ssize_t>(data.size())) {
        throw std::runtime_error("launch: falha ao passar as senhas ao job em segundo plano");
    }
    return read_end;
}

std::vector<std::string> receive_launch_secrets() {
    const char* fd_text = std::getenv(SECRETS_FD_VARIABLE);
    if (fd_text == nullptr) return {};
    const Descriptor pipe(std::atoi(fd_text));
    unsetenv(SECRETS_FD_VARIABLE);
    const std::string data = read_all(pipe.fd);
    std::vector<std::string> secrets;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto nl = data.find('\n', pos);
        if (nl == std::string::npos) break;
        const std::size_t len = std::strtoull(data.c_str() + pos, nullptr, 10);
        if (nl + 1 + len > data.size()) break;
        secrets.push_back(data.substr(nl + 1, len));
        pos = nl + 1 + len;
    }
    return secrets;
}

}  // namespace zor
