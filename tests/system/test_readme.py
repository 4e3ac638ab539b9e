"""The README's examples, run as written: the simulator's VCD and the sigrok line after it must
really show the PWM's duty cycle; its GDB line without make must start the project's session
cleanly."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import gdbrun
import simrun

README = os.path.join(simrun.ROOT, "README.md")


def readme_commands():
    """The example's two command lines: the boardsim run that writes pins.vcd, and the sigrok-cli
    line that reads it (comments dropped)."""
    with open(README) as f:
        lines = [line.split("#")[0].strip() for line in f]
    vcd_run = next(line for line in lines if line.startswith("boardsim ") and "--vcd pins.vcd" in line)
    decode = next(line for line in lines if line.startswith("sigrok-cli ") and "pins.vcd" in line)
    return shlex.split(vcd_run), shlex.split(decode)


class ReadmeWaveformExample(unittest.TestCase):
    def test_the_sigrok_line_prints_the_duty_of_every_period(self):
        vcd_run, decode = readme_commands()
        image = next(arg for arg in vcd_run if arg.endswith(".elf"))
        vcd_run = [simrun.BOARDSIM] + [simrun.image(os.path.basename(image)[:-4]) if arg == image else arg
                                        for arg in vcd_run[1:]]
        workdir = tempfile.mkdtemp(prefix="readme-")
        self.addCleanup(shutil.rmtree, workdir, True)
        subprocess.run(vcd_run + ["--serial", "none"], cwd=workdir, check=True, capture_output=True,
                       timeout=120)
        out = subprocess.run(decode, cwd=workdir, check=True, capture_output=True, text=True,
                             timeout=300).stdout
        duties = [float(x) for x in re.findall(r"^pwm-1: ([0-9.]+)%$", out, re.M)]
        self.assertGreater(len(duties), 1000, out[:500])
        volts = float(vcd_run[vcd_run.index("--adc-volts") + 1])
        sample = round(volts / 3.3 * 4095)
        expected = min(2 * sample, 2000) / 20  # the application's scaling, in percent
        self.assertGreater(expected, 5, "the example needs a mid-range input to show a waveform")
        self.assertLess(expected, 95)
        for duty in duties[1:]:
            self.assertAlmostEqual(duty, expected, delta=0.1)


class ReadmeGdbLine(unittest.TestCase):
    def test_gdb_without_make_runs_the_session_with_no_warning(self):
        # As written, from the project's folder, against a simulator on the port it names; batch
        # mode only makes GDB leave once the session's `continue` stopped at main.
        with open(README) as f:
            line = next(line.strip() for line in f
                        if line.startswith("gdb-multiarch ") and "extended-remote" in line)
        target = gdbrun.Target()
        self.addCleanup(target.close)
        args = [arg.replace(":3333", f"127.0.0.1:{target.port}") for arg in shlex.split(line)]
        args = [gdbrun.GDB, "-batch"] + [simrun.image(os.path.basename(arg)[:-4]) if arg.endswith(".elf") else arg
                                         for arg in args[1:]]
        proc = subprocess.run(args, cwd=simrun.ROOT, capture_output=True, text=True, timeout=gdbrun.HANG_SECONDS)
        out = proc.stdout + proc.stderr
        self.assertRegex(out, r"Breakpoint 1, main \(\)")
        self.assertNotIn("warning", out.lower())


if __name__ == "__main__":
    unittest.main()
