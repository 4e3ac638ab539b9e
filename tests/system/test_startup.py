"""The start-up in the board simulator: which core registers it writes, how main is entered, and
where a return from main ends."""
import unittest

import simrun
from simrun import cleanup, run

SCS_BASE, SCS_END = 0xE000E000, 0xE000F000
CPACR = 0xE000ED88
VTOR = 0xE000ED08
NVIC_ISER0, NVIC_ICPR4 = 0xE000E100, 0xE000E290
PERIPHERALS_BASE, PERIPHERALS_END = 0x40000000, 0x44000000
START_UP = ("ResetISR", "_start", "initStaticData")


class StartUp(unittest.TestCase):
    def run_sim(self, **kwargs):
        result = run(**kwargs)
        self.addCleanup(cleanup, result)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_start_up_writes_no_core_register_but_cpacr(self):
        result = self.run_sim(seconds=0.3, adc=500, trace=True)
        trace = result.trace()
        core_writes = [a for a in trace if a.write and SCS_BASE <= a.address < SCS_END]
        self.assertEqual([hex(a.address) for a in core_writes], [hex(CPACR)])
        self.assertEqual(simrun.function_at(core_writes[0].pc), "_start")
        self.assertEqual(core_writes[0].value & 0x00F00000, 0x00F00000)
        # Nothing of the start-up reaches a peripheral: every access before main is CPACR's.
        at_main = self.run_sim(seconds=0.01, break_at="main").regs["cycles"]
        before_main = [a for a in trace if a.cycle < at_main]
        self.assertEqual({a.address for a in before_main}, {CPACR})
        self.assertTrue(all(simrun.function_at(pc) in START_UP for pc in {a.pc for a in before_main}))
        self.assertNotIn(VTOR, {a.address for a in core_writes})
        self.assertFalse([a for a in core_writes if NVIC_ISER0 <= a.address <= NVIC_ICPR4])

    def test_main_is_entered_with_zero_arguments_and_unmasked_reset_state(self):
        regs = self.run_sim(seconds=0.01, break_at="main").regs
        self.assertEqual(int(regs["r0"], 16), 0, "argc")
        self.assertEqual(int(regs["r1"], 16), 0, "argv")
        for name in ("primask", "faultmask", "basepri", "vtor", "control"):
            self.assertEqual(int(regs[name], 16), 0, name)
        self.assertEqual(regs["ipsr"], 0, "thread mode, no exception active")
        # main returns into the start-up's exit path, right after its call.
        self.assertEqual(simrun.function_at(int(regs["lr"], 16) & ~1), "_start")

    def test_a_return_from_main_parks_in_the_exit_path_touching_no_peripheral(self):
        # formatter_workout prints and returns from main.
        at_exit = self.run_sim(image_name="formatter_workout", seconds=0.1, break_at="_exit").regs
        self.assertEqual(int(at_exit["pc"], 16), simrun.symbols("formatter_workout")["_exit"])
        self.assertEqual(int(at_exit["r0"], 16), 1, "the exit status of a returning main")
        result = self.run_sim(image_name="formatter_workout", seconds=0.1, trace=True)
        self.assertEqual(result.stats["parked"], "_exit")
        trace = result.trace()
        self.assertTrue(trace, "the workout prints through UART0")
        after = [a for a in trace if a.cycle >= at_exit["cycles"]]
        self.assertEqual(after, [], "register accesses after main returned")
        start_up_pcs = {pc for pc in {a.pc for a in trace}
                        if simrun.function_at(pc, "formatter_workout") in START_UP}
        self.assertEqual({a.address for a in trace if a.pc in start_up_pcs}, {CPACR})


if __name__ == "__main__":
    unittest.main()
