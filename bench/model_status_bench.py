#!/usr/bin/env python3
"""One model_status poll of a remote server (the test sshd) whose model is
ready, through vantorel-headless: the median of 21 sequential polls, beside
a bare ssh log-in that runs `true` on the same server.

    python3 bench/model_status_bench.py [BUILD_DIR]

Needs the test engine and sshd in the environment (source the docker.env
and ssh.env that tests/support/dockerd.sh and sshd.sh write). Prints two
lines: "model_status poll <ms>" and "bare ssh true <ms>".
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


def main():
    docker_host, image = need("VANTOREL_TEST_DOCKER_HOST"), need("VANTOREL_TEST_IMAGE")
    ssh_port, key, wrapper = need("VANTOREL_TEST_SSH_PORT"), need("VANTOREL_TEST_SSH_KEY"), need("VANTOREL_TEST_SSH_WRAPPER_DIR")
    work = tempfile.mkdtemp(prefix="vantorel-bench-status-")
    model = "bench-ready"
    os.makedirs(os.path.join(work, "models", model))
    os.makedirs(os.path.join(work, "config"))
    server = {"id": str(uuid.uuid4()), "name": "bench", "kind": "remote", "hostname": "127.0.0.1",
              "port": int(ssh_port), "username": "root", "sshKeyPath": key,
              "modelsDirectory": os.path.join(work, "models")}
    settings = {"servers": [server], "selectedServerId": server["id"],
                "vllm": {"image": image, "extraArgs": "", "portRangeStart": PORT, "portRangeEnd": PORT + 9, "gpus": ""},
                "mlx": {"pythonPath": "~/mlx-env/bin/python", "port": 8080}}
    with open(os.path.join(work, "config", "servers.json"), "w") as out:
        json.dump(settings, out)
    env = dict(os.environ, PATH=wrapper + ":" + os.environ["PATH"])
    core = Headless(os.path.join(work, "config"), env)
    args = {"serverId": server["id"], "model": model}
    try:
        started = core.call("start_model", args)
        if "error" in started:
            sys.exit("start_model failed: " + started["error"])
        deadline = time.monotonic() + 60
        while True:
            reply = core.call("model_status", args)
            if reply.get("ok", {}).get("stage") == "ready":
                break
            if time.monotonic() > deadline:
                sys.exit("the model did not become ready: " + json.dumps(reply))
            time.sleep(0.5)
        polls = []
        for _ in range(POLLS):
            begin = time.perf_counter()
            reply = core.call("model_status", args)
            polls.append((time.perf_counter() - begin) * 1000)
            assert reply["ok"]["stage"] == "ready", reply
        logins = []
        for _ in range(POLLS):
            begin = time.perf_counter()
            subprocess.run(["ssh", "-p", ssh_port, "-i", key, "-o", "BatchMode=yes", "root@127.0.0.1", "true"],
                           env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            logins.append((time.perf_counter() - begin) * 1000)
        print(f"model_status poll {statistics.median(polls):.1f}")
        print(f"bare ssh true {statistics.median(logins):.1f}")
    finally:
        core.close()
        subprocess.run(["docker", "rm", "-f", model], env=dict(os.environ, DOCKER_HOST=docker_host),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
