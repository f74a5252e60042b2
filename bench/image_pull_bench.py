#!/usr/bin/env python3
"""The app's image pull beside a plain `docker pull` of the same image
through the same slow relay, and the cost of an image_status poll while the
pull runs, through vantorel-headless on the test sshd (its shared
connection).

    python3 bench/image_pull_bench.py [BUILD_DIR]

Needs the test engine and sshd in the environment (source docker.env and
ssh.env from tests/support/dockerd.sh and sshd.sh) and Debian's
docker-registry. Starts a private registry with a throttling relay in the
engine's namespace (tests/support/throttle_relay.py), pushes the stand-in
image with one extra random layer, and times, in three alternating rounds:
a plain pull, and the app's pull (pull_image, then image_status every
100 ms until the image is there) with each status poll and, between polls,
test_connection on the same shared connection as the floor. Prints medians:
    plain docker pull (median of 3) <ms>
    app pull_image until the job ended (median of 3) <ms>
    app pull_image until a poll saw the image (median of 3) <ms>
    image_status poll during the pull (median) <ms>
    test_connection on the same connection (median) <ms>
    image_status polls <count>
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
LAYER_MB = 100
RATE = 20_000_000  # bytes a second: a pull of about 5 s
ROUNDS = 3


def need(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: start and source the test services first")
    return value


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    netns = need("VANTOREL_TEST_DOCKER_NETNS")
    ssh_port, user, key = need("VANTOREL_TEST_SSH_PORT"), need("VANTOREL_TEST_SSH_USER"), need("VANTOREL_TEST_SSH_KEY")
    wrapper = need("VANTOREL_TEST_SSH_WRAPPER_DIR")
    env = dict(os.environ, PATH=wrapper + ":" + os.environ["PATH"], DOCKER_HOST=docker_host)
    docker = lambda *args, **kw: subprocess.run(["docker", *args], env=env, check=kw.get("check", True),
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="vantorel-bench-pull-")
    registry = relay = core = None
    reference = None
    try:
        registry_port = free_port()
        with open(os.path.join(work, "config.yml"), "w") as out:
            out.write(f"version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: {work}/data\n"
                      f"http:\n  addr: 127.0.0.1:{registry_port}\n")
        registry = subprocess.Popen(["docker-registry", "serve", os.path.join(work, "config.yml")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{registry_port}/v2/", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        relay_port = free_port()
        relay = subprocess.Popen(["python3", os.path.join(ROOT, "tests", "support", "throttle_relay.py"), netns,
                                  str(relay_port), str(registry_port), str(RATE)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if relay.stdout.readline().strip() != "ready":
            sys.exit("the relay did not start")
        reference = f"127.0.0.1:{relay_port}/bench-pull:1"
        with open(os.path.join(work, "layer.bin"), "wb") as out:
            out.write(os.urandom(LAYER_MB * 1_000_000))
        container = f"vt-bench-layer-{os.getpid()}"
        docker("create", "--name", container, image)
        docker("cp", os.path.join(work, "layer.bin"), container + ":/layer.bin")
        docker("commit", container, reference)
        docker("rm", container)
        docker("push", reference)
        docker("rmi", reference)

        os.makedirs(os.path.join(work, "config"))
        remote = {"id": str(uuid.uuid4()), "name": "bench", "kind": "remote", "hostname": "127.0.0.1",
                  "port": int(ssh_port), "username": user, "sshKeyPath": key, "modelsDirectory": "~/models"}
        settings = {"servers": [remote], "selectedServerId": remote["id"],
                    "vllm": {"image": reference, "extraArgs": "", "portRangeStart": 8000, "portRangeEnd": 8009,
                             "gpus": ""},
                    "mlx": {"pythonPath": "~/mlx-env/bin/python", "port": 8080}}
        with open(os.path.join(work, "config", "servers.json"), "w") as out:
            json.dump(settings, out)
        core = Headless(os.path.join(work, "config"), env)
        args = {"serverId": remote["id"]}
        first = core.call("image_status", args)  # opens the shared connection
        assert first.get("ok", {}).get("present") is False, first

        pulls_dir = os.path.join(need("VANTOREL_TEST_SSH_REMOTE_HOME"), ".cache", "vantorel", "pulls")
        plain, app, seen, polls, baseline = [], [], [], [], []
        for _ in range(ROUNDS):
            begin = time.perf_counter()
            docker("pull", reference)
            plain.append((time.perf_counter() - begin) * 1000)
            docker("rmi", reference)

            begin, wall = time.perf_counter(), time.time()
            started = core.call("pull_image", args)
            assert "ok" in started, started
            while True:
                asked = time.perf_counter()
                reply = core.call("image_status", args)
                polls.append((time.perf_counter() - asked) * 1000)
                status = reply.get("ok")
                if status is None or status["present"] or not status["pulling"]:
                    break
                # The same connection's cost for the smallest script, between polls.
                asked = time.perf_counter()
                core.call("test_connection", args)
                baseline.append((time.perf_counter() - asked) * 1000)
                time.sleep(0.1)
            seen.append((time.perf_counter() - begin) * 1000)
            assert status and status["present"], reply
            # The job's own end: when it wrote its exit status on the server.
            ends = [os.path.getmtime(os.path.join(pulls_dir, name)) for name in os.listdir(pulls_dir)
                    if name.endswith(".exit")]
            app.append((max(ends) - wall) * 1000)
            docker("rmi", reference)
        print(f"plain docker pull (median of {ROUNDS}) {statistics.median(plain):.0f}")
        print(f"app pull_image until the job ended (median of {ROUNDS}) {statistics.median(app):.0f}")
        print(f"app pull_image until a poll saw the image (median of {ROUNDS}) {statistics.median(seen):.0f}")
        print(f"image_status poll during the pull (median) {statistics.median(polls):.1f}")
        print(f"test_connection on the same connection (median) {statistics.median(baseline):.1f}")
        print(f"image_status polls {len(polls)}")
    finally:
        if core:
            core.close()
        if reference:
            docker("rmi", "-f", reference, check=False)
        for proc in (relay, registry):
            if proc:
                proc.kill()
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
