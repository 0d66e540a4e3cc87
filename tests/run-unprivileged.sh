#!/usr/bin/env bash
# Runs a test program as an unprivileged user (nobody), for whom the scanners are held in a
# user namespace of their own instead of root's plain PID namespace:
#   run-unprivileged.sh PROGRAM [ARGUMENTS...]
# Only root can switch users; anyone else runs every test unprivileged already, and this run
# is reported as skipped (exit status 77).
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
    echo "not run: this user is not root, so the whole suite already runs unprivileged"
    exit 77
fi
cd /tmp
exec setpriv --reuid 65534 --regid 65534 --clear-groups env HOME=/tmp "$@"
