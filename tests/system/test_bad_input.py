"""The simulator and its scripts as a hostile user finds them: files that are no image, a guest
that never leaves the emulator, signals, closed pipes, endless input, full disks, closed standard
descriptors, and the scripts' own arguments. Each case is a command line with the status and the
message it must give, and a generous bound on wall time wherever a hang is what could go wrong.
"""
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import simrun

ROOT = simrun.ROOT
BOARDSIM = simrun.BOARDSIM
RUNNER = os.path.join(os.path.dirname(BOARDSIM), "boardsim-run")
HANG_BOUND = 20  # seconds of wall time; every case here takes well under one

LINK = """MEMORY { FLASH (rx) : ORIGIN = 0, LENGTH = 256K  SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 32K }
SECTIONS { .text : { KEEP(*(.vectors)) *(.text*) } > FLASH }
"""
VECTORS = """.syntax unified
.cpu cortex-m4
.thumb
.section .vectors,"a",%progbits
.word 0x20000200, reset, spin, FaultISR, FaultISR, FaultISR, FaultISR
.text
.thumb_func
spin: b spin
.thumb_func
.global FaultISR
.type FaultISR, %function
FaultISR: b FaultISR
"""
# A loop made only of IT blocks: the table of decoded instructions marks every one of them as
# inside a block.
IT_LOOP = """
  cmp r0, r0
1:
  it eq
  beq 1b
"""


def assemble(workdir, body, name="tiny.elf"):
    """A tiny image: the vector table above, then `body` from the reset handler on."""
    for file_name, text in [("link.ld", LINK), ("vectors.S", VECTORS),
                            ("body.S", ".syntax unified\n.cpu cortex-m4\n.thumb\n.text\n.global reset\n"
                                       ".thumb_func\n.type reset, %function\nreset:\n" + body + "\n")]:
        with open(os.path.join(workdir, file_name), "w") as f:
            f.write(text)
    out = os.path.join(workdir, name)
    subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m4", "-mthumb", "-nostdlib", "-T",
                    os.path.join(workdir, "link.ld"), os.path.join(workdir, "vectors.S"),
                    os.path.join(workdir, "body.S"), "-o", out], check=True)
    return out


