#pragma once
/// The discovery run of the "discovery_clientes" mode, and its debug preamble.

#include <string>

namespace zor {

/// The debug preamble: notice, version line and the coloured "Clientes" heading.
std::string debug_preamble();

/// The whole discovery run: fetch, records, debug output, push, "OK". Returns the exit status.
[[nodiscard]] int discovery_clientes();

}  // namespace zor
