// The console: message lines and the version banner.
#include "cli/console.h"

#include <iostream>
#include <ostream>
#include <string>

#include "cli/run_config.h"

namespace zor {

namespace {

// Written as-is as the first line of the version output, before the banner line.
constexpr std::string_view RIGHTS_NOTICE =
    " zor_clientes_postgres - software livre sob a licença MIT (MIT License); sem garantia de qualquer tipo.";

}  // namespace

void say(std::string_view line) {
    // The flush on every line keeps each message visible even if the run stops right after it.
    std::cout << line << '\n';
    std::cout.flush();
}

std::string version_line(std::string_view program_path) {
    std::string line;
    // The replacement never makes the text longer, so this reserve is enough for the whole banner.
    line.reserve(program_path.size() + VERSION.size() + 2);
    for (std::size_t i = 0; i < program_path.size();) {
        // Each "./" anywhere in the path becomes one space: "./zor" gives " zor", and the banner
        // becomes " zor  " followed by VERSION.
        if (program_path.compare(i, 2, "./") == 0) {
            line += ' ';
            i += 2;
        } else {
            line += program_path[i++];
        }
    }
    line += "  ";
    line += VERSION;
    return line;
}

int get_version(std::ostream& out) {
    // program_path() gives whatever set_program_path stored before, or an empty path if it was
    // never set.
    out << RIGHTS_NOTICE << '\n' << version_line(program_path()) << '\n';
    out.flush();
    return 0;
}

}  // namespace zor
