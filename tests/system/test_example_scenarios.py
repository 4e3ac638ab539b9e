"""Each example image's scenario files (scenarios/EXAMPLE/*.yaml, EXAMPLE a folder of examples/)
run as its test, with the example's diagram.json when it has one, as the scenario runners do:
every one passes on the image it is named after. NAME.pending.yaml files wait for a model or a step
the simulator does not have yet and are not run."""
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
            diagram = os.path.join(ROOT, "examples", example, "diagram.json")
            parts = ["--diagram", diagram] if os.path.isfile(diagram) else []
            for scenario in sorted(glob.glob(os.path.join(ROOT, "scenarios", example, "*.yaml"))):
                if scenario.endswith(".pending.yaml"):
                    continue
                with self.subTest(scenario=os.path.relpath(scenario, ROOT)):
                    image = os.path.join(FIRMWARE_DIR, example + ".elf")
                    proc = subprocess.run([BOARDSIM, *simrun.coverage_args(), "--scenario", scenario, *parts, image],
                                          capture_output=True, text=True, timeout=600)
                    self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                    self.assertIn("PASS:", proc.stdout)
                    ran.append(example)
        self.assertIn("uart_echo", ran, "the UART echo example has its scenario")
        for example in ("rgb_blinky", "pwm_dimming", "watchdog"):
            self.assertIn(example, ran, f"the {example} example has its scenario")

    def test_every_example_diagram_is_accepted(self):
        # A diagram the reader refuses would stop every scenario of its example (exit 2).
        for diagram in sorted(glob.glob(os.path.join(ROOT, "examples", "*", "diagram.json"))):
            example = os.path.basename(os.path.dirname(diagram))
            with self.subTest(diagram=os.path.relpath(diagram, ROOT)):
                proc = subprocess.run([BOARDSIM, "--seconds", "0.01", "--diagram", diagram,
                                       os.path.join(FIRMWARE_DIR, example + ".elf")],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)


if __name__ == "__main__":
    unittest.main()
