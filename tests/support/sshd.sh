#!/usr/bin/env bash
# A private OpenSSH server on 127.0.0.1 for the test suites.
#
#   sshd.sh start DIR   start sshd (keys, config and logs in DIR) and write
#                       DIR/ssh.env with the variables the tests read
#   sshd.sh stop DIR    stop the sshd that `start DIR` started, by its pid
#   sshd.sh restart DIR kill that sshd and every connection it serves (as a
#                       server reboot would), then start it on the same port
#
# VANTOREL_TEST_SSH_SET_ENV, when set at start, adds its NAME=value words to
# the log-in environment of remote commands (a test's own hub endpoint, say).
# VANTOREL_TEST_SSH_MAX_SESSIONS, when set at start, is sshd's MaxSessions
# (sessions per connection; 100 otherwise). When VANTOREL_TEST_PODMAN_HOST
# and VANTOREL_TEST_PODMAN_BIN (see podman.sh) are set at start, a second
# port, VANTOREL_TEST_SSH_PODMAN_PORT, serves the same account as a Podman
# host: its PATH starts with the podman-docker `docker` command and
# CONTAINER_HOST names the test Podman service.
#
# Log-in is as the dedicated account vantorel-test (made here on first use,
# shell /bin/sh, in the docker group when there is one) with a key made
# here, never a password; root's account is left as it is. DIR and the
# folders above it must be traversable by that account (mode 711 is
# enough): it reads authorized_keys and its home from DIR. Remote commands
# see PATH=DIR/remote-bin:<system path> (remote-bin emptied at each start), HOME=DIR/remote-home (owned by the
# account, so a remote "~" stays inside DIR) and, when
# VANTOREL_TEST_DOCKER_HOST is set at start, DOCKER_HOST pointing at the
# test Docker engine. A file HOME/.session-start, when present, is sourced
# at each log-in before the command runs (tests use it to stand for a slow
# remote log-in). The ssh
# client is reached through DIR/client-bin/ssh, a wrapper that adds this
# run's client config and known_hosts file and passes every other argument
# through untouched, so the product's own ssh arguments are what is tested.
#
# ssh.env exports:
#   VANTOREL_TEST_SSH_PORT         the port sshd listens on (127.0.0.1)
#   VANTOREL_TEST_SSH_USER         vantorel-test
#   VANTOREL_TEST_SSH_KEY          the client's private key
#   VANTOREL_TEST_SSH_WRAPPER_DIR  DIR/client-bin (put it first on PATH)
#   VANTOREL_TEST_SSH_REMOTE_HOME  DIR/remote-home, the remote "~"
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
user=vantorel-test
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
pid_file="$dir/sshd.pid"
config="$dir/sshd_config"

# The pid in pid_file when it is our sshd and still running (a zombie is
# gone: nothing here reaps orphans).
running_pid() {
  [ -f "$pid_file" ] || return 1
  local pid state
  pid=$(cat "$pid_file" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/stat" ] || return 1
  state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Z]).*/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ "$state" != Z ] && [ "$state" != X ] || return 1
  # Guard against a recycled pid: it must be sshd on our config.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-f $config" || return 1
  echo "$pid"
}

