# Helpers of scripts/run.sh, apart from it so that the tests run the same code:
#   source scripts/run-lib.sh

# root_settings FILE NAME=VALUE...: writes the install root's settings (ROOT/etc/tirvan.env),
# which the root's programs read from beside their own folder however they are started
# (the environment still overrides them). Replaced whole, by a rename.
root_settings() {
  local file=$1 line
  shift
  {
    echo "# The settings of this install root's programs, written by scripts/run.sh at each run."
    echo "# One NAME=VALUE a line, read as it stands (never run); the environment overrides it."
    for line in "$@"; do
      if [[ $line != TIRVAN_*=* || $line == *$'\n'* ]]; then
        echo "root_settings: not a setting: $line" >&2
        return 1
      fi
      printf '%s\n' "$line"
    done
  } >"$file.new" && mv -f "$file.new" "$file"
}

# service_errors ROOT [OUTPUT]: what a service that did not come up said: the last error
# lines of its log (ROOT/log/Log.txt) and the end of the output the service manager kept.
service_errors() {
  local root=$1 output=${2:-} lines
  lines=$(grep -a '\[ERROR\]' "$root/log/Log.txt" 2>/dev/null | tail -n 5 || true)
  if [[ ! -e $root/log/Log.txt ]]; then
    echo "The service's log $root/log/Log.txt is missing: the service ended before it opened it."
  elif [[ -n $lines ]]; then
    echo "The service's log $root/log/Log.txt ends with these errors:"
    sed 's/^/  /' <<<"$lines"
  else
    echo "The service's log $root/log/Log.txt holds no error."
  fi
  if [[ -n $output && -s $output ]]; then
    echo "The end of its output $output:"
    tail -n 5 "$output" | sed 's/^/  /'
  fi
}

# port_answers PORT: something on this machine answers on the loopback TCP port.
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# port_taken ROOT PORT: that another program holds the service's local port, and how to
# give the root another one (TIRVAN_PORT), with a port above it that nothing answers on and
# that is not the tray program's listener (TIRVAN_TRAY_LOGIN_PORT, 15003).
port_taken() {
  local root=$1 port=$2 other
  other=$((port + 1))
  while ((other < 65535)) && { ((other == ${TIRVAN_TRAY_LOGIN_PORT:-15003})) || port_answers "$other"; }; do
    other=$((other + 1))
  done
  echo "The service cannot listen on port $port: another program holds it (ss -ltnp 'sport = :$port' names it)."
  echo "Stop that program, or give the root another port with the setting TIRVAN_PORT, which the"
  echo "root keeps for the service and the tray program:"
  echo "  TIRVAN_PORT=$other bash scripts/run.sh $root"
}

# instance_lock_path ROOT: the single-instance lock file the service of ROOT takes, chosen
# as the service chooses it (InstanceLockPath in service/app/service_init.cpp, whose
# header holds the name): in $TIRVAN_LOCK_DIR, else in /run/lock where it may write there
# (as root: one lock for the machine), else in ROOT/etc.
instance_lock_path() {
  local root=$1 name dir=${TIRVAN_LOCK_DIR:-}
  name=$(sed -n 's/.*kInstanceLockName = "\([^"]*\)".*/\1/p' \
    "$(dirname "${BASH_SOURCE[0]}")/../service/app/service_init.h")
  if [[ -z $dir ]]; then
    if [[ -w /run/lock && -x /run/lock ]]; then dir=/run/lock; else dir=$root/etc; fi
  fi
  echo "$dir/$name.lock"
}

# lock_holder FILE: "process PID (COMMAND)" of the process that holds FILE's lock (flock),
# from /proc/locks; empty when no holder is found.
lock_holder() {
  local file=$1 major minor inode pid command
  read -r major minor inode < <(stat -L -c '%Hd %Ld %i' "$file" 2>/dev/null) || return 0
  # Granted locks only ("->" marks a waiter); its device as /proc/locks writes it, or only
  # its inode where a layered file system names another device.
  pid=$(awk -v key="$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")" -v inode=":$inode" '
    $2 == "FLOCK" && $6 == key { print $5; found = 1; exit }
    $2 == "FLOCK" && substr($6, length($6) - length(inode) + 1) == inode && !other { other = $5 }
    END { if (!found && other) print other }' /proc/locks 2>/dev/null)
  [[ -n $pid ]] || return 0
  command=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | sed 's/ $//')
  echo "process $pid (${command:-its command cannot be read})"
}

# another_instance ROOT: why the service of ROOT found its single-instance lock taken: the
# lock file, the process that holds it and the way to run beside it.
another_instance() {
  local root=$1 lock holder
  lock=$(instance_lock_path "$root")
  holder=$(lock_holder "$lock")
  echo "Another TirvanClient already runs on this machine: ${holder:-a process it cannot name} holds"
  echo "the service's single-instance lock $lock."
  echo "Stop it, or give this root a lock folder of its own with the setting TIRVAN_LOCK_DIR"
  echo "(kept in $root/etc/tirvan.env for the root's programs):"
  echo "  TIRVAN_LOCK_DIR=$root/lock bash scripts/run.sh $root"
}

# web_manifest SITE VERSION DEMO OUT: the routes tirvan-web serves for the run script (with
# --root SITE): those of SITE/manifest, where the version page offers VERSION, the
# installed program's, so the update check finds nothing new; with DEMO 1 it offers the
# site's newer version instead, for the update demo.
web_manifest() {
  local site=$1 version=$2 demo=$3 out=$4
  if [[ $demo == 1 ]]; then
    cp "$site/manifest" "$out.new"
  else
    [[ $version =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || {
      echo "web_manifest: not a version: $version" >&2
      return 1
    }
    while [[ $version =~ ^[0-9]+(\.[0-9]+){0,2}$ ]]; do version+=.0; done
    sed "s#^/tirvan/update-pc.html file=tirvan/update-pc.txt .*#/tirvan/update-pc.html type=text/html;charset=utf-8 expand body={\"version\":\"$version\",\"down\":\"{base}/files/TirvanSetup.sh\",\"md5\":\"{md5:files/TirvanSetup.sh}\",\"size\":\"{size:files/TirvanSetup.sh}\"}#" \
      "$site/manifest" >"$out.new"
    grep -q "\"version\":\"$version\"" "$out.new" || {
      echo "web_manifest: $site/manifest has no version page to replace" >&2
      rm -f "$out.new"
      return 1
    }
  fi
  mv -f "$out.new" "$out"
}
