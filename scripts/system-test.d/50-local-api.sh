#!/usr/bin/env bash
# The local API with the broker installed before the package: after opening, a password login
# on port 1884 succeeds (and a wrong password fails); after closing, port 1884 is closed.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"
. "$VLB_SRC/tests/system-bed/local-api.sh"

check_local_api local-api
finish
