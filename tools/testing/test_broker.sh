#!/usr/bin/env bash
# The tests' RabbitMQ broker, started by scripts/local-broker (the one way this repository starts
# a private broker) and described by a state file that the tests read.
#
#   test_broker.sh start STATE [OWNER]   # starts a broker; OWNER: the process whose end stops
#                                        # it (default: the caller, such as ctest)
#   test_broker.sh stop STATE [--kill]   # stops it (--kill: at once, not in order) and removes
#                                        # its folder and STATE
#
# STATE holds key=value lines, one a line, read to the end of the line: host, port, user,
# password, vhosts, owner, pid, epmd_pid, dir, state; the broker's folder keeps a copy. Besides
# "/", the broker has the vhosts test-0 … test-<vhosts - 1>: the tests that share one broker each
# take one of them (a file lock next to STATE), so that no test sees another's messages.
# TEST_BROKER_PORT asks for a port (a restart keeps its port); TEST_BROKER_PASSWORD sets the
# password (else one with a random part).
#
# A watchdog stops the broker once OWNER is gone, so a killed test run leaves none behind; each
# start also stops brokers of this script whose owner has ended (a watchdog killed with it).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/local-broker"

readonly broker_user=discovery-test
readonly vhost_count=32

# Sets the local_broker_* variables from a state file, for local_broker_stop.
load_state() {
  local key value
  while IFS='=' read -r key value; do
    case $key in
      pid) local_broker_pid=$value ;;
      epmd_pid) local_broker_epmd_pid=$value ;;
      dir) local_broker_dir=$value ;;
      state) state_file=$value ;;
    esac
  done <"$1"
}

state_value() { sed -n "s/^$2=//p" "$1"; }

json_string() {
  local text=${1//\\/\\\\}
  printf '"%s"' "${text//\"/\\\"}"
}

# The user, the vhosts and the user's permissions on each, loaded by the broker as it boots.
definitions() {
  local password=$1 names=('"/"') n
  for ((n = 0; n < vhost_count; n++)); do names+=("\"test-$n\""); done
  printf '{"users": [{"name": "%s", "password": %s, "tags": "administrator"}],\n' \
    "$broker_user" "$(json_string "$password")"
  printf ' "vhosts": [%s],\n' "$(printf '{"name": %s},' "${names[@]}" | sed 's/,$//')"
  printf ' "permissions": [%s]}\n' "$(printf \
    '{"user": "'"$broker_user"'", "vhost": %s, "configure": ".*", "write": ".*", "read": ".*"},' \
    "${names[@]}" | sed 's/,$//')"
}

# Stops the brokers of earlier runs whose owner has ended.
sweep() {
  local state owner
  for state in /tmp/discovery-broker-*/test-broker.state; do
    [[ -f $state ]] || continue
    owner=$(state_value "$state" owner)
    [[ -n $owner ]] && kill -0 "$owner" 2>/dev/null && continue
    (stop "$state" --kill) || true
  done
}

start() {
  local state=$1 owner=${2:-$PPID}
  sweep
  local port=${TEST_BROKER_PORT:-}
  if [[ -z $port ]]; then
    port=$(local_broker_free_port)
  elif (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    # A restart must come back where its clients reconnect: no other port will do.
    echo "test broker: port $port is taken" >&2
    return 1
  fi
  # Characters that a URL would have to escape: clients must pass credentials as fields.
  local random
  random=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export KELVAROSTA_DISCOVERY_RABBIT_MQ_PASSWORD=${TEST_BROKER_PASSWORD:-"p@ss:w/rd-$random"}
  local defs="$state.definitions.json"
  (umask 077 && definitions "$KELVAROSTA_DISCOVERY_RABBIT_MQ_PASSWORD" >"$defs")
  if ! LOCAL_BROKER_CONF="load_definitions = $defs" local_broker_start "$broker_user" "$port" \
    </dev/null; then
    local_broker_stop
    rm -f "$defs"
    return 1
  fi
  local lines
  lines=$(printf '%s\n' host=127.0.0.1 "port=$LOCAL_BROKER_PORT" "user=$broker_user" \
    "password=$LOCAL_BROKER_PASSWORD" "vhosts=$vhost_count" "owner=$owner" \
    "pid=$local_broker_pid" "epmd_pid=$local_broker_epmd_pid" "dir=$local_broker_dir" \
    "state=$state")
  (umask 077 && echo "$lines" >"$state.tmp" && cp "$state.tmp" "$local_broker_dir/test-broker.state")
  mv "$state.tmp" "$state"
  # The watchdog holds none of the caller's descriptors: ctest waits for a test's output to end.
  setsid bash -c '
    while kill -0 "$1" 2>/dev/null && [[ -f $2 ]]; do sleep 1; done
    [[ -f $2 ]] && bash "$0" stop "$2" --kill' "$0" "$owner" "$local_broker_dir/test-broker.state" \
    </dev/null >/dev/null 2>&1 &
}

stop() {
  [[ -f $1 ]] || return 0
  local state_file=""
  load_state "$1"
  # Nobody needs an orderly shutdown of a broker whose data goes with it.
  if [[ ${2:-} == --kill && -n $local_broker_pid ]]; then
    kill -KILL -- "-$local_broker_pid" 2>/dev/null || true
  fi
  local_broker_stop
  [[ -z $state_file ]] || rm -f "$state_file" "$state_file.definitions.json"
}

if [[ $# -ge 2 && ($1 == start || $1 == stop) ]]; then
  "$@"
  exit
fi
echo "usage: $0 start STATE [OWNER] | stop STATE [--kill]" >&2
exit 2
