#!/usr/bin/env bash
# The installed library as a client program meets it: installs the build
# into a scratch prefix, checks what was installed (the unit's program,
# the calls the shared library exports, no Tcl in it), builds the README's
# client program with pkg-config against it and runs that program against
# the example daemon, itself the installed one, in a network and host-name
# namespace of its own.  Arguments: cmake, the build directory, the source
# directory, ON when the build is sanitized.
set -euo pipefail
cmake=$1 build=$2 src=$3 sanitize=$4
if [ "$(id -u)" != 0 ]; then
    echo "a private network namespace needs root"
    exit 77
fi
work=$(mktemp -d /tmp/voqinstall.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "client_program: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
for f in sbin/voq include/kz.h lib/libkz.a lib/libkz.so lib/pkgconfig/kz.pc lib/systemd/system/voq.service; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done
unit=$prefix/lib/systemd/system/voq.service
grep -qx "ExecStart=$prefix/sbin/voq -D -d \${QMX_ENVDIR}" "$unit" || fail "unit: $(grep ExecStart "$unit")"
grep -qx "Restart=on-failure" "$unit" || fail "unit: no restart on failure"
grep -qx "EnvironmentFile=-/etc/default/voq" "$unit" || fail "unit: no environment file"

so=$prefix/lib/libkz.so
exported=$(nm -D --defined-only "$so" | awk '$2 == "T" || $2 == "B" || $2 == "D" { print $3 }')
for call in kz_getclustername kz_getmastername kz_clusterinfo kz_gethostinfo kz_gethosttype \
            kz_gethostmodel kz_gethostfactor kz_getmodelfactor kz_info kz_indexnames kz_isclustername \
            kz_sharedresourceinfo isMasterCrossPlatform kz_perror kz_sysmsg kzerrno kz_errmsg \
            kz_readshared kz_readcluster kz_readcluster_ex getmyclustername parsewindow; do
    grep -qx "$call" <<<"$exported" || fail "$call not exported by libkz.so"
done
if ldd "$so" | grep -qi tcl; then fail "libkz.so needs Tcl: $(ldd "$so" | grep -i tcl)"; fi
if nm -D --undefined-only "$so" | grep -qiE ' (Tcl|tcl)'; then fail "libkz.so refers to Tcl"; fi

# The program of the README's "Client programs" section, built as its
# text says.
awk '/^```c$/ { on = 1; next } /^```$/ { if (on) exit } on' "$src/README.md" >"$work/hosts.c"
[ -s "$work/hosts.c" ] || fail "no program in the README"
flags=(-std=c99 -Wall -Wextra -Werror)
[ "$sanitize" = ON ] && flags+=(-fsanitize=address,undefined)
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc "${flags[@]}" -o "$work/hosts" "$work/hosts.c" $(pkg-config --cflags --libs kz) -Wl,-rpath,"$prefix/lib"
ldd "$work/hosts" | grep -q "$prefix/lib/libkz.so" || fail "the program does not use the installed libkz.so"

# The example cluster with this host as voqhost, the first host and master.
conf=$work/conf
mkdir -p "$conf" "$work/log"
for f in qmx.conf qmx.shared qmx.cluster.demo hosts; do
    sed -e "s|@CONFDIR@|$conf|g" -e "s|@SERVERDIR@|$prefix/sbin|g" -e "s|@LOGDIR@|$work/log|g" \
        "$src/examples/$f" >"$conf/$f"
done
export work prefix conf
unshare --net --uts bash -c '
    set -euo pipefail
    ip link set lo up
    hostname voqhost
    export DISABLE_HNAME_SERVER=1
    "$prefix/sbin/voq" -D -d "$conf" >"$work/voq.out" 2>&1 &
    pid=$!
    trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null || true" EXIT
    # The first host becomes master after its start-up wait.
    for i in $(seq 1 150); do
        grep -q "I am the master now" "$work/log/voq.log.voqhost" 2>/dev/null && break
        kill -0 $pid || { cat "$work/voq.out"; exit 1; }
        sleep 0.2
    done
    QMX_ENVDIR=$conf "$work/hosts" >"$work/hosts.out"
' || { cat "$work/hosts.out" "$work/voq.out" "$work/log/voq.log.voqhost" 2>/dev/null | tail -40; fail "the program failed"; }

cat "$work/hosts.out"
expected='cluster demo
master voqhost
host voqhost type LINUX model PC cpufactor 1.0 cpus [1-9][0-9]* mem [1-9][0-9]*M server linux
host hostb type LINUX model FAST cpufactor 2.5 cpus 0 mem 0M server linux cdrom
host hostc type SOLARIS model PC cpufactor 1.0 cpus 0 mem 0M server'
n=0
while IFS= read -r pattern; do
    n=$((n + 1))
    line=$(sed -n "${n}p" "$work/hosts.out")
    grep -qx "$pattern" <<<"$line" || fail "line $n: '$line' is not '$pattern'"
done <<<"$expected"
[ "$(wc -l <"$work/hosts.out")" = 5 ] || fail "$(wc -l <"$work/hosts.out") lines"

# A client program that reads the example configuration itself, without
# the daemon: the installed base library alone, no Tcl.
cc "${flags[@]}" -o "$work/readconf" "$src/tests/install/readconf.c" $(pkg-config --cflags --libs kz) \
    -Wl,-rpath,"$prefix/lib"
if ldd "$work/readconf" | grep -qi tcl; then fail "readconf needs Tcl"; fi
QMX_ENVDIR=$conf DISABLE_HNAME_SERVER=1 "$work/readconf" "$conf" >"$work/readconf.out" 2>"$work/readconf.err" ||
    { cat "$work/readconf.err"; fail "readconf failed"; }
cat "$work/readconf.out"
expected='resources 26 types 2 models 2 indices 11
cluster demo servers ""
admin root
host voqhost LINUX PC server 1 r1m 3.5 resources linux
host hostb LINUX FAST server 1 r1m 3.5 resources linux cdrom
host hostc SOLARIS PC server 1 r1m 2147483648.0 resources
shared licenses 4@[voqhost hostb] 2@[hostc]
cluster far servers "farhost"'
[ "$(cat "$work/readconf.out")" = "$expected" ] || fail "readconf: unexpected output"
echo "client_program: ok"
