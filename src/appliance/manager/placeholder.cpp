// The built-in page served when no UI tree is present: the network settings
// of the appliance in one self-contained HTML file.
#include "appliance/manager/ui.h"

namespace kestrelon::appliance::manager {

namespace {

// The page's script first asks /appliance/api/session. An unauthenticated answer sends the browser
// to /login?next=/appliance; otherwise the page shows the name, marked "(recovery)" for recovery
// sessions, and loads /appliance/api/network. Every request echoes the APPLIANCE-XSRF cookie in
// the X-Appliance-XSRF header, or an empty value when the cookie is absent. A non-2xx answer is
// shown in #error, taken from the body's error member, from the raw body when it is not JSON, or
// from the status. The change form stays hidden while a change is pending or networking is managed
// outside the appliance. Its confirm_seconds of 120 must match the reconnect message shown after
// applying.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Appliance network settings</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 2rem auto; max-width: 40rem; padding: 0 1rem; color: #1d2430; }
  h1 { font-size: 1.4rem; }
  fieldset { border: 1px solid #c8ced8; border-radius: 6px; margin: 1rem 0; padding: 1rem; }
  label { display: block; margin: .5rem 0 .2rem; }
  input[type=text], input[type=password] { width: 100%; box-sizing: border-box; padding: .4rem; }
  button { margin: .8rem .5rem 0 0; padding: .45rem 1rem; }
  .error { color: #a3161b; white-space: pre-wrap; }
  .note { color: #3d4a5c; }
  dl { display: grid; grid-template-columns: 10rem 1fr; gap: .3rem 1rem; }
  dt { font-weight: 600; }
  [hidden] { display: none !important; }
</style>
</head>
<body>
<h1>Appliance network settings</h1>
<p id="status" class="note">Loading&hellip;</p>
<section id="current" hidden>
  <dl>
    <dt>Signed in as</dt><dd id="who"></dd>
    <dt>Interface</dt><dd id="iface"></dd>
    <dt>Current address</dt><dd id="addr"></dd>
    <dt>Mode</dt><dd id="mode"></dd>
  </dl>
</section>
<section id="pending" hidden>
  <fieldset>
    <legend>Pending address change</legend>
    <p>The address is changing to <strong id="newaddr"></strong>. Reconnect at the new address and confirm,
      or restore the previous address. Without confirmation the previous address comes back by itself.</p>
    <button type="button" id="confirm">Confirm new address</button>
    <button type="button" id="revert">Restore previous address</button>
  </fieldset>
</section>
<p id="container" class="note" hidden>This host's networking is managed outside the appliance.</p>
<form id="change" hidden>
  <fieldset>
    <legend>Change the address</legend>
    <label><input type="radio" name="mode" value="dhcp" checked> DHCP</label>
    <label><input type="radio" name="mode" value="static"> Static IPv4</label>
    <div id="static" hidden>
      <label for="address">Address with prefix (e.g. 192.168.60.50/24)</label>
      <input type="text" id="address" autocomplete="off">
      <label for="gateway">Gateway</label>
      <input type="text" id="gateway" autocomplete="off">
      <label for="dns">DNS servers (separated by commas or spaces)</label>
      <input type="text" id="dns" autocomplete="off">
    </div>
    <label for="password">Your password (or the recovery credential)</label>
    <input type="password" id="password" autocomplete="current-password">
    <button type="submit">Apply</button>
  </fieldset>
</form>
<p id="error" class="error" role="alert"></p>
<script>
(function () {
  "use strict";
  var $ = function (id) { return document.getElementById(id); };
  function csrf() {
    var m = document.cookie.match(/(?:^|;\s*)APPLIANCE-XSRF=([^;]*)/);
    return m ? decodeURIComponent(m[1]) : "";
  }
  function call(method, path, body) {
    var opts = { method: method, credentials: "same-origin",
                 headers: { "Accept": "application/json", "X-Appliance-XSRF": csrf() } };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return fetch(path, opts).then(function (r) {
      return r.text().then(function (t) {
        var data = {};
        try { data = t ? JSON.parse(t) : {}; } catch (e) { data = { error: t }; }
        if (!r.ok) { throw new Error(data.error || ("request failed with status " + r.status)); }
        return data;
      });
    });
  }
  function showError(e) { $("error").textContent = e && e.message ? e.message : String(e); }
  function clearError() { $("error").textContent = ""; }
  function text(v) { return v === undefined || v === null || v === "" ? "\u2014" : String(v); }

  function render(net) {
    $("iface").textContent = text(net.interface);
    $("addr").textContent = text(net.current_address);
    $("mode").textContent = text(net.mode);
    $("current").hidden = false;
    var pending = net.pending && net.pending.new_address !== undefined ? net.pending : null;
    $("pending").hidden = !pending;
    if (pending) { $("newaddr").textContent = text(pending.new_address); }
    $("container").hidden = !net.container;
    $("change").hidden = !!net.container || !!pending;
    if (net.mode === "static") {
      document.querySelector("input[value=static]").checked = true;
      $("address").value = net.address || "";
      $("gateway").value = net.gateway || "";
      $("dns").value = Array.isArray(net.dns) ? net.dns.join(", ") : (net.dns || "");
    }
    toggleStatic();
  }
  function load() {
    return call("GET", "/appliance/api/network").then(render).catch(showError);
  }
  function toggleStatic() {
    $("static").hidden = !document.querySelector("input[value=static]").checked;
  }
  Array.prototype.forEach.call(document.querySelectorAll("input[name=mode]"), function (r) {
    r.addEventListener("change", toggleStatic);
  });
  $("change").addEventListener("submit", function (ev) {
    ev.preventDefault();
    clearError();
    var mode = document.querySelector("input[name=mode]:checked").value;
    var body = { mode: mode, password: $("password").value, confirm_seconds: 120 };
    if (mode === "static") {
      body.address = $("address").value;
      body.gateway = $("gateway").value;
      body.dns = $("dns").value;
    }
    call("POST", "/appliance/api/network", body).then(function () {
      $("password").value = "";
      $("status").textContent = "The change is being applied. Reconnect at the new address within 120 seconds and confirm it.";
      return load();
    }).catch(showError);
  });
  $("confirm").addEventListener("click", function () {
    clearError();
    call("POST", "/appliance/api/network/confirm").then(function () {
      $("status").textContent = "The new address is confirmed.";
      return load();
    }).catch(showError);
  });
  $("revert").addEventListener("click", function () {
    clearError();
    call("POST", "/appliance/api/network/revert").then(function () {
      $("status").textContent = "The previous address is being restored.";
      return load();
    }).catch(showError);
  });

  call("GET", "/appliance/api/session").then(function (s) {
    if (!s.authenticated) {
      window.location.href = "/login?next=/appliance";
      return;
    }
    $("who").textContent = text(s.name) + (s.mode === "recovery" ? " (recovery)" : "");
    $("status").textContent = s.api_available ? "" : "The attendance API is not reachable.";
    return load();
  }).catch(showError);
})();
</script>
</body>
</html>
)html";

}  // namespace

// Returns a view of a string literal with static storage, so the view stays valid for the whole
// run; ServeUI copies it into each response body. The script sends the DNS field as raw text, but
// when displaying it accepts either a JSON array, joined with commas, or a string.
std::string_view PlaceholderPage() { return kPage; }

}  // namespace kestrelon::appliance::manager
