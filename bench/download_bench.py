#!/usr/bin/env python3
"""A model download through Vantorel against plain curl, from the stand-in
hub on loopback: 200 MB in 4 files, fetched once by `curl -L -o` per file
and once by download_model through vantorel-headless on "This Computer"
(timed from the call to the first download_status that says "done",
polled every 0.25 s), plus the median of 11 download_status calls with 1
and with 5 jobs listed.

    python3 bench/download_bench.py [BUILD_DIR]

Prints:
    plain curl 200 MB <s>
    download_model 200 MB <s> (the call itself <s>)
    ratio <x>            (goal: at most 1.1)
    the job alone <s> (ratio <x>)   fetch and SHA-256 check, without the
                                    call that starts it or the polling
    download_status 1 job <ms>
    download_status 5 jobs <ms>
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
FILES = 4
FILE_BYTES = 50_000_000


class Headless:
    def __init__(self, config_dir, env):
        self.proc = subprocess.Popen([os.path.join(BUILD, "vantorel-headless"), "--config-dir", config_dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.next_id = 1

    def call(self, command, args=None):
        request = {"id": self.next_id, "command": command, "args": args or {}}
        self.next_id += 1
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def main():
    work = tempfile.mkdtemp(prefix="vantorel-download-bench-")
    hub_root = os.path.join(work, "hub")
    repo = os.path.join(hub_root, "bench", "Big-200M")
    os.makedirs(repo)
    block = os.urandom(1 << 20)
    for i in range(FILES):
        with open(os.path.join(repo, f"model-{i}.bin"), "wb") as f:
            for _ in range(FILE_BYTES // len(block)):
                f.write(block)
            f.write(block[: FILE_BYTES % len(block)])
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write("unused\n")
    hub = subprocess.Popen([python, os.path.join(ROOT, "tests", "hub", "standin_hub.py"), hub_root, token_file,
                            os.path.join(work, "requests.log")], stdout=subprocess.PIPE, text=True)
    try:
        endpoint = f"http://127.0.0.1:{hub.stdout.readline().strip()}"
        # A real hub keeps its checksums; the stand-in works them out on the
        # first listing, which is not the download's cost.
        subprocess.run(["curl", "--noproxy", "*", "-fsS", "-o", os.devnull,
                        f"{endpoint}/api/models/bench/Big-200M/revision/main?blobs=true"], check=True)

        plain = os.path.join(work, "plain")
        os.makedirs(plain)
        start = time.monotonic()
        for i in range(FILES):
            subprocess.run(["curl", "--noproxy", "*", "-fsSL", "-o", os.path.join(plain, f"model-{i}.bin"),
                            f"{endpoint}/bench/Big-200M/resolve/main/model-{i}.bin"], check=True)
        plain_s = time.monotonic() - start

        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, HF_ENDPOINT=endpoint)
        env.pop("HF_TOKEN", None)
        tool = Headless(os.path.join(work, "config"), env)
        server_id = tool.call("get_settings")["selectedServerId"]
        start = time.monotonic()
        tool.call("download_model", {"serverId": server_id, "repo": "bench/Big-200M"})
        started_s = time.monotonic() - start
        while True:
            entries = tool.call("download_status", {"serverId": server_id})["downloads"]
            if entries and entries[0]["state"] != "running":
                break
            time.sleep(0.25)
        app_s = time.monotonic() - start
        if entries[0]["state"] != "done":
            sys.exit(f"the download ended {entries[0]['state']}: {entries[0]['message']}")

        def status_ms():
            samples = []
            for _ in range(11):
                t = time.monotonic()
                tool.call("download_status", {"serverId": server_id})
                samples.append((time.monotonic() - t) * 1000)
            return statistics.median(samples)

        # The job alone, from its own files: started (pid) to done (state).
        job_dir = os.path.join(home, "models", ".vantorel-downloads", "Big-200M")
        job_s = os.stat(os.path.join(job_dir, "state")).st_mtime - os.stat(os.path.join(job_dir, "pid")).st_mtime
        one = status_ms()
        # Four more finished jobs beside it, as the job folder records them.
        jobs = os.path.join(home, "models", ".vantorel-downloads")
        for n in range(4):
            shutil.copytree(os.path.join(jobs, "Big-200M"), os.path.join(jobs, f"Copy-{n}"))
        five = status_ms()
        tool.close()
        print(f"plain curl 200 MB {plain_s:.2f}")
        print(f"download_model 200 MB {app_s:.2f} (the call itself {started_s:.2f})")
        print(f"ratio {app_s / plain_s:.2f}")
        print(f"the job alone {job_s:.2f} (ratio {job_s / plain_s:.2f})")
        print(f"download_status 1 job {one:.1f}")
        print(f"download_status 5 jobs {five:.1f}")
    finally:
        hub.kill()
        hub.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
