"""The front end of `make run` without a terminal: a scripted sweep, printed, then exit 0."""
import os
import re
import subprocess
import unittest

import simrun

RUNNER = os.path.join(os.path.dirname(simrun.BOARDSIM), "boardsim-run")


class RunFront(unittest.TestCase):
    def test_sweep_without_a_terminal_prints_the_transcript(self):
        proc = subprocess.run([RUNNER, simrun.image()], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, b"", "no guest errors or unimplemented features")
        out = proc.stdout.decode()
        self.assertIn(simrun.BANNER.decode().replace("\r\n", "\n"), out)
        lines = re.findall(r"^Speed = +(\d+)%$", out, re.M)
        self.assertGreaterEqual(len(lines), 16)
        steps = re.findall(r"^\[ *[\d.]+ s\] AIN0 ([\d.]+) V \(sample +(\d+)\) \| PB4 (.*)$", out, re.M)
        self.assertGreaterEqual(len(steps), 8)
        for volts, sample, pb4 in steps:
            width = min(2 * int(sample), 2000) if 2 * int(sample) >= 70 else 0
            if width == 0:
                self.assertEqual(pb4, "constant low (0 %)")
            elif width == 2000:
                self.assertEqual(pb4, "constant high (100 %)")
            else:
                self.assertEqual(pb4, f"40.000 kHz, duty {width / 20:5.1f} %")

    def test_bad_image_is_a_one_line_error(self):
        proc = subprocess.run([RUNNER, "/nonexistent.elf"], capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(len(proc.stderr.decode().strip().splitlines()), 1, proc.stderr)


if __name__ == "__main__":
    unittest.main()
