"""Faults from the host side and a board without a crystal, in the board simulator."""
import unittest

import simrun
from simrun import BANNER, cleanup, run

INJECT_AT = 0.3   # after the second status line (about 0.26 s), before the third (about 0.51 s)
RUN_FOR = 1.0


class Faults(unittest.TestCase):
    def run_sim(self, **kwargs):
        result = run(**kwargs)
        self.addCleanup(cleanup, result)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def assert_parked_with_pwm_running(self, result, handler):
        self.assertEqual(result.stats["parked"], handler)
        lines = simrun.status_lines(result.console)
        self.assertEqual(len(lines), 2, "no console output after the fault")
        self.assertEqual(result.console, BANNER + b"Speed =  50%\r" * 2)
        edges = simrun.vcd_edges(result.vcd, "PB4")
        last_ns = simrun.vcd_end(result.vcd)
        late = [t for t, _ in edges if t > last_ns - 1_000_000]
        self.assertGreater(len(late), 40, "PB4 still toggles in the last millisecond")
        window = (int(INJECT_AT * 1e9) + 1_000_000, last_ns)
        self.assertAlmostEqual(simrun.high_fraction(edges, *window), 0.5, delta=0.01)

    def test_bus_fault_parks_in_fault_handler(self):
        result = self.run_sim(adc=500, seconds=RUN_FOR, vcd=True, inject=[f"bus-fault@{INJECT_AT}"],
                              extra=["--expect-fault"])
        self.assert_parked_with_pwm_running(result, "FaultISR")

    def test_nmi_parks_in_nmi_handler(self):
        result = self.run_sim(adc=500, seconds=RUN_FOR, vcd=True, inject=[f"nmi@{INJECT_AT}"])
        self.assert_parked_with_pwm_running(result, "NmiSR")

    def test_without_crystal_runs_on_16mhz_with_a_quarter_second_pass(self):
        result = self.run_sim(adc=500, seconds=1.3, vcd=True, trace=True, extra=["--crystal", "none"])
        self.assertEqual(result.stats["sysclk_hz"], 16_000_000)
        self.assertIsNone(result.stats["parked"])
        self.assertEqual(simrun.uart_decode(result.vcd), result.console)
        lines = simrun.status_lines(result.console)
        self.assertEqual(lines[0], b"Speed =  50%\r")
        triggers = [a.cycle for a in result.writes(simrun.ADC0_PSSI)]
        passes = [(b - a) / 16_000_000 for a, b in zip(triggers[1:], triggers[2:])]
        self.assertGreaterEqual(len(passes), 3)
        for seconds in passes:
            self.assertGreater(seconds, 0.25)
            self.assertLess(seconds, 0.252)
        # The PWM counts at the system clock: 16 MHz / 2000 = 8 kHz.
        self.assertAlmostEqual(result.stats["pwm_freq_hz"], 8_000, delta=1)

    def test_without_pll_lock_runs_on_the_crystal(self):
        result = self.run_sim(adc=500, seconds=0.6, extra=["--pll", "no-lock"])
        self.assertEqual(result.stats["sysclk_hz"], 16_000_000)
        self.assertEqual(simrun.status_lines(result.console)[0], b"Speed =  50%\r")


if __name__ == "__main__":
    unittest.main()
