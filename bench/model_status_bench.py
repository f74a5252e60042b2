#!/usr/bin/env python3
"""One model_status poll of a model that is ready, through vantorel-headless:
the median of 21 sequential polls of a remote server (the test sshd, over
its shared connection) and of "This Computer", beside a bare session on a
multiplexed ssh connection and a fresh ssh log-in, each running `true`.

    python3 bench/model_status_bench.py [BUILD_DIR]

Needs the test engine and sshd in the environment (source the docker.env
and ssh.env that tests/support/dockerd.sh and sshd.sh write; start sshd
after sourcing docker.env, so remote commands reach the same engine).
Prints:
    model_status poll remote <ms>
    model_status poll local <ms>
    bare multiplexed ssh true <ms>
    fresh ssh login true <ms>
    ssh log-ins during the remote polls <count>
The last line must be 0: every poll after the first rides the connection
the first one opened.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
POLLS = 21
PORT = 23480


def need(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: start and source the test services first")
    return value


class Headless:
    def __init__(self, config_dir, env):
        self.proc = subprocess.Popen([os.path.join(BUILD, "vantorel-headless"), "--config-dir", config_dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.next_id = 1

    def call(self, command, args):
        request_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": request_id, "command": command, "args": args}) + "\n")
        self.proc.stdin.flush()
        while True:
            reply = json.loads(self.proc.stdout.readline())
            if reply.get("id") == request_id:
                return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def median_ms(action):
    times = []
    for _ in range(POLLS):
        begin = time.perf_counter()
        action()
        times.append((time.perf_counter() - begin) * 1000)
    return statistics.median(times)


def logins(sshd_log):
    with open(sshd_log, errors="replace") as log:
        return sum(1 for line in log if line.startswith("Accepted publickey"))


def main():
    docker_host, image = need("VANTOREL_TEST_DOCKER_HOST"), need("VANTOREL_TEST_IMAGE")
    netns = need("VANTOREL_TEST_DOCKER_NETNS")
    ssh_port, user, key = need("VANTOREL_TEST_SSH_PORT"), need("VANTOREL_TEST_SSH_USER"), need("VANTOREL_TEST_SSH_KEY")
    wrapper = need("VANTOREL_TEST_SSH_WRAPPER_DIR")
    sshd_log = os.path.join(os.path.dirname(wrapper), "sshd.log")
    work = tempfile.mkdtemp(prefix="vantorel-bench-status-")
    os.chmod(work, 0o711)  # the test sshd's account reads the models folder
    model = "bench-ready"
    os.makedirs(os.path.join(work, "models", model))
    os.chmod(os.path.join(work, "models"), 0o755)
    os.makedirs(os.path.join(work, "config"))
    remote = {"id": str(uuid.uuid4()), "name": "bench", "kind": "remote", "hostname": "127.0.0.1",
              "port": int(ssh_port), "username": user, "sshKeyPath": key,
              "modelsDirectory": os.path.join(work, "models")}
    local = {"id": str(uuid.uuid4()), "name": "This Computer", "kind": "local",
             "modelsDirectory": os.path.join(work, "models")}
    settings = {"servers": [remote, local], "selectedServerId": remote["id"],
                "vllm": {"image": image, "extraArgs": "", "portRangeStart": PORT, "portRangeEnd": PORT + 9, "gpus": ""},
                "mlx": {"pythonPath": "~/mlx-env/bin/python", "port": 8080}}
    with open(os.path.join(work, "config", "servers.json"), "w") as out:
        json.dump(settings, out)
    env = dict(os.environ, PATH=wrapper + ":" + os.environ["PATH"], DOCKER_HOST=docker_host)
    core = Headless(os.path.join(work, "config"), env)
    relay = None
    control = os.path.join(work, "bare-master")
    bare = ["ssh", "-p", ssh_port, "-i", key, "-o", "BatchMode=yes"]
    multiplexed = bare + ["-o", "ControlMaster=auto", "-o", f"ControlPath={control}", "-o", "ControlPersist=60"]
    try:
        remote_args = {"serverId": remote["id"], "model": model}
        local_args = {"serverId": local["id"], "model": model}
        started = core.call("start_model", remote_args)
        if "error" in started:
            sys.exit("start_model failed: " + started["error"])
        # Published ports live in the engine's network namespace; the relay
        # makes the port answer on this machine's loopback, where the
        # server's own probe looks.
        relay = subprocess.Popen(["python3", os.path.join(ROOT, "tests", "support", "netns_relay.py"), netns,
                                  str(PORT)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if relay.stdout.readline().strip() != "ready":
            sys.exit("the port relay did not start")
        deadline = time.monotonic() + 60
        while True:
            reply = core.call("model_status", remote_args)
            if reply.get("ok", {}).get("stage") == "ready":
                break
            if time.monotonic() > deadline:
                sys.exit("the model did not become ready: " + json.dumps(reply))
            time.sleep(0.5)

        def poll(args):
            reply = core.call("model_status", args)
            assert reply.get("ok", {}).get("stage") == "ready", reply

        before = logins(sshd_log)
        remote_ms = median_ms(lambda: poll(remote_args))
        logins_during = logins(sshd_log) - before
        local_ms = median_ms(lambda: poll(local_args))

        def run_true(cmd):
            subprocess.run(cmd + [f"{user}@127.0.0.1", "true"], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        run_true(multiplexed)  # opens the master
        multiplexed_ms = median_ms(lambda: run_true(multiplexed))
        fresh_ms = median_ms(lambda: run_true(bare))
        print(f"model_status poll remote {remote_ms:.1f}")
        print(f"model_status poll local {local_ms:.1f}")
        print(f"bare multiplexed ssh true {multiplexed_ms:.1f}")
        print(f"fresh ssh login true {fresh_ms:.1f}")
        print(f"ssh log-ins during the remote polls {logins_during}")
    finally:
        core.close()
        subprocess.run(multiplexed + ["-O", "exit", f"{user}@127.0.0.1"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if relay:
            relay.kill()
            relay.wait()
        subprocess.run(["docker", "rm", "-f", model], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
