"""boardsim --scenario on small scenario files against the built images: every step passing and
failing (with the step's line, the simulated time, expected and seen in the report), timeouts, a
fault that is expected and one that is not, bad files and bad usage, and the JUnit reports (one
run's and make scenarios' merged one) against the structure CI servers require."""
import os
import re
import resource
import shutil
import subprocess
import tempfile
import textwrap
import time
import unittest
import xml.etree.ElementTree as ET

import simrun
from simrun import BOARDSIM

ROOT = simrun.ROOT


def flood_image(workdir):
    """A guest that writes a counter to UART0's data register: guest errors, many."""
    from test_bad_input import assemble
    return assemble(workdir, """
  ldr r1, =0x400FE618
  movs r0, #1
  str r0, [r1]
  ldr r1, =0x4000C000
  movs r0, #0
1:
  str r0, [r1]
  adds r0, r0, #1
  b 1b
""", "flood.elf")

BANNER_YAML = (r'"ADC ->\r\n  Type: Single Ended\r\n  Samples: One\r\n  Update Rate: 250ms\r\n'
               r'  Input Pin: AIN0/PE3\r\n\r\nPWM ->\r\n  Frequency: 40KHz\r\n  Output Pin: PB4\r\n"')

# (what, image, board, steps, expected failure or None). The last step is the one that passes or
# fails; a failure names what the report must say about it.
STEPS = [
    ("wait-serial", "speed_control", "", "- wait-serial: 'Output Pin: PB4'", None),
    ("wait-serial times out", "speed_control", "",
     "- wait-serial: {text: 'Speed = 101%', timeout: 300ms}",
     "failed at 0.300000 s: expected 'Speed = 101%' within 0.300000 s, seen "),
    ("expect-serial", "speed_control", "", f"- expect-serial: {BANNER_YAML}", None),
    ("expect-serial differs", "speed_control", "", r'- expect-serial: "ADC ->\r\n  Type: Double Ended"',
     r"expected 'ADC ->\r\n  Type: Double Ended' next, seen 'ADC ->\r\n  Type: S' (differs at byte 16)"),
    ("expect-serial times out", "speed_control", "",
     r'- expect-serial: {text: "ADC ->\r\n  Type", timeout: 200us}',
     r"failed at 0.000200 s: expected 'ADC ->\r\n  Type' next within 0.000200 s, seen only ''"),
    ("expect-no-serial", "speed_control", "",
     "- wait-serial: \"Speed =   0%\\r\"\n- expect-no-serial: {for: 240ms}", None),
    ("expect-no-serial sees output", "speed_control", "", "- expect-no-serial: {for: 20ms}",
     "expected no console output until 0.020000 s, seen 'ADC ->"),
    ("expect-no-serial of a text", "speed_control", "", "- expect-no-serial: {text: 'Speed = 100%', for: 600ms}",
     None),
    ("expect-no-serial of a text seen", "speed_control", "", "- expect-no-serial: {text: 'Speed =   0%', for: 600ms}",
     "expected no 'Speed =   0%' until 0.600000 s, seen it in"),
    ("write-serial and the echo", "console_echo", "",
     "- wait-serial: '> '\n- write-serial: \"ab\\r\"\n- wait-serial: 'got \"ab\", 2 characters: 61 62'", None),
    ("set-voltage", "speed_control", "",
     "- wait-serial: 'Speed =   0%'\n- set-voltage: {pin: PE3, value: 403mV}\n- wait-serial: 'Speed =  50%'", None),
    ("set-control", "speed_control", "",
     "- wait-serial: 'Speed =   0%'\n- set-control: {part-id: pot1, control: position, value: 0.1}\n"
     "- wait-serial: 'Speed =  41%'", None),
    ("expect-pin now", "speed_control", "ain0: 3.3V", "- wait-serial: 'Speed = 100%'\n- expect-pin: {pin: PB4, value: 1}",
     None),
    ("expect-pin now fails", "speed_control", "", "- wait-serial: 'Speed =   0%'\n- expect-pin: {pin: PB4, value: 1}",
     "expected PB4 = 1 at "),
    ("expect-pin for", "speed_control", "",
     "- wait-serial: 'Speed =   0%'\n- expect-pin: {pin: PB4, value: 0, for: 1s}", None),
    ("expect-pin for sees a change", "speed_control", "ain0: 403mV",
     "- wait-serial: 'Speed =  50%'\n- wait-pin: {pin: PB4, value: 1}\n- expect-pin: {pin: PB4, value: 1, for: 1ms}",
     "expected PB4 = 1 until "),
    ("expect-pin on the console line", "speed_control", "",
     "- wait-serial: \"Speed =   0%\\r\"\n- expect-pin: {pin: PA1, value: 1, for: 200ms}", None),
    ("wait-pin", "speed_control", "ain0: 403mV", "- wait-pin: {pin: PB4, value: 1}", None),
    ("wait-pin times out", "speed_control", "", "- wait-pin: {pin: PB4, value: 1, timeout: 100ms}",
     "failed at 0.100000 s: expected PB4 = 1 within 0.100000 s, it stayed 0 until 0.100000 s"),
    ("expect-pwm", "speed_control", "ain0: 403mV",
     "- wait-serial: 'Speed =  50%'\n- expect-pwm: {pin: PB4, frequency: 40kHz, duty: 50%}", None),
    ("expect-pwm wrong duty", "speed_control", "ain0: 403mV",
     "- wait-serial: 'Speed =  50%'\n- expect-pwm: {pin: PB4, duty: 49%}",
     "expected duty 49.00 % +- 0.50 %, seen 40.0000 kHz, duty 50.00 % over 10 periods"),
    ("expect-pwm duty inside a wider tolerance", "speed_control", "ain0: 403mV",
     "- wait-serial: 'Speed =  50%'\n- expect-pwm: {pin: PB4, duty: 49%, duty-tolerance: 1%}", None),
    ("expect-pwm wrong frequency", "speed_control", "ain0: 403mV",
     "- wait-serial: 'Speed =  50%'\n- expect-pwm: {pin: PB4, frequency: 40.1kHz}",
     "expected frequency 40.1000 kHz +- 0.10 %, seen 40.0000 kHz"),
    ("expect-pwm on a constant pin", "speed_control", "",
     "- wait-serial: 'Speed =   0%'\n- expect-pwm: {pin: PB4, duty: 0%}",
     "expected a PWM on PB4, seen fewer than 10 complete periods"),
    ("expect-register", "speed_control", "ain0: 403mV",
     "- wait-serial: 'Speed =  50%'\n- expect-register: {address: 0x40028098, mask: 0xFFFF, value: 999}", None),
    ("expect-register differs", "speed_control", "ain0: 403mV",
     "- wait-serial: 'Speed =  50%'\n- expect-register: {address: 0x40028098, mask: 0xFFFF, value: 1000}",
     "expected 0x40028098 & 0x0000ffff = 0x000003e8, seen 0x000003e7"),
    ("expect-register at a symbol", "speed_control", "",
     "- wait-serial: 'ADC'\n- expect-register: {address: g_ui32Base, value: 0x4000C000}", None),
    ("expect-register at an unknown symbol", "speed_control", "",
     "- expect-register: {address: g_nothing, value: 0}", "no symbol 'g_nothing' in the image"),
    ("expect-register by the register's name", "speed_control", "ain0: 403mV",
     "- wait-serial: 'Speed =  50%'\n- expect-register: {address: PWM0._1_CMPA, mask: 0xFFFF, value: 999}", None),
    ("expect-register by name, differs", "speed_control", "ain0: 403mV",
     "- wait-serial: 'Speed =  50%'\n- expect-register: {address: PWM0._1_CMPA, mask: 0xFFFF, value: 1000}",
     "expected 0x40028098 & 0x0000ffff = 0x000003e8, seen 0x000003e7"),
    ("expect-register of a register the block lacks", "speed_control", "",
     "- expect-register: {address: UART0.NOPE, value: 0}", "nor a register BLOCK.NAME (UART0.FR) of the board"),
    ("expect-register where nothing answers", "speed_control", "",
     "- expect-register: {address: 0x30000000, value: 0}", "nothing answers at 0x30000000"),
    ("expect-register of a block whose clock is off", "speed_control", "",
     "- expect-register: {address: 0x40028098, value: 0}", "nothing answers at 0x40028098"),
    ("expect-register of a system control space register", "speed_control", "",
     "- wait-serial: 'ADC'\n- expect-register: {address: 0xE000ED88, mask: 0x00F00000, value: 0x00F00000}", None),
    ("inject nmi, expect-fault", "speed_control", "", "- wait-serial: 'ADC'\n- inject: nmi\n- expect-fault: NmiSR",
     None),
    ("expect-fault of another handler", "speed_control", "",
     "- wait-serial: 'ADC'\n- inject: nmi\n- expect-fault: FaultISR",
     "expected the core parked in FaultISR, it parked in NmiSR"),
    ("expect-fault times out", "speed_control", "", "- expect-fault: {handler: FaultISR, timeout: 10ms}",
     "expected the core parked in FaultISR within 0.010000 s, it is still running"),
    ("expect-fault of an unknown handler", "speed_control", "", "- expect-fault: HardFault_Handler",
     "no symbol 'HardFault_Handler' in the image"),
    ("expect-fault when the program ended", "formatter_workout", "", "- expect-fault: FaultISR",
     "expected the core parked in FaultISR, it stopped in _exit outside any exception handler"),
    ("the firmware's own fault, expected", "bad_instruction", "",
     "- expect-fault: {handler: FaultISR, timeout: 1s}", None),
    ("the firmware's own fault, not expected", "bad_instruction", "",
     "- wait-serial: 'Speed = 999%'",
     "the core took exception 3 and parked in FaultISR (no fault was expected)"),
    ("a reset", "speed_control", "", "- wait-serial: 'Speed'\n- inject: reset\n- wait-serial: 'ADC ->'", None),
    ("a receive error", "console_echo", "",
     "- wait-serial: '> '\n- inject: {rx-error: parity}\n- write-serial: \"z\\r\"\n- wait-serial: 'got \"z\"'", None),
    ("no verdict", "speed_control", "", "- delay: 10ms\n- write-serial: 'x'",
     "no verdict: no step checks anything"),
]


