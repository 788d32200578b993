// The device administration, quick clock code mapping and unmapped punch
// queue routes, all for administrators only.
#pragma once

#include <memory>

#include "api/router.h"
#include "clock/device/service.h"
#include "clock/unmapped/service.h"
#include "employee/service.h"
#include "http/context.h"

namespace kestrelon::clock {

// What the clock routes call.
struct Services {
  std::shared_ptr<const DeviceService> devices;
  std::shared_ptr<const UnmappedService> unmapped;
  // The quick mapping from a device page is the employee register's mapping.
  std::shared_ptr<const employee::Service> employees;
};

struct Handlers {
  Services svc;

  // /devices
  void handleListDevices(http::Context& c) const;
  void handleRegisterDevice(http::Context& c) const;
  void handleGetDevice(http::Context& c) const;
  void handleUpdateDevice(http::Context& c) const;
  void handleSetDeviceActive(http::Context& c) const;
  void handleProbeDevice(http::Context& c) const;
  void handleSyncDeviceTime(http::Context& c) const;
  void handleCollectDevice(http::Context& c) const;
  void handleListDeviceOutages(http::Context& c) const;
  void handleListDeviceUsers(http::Context& c) const;
  void handleListDevicePunches(http::Context& c) const;
  void handleMapDeviceUser(http::Context& c) const;

  // /punches/unmapped
  void handleUnmappedStats(http::Context& c) const;
  void handleListUnmapped(http::Context& c) const;
  void handleListUnmappedPunches(http::Context& c) const;
  void handlePreviewRecalc(http::Context& c) const;
  void handleMapUnmapped(http::Context& c) const;
  void handleBulkMapUnmapped(http::Context& c) const;
  void handleIgnoreUnmapped(http::Context& c) const;
  void handleRestoreUnmapped(http::Context& c) const;
};

// Plugs the "/devices" routes (the quick mapping included) and the
// "/punches/unmapped" routes.
void Plug(api::Router& r, Services svc);

}  // namespace kestrelon::clock
