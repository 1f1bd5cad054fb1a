#!/bin/bash
# Runs a command in a private network and mount namespace in which the fake weather cloud
# (weather_cloud_server.py) answers under the service's own name, api.netatmo.com, on port 443, so
# that a client with its default settings reaches it and nothing else.
#
#   weather_cloud_env.sh [--fake-arg ARG]... -- COMMAND [ARGS...]
#
# Inside the namespace: the loopback is up and is the only interface; /etc/hosts is a bind-mounted
# copy that maps api.netatmo.com to 127.0.0.1; a throw-away CA has issued the fake's certificate for
# that name; the fake listens on 127.0.0.1:443 (API and token endpoint) and on a free port (control).
# --fake-arg hands an argument on to weather_cloud_server.py (e.g. --fake-arg --token-lifetime
# --fake-arg 5). Exits with the command's exit code; 2 when the environment cannot be set up.
#
# The command sees:
#   SSL_CERT_FILE                    the test CA (HTTPS clients trust it in place of the system's CAs)
#   RUK_WEATHER_CLOUD_CONTROL_PORT   the fake's control port on 127.0.0.1
#   RUK_WEATHER_CLOUD_ENV            the environment's working directory, under $TMPDIR (fake.log)
#
# The machine's own network, /etc/hosts and trust store are never touched: every change lives in the
# namespaces, which vanish with their last process.

set -u

readonly SELF="$(readlink -f "${BASH_SOURCE[0]}")"
readonly HERE="$(dirname "$SELF")"
readonly API_NAME="api.netatmo.com"
readonly READY_TIMEOUT_TENTHS=100   # 10 s for the fake to come up
readonly OPENSSL=/usr/bin/openssl
readonly PYTHON=/usr/bin/python3

die() {
  echo "weather_cloud_env: $*" >&2
  exit 2
}

# ---- inside the namespaces

teardown() {
  trap '' INT TERM HUP
  trap - EXIT
  if [ -n "${commandPid:-}" ] && kill -0 "$commandPid" 2>/dev/null; then
    kill -TERM "$commandPid" 2>/dev/null
    wait "$commandPid" 2>/dev/null
  fi
  exec 3>&-   # the fake ends when its stdin closes
  if [ -n "${fakePid:-}" ] && kill -0 "$fakePid" 2>/dev/null; then
    kill -TERM "$fakePid" 2>/dev/null
    wait "$fakePid" 2>/dev/null
  fi
  [ -n "${RUK_WEATHER_CLOUD_ENV:-}" ] && rm -rf "$RUK_WEATHER_CLOUD_ENV"
}

make_certificates() {
  local dir="$1"
  "$OPENSSL" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/ca.key" \
    -out "$dir/ca.pem" -days 2 -subj /CN=weather-cloud-test-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 ||
    return 1
  "$OPENSSL" req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/server.key" \
    -out "$dir/server.csr" -subj "/CN=$API_NAME" >/dev/null 2>&1 || return 1
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$API_NAME" \
    >"$dir/server.ext"
  "$OPENSSL" x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 1 -days 2 \
    -out "$dir/server.pem" -extfile "$dir/server.ext" >/dev/null 2>&1
}

inner() {
  ip link set lo up || die "cannot bring up the namespace's loopback"
  RUK_WEATHER_CLOUD_ENV="$(mktemp -d "${TMPDIR:-/tmp}/ruk-weather-cloud-env.XXXXXX")" || die "cannot create a working directory"
  export RUK_WEATHER_CLOUD_ENV
  trap teardown EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  trap 'exit 129' HUP
  local dir="$RUK_WEATHER_CLOUD_ENV"

  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\t%s\n' "$API_NAME" >"$dir/hosts"
  mount --bind "$dir/hosts" /etc/hosts || die "cannot bind-mount the namespace's /etc/hosts"
  make_certificates "$dir" || die "cannot make the test CA and certificate (openssl)"

  local fakeArgs=()
  while [ "$1" != "--" ]; do
    fakeArgs+=("$1")
    shift
  done
  shift

  mkfifo "$dir/fake.stdin" || die "cannot create the fake's stdin"
  "$PYTHON" "$HERE/weather_cloud_server.py" --listen "https:$dir/server.pem:$dir/server.key:443" \
    --listen control "${fakeArgs[@]}" <"$dir/fake.stdin" >"$dir/fake.ports" 2>"$dir/fake.log" &
  fakePid=$!
  exec 3>"$dir/fake.stdin"
  local tenths=0
  until [ -s "$dir/fake.ports" ]; do
    if ! kill -0 "$fakePid" 2>/dev/null || [ $tenths -ge $READY_TIMEOUT_TENTHS ]; then
      cat "$dir/fake.log" >&2
      die "the fake weather cloud did not come up"
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  local word apiPort controlPort
  read -r word apiPort controlPort <"$dir/fake.ports"
  [ "$word" = PORTS ] && [ "$apiPort" = 443 ] && [ -n "$controlPort" ] || die "the fake reported no ports"

  export SSL_CERT_FILE="$dir/ca.pem"
  unset SSL_CERT_DIR
  export RUK_WEATHER_CLOUD_CONTROL_PORT="$controlPort"

  # in the background, so that a signal to this script is handled while the command runs
  "$@" <&0 &
  commandPid=$!
  wait "$commandPid"
  local rc=$?
  commandPid=""
  exit $rc
}

# ---- entry

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
fi

fakeArgs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fake-arg)
      [ $# -ge 2 ] || die "--fake-arg needs a value"
      fakeArgs+=("$2")
      shift 2
      ;;
    --) shift; break ;;
    *) die "usage: weather_cloud_env.sh [--fake-arg ARG]... -- COMMAND [ARGS...]" ;;
  esac
done
[ $# -gt 0 ] || die "no command given"
[ "$(id -u)" = 0 ] || die "needs root to create network and mount namespaces (running as uid $(id -u))"
for tool in unshare ip mount mkfifo; do
  command -v "$tool" >/dev/null || die "missing tool: $tool"
done
[ -x "$OPENSSL" ] || die "missing tool: $OPENSSL"
[ -x "$PYTHON" ] || die "missing tool: $PYTHON"
# unshare holds off SIGTERM and SIGINT while it waits, so signals to this script end unshare with SIGKILL;
# --kill-child then hands the environment inside a SIGTERM, on which it tears itself down
unshare --net --mount --propagation private --kill-child=TERM "$SELF" --inner "${fakeArgs[@]}" -- "$@" <&0 &
envPid=$!
trap 'kill -KILL "$envPid" 2>/dev/null; wait "$envPid" 2>/dev/null; exit 143' TERM
trap 'kill -KILL "$envPid" 2>/dev/null; wait "$envPid" 2>/dev/null; exit 130' INT
trap 'kill -KILL "$envPid" 2>/dev/null; wait "$envPid" 2>/dev/null; exit 129' HUP
wait "$envPid"
exit $?
