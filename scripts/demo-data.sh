# Demo data for scripts/demo.sh (sourced): simulated clocks registered as
# devices, a department, a day shift, employees with the clocks' user codes
# (created through the employee service), and a roster around today
# generated from weekly patterns and published through the roster service.
# Clock user code 42 punches on the first clock but is mapped to nobody, so
# the unmapped punch queue has a group to show. Safe to run again.
demo_clocks_and_data() {
  local sim="$build_dir/tools/clocksim/clocksim"
  local first_port=${KS_DEMO_CLOCK_PORT:-5510}
  local zone=${SITE_TIMEZONE:-America/Jamaica}
  # The first clock holds a working week of punches (wall times of the site)
  # for every employee; all three generate new punches while running.
  local records="$run/demo-records.csv"
  : >"$records"
  for back in 7 6 5 4 3 2 1; do
    local day
    day=$(date -d "-$back day" +%F)
    [ "$(date -d "$day" +%u)" -ge 6 ] && continue
    for user in $(seq 1 10); do
      printf '%s,%s 07:%02d:00,0,0\n%s,%s 16:%02d:00,0,1\n' "$user" "$day" $((45 + user)) "$user" "$day" $((user * 3)) >>"$records"
    done
    printf '42,%s 08:05:00,0,0\n42,%s 16:35:00,0,1\n' "$day" "$day" >>"$records"
  done
  start clocksim "$sim" \
    --clock "port=$first_port,code=1,zone=$zone,offset=20s,records=$records,rate=1/m,users=1-10,staff=gen:10" \
    --clock "port=$((first_port + 1)),count=2,code=2,zone=$zone,offset=-5s,records=gen:6,rate=1/m,users=1-10,staff=gen:10"
  psql -q -v ON_ERROR_STOP=1 "$DATABASE_URL" <<SQL
INSERT INTO devices (name, ip_address, tcp_port, device_code, location_label)
SELECT 'Demo clock ' || n, '127.0.0.1', $first_port + n - 1, n, 'Demo gate ' || n
FROM generate_series(1, 3) AS n
WHERE NOT EXISTS (SELECT 1 FROM devices d WHERE d.tcp_port = $first_port + n - 1 AND d.ip_address = '127.0.0.1');

INSERT INTO departments (code, name)
SELECT 'OPS', 'Operations' WHERE NOT EXISTS (SELECT 1 FROM departments WHERE code = 'OPS');

INSERT INTO shift_templates (code, name, shift_type, start_time, end_time, unpaid_break_mins, grace_in_mins,
                             grace_out_mins, early_in_allowance_mins, late_out_allowance_mins, expected_work_mins)
SELECT 'DAY', 'Day shift', 'day', '08:00', '16:00', 30, 5, 5, 120, 240, 450
WHERE NOT EXISTS (SELECT 1 FROM shift_templates WHERE code = 'DAY');
SQL
  # The employees and their clock codes are created as an administrator
  # creates them, through the employee service.
  "$build_dir/tools/demoemployees/demoemployees" -department OPS -count 10
  # The roster is made as a supervisor makes one: a weekly pattern per
  # employee, applied around today, then published (which queues the days
  # that are due for the worker).
  "$build_dir/tools/demoroster/demoroster" -shift DAY -days 7
  echo "demo data: 3 simulated clocks on 127.0.0.1:$first_port-$((first_port + 2)), 10 employees with clock codes, a published roster"
  echo "demo data: clock user code 42 is mapped to nobody: see GET /api/v1/punches/unmapped"
}
