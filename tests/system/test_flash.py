"""make flash (scripts/flash) against a stand-in for lm4flash on PATH: the flasher's own lines pass
through, and a failure says what to check instead of ending on the flasher's one raw line."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from simrun import ROOT

FLASH = os.path.join(ROOT, "scripts", "flash")


class Flash(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flash-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.image = os.path.join(self.dir, "speed_control.bin")
        with open(self.image, "wb") as f:
            f.write(b"\0" * 16)

    def flash(self, output, status):
        """scripts/flash with an lm4flash that prints `output` to stderr, exits `status` and leaves
        its arguments in args.txt."""
        fake = os.path.join(self.dir, "lm4flash")
        with open(fake, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" > {self.dir}/args.txt\nprintf "%s\\n" "{output}" >&2\nexit {status}\n')
        os.chmod(fake, stat.S_IRWXU)
        env = dict(os.environ, PATH=self.dir + os.pathsep + os.environ["PATH"])
        return subprocess.run([FLASH, self.image], capture_output=True, text=True, env=env, timeout=30)

    def test_a_failure_names_what_to_check(self):
        cases = [
            ("Unable to find any ICDI devices", 2, "no board: lm4flash found no debug interface"),
            ("Error opening device: LIBUSB_ERROR_ACCESS", 1, "this user may not open it"),
            ("Unexpected reply", 3, "lm4flash failed (exit 3)"),
        ]
        for output, status, diagnosis in cases:
            with self.subTest(output=output):
                proc = self.flash(output, status)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(output, proc.stdout + proc.stderr, "the flasher's own line is kept")
                self.assertIn(diagnosis, proc.stderr)
                for check in ("DEBUG connector", "lsusb", "udev", "make run"):
                    self.assertIn(check, proc.stderr)

    def test_success_passes_the_image_and_adds_nothing(self):
        proc = self.flash("Found ICDI device with serial: 0E1234", 0)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "Found ICDI device with serial: 0E1234\n")
        self.assertEqual(proc.stderr, "")
        with open(os.path.join(self.dir, "args.txt")) as f:
            self.assertEqual(f.read().split(), [self.image])


if __name__ == "__main__":
    unittest.main()
