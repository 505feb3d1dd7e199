// The discovery run: the overdue clients read into records, the debug output, the push and "OK".
#include "discovery/discovery_run.h"

#include <iostream>
#include <span>

#include "cli/console.h"
#include "cli/run_config.h"
#include "discovery/client_discovery_record.h"
#include "discovery/overdue_query.h"
#include "messages/messages.h"
#include "store/snapshot_push.h"

namespace zor {

std::string debug_preamble() {
    std::string out = "Modo debug ativado.\n";
    out += GREEN;
    out += "\nVersão do script: ";
    out += VERSION;
    out += CYAN;
    out += " \n\n";
    out += CYAN;
    out += "..." + std::string(45, '=') + " Clientes " + std::string(46, '=') + "...\n";
    out += RESET;
    out += '\n';
    return out;
}

int discovery_clientes() {
    const std::string& identification = run_config().zabbix_host;

    // Each overdue-client row becomes its record as soon as it arrives, so the rows and the
    // records of a large provider are never held in memory side by side.
    RecordList discovery_qdb;
    RecordBuilder builder;
    read_overdue_clients(
        [&] { discovery_qdb = RecordList{}; },
        [&](std::span<const ValueView> row) { append_client_record(discovery_qdb, row, identification, builder); });

    if (identification == "debug") {
        std::cout << debug_preamble();
        print_dict_list(discovery_qdb, std::cout);
    }
    sendPostgresClientes(discovery_qdb);
    say(messages::DONE);
    return 0;
}

}  // namespace zor