def scenario_text(board, steps, name="t"):
    text = f"name: {name}\nversion: 1\n"
    if board:
        text += "board: {" + board + "}\n"
    return text + "steps:\n" + textwrap.indent(steps, "  ") + "\n"


class ScenarioRunner(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="scenario-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def write(self, name, text):
        path = os.path.join(self.workdir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def boardsim(self, *args, image="speed_control"):
        command = [BOARDSIM, *args] + ([simrun.image(image)] if image else [])
        return subprocess.run(command, capture_output=True, text=True, timeout=120)

    def test_each_step_passes_and_fails_with_its_report(self):
        for what, image, board, steps, failure in STEPS:
            with self.subTest(what):
                path = self.write("case.yaml", scenario_text(board, steps))
                junit = os.path.join(self.workdir, "case.xml")
                proc = self.boardsim("--scenario", path, "--junit", junit, image=image)
                last_line = 4 + (1 if board else 0) + steps.count("\n")
                report = ET.parse(junit).getroot().find("testsuite/testcase")
                if failure is None:
                    self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                    self.assertRegex(proc.stdout, rf"\[\d+\.\d{{6}} s\] ok    line {last_line}: ")
                    self.assertIn("\nPASS: 't', ", proc.stdout)
                    self.assertIsNone(report.find("failure"))
                    continue
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertIn(failure, proc.stdout)
                self.assertIn("\nFAIL: 't', ", proc.stdout)
                if "no verdict" not in failure:
                    self.assertRegex(proc.stdout, rf"\[\d+\.\d{{6}} s\] FAIL  line {last_line}: ")
                    self.assertRegex(proc.stdout, rf"{re.escape(path)}:{last_line}: \S+ failed at \d+\.\d{{6}} s: ")
                    self.assertIn("last console lines:", proc.stdout)
                self.assertIn(failure, report.find("failure").get("message"))

    def test_steps_after_a_failure_are_skipped(self):
        path = self.write("s.yaml", scenario_text("", "- wait-serial: {text: nope, timeout: 1ms}\n"
                                                      "- wait-serial: 'ADC'"))
        proc = self.boardsim("--scenario", path)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("skip  line 5: wait-serial: 'ADC'", proc.stdout)
        self.assertNotIn("ok    line 5", proc.stdout)

    def test_console_lines_of_a_failure_are_the_last_ones(self):
        path = self.write("s.yaml", scenario_text("ain0: 403mV", "- wait-serial: \"Speed =  50%\\r\"\n"
                                                                 "- expect-pin: {pin: PB4, value: 0, for: 1ms}"))
        proc = self.boardsim("--scenario", path)
        self.assertEqual(proc.returncode, 1)
        tail = proc.stdout.split("last console lines:\n")[1].splitlines()
        self.assertEqual(tail[:5], ["        |   Input Pin: AIN0/PE3", "        | PWM ->",
                                    "        |   Frequency: 40KHz", "        |   Output Pin: PB4",
                                    "        | Speed =  50%"])
        self.assertTrue(tail[5].startswith("FAIL: "), tail[5])

    def test_bad_files_never_run(self):
        cases = [
            ("syntax.yaml", "name: t\nversion: 1\nsteps: [\n", ":4:1: YAML syntax"),
            ("step.yaml", scenario_text("", "- wait-serial: x\n- expect-led: {pin: PB4}"), ":5:5: unknown step 'expect-led'"),
            ("key.yaml", scenario_text("", "- expect-pin: {pin: PB4, vale: 1}"), ":4:17: expect-pin: missing key 'value'"),
            ("unit.yaml", scenario_text("", "- delay: 10"), ":4:12: '10' needs a unit (s, ms, us, ns)"),
            ("type.yaml", scenario_text("", "- expect-pwm: {pin: PB4, duty: [50%]}"), ":4:34: expected a percentage"),
            ("two.yaml", scenario_text("", "- wait-serial: x") + "---\nname: u\n",
             ":5:1: a second YAML document: a scenario file holds one"),
            ("tag.yaml", "name: !!binary aGVsbG8=\nversion: 1\nsteps:\n  - wait-serial: x\n",
             ":1:7: YAML tags are not taken (found tag:yaml.org,2002:binary)"),
            ("tagged-step.yaml", scenario_text("", "- delay: !!str 10ms"), ":4:12: YAML tags are not taken"),
            ("folded.yaml", scenario_text("", '- write-serial: "a\\x80\n    b"'),
             ":4:19: the text to type: write a text with \\x80-\\xff escapes on one line"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                path = self.write(name, text)
                junit = os.path.join(self.workdir, name + ".xml")
                proc = self.boardsim("--scenario", path, "--junit", junit)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertEqual(proc.stdout, "", "nothing ran")
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertTrue(proc.stderr.startswith(f"boardsim: {path}{message}"), proc.stderr)
                error = ET.parse(junit).getroot().find("testsuite/testcase/error")
                self.assertIn(message, error.get("message"))

    def test_files_that_are_no_scenario_are_refused_with_a_bound(self):
        big = self.write("big.yaml", scenario_text("", "- wait-serial: x") + "description: " + "x" * (2 << 20) + "\n")
        cases = [
            (self.workdir, "is a directory, not a scenario file"),
            ("/dev/zero", "larger than 1 MiB, not a scenario file"),
            (big, "larger than 1 MiB, not a scenario file"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                proc = self.boardsim("--scenario", path)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertEqual(proc.stderr, f"boardsim: {path}: {message}\n")
                self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 200_000)

    def test_escapes_in_console_text_are_the_bytes(self):
        # The echo example prints what it received in hex: \x80 and \xff must arrive as one byte each.
        path = self.write("s.yaml", scenario_text("", "- wait-serial: '> '\n- write-serial: \"\\x80\\xff\\x41\\r\"\n"
                                                      "- wait-serial: '3 characters: 80 ff 41'"))
        proc = self.boardsim("--scenario", path, image="console_echo")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("write-serial: '\\x80\\xffA\\r'", proc.stdout)

    def test_a_signal_ends_a_scenario_in_order(self):
        path = self.write("s.yaml", scenario_text("", "- wait-serial: {text: never, timeout: 100000s}"))
        junit, vcd = os.path.join(self.workdir, "s.xml"), os.path.join(self.workdir, "s.vcd")
        proc = subprocess.Popen([BOARDSIM, "--scenario", path, "--junit", junit, "--vcd", vcd, simrun.image()],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)
        proc.terminate()
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, out + err)  # no verdict
        self.assertRegex(out, r"STOP  line 4: wait-serial: 'never' .*\n      stopped by SIGINT/SIGTERM at \d+\.\d{6} s")
        self.assertIn("\nSTOPPED: 't', 1 steps, ", out)
        error = ET.parse(junit).getroot().find("testsuite/testcase/error")
        self.assertEqual(error.get("type"), "Stopped")
        with open(vcd) as f:
            last = f.read().rstrip().splitlines()[-1]
        self.assertRegex(last, r"^#\d+$")  # completed with its final time
        self.assertEqual(sorted(os.listdir(self.workdir)), ["s.vcd", "s.xml", "s.yaml"])  # no temporary file

    def test_the_log_follows_the_batch_rules(self):
        flood = flood_image(self.workdir)
        path = self.write("s.yaml", scenario_text("", "- expect-no-serial: {for: 10ms}"))
        log = self.write("kept.log", "kept\n")
        # Refused after the log was opened (the VCD path is a directory): the old log stays.
        proc = self.boardsim("--scenario", path, "--log", log, "--vcd", self.workdir, image=None)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        with open(log) as f:
            self.assertEqual(f.read(), "kept\n")
        proc = subprocess.run([BOARDSIM, "--scenario", path, "--log", "/dev/full", flood], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        self.assertIn("--log: cannot write /dev/full: No space left on device", proc.stderr)
        proc = subprocess.run([BOARDSIM, "--scenario", path, "--log", log, flood], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with open(log) as f:
            self.assertIn("guest-error: uart0: DR write while TX FIFO full", f.read())

    def test_junit_is_well_formed_whatever_the_names(self):
        for name, raw in [("U+FFFE", '"bad \\uFFFE name"'), ("invalid UTF-8", b"bad \xff\xc3( name"),
                          ("control bytes", '"bad \\x01\\e name"'), ("a surrogate", b'bad \xed\xa0\x80 name')]:
            with self.subTest(name):
                text = scenario_text("", "- wait-serial: {text: nope, timeout: 1ms}", name="NAME").encode()
                text = text.replace(b"NAME", raw if isinstance(raw, bytes) else raw.encode())
                path = os.path.join(self.workdir, "s.yaml")
                with open(path, "wb") as f:
                    f.write(text)
                junit = os.path.join(self.workdir, "s.xml")
                proc = subprocess.run([BOARDSIM, "--scenario", path, "--junit", junit, simrun.image()],
                                      capture_output=True, timeout=60)  # the report holds the raw name
                self.assertEqual(proc.returncode, 1, proc.stderr)
                case = ET.parse(junit).getroot().find("testsuite/testcase")  # raises on a malformed file
                self.assertTrue(case.get("name").startswith("bad "), case.get("name"))

    def test_bad_usage_is_exit_two(self):
        good = self.write("good.yaml", scenario_text("", "- wait-serial: ADC"))
        cases = [
            (["--junit", os.path.join(self.workdir, "x.xml")], "speed_control", "--junit needs --scenario"),
            (["--scenario", good, "--seconds", "1"], "speed_control", "--seconds cannot be used with --scenario"),
            (["--scenario", good, "--adc-volts", "1"], "speed_control", "--adc-volts cannot be used with --scenario"),
            (["--scenario", good, "--inject", "nmi@0.1"], "speed_control", "--inject cannot be used with --scenario"),
            (["--scenario", os.path.join(self.workdir, "none.yaml")], "speed_control", "none.yaml: cannot read the file"),
            (["--scenario", good, "/nonexistent.elf"], None, "/nonexistent.elf"),
            (["--scenario", good, "--junit", good], "speed_control", "refusing to overwrite it"),
            (["--scenario", good, "--expect-fault"], "speed_control", "--expect-fault cannot be used with --scenario"),
            (["--scenario", good], None, "no image given"),
        ]
        for args, image, message in cases:
            with self.subTest(args):
                proc = self.boardsim(*args, image=image)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(message, proc.stderr)
        with open(good) as f:
            self.assertIn("wait-serial", f.read(), "the scenario file is intact")

    def test_the_run_outputs_go_with_a_scenario(self):
        path = self.write("s.yaml", scenario_text("ain0: 403mV", "- wait-serial: \"Speed =  50%\\r\""))
        out = {name: os.path.join(self.workdir, name) for name in ("console.bin", "pins.vcd", "mmio.trace")}
        proc = self.boardsim("--scenario", path, "--console-out", out["console.bin"], "--vcd", out["pins.vcd"],
                             "--trace-mmio", out["mmio.trace"])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with open(out["console.bin"], "rb") as f:
            self.assertEqual(f.read(), simrun.BANNER + b"Speed =  50%\r")
        edges = simrun.vcd_edges(out["pins.vcd"], "PB4")
        self.assertGreater(len(edges), 10)
        with open(out["mmio.trace"]) as f:
            self.assertIn(f"{simrun.PWM0_1_CMPA:#x}", f.read().lower())

    def test_junit_of_a_run_has_the_required_structure(self):
        passing = self.write("pass.yaml", scenario_text("", "- wait-serial: ADC", name="passes & <quotes>"))
        failing = self.write("fail.yaml", scenario_text("", "- wait-serial: {text: '<none>', timeout: 1ms}"))
        for path, failed in [(passing, False), (failing, True)]:
            with self.subTest(path):
                junit = path + ".xml"
                self.boardsim("--scenario", path, "--junit", junit)
                root = ET.parse(junit).getroot()
                check_junit(self, root, cases=1, failures=int(failed), errors=0)
                case = root.find("testsuite/testcase")
                self.assertEqual(case.get("classname"), os.path.basename(self.workdir) + "." +
                                 os.path.splitext(os.path.basename(path))[0])
                self.assertIn("line 4: wait-serial", case.find("system-out").text)
                if not failed:
                    self.assertEqual(case.get("name"), "passes & <quotes>")

    def test_make_scenarios_runs_a_folder_and_merges_the_reports(self):
        folder = os.path.join(self.workdir, "scenarios")
        self.write("scenarios/speed_control/a_pass.yaml", scenario_text("", "- wait-serial: ADC", name="a"))
        self.write("scenarios/speed_control/b_fail.yaml",
                   scenario_text("", "- wait-serial: {text: none, timeout: 1ms}", name="b"))
        self.write("scenarios/console_echo/c_bad.yaml", "name: c\nversion: 1\nsteps: 3\n")
        out = os.path.join(self.workdir, "out")
        proc = subprocess.run([os.path.join(ROOT, "scripts/run-scenarios"), BOARDSIM, simrun.FIRMWARE_DIR,
                               folder, out, "--jobs", "2"], capture_output=True, text=True, timeout=300)
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        verdicts = re.findall(r"^(PASS|FAIL|BAD ) +(\S+)", proc.stdout, re.M)
        self.assertEqual(verdicts, [("BAD ", "console_echo/c_bad"), ("PASS", "speed_control/a_pass"),
                                    ("FAIL", "speed_control/b_fail")])
        root = ET.parse(os.path.join(out, "junit.xml")).getroot()
        check_junit(self, root, cases=3, failures=1, errors=1)


def check_junit(test, root, cases, failures, errors):
    """The structure JUnit readers require: <testsuites> of <testsuite name tests failures errors>
    of <testcase name classname time>, each with at most one <failure message type> or <error
    message type>, and counts that agree with the cases."""
    test.assertEqual(root.tag, "testsuites")
    suites = root.findall("testsuite")
    test.assertEqual(len(suites), 1)
    suite = suites[0]
    for attribute in ("name", "tests", "failures", "errors", "time"):
        test.assertIsNotNone(suite.get(attribute), attribute)
    test.assertEqual([int(suite.get(k)) for k in ("tests", "failures", "errors")], [cases, failures, errors])
    test.assertEqual([int(root.get(k)) for k in ("tests", "failures", "errors")], [cases, failures, errors])
    float(suite.get("time"))
    found = {"failure": 0, "error": 0}
    for case in suite:
        test.assertEqual(case.tag, "testcase")
        test.assertTrue(case.get("name"))
        test.assertTrue(case.get("classname"))
        float(case.get("time"))
        problems = [child for child in case if child.tag in ("failure", "error")]
        test.assertLessEqual(len(problems), 1)
        for p in problems:
            test.assertTrue(p.get("message"))
            test.assertTrue(p.get("type"))
            found[p.tag] += 1
        for child in case:
            test.assertIn(child.tag, ("failure", "error", "skipped", "system-out", "system-err"))
    test.assertEqual(len(suite), cases)
    test.assertEqual((found["failure"], found["error"]), (failures, errors))


if __name__ == "__main__":
    unittest.main()
