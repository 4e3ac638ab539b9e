"""The speed-control image in the board simulator: console, PWM pin, clocks and timing."""
import unittest

import simrun
from simrun import BANNER, cleanup, run

# Sample -> (width, printed line) for the application's table.
SAMPLES = [
    (0, 0, b"Speed =   0%\r"), (34, 0, b"Speed =   0%\r"), (35, 70, b"Speed =   3%\r"),
    (39, 78, b"Speed =   3%\r"), (40, 80, b"Speed =   4%\r"), (500, 1000, b"Speed =  50%\r"),
    (999, 1998, b"Speed =  99%\r"), (1000, 2000, b"Speed = 100%\r"), (1001, 2000, b"Speed = 100%\r"),
    (4095, 2000, b"Speed = 100%\r"),
]
SYSCLK = 80_000_000
PASS_SECONDS = 0.25


class Application(unittest.TestCase):
    def run_sim(self, **kwargs):
        result = run(**kwargs)
        self.addCleanup(cleanup, result)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_banner_then_one_line_per_pass_for_every_sample(self):
        for sample, _width, line in SAMPLES:
            with self.subTest(sample=sample):
                result = self.run_sim(adc=sample, seconds=0.6)
                self.assertTrue(result.console.startswith(BANNER), result.console[:200])
                lines = simrun.status_lines(result.console)
                self.assertEqual(len(lines), 3, lines)  # passes start at about 0.01, 0.26, 0.51 s
                for got in lines:
                    self.assertEqual(got, line)
                    self.assertEqual(len(got), 13)
                self.assertEqual(result.console.count(b"\r\n"), BANNER.count(b"\r\n"))

    def test_first_line_reports_the_second_reading(self):
        # The first reading is taken before enablePWM starts, the second right after it ends: a
        # step in the input at enablePWM's first instruction separates the two.
        probe = self.run_sim(adc=500, seconds=0.05, break_at="enablePWM")
        switch = probe.regs["sim_seconds"]
        result = self.run_sim(adc_profile=[(0, 500 * 3.3 / 4095), (switch, 4095 * 3.3 / 4095)],
                              seconds=0.05, trace=True)
        reads = [a.value for a in result.trace() if not a.write and a.address == simrun.ADC0_SSFIFO3]
        self.assertEqual(reads[:2], [500, 4095])
        self.assertEqual(result.writes(simrun.PWM0_1_CMPA)[0].value, 1999 - 1000)
        self.assertEqual(simrun.status_lines(result.console)[0], b"Speed = 100%\r")

    def test_pwm_registers_follow_the_width(self):
        for sample, width, _line in SAMPLES:
            with self.subTest(sample=sample):
                result = self.run_sim(adc=sample, seconds=0.02, trace=True)
                self.assertEqual([w.value for w in result.writes(simrun.PWM0_1_LOAD)], [1999])
                self.assertEqual({w.value & 0xFFFF for w in result.writes(simrun.PWM0_1_CMPA)},
                                 {(1999 - width) & 0xFFFF})
                self.assertEqual(result.writes(simrun.PWM0_1_CTL)[-1].value & 1, 1, "generator runs")
                self.assertEqual(result.writes(simrun.PWM0_ENABLE)[-1].value & 0x4, 0x4, "output on")

    def test_pb4_carries_40khz_at_the_width_applied(self):
        for sample, width in [(35, 70), (500, 1000), (999, 1998)]:
            with self.subTest(sample=sample):
                result = self.run_sim(adc=sample, seconds=0.02, vcd=True)
                duties, periods = simrun.pwm_decode(result.vcd)
                self.assertGreater(len(duties), 100)
                for duty in duties[1:]:
                    self.assertAlmostEqual(duty, 100 * width / 2000, delta=0.06)
                for period in periods[1:]:
                    self.assertAlmostEqual(period, 25e-6, delta=0.01e-6)
                self.assertAlmostEqual(result.stats["pwm_freq_hz"], 40_000, delta=1)
                self.assertAlmostEqual(result.stats["pwm_duty"], width / 2000, delta=0.001)

    def test_pb4_is_constant_at_the_ends_of_the_range(self):
        for sample, level in [(0, 0), (20, 0), (34, 0), (1000, 1), (4095, 1)]:
            with self.subTest(sample=sample):
                result = self.run_sim(adc=sample, seconds=0.6, vcd=True)
                edges = simrun.vcd_edges(result.vcd, "PB4")
                self.assertEqual(edges[-1][1], level, edges[-5:])
                self.assertLessEqual(len(edges), 2, f"PB4 toggles: {edges[:6]}")
                if level == 0:
                    self.assertTrue(all(line == b"Speed =   0%\r"
                                        for line in simrun.status_lines(result.console)))

    def test_console_runs_at_115200_8n1_from_the_internal_oscillator(self):
        result = self.run_sim(adc=500, seconds=0.3, vcd=True)
        self.assertAlmostEqual(result.stats["uart0_baud"], 115200, delta=115200 * 0.005)
        self.assertEqual(result.stats["uart0_format"], "8N1")
        self.assertEqual(result.stats["sysclk_hz"], SYSCLK)
        decoded = simrun.uart_decode(result.vcd)
        self.assertEqual(decoded, result.console)
        self.assertTrue(decoded.startswith(BANNER))

    def test_a_pass_lasts_a_quarter_second_plus_its_own_work(self):
        result = self.run_sim(adc=500, seconds=1.3, trace=True, extra=["--profile", "SysCtlDelay"])
        triggers = [a.cycle for a in result.writes(simrun.ADC0_PSSI)]
        # The first two conversions are the set-up's and the first pass's; passes start at the third.
        passes = [(b - a) / SYSCLK for a, b in zip(triggers[1:], triggers[2:])]
        self.assertGreaterEqual(len(passes), 4)
        # The first pass also waits for the banner's tail to leave the transmit FIFO.
        self.assertLess(passes[0], PASS_SECONDS + 0.002)
        for seconds in passes:
            self.assertGreater(seconds, PASS_SECONDS)
        for seconds in passes[1:]:
            self.assertLess(seconds, PASS_SECONDS + 0.0001)
        delay = result.stats["profile"]["SysCtlDelay"]
        self.assertGreaterEqual(delay["calls"], 4)
        # 6,666,666 counts of 3 cycles (the last bne falls through in 1), and the return (2).
        self.assertEqual(delay["cycles"]["min"], 3 * 6_666_666 + 1)
        self.assertEqual(delay["cycles"]["max"], 3 * 6_666_666 + 1)
        work = delay["gap_cycles"]["min"]
        print(f"\npass {passes[1] * 1e3:.6f} ms; work outside the delay {work} cycles "
              f"({work / SYSCLK * 1e6:.1f} us)")
        self.assertEqual(triggers[3] - triggers[2], 3 * 6_666_666 + 1 + work)

    def test_state_at_the_first_instruction_of_main(self):
        result = self.run_sim(seconds=0.01, break_at="main", extra=["--dump-sram", "g_ui32Base"])
        regs = result.regs
        self.assertEqual(int(regs["pc"], 16), simrun.symbols()["main"])
        self.assertEqual(int(regs["sp"], 16), 0x20000200)
        self.assertEqual(int(regs["cpacr"], 16) & 0x00F00000, 0x00F00000)
        base = simrun.symbols()["g_ui32Base"]
        self.assertEqual(int(regs["sram"][f"0x{base:08x}"], 16), 0)


if __name__ == "__main__":
    unittest.main()
