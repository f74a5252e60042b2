"""Runs one benchmark program under a time limit.

A benchmark that never ends (a browser left open, a server that stops
answering) must not hold the whole run: past its limit its process group,
which this module started for it and nothing else, is asked to stop, then
killed, and the caller is told it overran.
"""
import os
import signal
import subprocess

# Between the polite stop and the kill: node's browser driver closes its
# browser on SIGTERM, which a SIGKILL would leave running.
GRACE_SECONDS = 10


class Outcome:
    """What a run printed, and whether it ended by itself within its limit."""

    def __init__(self, returncode, stdout, stderr, overran):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.overran = overran


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


def run_limited(cmd, limit_seconds, cwd=None, env=None):
    """Runs cmd in a new process group; returns an Outcome. What it printed
    before an overrun is kept (figures come before a hang at exit)."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=limit_seconds)
        return Outcome(proc.returncode, out, err, False)
    except subprocess.TimeoutExpired:
        pass
    _signal_group(proc.pid, signal.SIGTERM)
    try:
        out, err = proc.communicate(timeout=GRACE_SECONDS)
    except subprocess.TimeoutExpired:
        _signal_group(proc.pid, signal.SIGKILL)
        try:
            out, err = proc.communicate(timeout=GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            # A process that left the group still holds the pipes: stop
            # reading rather than wait for it.
            proc.kill()
            proc.wait()
            out, err = "", ""
    # Members that ignored SIGTERM while the leader exited.
    _signal_group(proc.pid, signal.SIGKILL)
    return Outcome(proc.returncode, out or "", err or "", True)
