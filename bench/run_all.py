#!/usr/bin/env python3
"""Runs every benchmark of the project and prints one table: each figure
beside its comparison, measured in the same run, with the core count.

    python3 bench/run_all.py [BUILD_DIR]      (default: build)

Needs a built tree (scripts/build.sh) and the npm packages (scripts/
install-deps.sh). Starts a private Docker engine for the listing figures
and stops it at the end. Each benchmark program has a time limit
(VANTOREL_BENCH_LIMIT_SECONDS, default 900): one that overruns it is
stopped, named after the table, and the run exits with status 1.
"""
import contextlib
import os
import re
import subprocess
import sys
import tempfile

from time_limit import run_limited

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
# Each benchmark program's own limit, in seconds: several times what one
# takes on a busy 2-core machine.
LIMIT_SECONDS = float(os.environ.get("VANTOREL_BENCH_LIMIT_SECONDS", "900"))
rows = []  # (figure, value, comparison, value, ratio)
overran = []  # the command lines of benchmarks stopped at their limit


def run(cmd, env=None):
    print("$", " ".join(cmd), file=sys.stderr, flush=True)
    done = run_limited(cmd, LIMIT_SECONDS, cwd=ROOT, env=env)
    if done.overran:
        overran.append(" ".join(cmd))
        print(f"OVERRAN: {' '.join(cmd)} was still running after {LIMIT_SECONDS:.0f} s and was stopped",
              file=sys.stderr, flush=True)
    if done.returncode != 0 or done.overran:
        print(done.stdout[-3000:], done.stderr[-3000:], file=sys.stderr)
    return done.stdout


def number(text):
    return float(re.sub(r"[^0-9.+-]", "", text))


def add(figure, value, comparison, base, unit):
    ratio = value / base if base else float("nan")
    rows.append((figure, f"{value:.2f} {unit}", comparison, f"{base:.2f} {unit}", f"{ratio:.2f}"))


def runner():
    out = run([os.path.join(BUILD, "bench", "vantorel_bench_runner")])
    for line in out.splitlines():
        m = re.match(r"(one printf run vs bare spawn-and-wait|300 runs at once \(4 threads\) vs shell & loop)"
                     r"\s+([\d.]+)\s+([\d.]+)", line)
        if m:
            what, other = m.group(1).split(" vs ")
            add(f"run_script: {what}", float(m.group(2)), other, float(m.group(3)), "ms")


def google_times(out):
    times = {}
    for line in out.splitlines():
        m = re.match(r"(BM_\w+)(?:/[\w:./]+)?\s+([\d.]+) ms", line)
        if m and m.group(1) not in times:
            times[m.group(1)] = float(m.group(2))
    return times


