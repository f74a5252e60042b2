#!/usr/bin/env python3
"""Tunnels to a model on a remote server (the test sshd and the test engine's
stand-in model), through vantorel-headless:

- time from open_tunnel to a URL that answers GET /v1/models, on a fresh
  connection (a new headless tool: login, listing, forward) and on a warm
  one (the same tool, tunnel closed and opened again);
- a chat-sized request (POST /v1/chat/completions, a 1.5 kB prompt, one new
  connection per request, as a plain HTTP client makes) through the tunnel
  and through a bare `ssh -N -L` of the same port, interleaved in the same
  run, median of each and their ratio (goal: at most 1.1).

    python3 bench/tunnel_bench.py [BUILD_DIR]

Needs the test engine and sshd in the environment (source the docker.env
and ssh.env that tests/support/dockerd.sh and sshd.sh write; start sshd
after sourcing docker.env, so remote commands reach the same engine).
"""
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
PORT = 23780
FRESH_RUNS = 5
WARM_RUNS = 11
REQUESTS = 101

sys.path.insert(0, os.path.join(ROOT, "bench"))
from model_status_bench import Headless, need  # noqa: E402


def answers(url):
    try:
        host, port = url.split("//")[1].split("/")[0].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=5)
        conn.request("GET", "/v1/models")
        ok = conn.getresponse().status == 200
        conn.close()
        return ok
    except OSError:
        return False


def time_to_working_url(core, args):
    begin = time.perf_counter()
    reply = core.call("open_tunnel", args)
    if "error" in reply:
        sys.exit("open_tunnel failed: " + reply["error"])
    url = reply["ok"]["url"]
    while not answers(url):
        if time.perf_counter() - begin > 60:
            sys.exit("the tunnel did not answer: " + url)
        time.sleep(0.005)
    return (time.perf_counter() - begin) * 1000, reply["ok"]["localPort"]


def chat_ms(port, body):
    begin = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/v1/chat/completions", body=body, headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    response.read()
    conn.close()
    assert response.status == 200, response.status
    return (time.perf_counter() - begin) * 1000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    docker_host, image = need("VANTOREL_TEST_DOCKER_HOST"), need("VANTOREL_TEST_IMAGE")
    netns = need("VANTOREL_TEST_DOCKER_NETNS")
    ssh_port, user, key = need("VANTOREL_TEST_SSH_PORT"), need("VANTOREL_TEST_SSH_USER"), need("VANTOREL_TEST_SSH_KEY")
    wrapper = need("VANTOREL_TEST_SSH_WRAPPER_DIR")
    work = tempfile.mkdtemp(prefix="vantorel-bench-tunnel-")
    os.chmod(work, 0o711)
    model = "bench-tunnel"
    os.makedirs(os.path.join(work, "models", model))
    os.chmod(os.path.join(work, "models"), 0o755)
    os.makedirs(os.path.join(work, "config"))
    remote = {"id": str(uuid.uuid4()), "name": "bench", "kind": "remote", "hostname": "127.0.0.1",
              "port": int(ssh_port), "username": user, "sshKeyPath": key,
              "modelsDirectory": os.path.join(work, "models")}
    settings = {"servers": [remote], "selectedServerId": remote["id"],
                "vllm": {"image": image, "extraArgs": "", "portRangeStart": PORT, "portRangeEnd": PORT + 9, "gpus": ""},
                "mlx": {"pythonPath": "~/mlx-env/bin/python", "port": 8080}}
    with open(os.path.join(work, "config", "servers.json"), "w") as out:
        json.dump(settings, out)
    env = dict(os.environ, PATH=wrapper + ":" + os.environ["PATH"], DOCKER_HOST=docker_host)
    config = os.path.join(work, "config")
    args = {"serverId": remote["id"], "model": model}
    relay = bare = None
    core = Headless(config, env)
    try:
        started = core.call("start_model", args)
        if "error" in started:
            sys.exit("start_model failed: " + started["error"])
        relay = subprocess.Popen(["python3", os.path.join(ROOT, "tests", "support", "netns_relay.py"), netns,
                                  str(PORT)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if relay.stdout.readline().strip() != "ready":
            sys.exit("the port relay did not start")
        deadline = time.monotonic() + 60
        while core.call("model_status", args).get("ok", {}).get("stage") != "ready":
            if time.monotonic() > deadline:
                sys.exit("the model did not become ready")
            time.sleep(0.5)
        core.close()

        fresh = []
        for _ in range(FRESH_RUNS):
            core = Headless(config, env)
            fresh.append(time_to_working_url(core, args)[0])
            core.close()
        core = Headless(config, env)
        time_to_working_url(core, args)
        warm = []
        for _ in range(WARM_RUNS):
            core.call("close_tunnel", args)
            ms, port = time_to_working_url(core, args)
            warm.append(ms)

        bare_port = free_port()
        bare = subprocess.Popen(["ssh", "-p", ssh_port, "-i", key, "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                                 "-N", "-L", f"127.0.0.1:{bare_port}:127.0.0.1:{PORT}", f"{user}@127.0.0.1"],
                                env=env, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not answers(f"http://127.0.0.1:{bare_port}/v1"):
            if time.monotonic() > deadline:
                sys.exit("the bare ssh -L did not answer")
            time.sleep(0.05)
        prompt = ("Summarise the following notes in three sentences. " * 30)[:1500]
        body = json.dumps({"model": model, "messages": [{"role": "user", "content": prompt}], "max_tokens": 64})
        ours, theirs = [], []
        for _ in range(REQUESTS):
            ours.append(chat_ms(port, body))
            theirs.append(chat_ms(bare_port, body))
        ours_ms, bare_ms = statistics.median(ours), statistics.median(theirs)
        print(f"open_tunnel to a working URL, fresh connection (median of {FRESH_RUNS}) {statistics.median(fresh):.0f} ms")
        print(f"open_tunnel to a working URL, warm connection (median of {WARM_RUNS}) {statistics.median(warm):.0f} ms")
        print(f"chat-sized request through the tunnel (median of {REQUESTS}) {ours_ms:.2f} ms")
        print(f"chat-sized request through a bare ssh -L (median of {REQUESTS}) {bare_ms:.2f} ms")
        print(f"ratio {ours_ms / bare_ms:.3f}")
    finally:
        core.close()
        if bare:
            bare.kill()
            bare.wait()
        if relay:
            relay.kill()
            relay.wait()
        subprocess.run(["docker", "rm", "-f", model], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
