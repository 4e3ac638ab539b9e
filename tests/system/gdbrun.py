"""The simulator as a GDB target (boardsim --gdb 0) and the real gdb-multiarch driving it, in batch
mode or, where a test must type while the target runs, with commands on its standard input.

Generous time limits only catch hangs; nothing here judges speed."""
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

from simrun import BOARDSIM, image

GDB = shutil.which("gdb-multiarch")
HANG_SECONDS = 120


class Target:
    """A boardsim --gdb run on an image; `port` is the one it listens on."""

    def __init__(self, image_name="speed_control", extra=(), trace=False):
        self.workdir = tempfile.mkdtemp(prefix="boardsim-gdb-")
        self.trace_path = os.path.join(self.workdir, "mmio.trace")
        if trace:
            extra = ["--trace-mmio", self.trace_path, *extra]
        self.console_path = os.path.join(self.workdir, "console.bin")
        self.stats_path = os.path.join(self.workdir, "stats.json")
        self.stderr_path = os.path.join(self.workdir, "stderr.txt")
        args = [BOARDSIM, "--gdb", "0", "--serial", "none", "--console-out", self.console_path,
                "--stats", self.stats_path, "--log", os.path.join(self.workdir, "sim.log"), *extra,
                image(image_name)]
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr)
        self.port = self._wait_for_port()

    def _wait_for_port(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            match = re.search(r"GDB server on 127\.0\.0\.1:(\d+)", self.stderr())
            if match:
                return int(match.group(1))
            if self.proc.poll() is not None:
                raise AssertionError(f"the simulator ended: {self.stderr()}")
            time.sleep(0.02)
        raise AssertionError("the simulator never listened")

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def log(self):
        with open(os.path.join(self.workdir, "sim.log"), errors="replace") as f:
            return f.read()

    def console(self):
        with open(self.console_path, "rb") as f:
            return f.read()

    def gdb(self, *commands, image_name="speed_control", timeout=HANG_SECONDS):
        """gdb-multiarch -batch with `commands` after connecting; returns its output."""
        args = [GDB, "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
                "-ex", f"target extended-remote 127.0.0.1:{self.port}"]
        for c in commands:
            args += ["-ex", c]
        args.append(image(image_name))
        proc = subprocess.run(args, capture_output=True, timeout=timeout)
        return proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")

    def wait(self, timeout=HANG_SECONDS):
        """Waits for the simulator to end by itself; returns its exit status."""
        status = self.proc.wait(timeout=timeout)
        self._stderr.close()
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)


class Interactive:
    """gdb-multiarch reading commands from a pipe, as if typed: for interrupting a running
    target with Ctrl-C (SIGINT to GDB, which sends the interrupt to the target)."""

    def __init__(self, target, image_name="speed_control"):
        self.proc = subprocess.Popen(
            [GDB, "-nx", "-q", "-ex", "set pagination off", "-ex", "set confirm off",
             "-ex", f"target extended-remote 127.0.0.1:{target.port}", image(image_name)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = b""
        self._marks = 0

    def send(self, command):
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()

    def expect(self, text, timeout=HANG_SECONDS):
        """Waits until `text` appears after what was already expected; returns the output since."""
        start = len(self.output)
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while text.encode() not in self.output[start:]:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise AssertionError(f"GDB never printed {text!r}; output: {self.output.decode(errors='replace')}")
            ready, _, _ = select.select([fd], [], [], min(left, 0.2))
            if ready:
                self.output += os.read(fd, 65536)
        return self.output[start:].decode(errors="replace")

    def command(self, command):
        """Runs one command to its end; returns what it printed."""
        self._marks += 1
        self.send(command)
        self.send(f"echo @@done{self._marks}@@\\n")
        return self.expect(f"@@done{self._marks}@@")

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def value(output, name):
    """The integer printed by `printf "NAME=%u\\n", ...` in GDB's output."""
    match = re.findall(rf"^{name}=(\d+)$", output, re.MULTILINE)
    if not match:
        raise AssertionError(f"no {name}= in GDB's output:\n{output}")
    return int(match[-1])
