#!/usr/bin/env bash
# Installs what is missing, builds voq and runs it in the foreground on the
# example cluster (this machine is its first host and first master; the
# other two hosts stay absent), with its configuration written for this
# machine's host name into a scratch directory.  Stop it with Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j"$(nproc)" --target voq

dir=$(mktemp -d /tmp/voq-example.XXXXXX)
host=$(hostname)
mkdir -p "$dir/log"
for f in qmx.conf qmx.shared qmx.cluster.demo hosts; do
    sed -e "s|@CONFDIR@|$dir|g" -e "s|@SERVERDIR@|$top/build|g" -e "s|@LOGDIR@|$dir/log|g" \
        -e "s|\bvoqhost\b|$host|g" "$top/examples/$f" >"$dir/$f"
done
echo "configuration in $dir; voq logs to this terminal" >&2
export DISABLE_HNAME_SERVER=1
exec "$top/build/voq" -2 -d "$dir"
