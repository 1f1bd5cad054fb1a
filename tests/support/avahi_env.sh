#!/bin/bash
# Runs a command next to a private avahi-daemon that only sees the loopback interface.
#
#   avahi_env.sh [--no-daemon] -- COMMAND [ARGS...]
#       Enters a new network and mount namespace (needs root), brings up a loopback with the MULTICAST
#       flag, starts a private system bus and (unless --no-daemon) an avahi-daemon on it, runs the command
#       and always tears everything down again. Exits with the command's exit code; 2 when the
#       environment cannot be set up. Nothing leaves the machine: the namespace has no other interface.
#
#   avahi_env.sh daemon-start | daemon-stop | daemon-kill | daemon-restart
#       From inside such an environment (RUK_AVAHI_ENV set): start the avahi-daemon and wait until it
#       serves the bus, stop it with SIGTERM, kill it with SIGKILL, or kill it and start a fresh one
#       (an empty cache and nothing published: what a test needs to start from a clean state).
#
# The command sees:
#   DBUS_SYSTEM_BUS_ADDRESS  the private system bus (also at the usual path /run/dbus/system_bus_socket,
#                            since /run is a private tmpfs inside the namespace)
#   RUK_AVAHI_ENV            the environment's working directory in the private /run (dbus.log, avahi.log)
#   RUK_AVAHI_CTL            this script, for the subcommands above
#
# The machine's own loopback, /run and daemons are never touched: every change lives in the namespaces,
# which vanish with their last process.

set -u

readonly SELF="$(readlink -f "${BASH_SOURCE[0]}")"
# Waits poll often: a test restarts the daemon for each of its cases, and what a restart costs beyond
# the daemon's own start-up is mostly the time between two looks.
readonly POLL_SECONDS=0.02
readonly READY_TIMEOUT_POLLS=500   # 10 s for a daemon to come up
readonly STOP_TIMEOUT_POLLS=250    # 5 s for a daemon to end before it is killed
readonly AVAHI_SERVICE="org.freedesktop.Avahi"

die() {
  echo "avahi_env: $*" >&2
  exit 2
}

# ---- helpers used inside the namespace

bus_has_name() {
  dbus-send --system --print-reply --reply-timeout=1000 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}

pid_alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null
}