class BadInput(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bad-input-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def sim(self, *args, timeout=HANG_BOUND, **kwargs):
        start = time.monotonic()
        proc = subprocess.run([BOARDSIM, *args], capture_output=True, timeout=timeout,
                              stdin=kwargs.pop("stdin", subprocess.DEVNULL), **kwargs)
        return proc, time.monotonic() - start

    def assert_refused(self, proc, status, message):
        err = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, status, err)
        self.assertIn(message, err)
        self.assertEqual(len(err.splitlines()), 1, err)

    # -- files that are no image --------------------------------------------------------------

    def test_files_that_are_no_image(self):
        with open(self.path("sparse.elf"), "wb") as f:
            f.truncate(3 << 30)  # 3 GB, no blocks
        cases = [
            (self.dir, f"{self.dir}: is a directory, not an ELF file"),
            ("/dev/zero", "/dev/zero: larger than 4 MiB"),
            (self.path("sparse.elf"), self.path("sparse.elf") + ": larger than 4 MiB"),
            (self.path("missing.elf"), self.path("missing.elf") + ": cannot open file (No such file or directory)"),
        ]
        for image, message in cases:
            with self.subTest(image=image):
                proc, _ = self.sim("--seconds", "0.1", "--serial", "none", image)
                self.assert_refused(proc, 2, "boardsim: " + message)
                # Far less than the file's size (a bound of a few MiB read, never the whole).
                self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 200_000)

    def test_runner_names_the_path_and_takes_one_image(self):
        for args, message in [([self.dir], f"boardsim-run: {self.dir}: is a directory"),
                              ([simrun.image(), simrun.image()], "boardsim-run: more than one image")]:
            with self.subTest(args=args):
                proc = subprocess.run([RUNNER, *args], capture_output=True, timeout=HANG_BOUND,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr.decode())

    # -- a guest that never leaves the emulator, and signals ----------------------------------

    def test_it_block_loop_ends_at_the_time_limit(self):
        image = assemble(self.dir, IT_LOOP)
        proc, wall = self.sim("--seconds", "2", "--serial", "none", "--stats", self.path("s.json"), image)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertLess(wall, HANG_BOUND)
        with open(self.path("s.json")) as f:
            self.assertIn('"sim_seconds": 2', f.read())

    def test_signals_end_a_run_without_time_limit_whatever_the_guest_does(self):
        image = assemble(self.dir, IT_LOOP)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                stats = self.path(f"{sig.name}.json")
                proc = subprocess.Popen([BOARDSIM, "--serial", "none", "--stats", stats, image],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(0.5)
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=HANG_BOUND)
                self.assertEqual(proc.returncode, 0, err)
                with open(stats) as f:
                    self.assertIn('"end_reason": "signal"', f.read())

    def test_runner_ends_on_a_signal_in_an_it_block_loop(self):
        image = assemble(self.dir, IT_LOOP)
        proc = subprocess.Popen([RUNNER, "--sweep", image], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=HANG_BOUND)
        self.assertEqual(proc.returncode, 0, err)

    def test_runner_shows_a_guest_fault_on_its_status_lines_and_exits_three(self):
        image = assemble(self.dir, "  movs r0, #1\n  udf #0\n")
        proc = subprocess.run([RUNNER, "--sweep", image], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=HANG_BOUND)
        self.assertEqual(proc.returncode, 3, proc.stderr)
        line = "guest fault: UsageFault (CFSR 0x00010000 UNDEFINSTR; HFSR 0x40000000 FORCED)"
        status_lines = [l for l in proc.stdout.decode().splitlines() if l.startswith("[")]
        self.assertGreaterEqual(len(status_lines), 8)
        for status in status_lines:
            self.assertIn(" | " + line, status)
            self.assertTrue(status.endswith("; parked in FaultISR"), status)
        self.assertIn("boardsim-run: " + line, proc.stderr.decode())

    def test_runner_on_a_terminal_ends_on_sigint_in_an_it_block_loop(self):
        image = assemble(self.dir, IT_LOOP)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen([RUNNER, image], stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        os.close(slave)
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.05)[0]:
                os.read(master, 65536)
        proc.send_signal(signal.SIGINT)
        deadline = time.monotonic() + HANG_BOUND
        while proc.poll() is None and time.monotonic() < deadline:
            if select.select([master], [], [], 0.05)[0]:
                try:
                    os.read(master, 65536)
                except OSError:
                    break
        self.assertEqual(proc.wait(timeout=HANG_BOUND), 0)
        self.assertTrue(termios.tcgetattr(master)[3] & termios.ICANON, "the terminal's modes put back")

    def test_runner_keys_act_at_once_after_a_stop_and_continue(self):
        """Ctrl-Z then fg: the shell puts its own (line-buffered) modes on the terminal while the
        runner is stopped; on SIGCONT the runner must take character-at-a-time input again, so a
        lone q (no Enter) quits."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen([RUNNER, simrun.image()], stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        os.close(slave)
        drained = []

        def drain(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                ready, _, _ = select.select([master], [], [], 0.05)
                if ready:
                    try:
                        drained.append(os.read(master, 65536))
                    except OSError:
                        return

        drain(1.0)
        cooked = termios.tcgetattr(master)
        self.assertFalse(cooked[3] & termios.ICANON, "raw while running")
        proc.send_signal(signal.SIGTSTP)
        drain(0.3)
        self.assertTrue(termios.tcgetattr(master)[3] & termios.ICANON, "the terminal's modes back on a stop")
        attrs = termios.tcgetattr(master)
        attrs[3] |= termios.ICANON | termios.ECHO  # what a shell leaves on the terminal
        termios.tcsetattr(master, termios.TCSANOW, attrs)
        proc.send_signal(signal.SIGCONT)
        drain(0.3)
        os.write(master, b"q")
        deadline = time.monotonic() + HANG_BOUND
        while proc.poll() is None and time.monotonic() < deadline:
            drain(0.1)
        self.assertEqual(proc.poll(), 0, "q without Enter did not quit")

    # -- pipes and endless input --------------------------------------------------------------

    def test_closed_pipe_ends_the_run(self):
        # No time limit: only the reader going away can end it.
        start = time.monotonic()
        shell = f"'{BOARDSIM}' '{simrun.image()}' | head -1"
        proc = subprocess.run(["bash", "-c", shell], capture_output=True, timeout=HANG_BOUND,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(proc.stdout, b"ADC ->\r\n")
        self.assertLess(time.monotonic() - start, HANG_BOUND)

    def test_endless_input_is_taken_a_slice_at_a_time(self):
        shell = f"yes | '{BOARDSIM}' --seconds 3 --stats '{self.path('s.json')}' '{simrun.image('console_echo')}'"
        proc = subprocess.run(["bash", "-c", shell], capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 200_000)
        # The firmware reads what came in, only that: its echo is slower than the line, so its
        # receive FIFO overruns now and then (as on the chip), which merges or empties a line.
        lines = re.findall(rb'got "([^"]*)"', proc.stdout)
        self.assertGreater(len(lines), 100)
        self.assertEqual(set(b"".join(lines)), {ord("y")})

    # -- outputs ------------------------------------------------------------------------------

    def test_stdout_to_a_full_disk_is_exit_two(self):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([BOARDSIM, "--seconds", "0.3", simrun.image()], stdout=full,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=HANG_BOUND)
        self.assertEqual(proc.returncode, 2)
        self.assertIn(b"stdout: cannot write the console: No space left on device", proc.stderr)

    def test_closed_standard_descriptors_do_not_take_an_output(self):
        console = self.path("console.bin")
        reference = self.path("reference.bin")
        self.sim("--seconds", "0.3", "--serial", "none", "--console-out", reference, simrun.image())
        shell = (f"'{BOARDSIM}' --seconds 0.3 --console-out '{console}' --stats '{self.path('s.json')}' "
                 f"'{simrun.image()}' <&- >&- 2>&-")
        proc = subprocess.run(["bash", "-c", shell], timeout=HANG_BOUND)
        self.assertEqual(proc.returncode, 0)
        with open(console, "rb") as got, open(reference, "rb") as want:
            self.assertEqual(got.read(), want.read())

    def test_the_first_signal_stops_a_run_whose_stdout_is_full(self):
        # Nobody reads stdout: the console's writes block once the pipe is full.
        stats = self.path("s.json")
        proc = subprocess.Popen([BOARDSIM, "--stats", stats, simrun.image()], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            time.sleep(1.5)
            proc.terminate()
            self.assertEqual(proc.wait(timeout=HANG_BOUND), 0, proc.stderr.read())
        finally:
            proc.kill()
            proc.stdout.close()
            proc.stderr.close()
        with open(stats) as f:
            self.assertIn('"end_reason": "signal"', f.read())
        self.assertEqual(os.listdir(self.dir), ["s.json"])  # no temporary file left

    def test_a_second_signal_ends_the_run_and_leaves_no_temporary_file(self):
        stats, vcd = self.path("s.json"), self.path("p.vcd")
        proc = subprocess.Popen([BOARDSIM, "--serial", "none", "--stats", stats, "--vcd", vcd, simrun.image()],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)
        proc.send_signal(signal.SIGTERM)
        proc.send_signal(signal.SIGTERM)  # before the first has finished the outputs
        status = proc.wait(timeout=HANG_BOUND)
        proc.stderr.close()
        # The second signal ends the process (or, if the first was quicker, the run ended in order).
        self.assertIn(status, (-signal.SIGTERM, 0))
        self.assertEqual([n for n in os.listdir(self.dir) if ".boardsim-" in n], [])

    def test_a_file_size_limit_is_a_failed_write(self):
        # ulimit -f counts 1024-byte blocks: each output below is larger than that (30 s of the
        # console is about 2 KiB; the flood's log some 14 KiB in 0.2 s).
        for option, seconds, image in (("--vcd", 30, simrun.image()), ("--console-out", 30, simrun.image()),
                                        ("--trace-mmio", 30, simrun.image()), ("--log", 0.2, self.flood_image())):
            with self.subTest(option=option):
                out = self.path("out" + option)
                shell = f"ulimit -f 1; exec '{BOARDSIM}' --seconds {seconds} --serial none {option} '{out}' '{image}'"
                proc = subprocess.run(["bash", "-c", shell], capture_output=True, timeout=HANG_BOUND)
                self.assert_refused(proc, 2, f"boardsim: {option}: cannot write {out}: File too large")
                self.assertFalse(os.path.exists(out))
                self.assertEqual([n for n in os.listdir(self.dir) if ".boardsim-" in n], [])

    def flood_image(self):
        """A guest that writes a counter to UART0's data register as fast as it can."""
        return assemble(self.dir, """
  ldr r1, =0x400FE618
  movs r0, #1
  str r0, [r1]
  ldr r1, =0x4000C000
  movs r0, #0
1:
  str r0, [r1]
  adds r0, r0, #1
  b 1b
""", "flood.elf")

    def test_guest_error_lines_are_capped_per_kind_and_counted(self):
        log = self.path("log.txt")
        proc, _ = self.sim("--seconds", "0.2", "--serial", "none", "--log", log, "--stats", self.path("s.json"),
                           self.flood_image())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(log) as f:
            lines = f.read().splitlines()
        with open(self.path("s.json")) as f:
            errors = int(re.search(r'"guest_errors": (\d+)', f.read()).group(1))
        self.assertGreater(errors, 1_000_000)  # every message still counted
        # Two kinds (a full FIFO, bits above the byte), each shown 100 times and then counted.
        self.assertLess(len(lines), 250)
        held_back = [int(m.group(1)) for l in lines if (m := re.match(r"\((\d+) more lines like '", l))]
        self.assertEqual(len(held_back), 2, lines[-5:])
        self.assertEqual(sum(held_back) + sum(1 for l in lines if l.startswith("guest-error: ")), errors)

    def test_a_long_image_path_is_cut_in_its_error_line(self):
        path = "/" + "/".join(["a" * 200] * 50) + "/\x01.elf"  # 10,000 characters, a control byte
        proc, _ = self.sim("--seconds", "0.1", path)
        err = proc.stderr.decode()
        self.assert_refused(proc, 2, f"... ({len(path)} bytes): cannot open file (File name too long)")
        self.assertLess(len(err), 200)

    def test_stats_over_the_image_keeps_the_image(self):
        image = shutil.copy(simrun.image(), self.path("fw.elf"))
        with open(image, "rb") as f:
            before = f.read()
        proc, _ = self.sim("--seconds", "0.1", "--serial", "none", "--stats", image, image)
        self.assert_refused(proc, 2, "is the image input; refusing to overwrite it")
        with open(image, "rb") as f:
            self.assertEqual(f.read(), before)

    # -- warnings and the scripts -------------------------------------------------------------

    def test_absurd_stack_symbols_are_ignored_with_a_warning(self):
        image = assemble(self.dir, "  b reset\n.global __stack, __STACK_TOP\n.set __stack, 0\n"
                                   ".set __STACK_TOP, 0xFFFFFFFC\n")
        proc, wall = self.sim("--seconds", "0.01", "--serial", "none", "--stats", self.path("s.json"), image)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"warning: __STACK_TOP 0xfffffffc is outside SRAM", proc.stderr)
        with open(self.path("s.json")) as f:
            text = f.read()
        self.assertIn('"stack_size_bytes": 512', text)
        self.assertLess(wall, 5)

    def test_scripts_refuse_bad_arguments_with_their_usage(self):
        env = dict(os.environ, BENCH_SIM_SECONDS="0")
        cases = [
            (["scripts/size-report"], {}, "usage: scripts/size-report BUILD_DIR IMAGE_NAME"),
            (["scripts/fuzz", "bogus"], {}, "usage: scripts/fuzz short|long"),
            (["scripts/bench-sim", BOARDSIM, simrun.image()], env, "BENCH_SIM_SECONDS"),
        ]
        for command, environment, message in cases:
            with self.subTest(command=command[0]):
                start = time.monotonic()
                proc = subprocess.run(command, cwd=ROOT, capture_output=True, timeout=60,
                                      env=environment or None)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr.decode())
                self.assertNotIn("Traceback", proc.stderr.decode())
                self.assertLess(time.monotonic() - start, 5, "it built or ran before refusing")


if __name__ == "__main__":
    unittest.main()
