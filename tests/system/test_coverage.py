"""Firmware coverage of the real images: a branch of the application's scaling is reached exactly
at the inputs that take it, only lines with code in the image count (not those of functions the
linker dropped, nor a closing brace with no instruction), and tracefiles of runs of different images
merge with lcov -a into the union of what each reached."""
import os
import shutil
import subprocess
import tempfile
import unittest

import simrun
from simrun import BOARDSIM, ROOT

def line_of(folder, text):
    """(path, number) of the only line in the sources of `folder` that holds `text`."""
    found = []
    base = os.path.join(ROOT, folder)
    for name in sorted(os.listdir(base)):
        if name.endswith(".cpp"):
            with open(os.path.join(base, name)) as f:
                found += [(os.path.realpath(f.name), n) for n, line in enumerate(f, 1) if text in line]
    assert len(found) == 1, (text, found)
    return found[0]


def test_name(path):
    with open(path) as f:
        return f.readline().strip()


def tracefile(path):
    """{source file: {line: count}} of an lcov tracefile; a merged one has a record per image (test
    name) for a file, and their counts add up."""
    files, current = {}, None
    with open(path) as f:
        for line in f:
            if line.startswith("SF:"):
                current = files.setdefault(os.path.realpath(line[3:].strip()), {})
            elif line.startswith("DA:"):
                number, count = line[3:].split(",")[:2]
                current[int(number)] = current.get(int(number), 0) + int(count)
    return files


class Coverage(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="coverage-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def covered_run(self, name, *args, image="speed_control"):
        info = os.path.join(self.workdir, name + ".info")
        proc = subprocess.run([BOARDSIM, "--serial", "none", "--coverage", info, *args, simrun.image(image)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return info

    def test_the_narrow_pulse_limit_is_reached_only_below_full_scale(self):
        # At full scale every reading is over the period, so the comparison with the narrowest
        # pulse is never made; at 0.4 V it is, on every pass.
        limit_file, limit = line_of("app", "} else if (speed < kMinWidth) {")
        start_file, start = line_of("app", "enablePWM(readADC());")
        app = os.path.join(os.path.realpath(ROOT), "app")
        for volts, reached in [("0.4", 1), ("3.3", 0)]:
            with self.subTest(volts=volts):
                lines = tracefile(self.covered_run("v" + volts, "--seconds", "0.3", "--adc-volts", volts))
                self.assertEqual(lines[limit_file][limit], reached)
                self.assertEqual(lines[start_file][start], 1)
                missed = sorted((path, n) for path, counts in lines.items() if path.startswith(app)
                                for n, count in counts.items() if count == 0)
                self.assertEqual(missed, [] if reached else [(limit_file, limit)])

    def test_runs_of_two_images_merge_into_the_union(self):
        speed = self.covered_run("speed", "--seconds", "0.3", "--adc-volts", "0.4")
        scenario = os.path.join(ROOT, "scenarios", "console_echo", "dialogue.yaml")
        proc = subprocess.run([BOARDSIM, "--scenario", scenario, "--coverage",
                               os.path.join(self.workdir, "echo.info"), simrun.image("console_echo")],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        echo = os.path.join(self.workdir, "echo.info")
        merged = os.path.join(self.workdir, "merged.info")
        subprocess.run(["lcov", "-q", "-a", speed, "-a", echo, "-o", merged], check=True, capture_output=True)
        gets_file, gets = line_of("console", "int UARTgets(")
        a, b, both = (tracefile(p)[gets_file] for p in (speed, echo, merged))
        only_echo = {n for n in b if b[n] and not a.get(n)}
        self.assertIn(gets, only_echo,
                      "reading a line is the example's, not the speed controller's")
        self.assertEqual({n for n in both if both[n]}, {n for n in set(a) | set(b) if a.get(n) or b.get(n)})

    def test_only_lines_with_code_in_the_image_count(self):
        # console_echo links the application's routines but calls none: the linker drops them, and
        # their lines must not count (as not reached) there. A closing brace whose function ends
        # with the line before (SysCtlDelay's, after its asm) has no code of its own anywhere.
        scale_file, scale = line_of("app", "} else if (speed < kMinWidth) {")
        delay_file, delay = line_of("drivers", "void SysCtlDelay(std::uint32_t) {")
        brace = line_of("drivers", '"   bx lr\\n");')[1] + 1
        with open(delay_file) as f:
            source = f.read().splitlines()
        self.assertEqual((source[delay].strip(), source[brace - 1]), ("__asm volatile(", "}"))
        speed = self.covered_run("speed", "--seconds", "0.3", "--adc-volts", "0.4")
        echo = self.covered_run("echo", "--seconds", "0.01", image="console_echo")
        self.assertEqual((test_name(speed), test_name(echo)), ("TN:speed_control", "TN:console_echo"))
        speed_lines, echo_lines = tracefile(speed), tracefile(echo)
        self.assertEqual(speed_lines[scale_file][scale], 1)
        self.assertNotIn(scale, echo_lines.get(scale_file, {}))
        self.assertEqual(speed_lines[delay_file][delay + 1], 1, "the asm statement ran")
        self.assertNotIn(brace, speed_lines[delay_file])
        with open(echo) as f:
            self.assertNotIn("FN:", "".join(l for l in f if "readADC" in l))


if __name__ == "__main__":
    unittest.main()
