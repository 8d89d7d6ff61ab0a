#!/usr/bin/env bash
# A daemon started on the same broker right after the previous one stopped handles commands at
# once: restarts in a row, each followed at once by a ping and an app status.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"

for round in 1 2 3; do
  expect "round $round: the restart completes" systemctl restart vlbodvar.service
  expect "round $round: the new daemon answers a ping" vlbctl --timeout 10s ping
  expect "round $round: the new daemon answers an app status" vlbctl --timeout 10s app status vlb-bed-app
done
# Stopped and started again by hand, with the broker keeping the old session meanwhile.
expect "a stop completes" systemctl stop vlbodvar.service
expect "a start completes" systemctl start vlbodvar.service
expect "the daemon started after a stop answers" vlbctl --timeout 10s ping
report restart-answers
finish
