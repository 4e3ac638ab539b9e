"""A board without a crystal or PLL lock, in the board simulator: the clock and the pass timing
from the MMIO trace, the console decoded from the pin. (A bus fault and an NMI from the host are
scenarios: scenarios/speed_control/bus_fault.yaml and nmi.yaml.)"""
import unittest

import simrun
from simrun import cleanup, run


class Faults(unittest.TestCase):
    def run_sim(self, **kwargs):
        result = run(**kwargs)
        self.addCleanup(cleanup, result)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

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
