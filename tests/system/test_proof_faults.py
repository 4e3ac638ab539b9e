"""Faults at chosen points of the speed controller's pass, clocks that fail to start, a stack
overflow, a reset in the middle of a status line and receive errors while a line is being read,
each a repeatable run of the board simulator.

Times: the MMIO trace counts cycles; after the clock set-up the clock no longer changes, so a
cycle converts to simulated time from the cycles and time at the end of the same run (Run.seconds_at).
Runs of the same image and input are identical up to the first difference in what the host does,
which is what lets a probe run without the fault locate the points the faulted runs aim at.
"""
import random
import shutil
import tempfile
import unittest

import simrun
from simrun import BANNER, UART0_DR, cleanup, run

FULL_SCALE = 3.3 / 4095
# A different width in every pass (samples at about 0.0103 + 0.25 k s, the input steps halfway
# between), so the width PB4 keeps after a fault tells which pass set it.
SAMPLES = [300, 650, 420, 880, 510, 760, 330, 940]
PROFILE = [(0.0, SAMPLES[0] * FULL_SCALE)] + [
    (0.135 + 0.25 * k, s * FULL_SCALE) for k, s in enumerate(SAMPLES[1:])]
LOAD = 1999
# What the application prints for them (every sample is inside the proportional range).
LINES = [b"Speed = %3d%%\r" % (2 * s // 20) for s in SAMPLES]
TICK_NS = 12.5  # one PWM count at 80 MHz
AFTER_FAULT = 0.3  # long enough for the next pass to have printed, had the core gone on
# A store is seen by the bus when its instruction completes, so an access up to one instruction
# after the injection time still belongs to the code that ran before it.
SLACK_CYCLES = 16

CFSR_UNDEFINSTR = 1 << 16
CFSR_STKERR = 1 << 12
CFSR_BUS_FAULTS = 0xFF00
HFSR_FORCED = 1 << 30


def width_of(cmpa):
    """The pulse width in counts that a CMPA value gives in count-down mode (0xFFFF: always high)."""
    return (LOAD - cmpa) & 0xFFFF


class PassWindows:
    """Where a probe run without faults spends each pass: the status line's DR writes, and the
    delay from the last of them to the next conversion trigger. Times in simulated seconds."""

    def __init__(self, probe):
        trace = probe.trace()
        triggers = [a.cycle for a in trace if a.write and a.address == simrun.ADC0_PSSI]
        dr = [a.cycle for a in trace if a.write and a.address == UART0_DR]
        self.cmpa = [(a.cycle, a.value) for a in trace if a.write and a.address == simrun.PWM0_1_CMPA]
        self.to_s = probe.seconds_at
        # The first trigger is the set-up's; pass k (1-based) starts at triggers[k].
        self.passes = []
        for start, end in zip(triggers[1:], triggers[2:]):
            line = [c for c in dr if start < c < end]
            self.passes.append({"start": start, "end": end, "line": (line[0], line[-1])})

    def printing(self, k, rng):
        first, last = self.passes[k - 1]["line"]
        return self.to_s(rng.uniform(first, last))

    def delay(self, k, rng):
        p = self.passes[k - 1]
        return self.to_s(rng.uniform(p["line"][1] + SLACK_CYCLES, p["end"] - SLACK_CYCLES))

    def anywhere(self, k, rng):
        p = self.passes[k - 1]
        return self.to_s(rng.uniform(p["start"], p["end"]))

    def width_before(self, cycle):
        return width_of([v for c, v in self.cmpa if c < cycle][-1])


class ProofFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = run(seconds=2.2, adc_profile=PROFILE, trace=True)
        cls.windows = PassWindows(cls.probe)
        cls.symbols = simrun.symbols()

    @classmethod
    def tearDownClass(cls):
        cleanup(cls.probe)

    def run_sim(self, **kwargs):
        result = run(**kwargs)
        self.addCleanup(cleanup, result)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    # -- what every fault must leave behind --------------------------------------------------

    def assert_silent_after(self, result, fault_s):
        """Nothing reaches the transmit FIFO after the fault, and the wire carries exactly what
        had been written before it: the FIFO drains back to back, then the line stays idle."""
        fault_cycle = result.cycle_at(fault_s)
        writes = [a for a in result.trace() if a.write and a.address == UART0_DR and not a.fault]
        late = [a for a in writes if a.cycle > fault_cycle + SLACK_CYCLES]
        self.assertEqual(late, [], "console bytes written after the fault")
        written = bytes(a.value & 0xFF for a in writes)
        self.assertEqual(result.console, written)
        frames = simrun.uart_frames(simrun.vcd_edges(result.vcd, "PA1"), result.stats["uart0_baud"])
        self.assertEqual(bytes(b for _, b in frames), written)
        frame_ns = 10e9 / result.stats["uart0_baud"]
        draining = [t for t, _ in frames if t > fault_s * 1e9]
        for a, b in zip(draining, draining[1:]):
            self.assertAlmostEqual(b - a, frame_ns, delta=2, msg="a gap: a byte was written late")
        return written

    def assert_pb4_keeps(self, result, width, from_s):
        """Every PB4 period from `from_s` to the end has the width's high time at 40 kHz."""
        edges = simrun.vcd_edges(result.vcd, "PB4")
        end_ns = simrun.vcd_end(result.vcd)
        periods = simrun.pwm_periods(edges, from_s * 1e9, end_ns)
        self.assertGreater(len(periods), (end_ns - from_s * 1e9) / 25_000 - 3, "PB4 stopped toggling")
        highs = {round(high / TICK_NS) for _, high, _ in periods}
        self.assertEqual(highs, {width})
        self.assertEqual({period for _, _, period in periods}, {25_000})

    def assert_parked_after(self, result, handler, fault_s, width):
        self.assertEqual(result.stats["parked"], handler)
        self.assertFalse(result.stats["lockup"])
        written = self.assert_silent_after(result, fault_s)
        self.assert_pb4_keeps(result, width, fault_s + 0.001)
        return written

    # -- host-side faults at random points of a pass -----------------------------------------

    def fault_points(self, seed):
        """(where, seconds) in passes 2-5: inside a status line's DR writes, inside the delay, and
        anywhere in a pass."""
        rng = random.Random(seed)
        w = self.windows
        return [("printing", w.printing(rng.randint(2, 5), rng)),
                ("delay", w.delay(rng.randint(2, 5), rng)),
                ("anywhere", w.anywhere(rng.randint(2, 5), rng))]

    def check_injected(self, kind, handler, seed, check_status):
        for where, at in self.fault_points(seed):
            with self.subTest(kind=kind, where=where, at=at):
                result = self.run_sim(seconds=at + AFTER_FAULT, adc_profile=PROFILE, vcd=True,
                                      trace=True, inject=[f"{kind}@{at!r}"],
                                      extra=["--expect-fault"] if kind == "bus-fault" else [])
                width = self.windows.width_before(result.cycle_at(at))
                written = self.assert_parked_after(result, handler, at, width)
                self.assertTrue((BANNER + b"".join(LINES)).startswith(written), written[-40:])
                if where == "printing":
                    self.assertNotEqual(written[-1:], b"\r", "the fault cut the line short")
                check_status(result.stats["cfsr"], result.stats["hfsr"])

    def test_bus_fault_at_random_points_parks_in_the_fault_handler(self):
        def check_status(cfsr, hfsr):
            self.assertEqual(hfsr, HFSR_FORCED)
            self.assertNotEqual(cfsr & CFSR_BUS_FAULTS, 0)
        self.check_injected("bus-fault", "FaultISR", 5, check_status)

    def test_nmi_at_random_points_parks_in_the_nmi_handler(self):
        def check_status(cfsr, hfsr):
            self.assertEqual((cfsr, hfsr), (0, 0))
        self.check_injected("nmi", "NmiSR", 11, check_status)

    # -- the firmware's own bad instruction --------------------------------------------------

    def test_undefined_instruction_parks_in_the_fault_handler(self):
        clean = self.bad_instruction_run(pass_=1000, counts=1, seconds=1.0, trace=True)  # no fault
        windows = PassWindows(clean)
        udf = simrun.symbols("bad_instruction")["ExecuteUndefined"] & ~1
        full = 80_000_000 // 12
        rng = random.Random(23)
        for pass_, counts in [(2, 0), (3, rng.randrange(1, full)), (2, rng.randrange(1, full))]:
            with self.subTest(pass_=pass_, counts=counts):
                at = self.bad_instruction_run(pass_, counts, seconds=1.5, break_at="ExecuteUndefined")
                self.assertTrue(at.regs["reached"])
                fault_s = at.regs["sim_seconds"]
                result = self.bad_instruction_run(pass_, counts, seconds=fault_s + AFTER_FAULT,
                                                  vcd=True, trace=True, dump_regs=True)
                width = windows.width_before(result.cycle_at(fault_s))
                written = self.assert_parked_after(result, "FaultISR", fault_s, width)
                # The fault comes after the pass's line went into the FIFO: all of it went out.
                self.assertEqual(written, b"".join(LINES[:pass_]))
                self.assertEqual(result.stats["cfsr"], CFSR_UNDEFINSTR)
                self.assertEqual(result.stats["hfsr"], HFSR_FORCED)
                # The handler does not touch the stack: the frame's return address is the udf.
                sp = int(result.regs["sp"], 16)
                self.assertEqual(int(result.regs["stack_words"][f"0x{sp + 24:08x}"], 16), udf)

    def bad_instruction_run(self, pass_, counts, seconds, **kwargs):
        result = run(simrun.patched_image("bad_instruction", self.workdir(),
                                          {"g_ui32FaultPass": pass_, "g_ui32FaultDelayCounts": counts}),
                     seconds=seconds, adc_profile=PROFILE, extra=["--expect-fault"], **kwargs)
        self.addCleanup(cleanup, result)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def workdir(self):
        path = tempfile.mkdtemp(prefix="patched-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    # -- stack overflow -----------------------------------------------------------------------

    def test_stack_overflow_faults_below_sram_and_leaves_the_static_data(self):
        result = self.run_sim(image_name="stack_overflow", seconds=0.05, dump_regs=True,
                              dump_sram=["g_pui32DataCanary:4", "g_pui32BssCanary:4"],
                              extra=["--expect-fault"])
        self.assertEqual(result.stats["parked"], "FaultISR")
        self.assertFalse(result.stats["lockup"])
        self.assertEqual(result.stats["hfsr"], HFSR_FORCED)
        # The push that left SRAM faulted, and so did stacking the exception frame below it.
        self.assertNotEqual(result.stats["cfsr"] & CFSR_STKERR, 0)
        self.assertLess(int(result.regs["msp"], 16), 0x20000000)
        # The recursion used the whole stack (up to one frame short of the bottom) ...
        self.assertGreater(result.stats["stack_high_water_bytes"], result.stats["stack_size_bytes"] - 32)
        # ... and nothing above it.
        table = simrun.symbols("stack_overflow")
        sram = result.regs["sram"]
        data = [int(sram[f"0x{table['g_pui32DataCanary'] + 4 * i:08x}"], 16) for i in range(4)]
        bss = [int(sram[f"0x{table['g_pui32BssCanary'] + 4 * i:08x}"], 16) for i in range(4)]
        self.assertEqual(data, [0xC0FFEE01, 0xC0FFEE02, 0xC0FFEE03, 0xC0FFEE04])
        self.assertEqual(bss, [~d & 0xFFFFFFFF for d in data])
        self.assertGreaterEqual(table["g_pui32DataCanary"], table["__STACK_TOP"])

    # -- clocks that never start --------------------------------------------------------------

    def test_failing_clocks_end_their_waits_and_keep_a_quarter_second_pass(self):
        for option, waited_for in [(["--crystal", "none"], "oscillator"), (["--pll", "no-lock"], "PLL")]:
            with self.subTest(option=option):
                result = self.run_sim(seconds=1.6, adc=500, trace=True,
                                      extra=option + ["--profile", "SysCtlDelay"])
                self.assertEqual(result.stats["sysclk_hz"], 16_000_000)
                self.assertIsNone(result.stats["parked"])
                trace = result.trace()
                # The wait: the status polls before the console is set up; they end, bounded.
                first_uart = next(a.cycle for a in trace if 0x4000C000 <= a.address < 0x4000D000)
                polls = [a.cycle for a in trace if a.address == 0x400FE050 and a.cycle < first_uart]
                self.assertGreater(len(polls), 1000, "the set-up did wait")
                print(f"\n{waited_for} never ready: the clock set-up polled its status {len(polls)} "
                      f"times over {(polls[-1] - polls[0]) / 16e6 * 1e3:.1f} ms, then went on")
                self.assertLess(polls[-1] / 16e6, 0.2)
                self.assertEqual(simrun.status_lines(result.console)[:5], [b"Speed =  50%\r"] * 5)
                triggers = [a.cycle for a in trace if a.write and a.address == simrun.ADC0_PSSI]
                passes = [(b - a) / 16e6 for a, b in zip(triggers[2:], triggers[3:])]
                self.assertGreaterEqual(len(passes), 4)
                for seconds in passes:
                    self.assertGreater(seconds, 0.25)
                    self.assertLess(seconds, 0.2505)
                # The delay was sized for 16 MHz: a quarter second of 3-cycle counts.
                delay = result.stats["profile"]["SysCtlDelay"]["cycles"]
                self.assertEqual((delay["min"], delay["max"]), (3 * (16_000_000 // 12) + 1,) * 2)
                self.assertAlmostEqual(result.stats["pwm_freq_hz"], 8_000, delta=1)
                self.assertAlmostEqual(result.stats["pwm_duty"], 0.5, delta=0.001)
                self.assertAlmostEqual(result.stats["uart0_baud"], 115200, delta=115200 * 0.005)

    # -- a reset in the middle of a status line -----------------------------------------------

    def test_reset_inside_a_status_line_restarts_from_the_banner(self):
        # Half-way through the second status line on the wire.
        first, _last = self.windows.passes[1]["line"]
        frame = 10 / self.probe.stats["uart0_baud"]
        at = self.probe.seconds_at(first) + 6.5 * frame
        result = self.run_sim(seconds=at + 0.6, adc_profile=PROFILE, inject=[f"reset@{at!r}"])
        self.assertEqual(result.stats["resets"], 1)
        self.assertIsNone(result.stats["parked"])
        self.assertTrue(result.console.startswith(BANNER + LINES[0]), result.console[:200])
        cut_at = result.console.index(BANNER, len(BANNER))
        partial = result.console[len(BANNER + LINES[0]):cut_at]
        self.assertTrue(LINES[1].startswith(partial) and 0 < len(partial) < len(LINES[1]), partial)
        after = simrun.status_lines(result.console[cut_at:])
        self.assertGreaterEqual(len(after), 2)
        self.assertTrue(all(len(line) == 13 and line.startswith(b"Speed = ") for line in after))

        # The start-up ran again: SRAM is kept, yet the console base is 0 again once the static
        # data is set up, while main is still setting up the clock, and the FPU is granted anew.
        before = self.run_sim(seconds=at - 1e-6, adc_profile=PROFILE, dump_regs=True,
                              dump_sram=["g_ui32Base"])
        base = f"0x{self.symbols['g_ui32Base']:08x}"
        self.assertEqual(int(before.regs["sram"][base], 16), 0x4000C000)
        to_console = self.run_sim(seconds=0.1, break_at="InitConsole").regs["sim_seconds"]
        during = self.run_sim(seconds=at + to_console / 2, adc_profile=PROFILE, dump_regs=True,
                              inject=[f"reset@{at!r}"], dump_sram=["g_ui32Base"])
        self.assertEqual(int(during.regs["sram"][base], 16), 0)
        self.assertEqual(int(during.regs["cpacr"], 16) & 0x00F00000, 0x00F00000)
        self.assertIn(simrun.function_at(int(during.regs["pc"], 16)), ("main", "SysCtlClockSet"))

    # -- receive errors while UARTgets reads a line -------------------------------------------

    def test_receive_errors_inside_a_line_are_dropped(self):
        typed, rest = b"abcdefgh", b"ijk\r"
        # The probe takes the typed characters the way the sessions below do (in the pipe at start,
        # paced to real time), so that its first read of them falls at the same simulated time.
        probe_session = simrun.Session("console_echo", typed_ahead=typed, trace=True, extra=["--realtime"])
        self.addCleanup(probe_session.kill)
        probe_session.expect(b"> " + typed)
        probe = probe_session.stop()
        self.addCleanup(cleanup, probe)
        first_read = next(a.cycle for a in probe.trace() if not a.write and a.address == UART0_DR)
        frame = 10 / probe.stats["uart0_baud"]
        # After the simulator took the typed characters, before the last of them is echoed: the
        # flags then fall on the first character typed later, "i", in the middle of the line.
        at = probe.seconds_at(first_read) + 1.5 * frame
        for kind, dr_flags in [("framing", 0x100), ("parity", 0x200), ("overrun", 0x800),
                               ("break", 0x400)]:
            with self.subTest(kind=kind):
                # A break is a NUL with BE of its own, after what was already on the line.
                echoed = typed + (b"\0" if kind == "break" else b"")
                line = echoed + rest[:-1]
                session = simrun.Session("console_echo", typed_ahead=typed, trace=True,
                                         inject=[f"rx-error@{at!r}:{kind}"], extra=["--realtime"])
                self.addCleanup(session.kill)
                session.expect(b"> " + echoed)
                session.send(rest)
                report = (b"got \"" + line.split(b"\0")[0] + b"\", " + str(len(line)).encode() +
                          b" characters:" + b"".join(b" %02x" % c for c in line) + b"\r\n> ")
                session.expect(report)
                result = session.stop()
                self.addCleanup(cleanup, result)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b"> " + line + b"\r\r\n" + report, result.console)
                reads = [a.value for a in result.trace() if not a.write and a.address == UART0_DR]
                flagged = [v for v in reads if v & 0xF00]
                expected_char = 0 if kind == "break" else ord("i")
                self.assertEqual(flagged, [dr_flags | expected_char], "the error reached UARTgets")


if __name__ == "__main__":
    unittest.main()