port_listens() {
  if command -v ss >/dev/null 2>&1; then
    ss -Hltn "sport = :$1" 2>/dev/null | grep -q LISTEN
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# The test account, made once per machine and shared by every test sshd.
# Several runs may start at once: a lost race to create it is fine.
ensure_user() {
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd -m -s /bin/sh "$user" 2>/dev/null || id -u "$user" >/dev/null 2>&1 || {
      echo "sshd.sh: cannot create the test account $user" >&2
      exit 1
    }
  fi
  # sshd (without PAM) refuses every log-in to a locked account, keys too;
  # '*' unlocks it and still matches no password.
  if grep -q "^$user:!" /etc/shadow 2>/dev/null; then usermod -p '*' "$user"; fi
  # The engine's socket belongs to the docker group.
  if getent group docker >/dev/null && ! id -nG "$user" | grep -qw docker; then
    usermod -aG docker "$user"
  fi
  # sshd runs ~/.ssh/rc from the account's own home at each log-in; it hands
  # over to the per-run hook in the run's HOME (see above).
  local home rc
  home=$(getent passwd "$user" | cut -d: -f6)
  rc="$home/.ssh/rc"
  if [ ! -f "$rc" ]; then
    mkdir -p "$home/.ssh"
    printf '%s\n' '# Written by the test sshd: the run'"'"'s own log-in hook, if any.' \
      'if [ -f "$HOME/.session-start" ]; then . "$HOME/.session-start"; fi' >"$rc.$$"
    chmod 644 "$rc.$$"
    mv -f "$rc.$$" "$rc"
  fi
}

start() {
  if pid=$(running_pid) && [ -f "$dir/ssh.env" ]; then
    echo "sshd already running (pid $pid) in $dir"
    return 0
  fi
  [ -x /usr/sbin/sshd ] || { echo "sshd.sh: /usr/sbin/sshd is missing (install openssh-server)" >&2; exit 1; }
  # remote-bin holds the fakes of one run's tests, first on the remote PATH:
  # one left by an earlier run in a reused DIR (a curl wrapper into an
  # engine long gone, say) would silently stand in for the real tool.
  rm -rf "$dir/remote-bin"
  mkdir -p /run/sshd "$dir/remote-bin" "$dir/client-bin" "$dir/remote-home"
  chmod 700 "$dir"

  [ -f "$dir/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C vantorel-test-host -f "$dir/host_ed25519"
  [ -f "$dir/client_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C vantorel-test-client -f "$dir/client_ed25519"
  cp "$dir/client_ed25519.pub" "$dir/authorized_keys"
  chmod 600 "$dir/host_ed25519" "$dir/client_ed25519" "$dir/authorized_keys"

  ensure_user
  chmod 711 "$dir"
  chmod 644 "$dir/authorized_keys"
  chown "$user:" "$dir/remote-home"
  chmod 755 "$dir/remote-bin" "$dir/client-bin"
  if ! runuser -u "$user" -- test -r "$dir/authorized_keys"; then
    echo "sshd.sh: $user cannot reach $dir (make the folders above it traversable, e.g. chmod 711)" >&2
    exit 1
  fi

  local remote_path="$dir/remote-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  local set_env="HOME=$dir/remote-home PATH=$remote_path"
  if [ -n "${VANTOREL_TEST_DOCKER_HOST:-}" ]; then
    set_env="$set_env DOCKER_HOST=$VANTOREL_TEST_DOCKER_HOST"
  fi
  if [ -n "${VANTOREL_TEST_SSH_SET_ENV:-}" ]; then
    set_env="$set_env $VANTOREL_TEST_SSH_SET_ENV"
  fi

  cat >"$dir/ssh_config" <<EOF
Host *
  GlobalKnownHostsFile /dev/null
  IdentityAgent none
  UpdateHostKeys no
  CheckHostIP no
EOF

  cat >"$dir/client-bin/ssh" <<EOF
#!/bin/sh
# Hermetic ssh for tests: this run's config and known hosts, then the
# caller's arguments exactly as given.
exec /usr/bin/ssh -F '$dir/ssh_config' -o 'UserKnownHostsFile=$dir/known_hosts' "\$@"
EOF
  chmod 755 "$dir/client-bin/ssh"

  local attempt port pid
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    podman_port=
    podman_match=
    if [ -n "${VANTOREL_TEST_PODMAN_HOST:-}" ] && [ -n "${VANTOREL_TEST_PODMAN_BIN:-}" ]; then
      podman_port=$(free_port)
      [ "$podman_port" != "$port" ] || podman_port=$(free_port)
      podman_match="Match LocalPort $podman_port
  SetEnv HOME=$dir/remote-home PATH=$VANTOREL_TEST_PODMAN_BIN:$remote_path CONTAINER_HOST=$VANTOREL_TEST_PODMAN_HOST"
    fi
    cat >"$config" <<EOF
Port $port
${podman_port:+Port $podman_port}
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.daemon.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $user
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 100:30:200
MaxSessions ${VANTOREL_TEST_SSH_MAX_SESSIONS:-100}
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding local
$podman_match
Match LocalPort $port
  SetEnv $set_env
EOF
    /usr/sbin/sshd -t -f "$config"
    # -r: a connection's child does not execute sshd again. On a loaded
    # machine that start-up alone outlasted clients' 7 s ConnectTimeout
    # ("Connection timed out during banner exchange").
    /usr/sbin/sshd -D -e -r -f "$config" >>"$dir/sshd.log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$pid_file"
    local i
    for i in $(seq 1 100); do
      if port_listens "$port"; then break; fi
      if ! kill -0 "$pid" 2>/dev/null || ! running_pid >/dev/null; then break; fi
      sleep 0.05
    done
    if running_pid >/dev/null && port_listens "$port"; then
      # Known in advance, so no run prints "Permanently added ..." on stderr.
      echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$dir/host_ed25519.pub")" >"$dir/known_hosts"
      if [ -n "$podman_port" ]; then
        echo "[127.0.0.1]:$podman_port $(cut -d' ' -f1,2 "$dir/host_ed25519.pub")" >>"$dir/known_hosts"
      fi
      cat >"$dir/ssh.env" <<EOF
export VANTOREL_TEST_SSH_PORT=$port
export VANTOREL_TEST_SSH_USER=$user
export VANTOREL_TEST_SSH_KEY='$dir/client_ed25519'
export VANTOREL_TEST_SSH_WRAPPER_DIR='$dir/client-bin'
export VANTOREL_TEST_SSH_REMOTE_HOME='$dir/remote-home'
EOF
      if [ -n "$podman_port" ]; then
        echo "export VANTOREL_TEST_SSH_PODMAN_PORT=$podman_port" >>"$dir/ssh.env"
      fi
      echo "sshd listening on 127.0.0.1:$port (pid $pid), env in $dir/ssh.env"
      return 0
    fi
    # Lost the port to someone else, most likely: stop this one and retry.
    kill "$pid" 2>/dev/null || true
    rm -f "$pid_file"
  done
  echo "sshd.sh: sshd did not start; log:" >&2
  tail -n 20 "$dir/sshd.log" >&2 || true
  exit 1
}

stop() {
  local pid
  if pid=$(running_pid); then
    kill "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 50); do
      running_pid >/dev/null || break
      sleep 0.05
    done
    if running_pid >/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    echo "sshd (pid $pid) stopped"
  fi
  rm -f "$pid_file" "$dir/ssh.env"
}

# Every live descendant of a pid, deepest last.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

restart() {
  local pid
  pid=$(running_pid) || { echo "sshd.sh: no sshd of $dir is running" >&2; exit 1; }
  local port
  port=$(sed -n 's/^Port //p' "$config" | head -n 1)
  kill -STOP "$pid" 2>/dev/null || true
  kill -KILL "$pid" $(descendants "$pid") 2>/dev/null || true
  local i
  for i in $(seq 1 100); do
    running_pid >/dev/null || break
    sleep 0.05
  done
  /usr/sbin/sshd -D -e -r -f "$config" >>"$dir/sshd.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$pid_file"
  for i in $(seq 1 100); do
    if port_listens "$port"; then
      echo "sshd restarted on 127.0.0.1:$port (pid $pid)"
      return 0
    fi
    running_pid >/dev/null || break
    sleep 0.05
  done
  echo "sshd.sh: sshd did not restart; log:" >&2
  tail -n 20 "$dir/sshd.log" >&2 || true
  exit 1
}

case "$action" in
  start) start ;;
  stop) stop ;;
  restart) restart ;;
  *) usage ;;
esac
