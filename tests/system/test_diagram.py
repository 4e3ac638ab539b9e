"""The diagram file on the command line: the example of docs/diagram.md runs as written, and a bad
file ends the run before it starts, with one line naming the place."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import simrun

DOC = os.path.join(simrun.ROOT, "docs", "diagram.md")


def doc_example():
    with open(DOC) as f:
        return re.search(r"```json\n(.*?)```", f.read(), re.S).group(1)


class DiagramOption(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="diagram-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_with(self, text, *extra):
        path = os.path.join(self.dir, "diagram.json")
        with open(path, "w") as f:
            f.write(text)
        return subprocess.run([simrun.BOARDSIM, "--serial", "none", "--seconds", "0.01", "--diagram", path, *extra,
                               simrun.image()], capture_output=True, text=True, timeout=120)

    def test_the_documented_example_is_accepted(self):
        run = self.run_with(doc_example())
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_bad_file_is_refused_before_any_output(self):
        stats = os.path.join(self.dir, "stats.json")
        text = doc_example().replace('"board:PA6"', '"board:PA9"')
        run = self.run_with(text, "--stats", stats)
        self.assertEqual(run.returncode, 2)
        line = text[:text.index('"board:PA9"')].count("\n") + 1
        self.assertRegex(run.stderr, r"^boardsim: --diagram .*diagram\.json:%d:\d+: connections\[3\]\[1\]: unknown board "
                                     r"pin 'PA9' \(board pins: PA0-PA7, " % line)
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertFalse(os.path.exists(stats))

    def test_a_scenario_run_refuses_a_bad_file_too(self):
        path = os.path.join(self.dir, "diagram.json")
        with open(path, "w") as f:
            f.write('{"parts": [{"type": "wokwi-led", "id": "sw1"}]}')
        scenario = sorted(glob.glob(os.path.join(simrun.ROOT, "scenarios", "speed_control", "*.yaml")))[0]
        run = subprocess.run([simrun.BOARDSIM, "--scenario", scenario, "--diagram", path, simrun.image()],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn("parts[0].id: id 'sw1' is a part of the board", run.stderr)


if __name__ == "__main__":
    unittest.main()
