// api: the HTTP JSON API server.
#include <cstdio>
#include <string>

#include "api/router.h"
#include "common/text.h"
#include "config/config.h"
#include "http/app.h"
#include "http/middleware.h"
#include "http/server.h"
#include "log/log.h"
#include "service/frame.h"

using namespace kestrelon;

namespace {

std::string JoinOrigins(const std::vector<std::string>& origins) {
  std::string out;
  for (const auto& o : origins) out += (out.empty() ? "" : ",") + o;
  return out;
}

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

  http::AppOptions appOpts;
  appOpts.serverHeader = "Kestrelon";
  appOpts.appName = "Brindlemar Kestrelon API";
  http::App app(appOpts);
  app.Use(http::Recover());
  app.Use(http::AccessLog());
  http::CorsOptions corsOpts;
  corsOpts.allowOrigins = JoinOrigins(cfg.AllowedOrigins);
  corsOpts.allowCredentials = true;
  auto cors = http::Cors(corsOpts);
  if (!cors) log::Fatal().Err(cors.error()).Msg("Invalid CORS_ALLOWED_ORIGINS");
  app.Use(*cors);

  const Zone zone = service::LoadZoneOrDie(cfg);
  auto router = api::Setup(app, pool, zone, cfg);

  http::Server server(app);
  auto port = ParsePort(cfg.Port);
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
  server.Shutdown();
  log::Info().Msg("Server stopped gracefully");
  pool->Close();
  return 0;
}
