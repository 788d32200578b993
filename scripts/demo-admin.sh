# First administrator for scripts/demo.sh (sourced): created once with
# adminseed. The password is generated and shown once, or taken from
# KS_DEMO_ADMIN_PASSWORD; it is never written to a file.
demo_admin() {
  local seed="$build_dir/cmd/adminseed/adminseed"
  local user=${KS_DEMO_ADMIN_USER:-admin}
  local password=${KS_DEMO_ADMIN_PASSWORD:-}
  if [ -z "$password" ]; then
    password="Demo-$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 14)"
  fi
  # adminseed is the production provisioning tool: it runs with the
  # production checks, which want a session secret.
  local out
  out=$(printf '%s\n' "$password" | ENV=production SESSION_SECRET=${SESSION_SECRET:-demo-only-secret} "$seed" bootstrap "$user")
  echo "$out"
  case "$out" in
    created*) echo "administrator: $user  password (shown once): $password" ;;
  esac
}
demo_admin
