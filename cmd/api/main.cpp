// api: the HTTP JSON API server.
#include <cstdio>
#include <string>

#include "apisetup/setup.h"
#include "common/text.h"
#include "config/config.h"
#include "http/app.h"
#include "http/server.h"
#include "log/log.h"
#include "service/frame.h"

using namespace kestrelon;

namespace {

// ParseInt rejects non-numeric text and the range check keeps 0 to 65535, so ":abc" and "70000"
// both fail with an error worded like a listen failure, for example "listen tcp :70000: invalid
// port".
Result<uint16_t> ParsePort(const std::string& text) {
  auto port = ParseInt(text);
  if (!port || *port < 0 || *port > 65535) return PlainError("listen tcp :" + text + ": invalid port");
  return static_cast<uint16_t>(*port);
}

}  // namespace

int main() {
  service::BlockStopSignals();
  log::SetTimeFormat(log::TimeFormat::kUnixSeconds);
  log::Info().Msg("Starting Brindlemar Kestrelon API server");
  const config::Config cfg = config::Load();
  auto pool = service::ConnectOrDie(cfg);

  http::App app(apisetup::AppOptions());
  // Global middleware is installed before Setup adds the routes; any failure here is reported as a
  // bad CORS_ALLOWED_ORIGINS value.
  if (auto ok = apisetup::UseGlobalMiddleware(app, cfg); !ok) {
    log::Fatal().Err(ok.error()).Msg("Invalid CORS_ALLOWED_ORIGINS");
  }

  const Zone zone = service::LoadZoneOrDie(cfg);
  auto router = apisetup::Setup(app, pool, zone, cfg);
  if (!router) log::Fatal().Err(router.error()).Msg("API set-up failed");

  http::Server server(app);
  auto port = ParsePort(cfg.Port);
  // A parse error skips listening, and both kinds of failure reach the same exit, which closes the
  // pool and returns 1. On success, port holds the value ListenTCP returns, and that value is the
  // one printed below.
  if (port) port = server.ListenTCP("", *port);
  if (!port) {
    log::Error().Err(port.error()).Msg("Server listen error");
    pool->Close();
    return 1;
  }
  server.Start();
  std::printf("%s listening on :%u\n", app.options().appName.c_str(), static_cast<unsigned>(*port));
  std::fflush(stdout);

  service::WaitForStopSignal();
  log::Info().Msg("Shutting down API server...");
  // The server is shut down before the pool is closed, so requests still running can use their
  // connections.
  server.Shutdown();
  log::Info().Msg("Server stopped gracefully");
  pool->Close();
  return 0;
}
