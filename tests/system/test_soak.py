"""One simulated hour of the speed controller with an input that sweeps, jumps and sits on the
edges of the range: every pass reads the input, applies the width and reports it, for 14,400
passes, with nothing lost, nothing malformed and the stack no deeper than in the first second."""
import bisect
import random
import re
import time
import unittest

import simrun
from simrun import cleanup, run

PASSES = 14_400  # an hour of quarter-second passes
FULL_SCALE = 3.3 / 4095
LOAD = 1999
SYSCLK = 80_000_000
LINE = re.compile(rb"Speed = ([ \d]{2}\d)%\r\Z")
# Samples around the application's thresholds: the narrowest pulse (35 -> 70 counts) and the
# full period (1000 -> 2000 counts).
EDGE_SAMPLES = [0, 1, 34, 35, 36, 999, 1000, 1001, 4095]


def input_profile(seed, seconds):
    """[(seconds, sample)], stepwise: linear sweeps (a step every 50 ms), bursts of jumps between
    random levels and the extremes, and dwells on the threshold samples, in random order."""
    rng = random.Random(seed)
    points = [(0.0, 0)]
    t, level = 0.0, 0
    while t < seconds:
        kind = rng.choice(("sweep", "jumps", "edges"))
        if kind == "sweep":
            target, steps = rng.randint(0, 4095), rng.randint(100, 1200)
            for i in range(1, steps + 1):
                t += 0.05
                points.append((t, level + (target - level) * i // steps))
            level = target
        elif kind == "jumps":
            for _ in range(rng.randint(3, 30)):
                t += rng.uniform(0.1, 3.0)
                level = rng.choice((0, 4095, rng.randint(0, 4095)))
                points.append((t, level))
        else:
            for _ in range(rng.randint(3, 12)):
                t += rng.uniform(0.3, 1.2)
                level = rng.choice(EDGE_SAMPLES)
                points.append((t, level))
    return points


def width_for(sample):
    """The application's rule: twice the sample, at most the period, 0 below the narrowest pulse."""
    width = min(2 * sample, 2000)
    return 0 if width < 70 else width


class Soak(unittest.TestCase):
    def test_an_hour_of_passes(self):
        profile = input_profile(seed=2024, seconds=3700)
        volts = [(t, s * FULL_SCALE) for t, s in profile]

        # A short run of the same input: pass length, a time reference, the stack after a second.
        short = run(seconds=1.3, adc_profile=volts, trace=True)
        self.addCleanup(cleanup, short)
        self.assertEqual(short.returncode, 0, short.stderr)
        triggers = [a.cycle for a in short.trace() if a.write and a.address == simrun.ADC0_PSSI]
        first_pass = short.seconds_at(triggers[1])
        pass_seconds = (triggers[-1] - triggers[2]) / (len(triggers) - 3) / SYSCLK
        # The last pass starts half a pass before the end.
        seconds = first_pass + (PASSES - 0.5) * pass_seconds

        start = time.monotonic()
        hour = run(seconds=seconds, adc_profile=volts, trace=True, timeout=1800)
        wall = time.monotonic() - start
        self.addCleanup(cleanup, hour)
        self.assertEqual(hour.returncode, 0, hour.stderr)
        print(f"\n{seconds:.1f} simulated seconds in {wall:.1f} s wall "
              f"({hour.stats['wall_seconds']:.1f} s in the simulator, "
              f"{hour.stats['realtime_factor']:,.0f}x real time), trace included")

        self.assertEqual(hour.stats["guest_errors"], 0)
        self.assertIsNone(hour.stats["parked"])
        lines = simrun.status_lines(hour.console)
        self.assertEqual(len(lines), PASSES)
        self.assertEqual(hour.console, simrun.BANNER + b"".join(lines), "bytes outside the lines")
        malformed = [line for line in lines if not LINE.match(line)]
        self.assertEqual(malformed, [])

        trace = hour.trace()
        samples = [(a.cycle, a.value) for a in trace if not a.write and a.address == simrun.ADC0_SSFIFO3]
        widths = [(a.cycle, (LOAD - a.value) & 0xFFFF) for a in trace
                  if a.write and a.address == simrun.PWM0_1_CMPA]
        pass_triggers = [a.cycle for a in trace if a.write and a.address == simrun.ADC0_PSSI][1:]
        # One reading and one width for the set-up, then a trigger, a reading and a width per pass.
        self.assertEqual((len(samples), len(widths), len(pass_triggers)), (PASSES + 1, PASSES + 1, PASSES))

        # Times from the short run: the clock has not changed since its set-up.
        to_seconds = short.seconds_at
        steps = [t for t, _ in profile]

        def input_between(t0, t1):
            """The samples the input held at some time in [t0, t1]."""
            i, j = bisect.bisect_right(steps, t0) - 1, bisect.bisect_right(steps, t1) - 1
            return {profile[k][1] for k in range(i, j + 1)}

        wrong = []
        for n in range(1, PASSES + 1):
            (read_cycle, sample), (_, width) = samples[n], widths[n]
            expected_line = b"Speed = %3d%%\r" % (width // 20)
            held = input_between(to_seconds(pass_triggers[n - 1]), to_seconds(read_cycle))
            if sample not in held or width != width_for(sample) or lines[n - 1] != expected_line:
                wrong.append((n, sample, sorted(held), width, lines[n - 1]))
        self.assertEqual(wrong[:5], [], f"{len(wrong)} passes disagree")

        # The input covered the range, its edges included.
        applied = {w for _, w in widths[1:]}
        self.assertTrue({0, 70, 72, 1998, 2000} <= applied, sorted(applied)[:10])
        self.assertGreater(len(applied), 500)

        durations = [(b - a) / SYSCLK for a, b in zip(pass_triggers[1:], pass_triggers[2:])]
        self.assertGreater(min(durations), 0.25)
        self.assertLess(max(durations), 0.2501)
        print(f"passes {min(durations) * 1e3:.4f} to {max(durations) * 1e3:.4f} ms; "
              f"{len(applied)} different widths")

        self.assertEqual(hour.stats["stack_high_water_bytes"], short.stats["stack_high_water_bytes"])
        print(f"stack high-water {hour.stats['stack_high_water_bytes']} bytes after the hour, "
              f"{short.stats['stack_high_water_bytes']} after {short.stats['sim_seconds']:.1f} s")


if __name__ == "__main__":
    unittest.main()
