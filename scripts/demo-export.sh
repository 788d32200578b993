#!/usr/bin/env bash
# Exports last week's attendance of the running demo (scripts/demo.sh) as a
# payroll file, the way an administrator does it through the API: signs in,
# makes a pay period of last week and locks it (review, approve with
# acknowledgement, lock), makes an export profile with a few columns and a
# code map (once), runs the export, lists the batch and downloads the file,
# checking its SHA-256 against the one the batch recorded.
#
#   scripts/demo-export.sh PASSWORD        (or KS_DEMO_ADMIN_PASSWORD)
#
# Environment: PORT (8080), KS_DEMO_ADMIN_USER (admin). The file is saved
# under .run/.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

user=${KS_DEMO_ADMIN_USER:-admin}
password=${1:-${KS_DEMO_ADMIN_PASSWORD:-}}
[ -n "$password" ] || { echo "usage: $0 ADMIN-PASSWORD (the one demo.sh printed)" >&2; exit 2; }
api="http://127.0.0.1:${PORT:-8080}/api/v1"
run=$ROOT/.run
mkdir -p "$run"
jar=$(mktemp)
trap 'rm -f "$jar"' EXIT

call() {  # call METHOD PATH [JSON-BODY]: prints the body, fails on a status >= 400
  local method=$1 path=$2 body=${3:-} out status
  out=$(mktemp)
  if [ -n "$body" ]; then
    status=$(curl -s -o "$out" -w '%{http_code}' -b "$jar" -c "$jar" -X "$method" \
      -H 'Content-Type: application/json' -d "$body" "$api$path")
  else
    status=$(curl -s -o "$out" -w '%{http_code}' -b "$jar" -c "$jar" -X "$method" "$api$path")
  fi
  cat "$out"; rm -f "$out"
  [ "$status" -lt 400 ] || { echo >&2; echo "$method $path answered $status" >&2; return 1; }
}

call POST /auth/login "$(jq -nc --arg u "$user" --arg p "$password" '{username: $u, password: $p}')" >/dev/null

# The seven days up to yesterday: the demo's clocks hold a week of punches.
start=$(date -d "-7 days" +%F)
end=$(date -d "-1 day" +%F)
name="Demo week ending $end"

# The pay period: made (or the demo's newest one, when a rerun's week would
# overlap it), then moved on from wherever it stands: reviewed, approved
# (acknowledging what a demo still has open) and locked.
periods=$(call GET /periods)
period=$(echo "$periods" | jq -r --arg n "$name" '.[]? | select(.name == $n) | .id')
if [ -z "$period" ]; then
  if ! period=$(call POST /periods "$(jq -nc --arg n "$name" --arg s "$start" --arg e "$end" \
                 '{name: $n, start_date: $s, end_date: $e}' )" | jq -r .id); then
    period=$(echo "$periods" | jq -r '[.[]? | select(.name | startswith("Demo week"))][0].id // empty')
    [ -n "$period" ] || exit 1
    echo "using the demo's earlier period $period" >&2
  fi
fi
status=$(call GET /periods | jq -r --arg id "$period" '.[] | select(.id == $id) | .status')
case "$status" in
  open) call POST "/periods/$period/transition" '{"to":"review"}' >/dev/null; status=review ;;
esac
case "$status" in
  review) call POST "/periods/$period/transition" '{"to":"approved","acknowledge":true}' >/dev/null; status=approved ;;
esac
case "$status" in
  approved) call POST "/periods/$period/lock" >/dev/null ;;
esac
call GET "/periods/$period/readiness" | jq -c '{readiness_at_export: .}'

# The profile: per day, with a header, hours as hh:mm, the shift code mapped.
profile=$(call GET /export/profiles | jq -r '.[]? | select(.name == "Demo payroll") | .id')
if [ -z "$profile" ]; then
  profile=$(call POST /export/profiles \
    '{"name":"Demo payroll","target_system":"any","include_header":true,"duration_format":"hh_mm"}' | jq -r .id)
  for col in employee_code:Employee full_name:Name work_date:Date shift_code:Shift worked_hours:Worked \
             rounded_worked_hours:Paid late_minutes:Late early_out_minutes:EarlyOut total_overtime_hours:Overtime \
             day_status:Status; do
    call POST "/export/profiles/$profile/columns" \
      "$(jq -nc --arg s "${col%%:*}" --arg h "${col#*:}" '{source_field: $s, header_label: $h}')" >/dev/null
  done
  call POST "/export/profiles/$profile/code-maps" '{"map_type":"shift","internal_code":"DAY","export_code":"D1"}' >/dev/null
fi

batch=$(call POST "/periods/$period/exports" "$(jq -nc --arg p "$profile" '{profile_id: $p}')")
echo "$batch" | jq '{filename, row_count, sha256_checksum, stored_file_path}'
call GET "/export/batches?limit=3" | jq -r '.[] | "\(.batch_version)\t\(.status)\t\(.filename)"'
id=$(echo "$batch" | jq -r .id)
file="$run/$(echo "$batch" | jq -r .filename)"
curl -s -b "$jar" -o "$file" "$api/export/batches/$id/download"
echo "$(echo "$batch" | jq -r .sha256_checksum)  $file" | sha256sum -c -
head -5 "$file"
