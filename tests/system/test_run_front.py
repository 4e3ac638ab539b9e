"""The front end of `make run`: without a terminal a scripted sweep, printed, then exit 0; on a
terminal (tmux, 80 columns) the status line with its keys, the knob, and the keyboard handed to
the console and back."""
import os
import re
import shutil
import subprocess
import tempfile
import time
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

    def test_help_and_version(self):
        for option, shows in (("--help", "Ctrl-A c hands the keyboard to the console"), ("--version", "boardsim-run ")):
            with self.subTest(option=option):
                proc = subprocess.run([RUNNER, option], capture_output=True, timeout=30)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn(shows, proc.stdout.decode())
                self.assertLessEqual(max(len(line) for line in proc.stdout.decode().splitlines()), 80)


class RunOnATerminal(unittest.TestCase):
    """boardsim-run in a tmux pane of 80 by 24, typed at through tmux."""

    # Each test has a tmux server of its own, on a socket in a folder of its own. With one socket
    # name for the whole class, the second test's new-session could reach the first test's server
    # while it was still exiting after kill-server, and fail with "server exited unexpectedly"
    # (seen about once in 15 tries when one follows the other at once; more often under load).
    def setUp(self):
        self.assertIsNotNone(shutil.which("tmux"), "tmux is not installed (scripts/setup)")
        folder = tempfile.TemporaryDirectory(prefix="run-front-")
        self.addCleanup(folder.cleanup)
        self.socket = os.path.join(folder.name, "tmux")
        self.addCleanup(self.stop_server)

    def stop_server(self):
        subprocess.run(self.command("kill-server"), capture_output=True)
        deadline = time.monotonic() + 10
        while os.path.exists(self.socket) and time.monotonic() < deadline:
            time.sleep(0.02)  # the server removes its socket as it exits

    def command(self, *args):
        # No configuration file, and no $TMUX: a developer's own tmux neither shapes nor hosts it.
        return ["tmux", "-f", "/dev/null", "-S", self.socket, *args]

    def start(self, image_name):
        self.tmux("new-session", "-d", "-x", "80", "-y", "24",
                  f"{RUNNER} {simrun.image(image_name)}; echo EXIT=$?; sleep 60")

    def tmux(self, *args):
        env = {k: v for k, v in os.environ.items() if k != "TMUX"}
        proc = subprocess.run(self.command(*args), capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            self.fail(f"tmux {args[0]} failed ({proc.returncode}): {proc.stderr.strip()}")
        return proc.stdout

    def screen(self):
        return self.tmux("capture-pane", "-p").rstrip("\n").split("\n")

    def wait_for(self, shows, what):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            screen = self.screen()
            if shows(screen):
                return screen
            time.sleep(0.05)
        self.fail(f"never saw {what}:\n" + "\n".join(self.screen()))

    def status_shows(self, pattern):
        return self.wait_for(lambda screen: re.search(pattern, screen[-1]), repr(pattern))[-1]

    def test_the_status_line_fits_80_columns_with_its_keys_and_the_knob_turns(self):
        self.start("speed_control")
        status = self.status_shows(r"^AIN0 0\.000 V \(0\) \| PB4 constant low \|")
        self.assertTrue(status.endswith("q quits"), status)
        self.tmux("send-keys", "1")  # 0.33 V
        status = self.status_shows(r"PB4 40\.000 kHz")
        match = re.fullmatch(r"AIN0 0\.330 V \((\d+)\) \| PB4 40\.000 kHz ([\d.]+) % \| .*q quits", status)
        self.assertIsNotNone(match, status)
        self.assertEqual(float(match.group(2)), 2 * int(match.group(1)) / 20, "the duty of twice the sample")
        self.assertLessEqual(len(status), 79)
        self.wait_for(lambda screen: any(re.search(r"Speed =  4\d%", line) for line in screen), "the new speed")
        self.tmux("send-keys", "q")
        self.wait_for(lambda screen: "EXIT=0" in screen, "the exit")

    def test_ctrl_a_c_hands_the_keyboard_to_the_console_and_back(self):
        self.start("console_echo")
        self.wait_for(lambda screen: len(screen) > 1 and screen[1] == ">", "the prompt")
        self.tmux("send-keys", "C-a", "c")
        self.status_shows(r"console: \^A c knob, \^A x quits$")
        self.tmux("send-keys", "q5 x", "Enter")  # neither quits nor turns the knob now
        self.wait_for(lambda screen: 'got "q5 x", 4 characters: 71 35 20 78' in screen, "the console's echo")
        self.tmux("send-keys", "C-a", "c", "5")
        self.status_shows(r"^AIN0 1\.650 V \(2048\) .*q quits$")
        self.tmux("send-keys", "C-a", "c", "C-a", "x")
        self.wait_for(lambda screen: "EXIT=0" in screen, "the exit")


if __name__ == "__main__":
    unittest.main()
