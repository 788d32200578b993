# Demo data for scripts/demo.sh (sourced): simulated clocks registered as
# devices, a department, employees mapped to the clocks' user codes, a day
# shift, and a roster around today generated from weekly patterns and
# published through the roster service. Safe to run again.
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

INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, status)
SELECT 'E' || lpad(n::text, 3, '0'), 'Employee', n::text, (SELECT id FROM departments WHERE code = 'OPS' LIMIT 1),
       'full_time', '2024-01-01', 'active'
FROM generate_series(1, 10) AS n
ON CONFLICT (employee_code) DO NOTHING;

INSERT INTO device_user_mappings (device_id, clock_user_code, employee_id, valid_from)
SELECT NULL, n::text, e.id, '2024-01-01'
FROM generate_series(1, 10) AS n
JOIN employees e ON e.employee_code = 'E' || lpad(n::text, 3, '0')
WHERE NOT EXISTS (SELECT 1 FROM device_user_mappings m WHERE m.clock_user_code = n::text AND m.device_id IS NULL);

INSERT INTO shift_templates (code, name, shift_type, start_time, end_time, unpaid_break_mins, grace_in_mins,
                             grace_out_mins, early_in_allowance_mins, late_out_allowance_mins, expected_work_mins)
SELECT 'DAY', 'Day shift', 'day', '08:00', '16:00', 30, 5, 5, 120, 240, 450
WHERE NOT EXISTS (SELECT 1 FROM shift_templates WHERE code = 'DAY');
SQL
  # The roster is made as a supervisor makes one: a weekly pattern per
  # employee, applied around today, then published (which queues the days
  # that are due for the worker).
  "$build_dir/tools/demoroster/demoroster" -shift DAY -days 7
  echo "demo data: 3 simulated clocks on 127.0.0.1:$first_port-$((first_port + 2)), 10 employees, a published roster"
}
