#!/usr/bin/env python3
"""Cases for check_include_graph.py, each a small source tree."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_include_graph.py")


def check(files):
    """Runs the checker over a tree of {path: text}; returns (exit code, output)."""
    with tempfile.TemporaryDirectory() as src:
        for path, text in files.items():
            os.makedirs(os.path.join(src, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([sys.executable, CHECKER, src], capture_output=True, text=True)
        return run.returncode, run.stdout


class IncludeGraph(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("downward edges pass",
             {"commands/a.cc": '#include "models/b.h"\n#include "util/c.h"\n', "models/b.h": "", "util/c.h": ""},
             0, "no cycle"),
            ("a lower header including a higher one fails",
             {"state/a.h": '#include "docker/b.h"\n', "docker/b.h": ""},
             1, "state -> docker points up, in: state/a.h"),
            ("siblings may meet, but not in a cycle",
             {"models/a.h": '#include "docker/b.h"\n', "docker/b.h": '#  include "models/a.h"\n'},
             1, "folder cycle"),
            ("a folder without a level is named",
             {"extras/a.h": '#include "util/b.h"\n', "util/b.h": ""},
             1, "src/extras/ has no level"),
            ("tests reach anything",
             {"util/a_test.cc": '#include "lib/core.h"\n', "lib/core.h": ""},
             0, "no cycle"),
        ]
        for name, files, code, text in cases:
            with self.subTest(name):
                got_code, output = check(files)
                self.assertEqual(got_code, code, output)
                self.assertIn(text, output)

    def test_the_project_tree_passes(self):
        src = os.path.join(os.path.dirname(CHECKER), "..", "src")
        run = subprocess.run([sys.executable, CHECKER, src], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)


if __name__ == "__main__":
    unittest.main()
