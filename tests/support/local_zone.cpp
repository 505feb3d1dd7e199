// The local-time-zone fixture: picks a zone for a test and gives the process its own back.
#include "local_zone.h"

#include <cstdlib>
#include <ctime>

namespace zor_test {

void LocalZone::SetUp() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
}

void LocalZone::TearDown() {
    if (saved_) {
        setenv("TZ", saved_->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

void LocalZone::use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

}  // namespace zor_test
