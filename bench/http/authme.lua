-- wrk script for bench/http/authme.sh: every request is GET /api/v1/auth/me
-- carrying the session cookie of one signed-in user (KS_SESSION, the token).
-- At the end it prints one machine-readable line with the figures the shell
-- script reads, so no unit conversion of wrk's own report is needed.
local token = os.getenv("KS_SESSION")
if token == nil or token == "" then
  error("KS_SESSION (the ks_session token) is not set")
end

wrk.method = "GET"
wrk.headers["Cookie"] = "ks_session=" .. token
wrk.headers["Accept"] = "application/json"

-- No response() callback: defining one makes wrk parse every answer in Lua,
-- which would slow the load generator down. Refused answers show up in
-- summary.errors.status (any status outside 2xx and 3xx).
function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "authme-wrk requests=%d seconds=%.3f rps=%.1f p50_us=%d p99_us=%d max_us=%d non2xx=%d socket_errors=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50), latency:percentile(99), latency.max,
    summary.errors.status,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
