// The ERP read's retry when a hot-standby replica's recovery cancels it.
#include "discovery/replica_retry.h"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace zor {

bool is_recovery_conflict(const DatabaseError& e) {
    if (e.sqlstate == "40001" || e.sqlstate == "40P01") return true;
    // A conflict that ends the session while it starts (its catalogue reads cancelled) reaches
    // libpq as a failed connection, whose report carries no SQLSTATE: only the server's text
    // (in English, the default of lc_messages) tells it.
    return e.sqlstate.empty() && std::string_view(e.what()).find("conflict with recovery") != std::string_view::npos;
}

void read_with_replica_retry(const std::function<void()>& read, const std::function<void()>& restart,
                             const Deadline& deadline) {
    for (int attempt = 1;; ++attempt) {
        try {
            read();
            return;
        } catch (const DatabaseError& e) {
            if (!is_recovery_conflict(e)) throw;
            const int left = milliseconds_left(deadline);
            const int pause_ms = 1000 << (attempt - 1);
            if (attempt == ERP_READ_TRIES || (left >= 0 && left < ERP_RETRY_RESERVE_MS + pause_ms)) {
                throw DatabaseError(std::string(e.what()) +
                                        " (o servidor do ERP é uma réplica em hot standby, e a sua "
                                        "recuperação cancelou a leitura em " +
                                        std::to_string(attempt) + (attempt == 1 ? " tentativa" : " tentativas") +
                                        "; na réplica, ligue hot_standby_feedback ou aumente "
                                        "max_standby_streaming_delay)",
                                    e.sqlstate);
            }
            // A conflict comes from the primary's clean-up being replayed; a moment later the
            // same statement usually runs through.
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            restart();
        }
    }
}

}  // namespace zor
