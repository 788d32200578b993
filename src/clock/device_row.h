// Reading device rows: the column list and its scanner, shared by the device
// list of the poller and the device administration.
#pragma once

#include <pqxx/pqxx>
#include <string>
#include <string_view>

#include "models/devices.h"

namespace kestrelon::clock {

// The columns ScanDevice reads, for a devices table aliased "d": null texts
// read as empty, null counters as 0.
inline constexpr std::string_view kDeviceColumns =
    "d.id::text, d.name, d.ip_address, d.tcp_port, d.device_code, COALESCE(d.serial_number, ''), "
    "COALESCE(d.location_label, ''), d.is_active, d.last_polled_at, d.last_successful_poll_at, "
    "COALESCE(d.last_error, ''), d.clock_time, COALESCE(d.time_drift_seconds, 0), COALESCE(d.firmware_version, ''), "
    "COALESCE(d.user_count, 0), COALESCE(d.record_count, 0), d.created_at, d.updated_at";
models::Device ScanDevice(const pqxx::row& r, int first = 0);

// One device by id ($1).
inline const std::string kSelectDeviceByID =
    "SELECT " + std::string(kDeviceColumns) + " FROM devices d WHERE d.id = $1::uuid";

}  // namespace kestrelon::clock