# running and not yet a zombie (a daemon started by another shell is reaped by someone else, later);
# shell builtins only, as it is asked many times a second
pid_running() {
  pid_alive "$1" || return 1
  local stat state
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  # "pid (comm) S ...": the state follows the last parenthesis
  state="${stat##*) }"
  state="${state%% *}"
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_pid_file() {
  local file="$1" signal="$2" pid polls=0
  [ -f "$file" ] || return 0
  read -r pid <"$file"
  rm -f "$file"
  pid_running "$pid" || return 0
  kill "-$signal" "$pid" 2>/dev/null
  while pid_running "$pid" && [ $polls -lt $STOP_TIMEOUT_POLLS ]; do
    sleep "$POLL_SECONDS"
    polls=$((polls + 1))
  done
  if pid_running "$pid"; then
    kill -KILL "$pid" 2>/dev/null
  fi
  return 0
}

write_avahi_conf() {
  cat >"$RUK_AVAHI_ENV/avahi-daemon.conf" <<'EOF'
[server]
host-name=rukvdc-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
# IPv4 only, like use-ipv6: resolving a service then gives 127.0.0.1 whatever the timing, never ::1
publish-aaaa-on-ipv4=no

[reflector]
enable-reflector=no

[rlimits]
EOF
}

write_dbus_conf() {
  cat >"$RUK_AVAHI_ENV/dbus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Peer"/>
  </policy>
  <include ignore_missing="no">/usr/share/dbus-1/system.d/avahi-dbus.conf</include>
</busconfig>
EOF
}

daemon_start() {
  [ -n "${RUK_AVAHI_ENV:-}" ] || die "daemon-start only works inside avahi_env.sh"
  local pid
  if [ -f "$RUK_AVAHI_ENV/avahi.pid" ] && read -r pid <"$RUK_AVAHI_ENV/avahi.pid" && pid_running "$pid"; then
    return 0
  fi
  # a daemon killed with SIGKILL leaves its pid file behind
  rm -f /run/avahi-daemon/pid
  avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$RUK_AVAHI_ENV/avahi-daemon.conf" \
    </dev/null >>"$RUK_AVAHI_ENV/avahi.log" 2>&1 &
  pid=$!
  local polls=0
  disown "$pid"   # stopped by pid, never waited for; keeps the shell from reporting its end
  echo "$pid" >"$RUK_AVAHI_ENV/avahi.pid"
  until bus_has_name "$AVAHI_SERVICE"; do
    if ! pid_running "$pid" || [ $polls -ge $READY_TIMEOUT_POLLS ]; then
      echo "avahi_env: avahi-daemon did not come up; its log:" >&2
      cat "$RUK_AVAHI_ENV/avahi.log" >&2
      return 2
    fi
    sleep "$POLL_SECONDS"
    polls=$((polls + 1))
  done
  return 0
}

# The killed daemon sends no goodbyes: nobody but itself would hear them, and its cache goes with it.
daemon_restart() {
  daemon_stop daemon-restart KILL
  daemon_start
}

daemon_stop() {
  [ -n "${RUK_AVAHI_ENV:-}" ] || die "$1 only works inside avahi_env.sh"
  stop_pid_file "$RUK_AVAHI_ENV/avahi.pid" "$2"
}

# ---- the environment itself, run inside the new namespaces

teardown() {
  # finish tearing down even when more signals arrive
  trap '' INT TERM HUP
  trap - EXIT
  if [ -n "${commandPid:-}" ] && pid_alive "$commandPid"; then
    kill -TERM "$commandPid" 2>/dev/null
    wait "$commandPid" 2>/dev/null
  fi
  stop_pid_file "$RUK_AVAHI_ENV/avahi.pid" TERM
  stop_pid_file "$RUK_AVAHI_ENV/dbus.pid" TERM
  rm -rf "$RUK_AVAHI_ENV"
}

inner() {
  local startDaemon="$1"
  shift
  # the loopback of a fresh network namespace is down and lacks MULTICAST, which avahi requires
  ip link set lo up || die "cannot bring up the namespace's loopback"
  ip link set lo multicast on || die "cannot set MULTICAST on the namespace's loopback"
  # a private /run keeps the bus socket and avahi's pid file away from the machine's own
  mount -t tmpfs -o mode=0755 ruk-avahi-run /run || die "cannot mount a private /run"
  mkdir -p /run/dbus /run/avahi-daemon
  if [ -d /etc/avahi/services ]; then
    # static services of the machine would be published too
    mount -t tmpfs -o mode=0755 ruk-avahi-services /etc/avahi/services || die "cannot hide /etc/avahi/services"
  fi

  RUK_AVAHI_ENV="$(mktemp -d /run/ruk-avahi-env.XXXXXX)" || die "cannot create a working directory"
  export RUK_AVAHI_ENV
  export RUK_AVAHI_CTL="$SELF"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=/run/dbus/system_bus_socket"
  trap teardown EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  trap 'exit 129' HUP

  write_dbus_conf
  write_avahi_conf
  dbus-daemon --config-file="$RUK_AVAHI_ENV/dbus.conf" --nofork --nopidfile \
    </dev/null >"$RUK_AVAHI_ENV/dbus.log" 2>&1 &
  echo $! >"$RUK_AVAHI_ENV/dbus.pid"
  local polls=0
  until bus_has_name org.freedesktop.DBus; do
    if [ $polls -ge $READY_TIMEOUT_POLLS ]; then
      cat "$RUK_AVAHI_ENV/dbus.log" >&2
      die "the private system bus did not come up"
    fi
    sleep "$POLL_SECONDS"
    polls=$((polls + 1))
  done
  if [ "$startDaemon" = yes ]; then
    daemon_start || exit 2
  fi

  # in the background, so that a signal to this script is handled while the command runs; the command
  # keeps this script's standard input
  "$@" <&0 &
  commandPid=$!
  wait "$commandPid"
  local rc=$?
  commandPid=""
  exit $rc
}

# ---- entry

case "${1:-}" in
  daemon-start) daemon_start; exit $? ;;
  daemon-stop) daemon_stop "$1" TERM; exit $? ;;
  daemon-kill) daemon_stop "$1" KILL; exit $? ;;
  daemon-restart) daemon_restart; exit $? ;;
  --inner)
    shift
    inner "$@"
    ;;
esac

startDaemon=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --no-daemon) startDaemon=no; shift ;;
    --) shift; break ;;
    *) die "usage: avahi_env.sh [--no-daemon] -- COMMAND [ARGS...] | daemon-start | daemon-stop | daemon-kill | daemon-restart" ;;
  esac
done
[ $# -gt 0 ] || die "no command given"
[ "$(id -u)" = 0 ] || die "needs root to create network and mount namespaces (running as uid $(id -u))"
for tool in unshare ip mount dbus-daemon dbus-send avahi-daemon; do
  command -v "$tool" >/dev/null || die "missing tool: $tool"
done
# unshare holds off SIGTERM and SIGINT while it waits, so signals to this script end unshare with SIGKILL;
# --kill-child then hands the environment inside a SIGTERM, on which it tears itself down
unshare --net --mount --propagation private --kill-child=TERM "$SELF" --inner "$startDaemon" "$@" <&0 &
envPid=$!
trap 'kill -KILL "$envPid" 2>/dev/null; wait "$envPid" 2>/dev/null; exit 143' TERM
trap 'kill -KILL "$envPid" 2>/dev/null; wait "$envPid" 2>/dev/null; exit 130' INT
trap 'kill -KILL "$envPid" 2>/dev/null; wait "$envPid" 2>/dev/null; exit 129' HUP
wait "$envPid"
