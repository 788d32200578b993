// Test helpers: device rows and ledger counts straight from SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/db.h"

namespace kestrelon::clock::testing {

struct DeviceRow {
  std::string name;
  std::string ip = "127.0.0.1";
  int port = 5010;
  int device_code = 1;
  bool active = true;
};

// Inserts a device and returns its id.
inline std::string InsertDevice(db::Pool& pool, const DeviceRow& d) {
  auto r = pool.Exec(
      "INSERT INTO devices (name, ip_address, tcp_port, device_code, is_active) VALUES ($1, $2, $3, $4, $5) "
      "RETURNING id",
      d.name, d.ip, d.port, d.device_code, d.active);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? (*r)[0][0].as<std::string>() : std::string();
}

inline int64_t CountRows(db::Pool& pool, const std::string& sql) {
  auto r = pool.Exec(sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  return r ? (*r)[0][0].as<int64_t>() : -1;
}

}  // namespace kestrelon::clock::testing
