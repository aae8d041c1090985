#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's run command on a machine with only the compiler, CMake and the
# Google test libraries: every other package the build looks for is hidden
# from CMake. Configuring must succeed and name what it leaves out; the
# server, built and started, must store a simulated tracker's report.
# Only tracker_server and tracker_sim are built, to keep the test cheap.
#   bare_machine_test.sh SOURCE_DIR [COMPILER_LAUNCHER]
set -euo pipefail
src=$1
launcher=${2:-}

work=$(mktemp -d)
server_pid=
sim_pid=
cleanup() {
    set +e
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { printf 'bare machine: %s\n' "$*" >&2; exit 1; }

# Every package the build looks for, but those a machine of this kind comes
# with: read from the build files, so a package added later is hidden too.
hidden=()
for name in $(grep -rhoE 'find_package\( *[A-Za-z0-9_]+' --include=CMakeLists.txt --include='*.cmake' "$src" |
              sed 's/find_package( *//' | sort -u); do
    case "$name" in GTest | GMock | benchmark | Threads) continue ;; esac
    hidden+=("-DCMAKE_DISABLE_FIND_PACKAGE_$name=TRUE")
done
# Packages found through pkg-config go with it.
hidden+=(-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=TRUE)
echo "hidden: ${hidden[*]}"

extra=()
[ -n "$launcher" ] && extra+=("-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher")
cmake -S "$src" -B "$work/build" "${hidden[@]}" "${extra[@]}" >"$work/configure.out" 2>&1 ||
    { cat "$work/configure.out"; fail "configure failed"; }
cat "$work/configure.out"
grep -q 'libmosquitto-dev.*tracker_forward is not built' "$work/configure.out" ||
    fail "configure did not say that tracker_forward is left out, naming libmosquitto-dev"
grep -q 'libcpp-httplib-dev.*tracker_web is not built' "$work/configure.out" ||
    fail "configure did not say that tracker_web is left out, naming libcpp-httplib-dev"
cmake --build "$work/build" -j2 --target tracker_server tracker_sim >"$work/build.out" 2>&1 ||
    { cat "$work/build.out"; fail "tracker_server or tracker_sim did not build"; }

mkdir "$work/data"
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
listening=
for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    port_in_use "$port" && continue
    (cd "$work/data" && exec env TRACKER_PORT="$port" TRACKER_RESOLVE_NAMES=0 ../build/tracker_server) \
        >"$work/server.out" 2>"$work/server.err" &
    server_pid=$!
    for _ in $(seq 300); do
        grep -q "^Listening on 0.0.0.0 port $port\$" "$work/server.out" && { listening=1; break; }
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$listening" ] && break
    wait "$server_pid" || true
    server_pid=
done
[ -n "$listening" ] || { cat "$work/server.out" "$work/server.err"; fail "the server did not start listening"; }

imei=0350000000000001
"$work/build/tracker_sim" --port "$port" --trackers 1 --interval 1 --duration 120 --imei-base "$imei" \
    >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
gps=$work/data/$imei.gps.txt
for _ in $(seq 600); do
    [ -s "$gps" ] && grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z,' "$gps" && break
    sleep 0.1
done
[ -s "$gps" ] || { cat "$work/server.out" "$work/server.err" "$work/sim.err"; fail "no report stored in $gps"; }
echo "stored: $(head -n 1 "$gps")"