def containers():
    services = tempfile.mkdtemp(prefix="vantorel-bench-")
    engine = os.path.join(services, "docker")
    env = dict(os.environ)
    try:
        subprocess.run(["bash", "tests/support/dockerd.sh", "start", engine], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        for line in open(os.path.join(engine, "docker.env")):
            m = re.match(r"export (\w+)=(.*)", line.strip())
            if m:
                env[m.group(1)] = m.group(2).strip("'\"")
        t = google_times(run([os.path.join(BUILD, "bench", "container_bench")], env))
        if "BM_ParseListing10k" in t and "BM_SplitLines10k" in t:
            add("parse_container_listing, 10,000 containers", t["BM_ParseListing10k"],
                "plain line split of the same text", t["BM_SplitLines10k"], "ms")
        if "BM_ListContainersCommand" in t and "BM_BareListingScript" in t:
            add("list_containers, 100 real containers", t["BM_ListContainersCommand"],
                "the bare listing script by sh -lc", t["BM_BareListingScript"], "ms")
    finally:
        subprocess.run(["bash", "tests/support/dockerd.sh", "stop", engine], cwd=ROOT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def gpu():
    services = tempfile.mkdtemp(prefix="vantorel-bench-")
    os.chmod(services, 0o711)  # the test sshd's account reads its keys there
    ssh_dir = os.path.join(services, "ssh")
    env = dict(os.environ)
    try:
        subprocess.run(["bash", "tests/support/sshd.sh", "start", ssh_dir], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        for line in open(os.path.join(ssh_dir, "ssh.env")):
            m = re.match(r"export (\w+)=(.*)", line.strip())
            if m:
                env[m.group(1)] = m.group(2).strip("'\"")
        out = run([os.path.join(BUILD, "bench", "gpu_bench")], env)
        cpu = {}
        median = {}
        for line in out.splitlines():
            m = re.match(r"(BM_\w+)\s+([\d.]+) us\s+([\d.]+) us", line)
            if m:
                cpu[m.group(1)] = float(m.group(3))
            m = re.match(r"(BM_\w+)/[\w:./]+_median\s+([\d.]+) ms", line)
            if m:
                median[m.group(1)] = float(m.group(2))
        if "BM_ReadGpuSample8x64" in cpu and "BM_SplitLinesGpuSample8x64" in cpu:
            add("read_gpu_stats, 8 GPUs / 64 processes (CPU)", cpu["BM_ReadGpuSample8x64"],
                "plain line split of the same text", cpu["BM_SplitLinesGpuSample8x64"], "us")
        if "BM_RemoteGpuSample" in median and "BM_RemoteBareRun" in median:
            add("gpu_stats through the test sshd (median)", median["BM_RemoteGpuSample"],
                "a bare `true` run through the same ssh", median["BM_RemoteBareRun"], "ms")
    finally:
        subprocess.run(["bash", "tests/support/sshd.sh", "stop", ssh_dir], cwd=ROOT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ssh_sharing():
    services = tempfile.mkdtemp(prefix="vantorel-bench-")
    os.chmod(services, 0o711)  # the test sshd's account reads its keys there
    sshd = os.path.join(services, "ssh")
    env = dict(os.environ)
    try:
        subprocess.run(["bash", "tests/support/sshd.sh", "start", sshd], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        for line in open(os.path.join(sshd, "ssh.env")):
            m = re.match(r"export (\w+)=(.*)", line.strip())
            if m:
                env[m.group(1)] = m.group(2).strip("'\"")
        out = run([os.path.join(BUILD, "bench", "vantorel_bench_ssh")], env)
        for line in out.splitlines():
            m = re.match(r"shared vs bare multiplexed ([\d.]+) ([\d.]+)", line)
            if m:
                add("test_connection, shared SSH connection", float(m.group(1)),
                    "bare multiplexed ssh session", float(m.group(2)), "ms")
            m = re.match(r"fresh login vs shared ([\d.]+) ([\d.]+)", line)
            if m:
                add("fresh ssh login, same script", float(m.group(1)),
                    "test_connection, shared", float(m.group(2)), "ms")
    finally:
        subprocess.run(["bash", "tests/support/sshd.sh", "stop", sshd], cwd=ROOT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def page():
    out = "\n".join(run(["node", script]) for script in
                    ("bench/page/render.mjs", "bench/window/render.mjs", "bench/page/logs.mjs",
                     "bench/window/logs.mjs"))
    for line in out.splitlines():
        m = re.match(r"(.*): render\(\) median ([\d.]+) ms; with layout ([\d.]+) ms", line)
        if m:
            # With the style and layout it causes: what the view needs before it can show.
            rows.append((f"page render() with layout, {m.group(1)}", f"{float(m.group(3)):.2f} ms",
                         "one frame at 60 Hz", "16.67 ms", f"{float(m.group(3)) / 16.667:.2f}"))


def fleet():
    ssh = tempfile.mkdtemp(prefix="vantorel-bench-ssh-")
    os.chmod(ssh, 0o711)  # the test sshd's account reads its keys there
    try:
        subprocess.run(["bash", "tests/support/sshd.sh", "start", ssh], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        env = dict(os.environ, VANTOREL_BUILD_DIR=BUILD)
        with open(os.path.join(ssh, "ssh.env")) as exports:
            for line in exports:
                m = re.match(r"export (\w+)=(.*)", line.strip())
                if m:
                    env[m.group(1)] = m.group(2).strip("'")
        out = run(["node", "bench/page/fleet_refresh.mjs"], env)
        m = re.search(r"last row (\d+) ms; slowest single server (\d+) ms", out)
        if m:
            add("page: Fleet Refresh All, 20 servers, each through a 20 ms relay", int(m.group(1)),
                "the slowest single server's refresh", int(m.group(2)), "ms")
            cpu = re.search(r"CPU of the process tree ([\d.]+) ms per server", out)
            if cpu:
                rows.append(("page: Fleet Refresh All, local CPU per server (page, core, ssh)",
                             f"{float(cpu.group(1)):.1f} ms", "", "", ""))
            logins = re.search(r"logins in the server's log (\d+)", out)
            if logins:
                rows.append(("page: Fleet first load, logins at the server for 20 entries", logins.group(1),
                             "the goal", "20", ""))
            first = re.search(r"Fleet first load, .*: (\d+) ms", out)
            if first:
                add("page: Fleet first load, 20 servers, no connection yet", int(first.group(1)),
                    "Refresh All on the shared connection", int(m.group(1)), "ms")
    finally:
        subprocess.run(["bash", "tests/support/sshd.sh", "stop", ssh], cwd=ROOT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def window():
    out = run(["bash", "bench/window/measure.sh", BUILD, "5"])
    table = {}
    for line in out.splitlines():
        for label in ("minimal WebKitGTK (--cpu)", "vantorel"):
            if line.startswith(label) and "vs" not in line:
                table[label] = line[30:].split()
    if len(table) == 2:
        product, minimal = table["vantorel"], table["minimal WebKitGTK (--cpu)"]
        add("window: exec to first page script", number(product[0]), "minimal WebKitGTK window",
            number(minimal[0]), "ms")
        add("window: idle PSS of the process tree", number(product[3]), "minimal WebKitGTK window",
            number(minimal[3]), "MiB")


@contextlib.contextmanager
def engine_and_sshd():
    """A private Docker engine and test sshd for one benchmark; yields the
    environment that reaches them, and stops both afterwards."""
    services = tempfile.mkdtemp(prefix="vantorel-bench-")
    os.chmod(services, 0o711)  # the test sshd's account reads its keys there
    engine, sshd = os.path.join(services, "docker"), os.path.join(services, "ssh")
    env = dict(os.environ)

    def read_env(path):
        for line in open(path):
            m = re.match(r"export (\w+)=(.*)", line.strip())
            if m:
                env[m.group(1)] = m.group(2).strip("'\"")

    try:
        subprocess.run(["bash", "tests/support/dockerd.sh", "start", engine], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        read_env(os.path.join(engine, "docker.env"))
        subprocess.run(["bash", "tests/support/sshd.sh", "start", sshd], cwd=ROOT, check=True, env=env,
                       stdout=subprocess.DEVNULL)
        read_env(os.path.join(sshd, "ssh.env"))
        yield env
    finally:
        subprocess.run(["bash", "tests/support/sshd.sh", "stop", sshd], cwd=ROOT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["bash", "tests/support/dockerd.sh", "stop", engine], cwd=ROOT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def model_status():
    with engine_and_sshd() as env:
        out = run(["python3", "bench/model_status_bench.py", BUILD], env)
        remote = re.search(r"model_status poll remote ([\d.]+)", out)
        local = re.search(r"model_status poll local ([\d.]+)", out)
        session = re.search(r"bare multiplexed ssh true ([\d.]+)", out)
        logins = re.search(r"ssh log-ins during the remote polls (\d+)", out)
        if remote:
            add("model_status: one poll of a remote server (test sshd)", float(remote.group(1)),
                "the goal for that poll", 50.0, "ms")
        if remote and session:
            add("model_status: one poll of a remote server (test sshd)", float(remote.group(1)),
                "a bare session on a shared ssh connection", float(session.group(1)), "ms")
        if local:
            add("model_status: one poll of This Computer", float(local.group(1)),
                "the goal for a remote poll", 50.0, "ms")
        if logins:
            rows.append(("model_status: ssh log-ins during 21 remote polls", logins.group(1), "the goal", "0", ""))


def image_pull():
    with engine_and_sshd() as env:
        out = run(["python3", "bench/image_pull_bench.py", BUILD], env)
        plain = re.search(r"plain docker pull \(median of \d+\) ([\d.]+)", out)
        app = re.search(r"app pull_image until the job ended \(median of \d+\) ([\d.]+)", out)
        poll = re.search(r"image_status poll during the pull \(median\) ([\d.]+)", out)
        floor = re.search(r"test_connection on the same connection \(median\) ([\d.]+)", out)
        if plain and app:
            add("pull_image: the app's pull through a slow relay", float(app.group(1)),
                "a plain docker pull through it", float(plain.group(1)), "ms")
        if poll:
            add("image_status: one poll during a pull (test sshd)", float(poll.group(1)),
                "the goal for that poll", 100.0, "ms")
        if poll and floor:
            add("image_status: one poll during a pull (test sshd)", float(poll.group(1)),
                "test_connection on the same connection", float(floor.group(1)), "ms")


PARTS = (runner, containers, gpu, ssh_sharing, model_status, image_pull, page, fleet, window)


def main(parts=PARTS):
    for part in parts:
        try:
            part()
        except Exception as error:  # one broken benchmark must not hide the others
            print(f"{part.__name__}: {error}", file=sys.stderr)

    widths = [max(len(r[i]) for r in rows + [("figure", "value", "compared with", "value", "ratio")])
              for i in range(5)]
    print(f"\nVantorel benchmarks on {os.cpu_count()} cores (medians; ratio = figure / comparison)\n")
    for r in [("figure", "value", "compared with", "value", "ratio")] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    if overran:
        print(f"\nOverran the {LIMIT_SECONDS:.0f} s limit and stopped (their figures may be missing):")
        for cmd in overran:
            print(f"  {cmd}")
        sys.exit(1)


if __name__ == "__main__":
    main()
