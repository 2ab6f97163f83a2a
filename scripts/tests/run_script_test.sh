#!/usr/bin/env bash
# scripts/run.sh beside another service, which holds the single-instance lock (here a
# stand-in process holds it): the run fails, names the lock file, the process that holds
# it and the setting that gives a root a lock folder of its own, says that the service's
# log is missing, and leaves none of the servers it started running. Run again with a lock
# folder of the root's own, it starts the service and keeps that folder in the root's
# settings, where tirvan-sc finds the root with an empty environment. Beside a program that
# holds the port given to the root, the run fails, says so and names the setting that
# gives the root another port; the run it proposes starts the service.
#   bash scripts/tests/run_script_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd -P)
source_dir=$(cd "$(dirname "$0")/../.." && pwd -P)
tmp=$(mktemp -d)
root=$tmp/root
holder=

# The processes that run a program of the root.
root_processes() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [[ $exe == "$root/bin/"* ]] && echo "${p#/proc/} $exe"
  done
  return 0
}
cleanup() {
  local pid _
  [[ -n $holder ]] && kill "$holder" 2>/dev/null
  while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done < <(root_processes)
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- what run.sh said:" >&2
  cat "$tmp/out" >&2
  exit 1
}
expect() { grep -qF -- "$1" "$tmp/out" || fail "run.sh did not say: $1"; }
# Waits up to 20 s for a condition (a command) to hold.
wait_for() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}
# run.sh with no setting but those given (and the sanitizers' options of a sanitizer
# build), as a user's shell starts it.
sanitizer_options=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [[ -n ${!v:-} ]] && sanitizer_options+=("$v=${!v}")
done
run() {
  env -i PATH="$PATH" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" TIRVAN_BUILD_DIR="$build" \
    TIRVAN_NO_BUILD=1 TIRVAN_PORT=0 "${sanitizer_options[@]+"${sanitizer_options[@]}"}" "$@" \
    bash "$source_dir/scripts/run.sh" "$root" >"$tmp/out" 2>&1
}

name=$(sed -n 's/.*kInstanceLockName = "\([^"]*\)".*/\1/p' "$source_dir/service/app/service_init.h")
[[ -n $name ]] || fail "no lock name in service/app/service_init.h"
mkdir -p "$tmp/home" "$tmp/lock"
lock=$tmp/lock/$name.lock
: >"$lock"
# One process that holds the lock and becomes "sleep", kept off the test's output.
flock --no-fork "$lock" sleep 600 </dev/null >/dev/null 2>&1 &
holder=$!
held() { ! flock -n -E 99 "$lock" true; }
wait_for held || fail "the stand-in did not take the lock"

status=0
run TIRVAN_LOCK_DIR="$tmp/lock" || status=$?
[[ $status == 1 ]] || fail "run.sh ended with $status, not 1"
expect "Another TirvanClient already runs on this machine: process $holder (sleep 600) holds"
expect "the service's single-instance lock $lock."
expect "TIRVAN_LOCK_DIR=$root/lock bash scripts/run.sh $root"
expect "The service's log $root/log/Log.txt is missing"
for server in central rendezvous web; do
  expect "Stopped the $server server this run started"
  [[ ! -e $root/$server/$server.pid ]] || fail "$server.pid is left behind"
done
left=$(root_processes)
[[ -z $left ]] || fail "left running: $left"

# A lock folder of the root's own: the service runs beside the other.
run TIRVAN_LOCK_DIR="$tmp/own-lock" || fail "run.sh with its own lock folder ended with $?"
expect "Tirvan is running."
grep -qxF "TIRVAN_LOCK_DIR=$tmp/own-lock" "$root/etc/tirvan.env" || fail "tirvan.env has no lock folder"
[[ -e $tmp/own-lock/$name.lock ]] || fail "the service took no lock in its own folder"
state=$(env -i PATH="$PATH" "$root/bin/tirvan-sc" query Tirvan) || true
[[ $state == RUNNING ]] || fail "tirvan-sc of the root says $state"
stop_root() {
  env -i PATH="$PATH" "$root/bin/tirvan-sc" stop Tirvan >/dev/null || fail "tirvan-sc cannot stop it"
  kill "$(cat "$root/central/central.pid")" "$(cat "$root/rendezvous/rendezvous.pid")" "$(cat "$root/web/web.pid")"
  wait_for no_root_process || fail "left running after the stop commands: $(root_processes)"
}
no_root_process() { [[ -z $(root_processes) ]]; }
stop_root

# Another program holds the port given to the root (tirvan-web stands in for it): on the
# loopback address the script asks (it finds it before it starts the service), then on
# another one, which the script does not see and the service's start fails on (4130). Each
# run says so, names the setting that gives the root another port, and leaves no server
# running; the run the script proposes then starts the service on that port, which the root
# keeps for the tray program.
mkdir -p "$tmp/site"
for address in 127.0.0.1 127.0.0.2; do
  : >"$tmp/holder.out"
  "$build/peers/web/tirvan-web" --listen "$address:0" --root "$tmp/site" >"$tmp/holder.out" 2>&1 </dev/null &
  holder=$!
  has_port() { grep -q "^listening on $address:[0-9]*$" "$tmp/holder.out"; }
  wait_for has_port || fail "no program holds a port on $address: $(cat "$tmp/holder.out")"
  taken=$(sed -n "s/^listening on $address:\([0-9]*\)$/\1/p" "$tmp/holder.out")
  status=0
  run TIRVAN_LOCK_DIR="$tmp/own-lock" TIRVAN_PORT="$taken" || status=$?
  [[ $status == 1 ]] || fail "run.sh beside a program that holds its port on $address ended with $status, not 1"
  expect "The service cannot listen on port $taken: another program holds it"
  expect "give the root another port with the setting TIRVAN_PORT"
  if [[ $address == 127.0.0.1 ]]; then expect "Tirvan was not started."; else expect "exit code 4130"; fi
  for server in central rendezvous web; do expect "Stopped the $server server this run started"; done
  wait_for no_root_process || fail "left running ($address): $(root_processes)"
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=
done
proposed=$(sed -n "s#^  TIRVAN_PORT=\([0-9]*\) bash scripts/run.sh $root\$#\1#p" "$tmp/out")
[[ -n $proposed ]] || fail "run.sh proposed no run with another port"
run TIRVAN_LOCK_DIR="$tmp/own-lock" TIRVAN_PORT="$proposed" || fail "the proposed run ended with $?"
expect "The service's local port is now $proposed (TIRVAN_PORT)."
expect "Tirvan is running."
grep -qxF "TIRVAN_SERVICE_PORT=$proposed" "$root/etc/tirvan.env" || fail "tirvan.env does not give the tray port $proposed"
stop_root
echo "ok"
