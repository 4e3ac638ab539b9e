"""PWM width changes at every phase of the counter, read period by period from PB4.

The pwm_width_phases image changes the width of output 2 from 1000 ticks to 0 and back, each time
a few clocks later after a counter zero, so that the changes sweep a whole period in steps of 3
clocks, three times at offsets of 0, 1 and 2 clocks. No period may come out at anything but the
old width or the new one.
"""
import unittest

import simrun
from simrun import cleanup, run

IMAGE = "pwm_width_phases"
SYSCLK = 80_000_000
PERIOD_TICKS = 2000
PERIOD_NS = 25_000
WIDTH_NS = 12_500
PHASE_STEPS = 3 * (PERIOD_TICKS // 3 + 16)  # three sweeps
TOLERANCE_NS = 20  # the pin recorder's 1 ns grid against 12.5 ns ticks
PWM0_1_GENA = 0x400280A0


class PwmWidthPhases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result = run(IMAGE, seconds=0.8, vcd=True, trace=True,
                         extra=["--profile", "SysCtlDelay"])
        if cls.result.returncode != 0:
            raise AssertionError(cls.result.stderr)
        cls.edges = simrun.vcd_edges(cls.result.vcd, "PB4")

    @classmethod
    def tearDownClass(cls):
        cleanup(cls.result)

    def periods(self):
        """High time (ns) of every period from the second rising edge (the first is the output's
        enable, inside a period) to the end of the run, in one pass over the edges."""
        start = [t for t, level in self.edges if level == 1][1]
        end = simrun.vcd_end(self.result.vcd)
        count = (end - start) // PERIOD_NS
        highs = [0] * count
        bounds = self.edges[1:] + [(end, None)]
        for (t, level), (t_next, _) in zip(self.edges, bounds):
            if not level:
                continue
            lo, hi = max(t, start), min(t_next, start + count * PERIOD_NS)
            while lo < hi:  # spread [lo, hi) over the periods it covers
                index = (lo - start) // PERIOD_NS
                cut = min(hi, start + (index + 1) * PERIOD_NS)
                highs[index] += cut - lo
                lo = cut
        return highs

    def test_the_sweep_ran_to_its_end(self):
        self.assertEqual(self.result.stats["parked"], "_exit")
        self.assertEqual(self.result.stats["sysclk_hz"], SYSCLK)
        self.assertEqual(self.result.stats["guest_errors"], 0)

    def test_every_period_has_the_old_width_or_the_new_one(self):
        highs = self.periods()
        wrong = [(i, h) for i, h in enumerate(highs)
                 if abs(h - WIDTH_NS) > TOLERANCE_NS and h > TOLERANCE_NS]
        self.assertEqual(wrong[:10], [], f"{len(wrong)} wrong periods (index, ns high)")
        # Each phase step gives one run of low periods between runs at 1000 ticks.
        low_runs = sum(1 for a, b in zip(highs, highs[1:]) if a > TOLERANCE_NS >= b)
        self.assertEqual(low_runs, PHASE_STEPS)

    def test_changes_met_the_counter_zero_between_their_two_writes(self):
        """The sweep reached the worst moment: a counter zero between the compare write and the
        reload-action write of one call, in both directions."""
        trace = self.result.trace()
        enable = next(a.cycle for a in trace
                      if a.write and a.address == simrun.PWM0_1_CTL and a.value & 1)
        writes = [a for a in trace if a.write and a.cycle > enable
                  and a.address in (simrun.PWM0_1_CMPA, PWM0_1_GENA)]
        straddled = {0: 0, 1: 0}  # by the reload action written: 0 = to width 0, 1 = back up
        for first, second in zip(writes, writes[1:]):
            if second.cycle - first.cycle > 40 or first.address == second.address:
                continue  # not the two writes of one call
            gena = first if first.address == PWM0_1_GENA else second
            before = (first.cycle - enable) // PERIOD_TICKS
            after = (second.cycle - enable - 1) // PERIOD_TICKS
            if after > before:
                straddled[1 if (gena.value >> 2) & 3 == 3 else 0] += 1
        self.assertGreater(straddled[0], 0, "no change to 0 met a zero between its writes")
        self.assertGreater(straddled[1], 0, "no change from 0 met a zero between its writes")

    def test_a_delay_of_zero_counts_returns_at_once(self):
        delay = self.result.stats["profile"]["SysCtlDelay"]
        # 0 and 1 count both cost subs, the untaken branch and the return: 4 cycles.
        self.assertEqual(delay["cycles"]["min"], 4)
        self.assertEqual(delay["calls"], 1 + 4 * PHASE_STEPS)


if __name__ == "__main__":
    unittest.main()
