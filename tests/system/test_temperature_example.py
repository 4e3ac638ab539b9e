"""The temperature example on the command line: --die-temp sets what the sensor reads and --ain 0
what AIN0 carries; each second's line shows the code the datasheet's formula gives for that
temperature, TEMP = 147.5 - 75 * 3.3 * code / 4096, and the firmware's integer conversion of it
back to tenths of a degree."""
import re
import unittest

import simrun


def sensor_code(celsius):
    """The code the sensor gives at `celsius`: the formula inverted, rounded, within 12 bits."""
    return min(4095, max(0, round((147.5 - celsius) * 4096 / 247.5)))


def tenths_shown(code):
    """What the example prints for `code`, computed apart from it: 147.5 - 247.5 * code / 4096 C
    to the nearest tenth (halves away from the sensor's zero, as integer rounding up does)."""
    return 1475 - (2475 * code + 2048) // 4096


class TemperatureExampleOptions(unittest.TestCase):
    def test_die_temperature_and_ain0_reach_the_printed_line(self):
        for celsius, volts in [(-40, 0.0), (0, 1.65), (25, 1.2), (60.5, 3.3), (125, 0.5)]:
            with self.subTest(celsius=celsius, volts=volts):
                run = simrun.run("temperature", seconds=2.1,
                                 extra=["--die-temp", str(celsius), "--ain", f"0={volts}"])
                self.addCleanup(simrun.cleanup, run)
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = re.findall(rb"^ *(\d+) s: die (-?\d+)\.(\d) C \(TS +(\d+)\), AIN0 +(\d+) mV \( *(\d+)\)\r$",
                                   run.console, re.M)
                self.assertEqual([int(line[0]) for line in lines], [1, 2], run.console)
                code = sensor_code(celsius)
                tenths = tenths_shown(code)
                ain_code = round(volts / 3.3 * 4095)
                for _, whole, tenth, ts, millivolts, ain in lines:
                    self.assertEqual(int(ts), code)
                    sign = -1 if whole.startswith(b"-") else 1
                    self.assertEqual(sign * (abs(int(whole)) * 10 + int(tenth)), tenths)
                    self.assertLessEqual(abs(tenths - celsius * 10), 1, "within a tenth of the set temperature")
                    self.assertEqual(int(ain), ain_code)
                    self.assertEqual(int(millivolts), (ain_code * 3300 + 2047) // 4095)

    def test_a_temperature_outside_the_junction_range_is_refused(self):
        for bad in ["126", "-40.5", "hot"]:
            with self.subTest(bad=bad):
                run = simrun.run("temperature", seconds=0.1, extra=["--die-temp", bad])
                self.addCleanup(simrun.cleanup, run)
                self.assertEqual(run.returncode, 2)
                self.assertIn("--die-temp", run.stderr)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)


if __name__ == "__main__":
    unittest.main()
