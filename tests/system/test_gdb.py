"""The simulator as a GDB target, driven by the real gdb-multiarch: what a developer does at the
board (break, step, finish, watch, examine peripherals, load, reset, interrupt, detach) must work
the same way against boardsim --gdb. Last, `make debug-sim`'s script on a terminal of its own,
typed at as a person would: Ctrl-C stops the target and never the simulator."""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

import simrun
from gdbrun import GDB, HANG_SECONDS, Interactive, Target, value
from simrun import BOARDSIM, ROOT, image

UART0_BASE = 0x4000C000
RCC2 = 0x400FE070
CPACR = 0xE000ED88
CFSR = 0xE000ED28
HFSR = 0xE000ED2C
PWM_PERIOD = 2000
MIN_WIDTH = 70


def expected_width(volts):
    """readADC's pulse width for an AIN0 voltage: the 12-bit sample doubled, clamped."""
    sample = min(4095, max(0, round(volts / 3.3 * 4095)))
    width = sample * 2
    return PWM_PERIOD if width > PWM_PERIOD else (0 if width < MIN_WIDTH else width)


class GdbTarget(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(GDB, "gdb-multiarch is not installed (scripts/setup)")
        self.assertTrue(os.access(BOARDSIM, os.X_OK), f"no simulator at {BOARDSIM}")

    def target(self, image_name="speed_control", extra=(), trace=False):
        t = Target(image_name, extra, trace)
        self.addCleanup(t.close)
        return t

    def test_break_at_main_shows_the_stack_pointer_and_cpacr_of_a_plain_run(self):
        reference = simrun.run(seconds=0.01, break_at="main")
        self.addCleanup(simrun.cleanup, reference)
        t = self.target()
        out = t.gdb("break main", "continue",
                    'printf "SP=%u\\n", $sp', f'printf "CPACR=%u\\n", *(unsigned int *){CPACR:#x}',
                    'printf "PC=%u\\n", $pc', "kill")
        self.assertRegex(out, r"Breakpoint 1, main \(\) at .*app/single_ended\.cpp")
        self.assertEqual(value(out, "SP"), int(reference.regs["sp"], 16))
        self.assertEqual(value(out, "CPACR"), int(reference.regs["cpacr"], 16))
        self.assertEqual(value(out, "CPACR") & 0x00F00000, 0x00F00000, "CP10/CP11 full access")
        self.assertEqual(value(out, "PC"), simrun.symbols()["main"] & ~1)
        self.assertEqual(t.wait(), 0)

    def test_step_into_read_adc_and_finish_returns_the_width_of_the_input(self):
        for volts in (0.6, 0.01, 3.0):
            with self.subTest(volts=volts):
                t = self.target()
                out = t.gdb(f"monitor adc {volts}", "break enableADC", "continue", "finish", "step",
                            'printf "IN_READ_ADC=%u\\n", $pc >= (unsigned int)readADC && '
                            '$pc < (unsigned int)readADC + 64',
                            "finish", "kill")
                self.assertEqual(value(out, "IN_READ_ADC"), 1, out)
                self.assertRegex(out, r"IN_READ_ADC=1\n0x[0-9a-f]+ in main \(\)")
                returned = re.findall(r"Value returned is \$\d+ = (\d+)", out)
                self.assertEqual(int(returned[-1]), expected_width(volts), out)

    def test_watchpoint_on_the_console_port_stops_inside_uartstdioconfig(self):
        t = self.target()
        # The first write is the start-up's zeroing of .bss; the console's set-up comes next.
        out = t.gdb("watch g_ui32Base", "continue", "continue", "bt 1", 'printf "BASE=%u\\n", g_ui32Base', "kill")
        self.assertIn("Hardware watchpoint 1: g_ui32Base", out)
        stops = re.findall(r"Old value = (\d+)\nNew value = (\d+)\n", out)
        self.assertEqual(stops, [(str(0xDEADBEEF), "0"), ("0", str(UART0_BASE))], out)
        self.assertRegex(out, rf"New value = {UART0_BASE}\n.*UARTStdioConfig")
        self.assertRegex(out, r"#0 .*UARTStdioConfig")
        self.assertEqual(value(out, "BASE"), UART0_BASE)

    def test_read_watchpoint_on_a_peripheral_register_stops_at_the_first_read(self):
        t = self.target()
        uart0_fr = UART0_BASE + 0x018
        out = t.gdb(f"rwatch *(unsigned int *){uart0_fr:#x}", "continue", "bt 1", "kill")
        # The first read is the driver's wait for the idle line before it sets the port up: FR
        # holds its reset value then (TXFE, RXFE).
        self.assertRegex(out, r"Hardware read watchpoint 1: .*\n\nValue = 144\n.* at .*drivers/uart\.cpp")
        self.assertEqual(t.wait(), 0)
        self.assertNotIn("guest-error", t.log(), "the debugger's reads are not the firmware's errors")

    def test_rcc2_after_the_clock_setup_reads_through_the_bus(self):
        t = self.target(trace=True)
        trace_path = t.trace_path
        out = t.gdb("break InitConsole", "continue", f"x/wx {RCC2:#x}", "kill")
        words = re.findall(rf"{RCC2:#x}:\s+0x([0-9a-f]+)", out)
        self.assertEqual(len(words), 1, out)
        # USERCC2, DIV400, SYSDIV2 = 2 (400 MHz / 5 = 80 MHz with SYSDIV2LSB clear), USB PLL off,
        # the PLL on and not bypassed, the main oscillator.
        self.assertEqual(int(words[0], 16), 0xC1004000)
        self.assertEqual(t.wait(), 0)
        with open(trace_path) as f:
            last = f.read().splitlines()[-1].split()
        # The debugger's read went through the bus like any access (after the firmware's own).
        self.assertEqual((last[2], int(last[3]), int(last[4], 0), int(last[5], 0)), ("r", 4, RCC2, 0xC1004000))

    def delay_loop_stops(self, extra):
        """The 1000th pass of SysCtlDelay's first call, by a hardware breakpoint with an ignore
        count on its branch, then the return; r0 and the counters at each stop."""
        t = self.target(extra=extra)
        stats = '"cycles": (\\d+)'
        out = t.gdb("hbreak *SysCtlDelay", "continue", 'printf "START=%u\\n", $r0', "delete",
                    "hbreak *((char *)SysCtlDelay + 2)", "ignore 2 999", "continue",
                    'printf "R0=%u\\n", $r0', "info breakpoints", "monitor stats", "delete",
                    "hbreak *((char *)SysCtlDelay + 4)", "continue", 'printf "END=%u\\n", $r0',
                    "monitor stats", "kill")
        cycles = [int(c) for c in re.findall(stats, out)]
        instructions = [int(c) for c in re.findall(r'"instructions": (\d+)', out)]
        self.assertEqual(len(cycles), 2, out)
        return out, cycles, instructions

    def test_hardware_breakpoint_in_the_delay_loop_hits_where_stepping_does(self):
        out, cycles, instructions = self.delay_loop_stops([])
        start = value(out, "START")
        self.assertGreater(start, 1000)
        self.assertEqual(value(out, "R0"), start - 1000)
        self.assertIn("breakpoint already hit 1000 times", out)
        self.assertEqual(value(out, "END"), 0)
        # From the 1000th branch to the return: that branch taken (2 cycles), the remaining passes
        # fast-forwarded at 3 cycles each but the last branch, not taken (1 cycle).
        self.assertEqual(cycles[1] - cycles[0], 3 * (start - 1000) + 1)
        stepped_out, stepped_cycles, stepped_instructions = self.delay_loop_stops(["--no-accel"])
        self.assertEqual(value(stepped_out, "R0"), start - 1000)
        self.assertEqual(stepped_cycles, cycles)
        self.assertEqual(stepped_instructions, instructions)

    def console_poll_stops(self, extra):
        """The 40th character the console sends, by a hardware breakpoint after UARTCharPut's wait
        for room in the transmit FIFO (a poll loop the core fast-forwards), then the 3rd pass of
        the loop itself; the counters at each stop."""
        t = self.target(extra=extra)
        out = t.gdb("hbreak *((char *)UARTCharPut + 6)", "ignore 1 39", "continue", 'printf "CHAR=%u\\n", $r1',
                    "monitor stats", "delete", "hbreak *UARTCharPut", "ignore 2 2", "continue",
                    "monitor stats", "kill")
        cycles = [int(c) for c in re.findall(r'"cycles": (\d+)', out)]
        instructions = [int(c) for c in re.findall(r'"instructions": (\d+)', out)]
        self.assertEqual(len(cycles), 2, out)
        return out, cycles, instructions

    def test_breakpoints_after_and_inside_a_fast_forwarded_poll_loop_hit_where_stepping_does(self):
        out, cycles, instructions = self.console_poll_stops([])
        self.assertEqual(value(out, "CHAR"), simrun.BANNER[39])
        self.assertGreater(cycles[1], cycles[0])
        stepped_out, stepped_cycles, stepped_instructions = self.console_poll_stops(["--no-accel"])
        self.assertEqual(value(stepped_out, "CHAR"), value(out, "CHAR"))
        self.assertEqual(stepped_cycles, cycles)
        self.assertEqual(stepped_instructions, instructions)

    def test_the_seventh_hardware_breakpoint_and_the_fifth_watchpoint_are_refused(self):
        t = self.target()
        functions = ["enableADC", "enablePWM", "readADC", "InitConsole", "UARTprintf", "UARTStdioConfig",
                     "SysCtlClockGet"]
        out = t.gdb(*[f"hbreak {f}" for f in functions], "continue", "kill")
        self.assertIn("Cannot insert hardware breakpoint 7.", out)
        self.assertNotRegex(out, r"Cannot insert hardware breakpoint [1-6]\.")
        t.wait()
        t = self.target()
        out = t.gdb(*[f"watch *(unsigned int *){0x20000000 + 4 * i:#x}" for i in range(5)], "continue", "kill")
        self.assertRegex(out, r"Could not insert hardware watchpoint 5")
        self.assertNotRegex(out, r"Could not insert hardware watchpoint [1-4]\b")

    def test_load_another_image_reset_halt_and_continue_shows_its_prompt(self):
        t = self.target(extra=["--seconds", "1"])
        out = t.gdb("load", "monitor reset halt", 'printf "PC=%u\\n", $pc', "continue",
                    image_name="console_echo")
        self.assertRegex(out, r"Start address 0x[0-9a-f]+, load size \d+")
        self.assertEqual(value(out, "PC"), simrun.symbols("console_echo")["ResetISR"] & ~1)
        self.assertIn("exited normally", out)
        self.assertEqual(t.wait(), 0)
        console = t.console()
        self.assertTrue(console.endswith(b"> "), console)
        self.assertNotIn(b"Speed", console)

    def test_injected_bus_fault_stops_in_the_handler_with_the_fault_status(self):
        t = self.target()
        out = t.gdb("break readADC", "continue", "monitor inject bus-fault", "continue", "bt",
                    f'printf "CFSR=%u\\n", *(unsigned int *){CFSR:#x}',
                    f'printf "HFSR=%u\\n", *(unsigned int *){HFSR:#x}', 'printf "IPSR=%u\\n", $xpsr & 0x1ff',
                    "kill")
        self.assertIn("HardFault entered (vector catch)", out)
        self.assertRegex(out, r"#0 +FaultISR")
        self.assertRegex(out, r"<signal handler called>\n#2 .*\n#3 .*ADCProcessorTrigger")
        self.assertEqual(value(out, "CFSR"), 1 << 10, "IMPRECISERR: the store to the trigger register")
        self.assertEqual(value(out, "HFSR"), 1 << 30, "FORCED: the bus fault escalated")
        self.assertEqual(value(out, "IPSR"), 3)

    def test_a_fault_inside_the_fault_handler_stops_at_the_lockup(self):
        t = self.target()
        out = t.gdb("break readADC", "continue", "monitor inject bus-fault", "continue",
                    "set $pc = 0x30000000", "continue", 'printf "PC=%u\\n", $pc', "kill")
        self.assertRegex(out, r"boardsim: core locked up: fault at 0x30000000 while at priority -1")
        self.assertEqual(value(out, "PC"), 0x30000000)
        self.assertEqual(t.wait(), 3, "the guest faulted: the run says so in its exit status")

    def test_ctrl_c_stops_a_running_target_within_a_second(self):
        t = self.target()
        gdb = Interactive(t)
        self.addCleanup(gdb.quit)
        gdb.command("show version")
        gdb.send("continue")
        gdb.expect("Continuing.")
        time.sleep(1.0)
        start = time.monotonic()
        gdb.interrupt()
        gdb.expect("Program received signal SIGINT")
        self.assertLess(time.monotonic() - start, 1.0)
        first = gdb.command("monitor stats")
        time.sleep(0.5)  # halted: simulated time stands still
        second = gdb.command("monitor stats")
        cycles = [int(re.search(r'"cycles": (\d+)', s).group(1)) for s in (first, second)]
        self.assertGreater(cycles[0], 0)
        self.assertEqual(cycles[0], cycles[1])
        out = gdb.command("bt")
        self.assertRegex(out, r"#\d+ .* main \(\)")
        gdb.send("kill")
        gdb.quit()
        self.assertEqual(t.wait(), 0)

    def test_backtrace_in_a_handler_shows_the_interrupted_function(self):
        # The exception frame and EXC_RETURN as on the chip: GDB's unwinder walks from the
        # SysTick handler through the frame into main; the system registers are listed.
        t = self.target(image_name="uptime")
        out = t.gdb("break SysTickHandler", "continue", "bt",
                    "info registers msp psp control primask basepri faultmask",
                    'printf "LR=%u\\n", $lr', "kill", image_name="uptime")
        self.assertRegex(out, r"#0 .*SysTickHandler")
        self.assertIn("<signal handler called>", out)
        self.assertRegex(out, r"#2 .*main \(\) at .*examples/uptime/main\.cpp")
        for name in ("msp", "psp", "control", "primask", "basepri", "faultmask"):
            self.assertRegex(out, rf"(?m)^{name}\s+0x[0-9a-f]+")
        self.assertEqual(value(out, "LR"), 0xFFFFFFF9)

    def test_a_port_already_taken_is_refused_in_one_line(self):
        t = self.target()
        proc = subprocess.run([BOARDSIM, "--gdb", str(t.port), "--serial", "none", image("speed_control")],
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 2)
        self.assertRegex(proc.stderr.decode(), rf"^boardsim: --gdb: cannot listen on 127\.0\.0\.1:{t.port}: .*\n$")

    def test_detach_ends_the_run_or_lets_it_go_on_to_its_time(self):
        t = self.target()
        out = t.gdb("break main", "continue", "detach")
        self.assertIn("detached", out)
        self.assertEqual(t.wait(), 0)
        self.assertIn("debugger connection ended (detach)", t.stderr())
        with open(t.stats_path) as f:
            self.assertEqual(json.load(f)["end_reason"], "detach")
        t = self.target(extra=["--seconds", "0.6"])
        t.gdb("break main", "continue", "delete", "detach")
        self.assertEqual(t.wait(), 0)
        self.assertEqual(simrun.status_lines(t.console())[0], b"Speed =   0%\r")
        with open(t.stats_path) as f:
            stats = json.load(f)
        self.assertEqual(stats["end_reason"], "time")
        self.assertAlmostEqual(stats["sim_seconds"], 0.6, delta=0.01)


class DebugScriptOnATerminal:
    """scripts/debug sim IMAGE BOARDSIM with a pseudo-terminal as its controlling terminal, so that
    a typed Ctrl-C is a SIGINT from the terminal to its foreground, as in `make debug-sim`."""

    def __init__(self, image_name, tmpdir):
        self.master, slave = pty.openpty()
        env = dict(os.environ, DEBUG_PORT="0", TMPDIR=tmpdir, TERM="dumb")
        self.proc = subprocess.Popen(
            [os.path.join(ROOT, "scripts/debug"), "sim", os.path.abspath(image(image_name)), os.path.abspath(BOARDSIM)],
            stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.output = b""
        self.matched = 0  # where the last expected text ended

    def expect(self, text, timeout=HANG_SECONDS):
        """Waits for `text` after the last text expected; returns what came up to its end."""
        return self.expect_re(re.escape(text), timeout).string[self.start:self.matched]

    def expect_re(self, pattern, timeout=HANG_SECONDS):
        """Waits for the regular expression after the last text expected; returns the match."""
        self.start = start = self.matched
        deadline = time.monotonic() + timeout
        while not (match := re.compile(pattern).search(self.output.decode(errors="replace"), start)):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"never saw {pattern!r}; the terminal shows: {self.output.decode(errors='replace')}")
            ready, _, _ = select.select([self.master], [], [], min(left, 0.2))
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:  # EIO: the script ended and closed the terminal
                    if self.proc.poll() is not None:
                        raise AssertionError(f"the session ended before {pattern!r}: {self.output.decode(errors='replace')}")
        self.matched = match.end()
        return match

    def type(self, keys):
        os.write(self.master, keys.encode())

    def wait(self):
        """The rest of what the terminal shows, up to the script's end; its exit status."""
        status = self.proc.wait(timeout=HANG_SECONDS)
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk
        return status

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        os.close(self.master)


class DebugSim(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(GDB, "gdb-multiarch is not installed (scripts/setup)")
        self.tmpdir = tempfile.mkdtemp(prefix="debug-sim-test-")
        self.addCleanup(shutil.rmtree, self.tmpdir, ignore_errors=True)

    def session(self, image_name="speed_control"):
        s = DebugScriptOnATerminal(image_name, self.tmpdir)
        self.addCleanup(s.close)
        s.expect("Breakpoint 1, main ()")
        s.expect("(gdb)")
        return s

    def test_ctrl_c_stops_the_target_and_never_the_simulator(self):
        s = self.session()
        s.type("continue\n")
        s.expect("Continuing.")
        time.sleep(1.0)
        s.type("\x03")
        s.expect("Program received signal SIGINT")
        s.expect("(gdb)")
        s.type("\x03")  # at the prompt: GDB's own Quit, nothing else
        s.expect("Quit")
        s.type("\x1a")  # Ctrl-Z would leave GDB stopped behind the script: it comes straight back
        s.expect("Ctrl-Z does not suspend the debugging session")
        s.type('printf "pc is %u\\n", $pc\n')
        pc = int(s.expect_re(r"pc is (\d+)\r?\n").group(1))
        self.assertIn(simrun.function_at(pc), ("SysCtlDelay", "main", "UARTprintf", "readADC", "UARTCharPut"))
        s.type("bt\n")
        s.expect_re(r"#\d+ .*main \(\)")
        s.type("continue\n")
        s.expect("Continuing.")
        time.sleep(0.5)  # a Ctrl-C while GDB is still resuming the target is GDB's own to lose
        s.type("\x03")
        s.expect("Program received signal SIGINT")
        s.type("quit\n")
        self.assertEqual(s.wait(), 0, s.output.decode(errors="replace"))
        self.assertNotIn(b"Remote connection closed", s.output)
        self.assertEqual(os.listdir(self.tmpdir), [], "the session's logs go with it")

    def test_the_simulators_guest_errors_are_shown_at_the_end(self):
        s = self.session("stack_overflow")
        s.type("continue\n")
        s.expect("entered (vector catch)")
        s.type("kill\n")
        s.type("quit\n")
        self.assertEqual(s.wait(), 0)
        shown = s.output.decode(errors="replace")
        self.assertIn("make debug-sim: the simulator logged 2 guest-error and 0 unimplemented line(s):", shown)
        self.assertIn("guest-error: core: exception 3 stacking at 0x1fffffe8 outside SRAM: bus fault (STKERR)", shown)
        self.assertIn("boardsim: guest fault: BusFault", shown)
        self.assertEqual(os.listdir(self.tmpdir), [])


if __name__ == "__main__":
    unittest.main()
