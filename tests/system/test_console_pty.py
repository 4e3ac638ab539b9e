"""The console_echo image behind a pseudo-terminal, typed at through picocom inside tmux: what a
person at the terminal sees, and the exact bytes the firmware sent. With `--serial pty,wait` the
core waits in reset for the terminal, so the screen shows everything from the banner on, and a
terminal that opens the pty again starts the board from reset. Then the pace of a pty run (real
time unless --no-realtime) and a slow reader that gets every byte."""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from simrun import BANNER, BOARDSIM, coverage_args, image

PROMPT = b"> "
ECHO_BANNER = 'Console echo: lines of up to 16 characters; "key" reads one key.'
LINE_END = b"\r\r\n"  # the echoed line end: "\r\n" through the console's LF translation
DEADLINE_SECONDS = 30


def report(line):
    """What the example prints about a line it read."""
    dump = b"".join(b" %02x" % byte for byte in line)
    return b'got "%s", %d characters:%s\r\n' % (line, len(line), dump)


class ConsoleOverPty(unittest.TestCase):
    def setUp(self):
        for tool in ("tmux", "picocom"):
            self.assertIsNotNone(shutil.which(tool), f"{tool} is not installed (scripts/setup)")
        self.assertTrue(os.access(BOARDSIM, os.X_OK), f"no simulator at {BOARDSIM}")
        self.assertTrue(os.path.exists(image("console_echo")), "console_echo.elf is not built")
        self.workdir = tempfile.mkdtemp(prefix="console-pty-")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.wire_path = os.path.join(self.workdir, "console.bin")
        self.stats_path = os.path.join(self.workdir, "stats.json")
        self.stderr_path = os.path.join(self.workdir, "stderr.txt")
        self.socket = f"console-pty-{os.getpid()}"  # a tmux server of our own
        self.sim = self.start_simulator()
        self.addCleanup(self.stop_simulator)
        self.start_terminal(self.pty_path())
        self.addCleanup(self.tmux, "kill-server")

    def start_simulator(self):
        with open(self.stderr_path, "wb") as err:
            return subprocess.Popen([BOARDSIM, "--serial", "pty,wait", "--console-out", self.wire_path,
                                     "--stats", self.stats_path, *coverage_args(), image("console_echo")],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def stop_simulator(self):
        if self.sim.poll() is None:
            self.sim.terminate()
        self.sim.wait(timeout=DEADLINE_SECONDS)

    def pty_path(self):
        prefix = "boardsim: serial on "
        deadline = time.monotonic() + DEADLINE_SECONDS
        while time.monotonic() < deadline:
            with open(self.stderr_path, errors="replace") as f:
                for line in f:
                    if line.startswith(prefix):
                        return line[len(prefix):].split()[0]
            self.assertIsNone(self.sim.poll(), "the simulator stopped before opening its pty")
            time.sleep(0.05)
        self.fail("the simulator never named its pty")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True,
                              text=True).stdout

    def start_terminal(self, path):
        # A terminal's Backspace key sends DEL; the console erases on BS, so picocom maps one to
        # the other, as a user of this console would set it up.
        self.tmux("new-session", "-d", "-s", "console", "-x", "100", "-y", "50",
                  f"picocom -b 115200 --omap delbs {path}")
        self.wait_for_screen("Terminal ready")

    def after_terminal_ready(self):
        screen = self.screen()
        return screen[max(i for i, line in enumerate(screen) if "Terminal ready" in line) + 1:]

    def screen(self):
        """The pane's lines from the start of its history, trailing blanks trimmed."""
        return self.tmux("capture-pane", "-p", "-S", "-", "-t", "console").rstrip("\n").split("\n")

    def wait_until(self, shows, what):
        deadline = time.monotonic() + DEADLINE_SECONDS
        while time.monotonic() < deadline:
            if shows(self.screen()):
                return
            time.sleep(0.05)
        self.fail(f"never saw {what} on the screen:\n" + "\n".join(self.screen()))

    def wait_for_screen(self, text):
        self.wait_until(lambda screen: any(text in line for line in screen), repr(text))

    def type_keys(self, *keys, hex_bytes=None):
        if keys:
            self.tmux("send-keys", "-t", "console", *keys)
        if hex_bytes:
            self.tmux("send-keys", "-t", "console", "-H", *hex_bytes.split())

    def type_line(self, *keys, hex_bytes=None, line):
        self.type_keys(*keys, hex_bytes=hex_bytes)
        self.wait_for_screen(report(line).decode().rstrip())

    def wire(self):
        self.stop_simulator()  # the simulator writes the console file out as it stops
        with open(self.wire_path, "rb") as f:
            return f.read()

    def test_line_ends_editing_and_a_raw_key(self):
        self.type_line("hello", "Enter", line=b"hello")
        self.type_line("crlf", hex_bytes="0d 0a", line=b"crlf")  # the LF completes the CR
        self.type_line("lf", hex_bytes="0a", line=b"lf")
        self.type_line("abx", "BSpace", "BSpace", "cd", "Enter", line=b"acd")
        self.type_line("esc", "Escape", line=b"esc")
        self.type_line("abcdefghijklmnopqrstuvwxyz", "Enter", line=b"abcdefghijklmnop")
        self.type_line("key", "Enter", line=b"key")
        self.wait_for_screen("press a key:")
        self.type_keys("k")
        self.wait_for_screen("key 0x6b (107)")
        self.wait_until(lambda screen: screen[-1] == ">", "the next prompt")

        # The core left reset only once picocom had the pty open: the banner and the first prompt
        # are on the screen, typed at without pressing Enter first.
        expected = [
            ECHO_BANNER,
            "> hello", 'got "hello", 5 characters: 68 65 6c 6c 6f',
            "> crlf", 'got "crlf", 4 characters: 63 72 6c 66',
            "> lf", 'got "lf", 2 characters: 6c 66',
            "> acd", 'got "acd", 3 characters: 61 63 64',
            "> esc", 'got "esc", 3 characters: 65 73 63',
            "> abcdefghijklmnop",
            'got "abcdefghijklmnop", 16 characters: '
            "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70",
            "> key", 'got "key", 3 characters: 6b 65 79',
            "press a key:", "key 0x6b (107)", ">",
        ]
        self.assertEqual(self.after_terminal_ready(), expected, "\n".join(self.screen()))

        expected_wire = (
            b'Console echo: lines of up to 16 characters; "key" reads one key.\r\n'
            + PROMPT + b"hello" + LINE_END + report(b"hello")
            + PROMPT + b"crlf" + LINE_END + report(b"crlf")
            + PROMPT + b"lf" + LINE_END + report(b"lf")
            + PROMPT + b"abx\b \b\b \bcd" + LINE_END + report(b"acd")
            + PROMPT + b"esc" + LINE_END + report(b"esc")
            + PROMPT + b"abcdefghijklmnop" + LINE_END + report(b"abcdefghijklmnop")
            + PROMPT + b"key" + LINE_END + report(b"key")
            + b"press a key: \r\nkey 0x6b (107)\r\n" + PROMPT)
        self.assertEqual(self.wire(), expected_wire)

    def test_a_terminal_that_opens_the_pty_again_starts_the_board_from_reset(self):
        self.wait_until(lambda screen: screen[-1] == ">", "the first prompt")
        self.type_line("one", "Enter", line=b"one")
        self.tmux("kill-server")  # picocom ends, the pty has no terminal: the core goes into reset
        self.wait_until_stderr("the core is held in reset until one opens it")
        time.sleep(0.5)  # held in reset: nothing is sent while no terminal looks
        self.start_terminal(self.pty_path())
        self.wait_until(lambda screen: screen[-1] == ">", "the prompt after the reset")
        self.assertEqual(self.after_terminal_ready(), [ECHO_BANNER, ">"])
        once = ECHO_BANNER.encode() + b"\r\n" + PROMPT
        self.assertEqual(self.wire(), once + b"one" + LINE_END + report(b"one") + PROMPT + once)
        with open(self.stats_path) as f:
            self.assertEqual(json.load(f)["resets"], 1)

    def wait_until_stderr(self, text):
        deadline = time.monotonic() + DEADLINE_SECONDS
        while time.monotonic() < deadline:
            with open(self.stderr_path, errors="replace") as f:
                if text in f.read():
                    return
            time.sleep(0.05)
        self.fail(f"the simulator never said {text!r}")


