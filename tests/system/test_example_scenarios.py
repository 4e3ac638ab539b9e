"""Each example image's scenario files (scenarios/EXAMPLE/*.yaml, EXAMPLE a folder of examples/)
run as its test: every one passes on the image it is named after."""
import glob
import os
import subprocess
import unittest

import simrun
from simrun import BOARDSIM, FIRMWARE_DIR, ROOT


class ExampleScenarios(unittest.TestCase):
    def test_every_example_scenario_passes(self):
        examples = sorted(os.path.basename(d) for d in glob.glob(os.path.join(ROOT, "examples", "*"))
                          if os.path.isdir(d))
        ran = []
        for example in examples:
            for scenario in sorted(glob.glob(os.path.join(ROOT, "scenarios", example, "*.yaml"))):
                with self.subTest(scenario=os.path.relpath(scenario, ROOT)):
                    image = os.path.join(FIRMWARE_DIR, example + ".elf")
                    proc = subprocess.run([BOARDSIM, *simrun.coverage_args(), "--scenario", scenario, image], capture_output=True,
                                          text=True, timeout=600)
                    self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                    self.assertIn("PASS:", proc.stdout)
                    ran.append(example)
        self.assertIn("uart_echo", ran, "the UART echo example has its scenario")


if __name__ == "__main__":
    unittest.main()
