// The start-up and shutdown frame shared by the long-running services.
#pragma once

#include <memory>
#include <string>

#include "common/time.h"
#include "config/config.h"
#include "db/db.h"

namespace kestrelon::service {

// Blocks SIGINT and SIGTERM in the calling thread (and every thread it starts
// afterwards) so that WaitForStopSignal can take them. Call first in main.
void BlockStopSignals();
// Waits for SIGINT or SIGTERM; returns the signal number.
int WaitForStopSignal();

// Connect with a 10-second deadline; fatal "Database connection failed".
std::shared_ptr<db::Pool> ConnectOrDie(const config::Config& cfg);
// Loads the site zone; fatal "Invalid SITE_TIMEZONE" with "timezone".
Zone LoadZoneOrDie(const config::Config& cfg);

}  // namespace kestrelon::service