def pty_run(args, reader=None, mode="pty"):
    """boardsim --serial MODE ARGS on speed_control; `reader(fd)` reads the pty as a terminal
    would while it runs (None: no terminal). Returns the stats, the console file, what the reader
    returned."""
    workdir = tempfile.mkdtemp(prefix="pty-pace-")
    try:
        stats, wire = os.path.join(workdir, "stats.json"), os.path.join(workdir, "console.bin")
        proc = subprocess.Popen([BOARDSIM, "--serial", mode, "--stats", stats, "--console-out", wire, *args,
                                 image("speed_control")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        path = proc.stderr.readline().decode().split("serial on ")[1].split()[0]
        seen = None
        if reader:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            try:
                seen = reader(fd, proc)
            finally:
                os.close(fd)
        proc.stderr.read()
        proc.stderr.close()
        assert proc.wait(timeout=DEADLINE_SECONDS * 4) == 0
        with open(stats) as f, open(wire, "rb") as w:
            return json.load(f), w.read(), seen
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def read_slowly(fd, proc):
    """A terminal that takes 1 KiB every 5 ms until the run ends and the pty has nothing left."""
    got = b""
    while True:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 1024)
            except OSError:  # EIO: the simulator closed its side
                break
            if not chunk:
                break
            got += chunk
            time.sleep(0.005)
        elif proc.poll() is not None:
            break
    return got


class PtyPace(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(BOARDSIM, os.X_OK), f"no simulator at {BOARDSIM}")

    def test_a_pty_runs_at_real_time_unless_told_to_run_flat_out(self):
        stats, wire, _ = pty_run(["--seconds", "1.1"])
        self.assertAlmostEqual(stats["sim_seconds"], 1.1, delta=1e-6)
        self.assertGreaterEqual(stats["wall_seconds"], 1.1, "simulated time never runs ahead of the clock")
        self.assertTrue(wire.startswith(BANNER))
        stats, _, _ = pty_run(["--seconds", "30", "--no-realtime"])
        self.assertLess(stats["wall_seconds"], 10, "flat out: far faster than the clock")

    def test_a_slow_terminal_gets_every_byte_flat_out(self):
        # Some 16,000 status lines (200 KiB), more than the pty and the port's backlog hold. The
        # board waits for the terminal: a busy machine may open it after the first lines went out.
        stats, wire, seen = pty_run(["--seconds", "4000", "--no-realtime"], read_slowly, mode="pty,wait")
        self.assertGreater(len(wire), 2 * 64 * 1024)
        self.assertEqual(len(seen), len(wire))
        self.assertTrue(seen == wire, "the terminal saw the console's bytes, all of them, in order")
        self.assertEqual(stats["end_reason"], "time")


if __name__ == "__main__":
    unittest.main()
