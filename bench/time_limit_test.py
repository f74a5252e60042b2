#!/usr/bin/env python3
"""Cases for time_limit.py: a program that ends, and one that overruns
with a child that would outlive it."""
import contextlib
import io
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_all  # noqa: E402
from time_limit import run_limited  # noqa: E402


def gone(pid):
    """True once pid has exited (a zombie nobody reaps counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class TimeLimit(unittest.TestCase):
    def test_a_program_that_ends_keeps_its_output_and_status(self):
        outcome = run_limited(["sh", "-c", "echo figure 12 ms; echo warn >&2; exit 3"], 60)
        self.assertEqual((outcome.overran, outcome.returncode, outcome.stdout, outcome.stderr),
                         (False, 3, "figure 12 ms\n", "warn\n"))

    def test_an_overrun_is_reported_its_output_kept_and_its_group_ended(self):
        with tempfile.TemporaryDirectory() as tmp:
            pidfile = os.path.join(tmp, "child")
            # Prints its figure, then hangs with a child that ignores SIGTERM,
            # as a benchmark holding a browser open would.
            script = f"echo figure 12 ms; sh -c 'trap \"\" TERM; echo $$ > {pidfile}; sleep 300' & wait"
            started = time.monotonic()
            outcome = run_limited(["sh", "-c", script], 1)
            took = time.monotonic() - started
            self.assertTrue(outcome.overran)
            self.assertEqual(outcome.stdout, "figure 12 ms\n")
            with open(pidfile) as f:
                child = int(f.read())
            deadline = time.monotonic() + 10
            while not gone(child) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(gone(child), "the child that ignored SIGTERM was killed")
            self.assertLess(took, 60, "the run did not wait for the 300 s sleep")

    def test_the_whole_run_names_a_benchmark_that_overran_and_fails(self):
        def hanging():
            out = run_all.run(["sh", "-c", "echo 'figure 7.50'; exec sleep 300"])
            run_all.add("a hanging benchmark", float(out.split()[1]), "itself", 7.5, "ms")

        def quick():
            run_all.add("a quick benchmark", float(run_all.run(["echo", "3"])), "the goal", 6.0, "ms")

        run_all.LIMIT_SECONDS = 1
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(io.StringIO()), \
                self.assertRaises(SystemExit) as exit:
            run_all.main((hanging, quick))
        self.assertEqual(exit.exception.code, 1)
        text = printed.getvalue()
        self.assertIn("a hanging benchmark", text, "figures printed before the overrun are kept")
        self.assertIn("a quick benchmark", text, "the benchmarks after it still ran")
        self.assertRegex(text, r"Overran the 1 s limit and stopped .*:\n  sh -c echo 'figure 7.50'; exec sleep 300\n")


if __name__ == "__main__":
    unittest.main()
