# shellcheck shell=bash
# The local API checks of the system test, shared by the scenarios with the broker installed
# before and after the package. Sourced after lib.sh.

# A login on the local listener with USER and PASSWORD publishes one message.
local_login() { mosquitto_pub -h 127.0.0.1 -p 1884 -u "$1" -P "$2" -i "vlb-bed-$RANDOM" -q 1 -t vlb-bed/login -m x; }

# The local API control request; prints the answer as JSON.
control_local_api() { # <op> [user password]
  local value="{\"op\":\"$1\"}"
  [ $# -ge 3 ] && value="{\"op\":\"$1\",\"username\":\"$2\",\"password\":\"$3\"}"
  vlbctl --json --timeout 5m send cmd.gateway.control_local_api --val-t str_map --val "$value"
}

# check_local_api NAME: opens, logs in, closes, is refused; reported as NAME.
check_local_api() {
  local answer
  answer=$(control_local_api enable_local_zent bed-user bed-pass-1 2>>"$VLB_BED/checks.log")
  expect "opening answered enabled" grep -q '"op":"enabled"' <<<"$answer"
  expect "opening answered no error" grep -q '"error":""' <<<"$answer"
  expect "the password login on 1884 succeeds" wait_for 60 local_login bed-user bed-pass-1
  expect_not "a wrong password is let in" local_login bed-user wrong-password
  expect "the daemon answers again after the broker's restart" wait_for 60 daemon_answers
  # The task holds the operation lock until both restarts are done.
  sleep 8
  answer=$(control_local_api disable_local_zent 2>>"$VLB_BED/checks.log")
  expect "closing answered disabled" grep -q '"op":"disabled"' <<<"$answer"
  expect "port 1884 is closed after closing" \
    wait_for 60 bash -c '! mosquitto_pub -h 127.0.0.1 -p 1884 -u bed-user -P bed-pass-1 -t vlb-bed/login -m x'
  expect "the daemon answers again after the broker's restart" wait_for 60 daemon_answers
  sleep 8
  report "$1"
}
