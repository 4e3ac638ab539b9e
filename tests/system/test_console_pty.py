"""The console_echo image behind a pseudo-terminal, typed at through picocom inside tmux: what a
person at the terminal sees, and the exact bytes the firmware sent."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from simrun import BOARDSIM, coverage_args, image

PROMPT = b"> "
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
        self.stderr_path = os.path.join(self.workdir, "stderr.txt")
        self.socket = f"console-pty-{os.getpid()}"  # a tmux server of our own
        self.sim = self.start_simulator()
        self.addCleanup(self.stop_simulator)
        self.start_terminal(self.pty_path())
        self.addCleanup(self.tmux, "kill-server")

    def start_simulator(self):
        with open(self.stderr_path, "wb") as err:
            return subprocess.Popen([BOARDSIM, "--serial", "pty", "--console-out", self.wire_path,
                                     *coverage_args(), image("console_echo")],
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
                        return line[len(prefix):].strip()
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

        screen = self.screen()
        shown = screen[max(i for i, line in enumerate(screen) if "Terminal ready" in line) + 1:]
        expected = [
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
        # The banner and the first prompt go out before picocom opens the pty, and whether they
        # reach the screen depends on picocom flushing at start: the first line may lack its
        # prompt, and only the banner may come before it.
        first = shown.index(expected[1]) - 1 if expected[1] in shown else 0
        self.assertEqual(shown[first + 1:], expected[1:], "\n".join(screen))
        self.assertTrue(shown[first].endswith("hello"), shown[first])
        banner = 'Console echo: lines of up to 16 characters; "key" reads one key.'
        for line in shown[:first]:
            self.assertEqual(line, banner)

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


if __name__ == "__main__":
    unittest.main()
