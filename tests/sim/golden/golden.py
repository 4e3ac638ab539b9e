#!/usr/bin/env python3
"""Reference outputs of the board simulator, recorded once and compared on every test run.

Every case is one boardsim command line on one of the frozen images in images/ (kept here so that
firmware changes do not move the references). A case's result is compact: the statistics without
the wall-clock fields, the register dump, and the size and SHA-256 of every byte stream the run
writes (MMIO trace, VCD, console bytes, stdout, log).

  golden.py record BOARDSIM   run every case and write results.json (re-recording after a
                              deliberate change of the simulator's results)
  golden.py check BOARDSIM    run every case and compare with results.json (the CTest test)
  golden.py compare-modes BOARDSIM
                              the cases that exist in both modes: accelerated and stepped runs
                              must give the same results (also part of check)

Cases that differ only in --no-accel are paired: check also asserts that the accelerated and the
stepped run agree on everything (the countdown and poll-loop fast-forward must not be visible).
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGES = os.path.join(HERE, "images")
RESULTS = os.path.join(HERE, "results.json")
WALL_FIELDS = ("wall_seconds", "realtime_factor")

ECHO_INPUT = b"hello\rworld, a longer line to fill the FIFO up to its end and past it\r\x08\x08ok\r"
PROFILE = "0 0.0\n0.6 1.65\n1.1 3.3\n1.7 0.4\n2.2 2.0\n"

# name: (image, seconds, options, stdin bytes or None). Files named in options as {vcd},
# {trace}, {regs}, {profile} are created in the run's directory.
CASES = {
    "adc0": ("speed_control", 3.0, ["--adc", "0"], None),
    "adc500": ("speed_control", 3.0, ["--adc", "500", "--vcd", "{vcd}"], None),
    "adc2048": ("speed_control", 3.0, ["--adc", "2048"], None),
    "adc4095": ("speed_control", 2.0, ["--adc", "4095", "--vcd", "{vcd}"], None),
    "adc1200_trace": ("speed_control", 1.6, ["--adc", "1200", "--trace-mmio", "{trace}", "--vcd", "{vcd}"], None),
    "adc1200_trace_stepped": ("speed_control", 1.6,
                              ["--adc", "1200", "--trace-mmio", "{trace}", "--vcd", "{vcd}", "--no-accel"], None),
    "sweep": ("speed_control", 2.6, ["--adc-profile", "{profile}", "--vcd", "{vcd}"], None),
    "sweep_stepped": ("speed_control", 2.6, ["--adc-profile", "{profile}", "--vcd", "{vcd}", "--no-accel"], None),
    "adc500_stepped": ("speed_control", 1.2, ["--adc", "500", "--vcd", "{vcd}", "--no-accel"], None),
    "adc500_accel_short": ("speed_control", 1.2, ["--adc", "500", "--vcd", "{vcd}"], None),
    "profiled": ("speed_control", 1.6, ["--adc", "3000", "--profile", "SysCtlDelay", "--profile", "UARTprintf",
                                        "--profile", "readADC"], None),
    "profiled_stepped": ("speed_control", 1.6, ["--adc", "3000", "--profile", "SysCtlDelay", "--profile", "UARTprintf",
                                                "--profile", "readADC", "--no-accel"], None),
    "break_readadc": ("speed_control", 2.0, ["--adc", "700", "--break-at", "readADC", "--dump-regs", "{regs}",
                                             "--dump-sram", "__stack:4"], None),
    "break_enablepwm": ("speed_control", 2.0, ["--adc", "700", "--break-at", "enablePWM", "--dump-regs", "{regs}",
                                               "--trace-mmio", "{trace}"], None),
    # Both end inside a countdown loop: registers and flags as stepping leaves them.
    "dump_end": ("speed_control", 1.3, ["--adc", "900", "--dump-regs", "{regs}"], None),
    "dump_end_stepped": ("speed_control", 1.3, ["--adc", "900", "--dump-regs", "{regs}", "--no-accel"], None),
    "inject": ("speed_control", 2.5, ["--adc", "1500", "--inject", "nmi@0.7", "--inject", "bus-fault@1.1",
                                      "--inject", "reset@1.6", "--trace-mmio", "{trace}", "--vcd", "{vcd}",
                                      "--dump-regs", "{regs}"], None),
    "no_crystal": ("speed_control", 1.0, ["--adc", "500", "--crystal", "none", "--vcd", "{vcd}"], None),
    "no_pll_lock": ("speed_control", 0.5, ["--adc", "500", "--pll", "no-lock", "--dump-regs", "{regs}"], None),
    "no_pll_lock_stepped": ("speed_control", 0.5, ["--adc", "500", "--pll", "no-lock", "--dump-regs", "{regs}",
                                                   "--no-accel"], None),
    "echo": ("console_echo", 1.0, ["--serial", "stdio", "--vcd", "{vcd}"], ECHO_INPUT),
    # The receive poll loop reads UARTFR about 250,000 times per simulated 10 ms.
    "echo_trace": ("console_echo", 0.03, ["--serial", "stdio", "--trace-mmio", "{trace}", "--vcd", "{vcd}"],
                   ECHO_INPUT),
    "echo_trace_stepped": ("console_echo", 0.03, ["--serial", "stdio", "--trace-mmio", "{trace}", "--vcd", "{vcd}",
                                                  "--no-accel"], ECHO_INPUT),
    "echo_rx_errors": ("console_echo", 1.0, ["--serial", "stdio", "--inject", "rx-error@0.2:framing",
                                             "--inject", "rx-error@0.3:break", "--inject", "rx-error@0.4:overrun",
                                             "--dump-regs", "{regs}"], b"abc\r"),
    "bad_instruction": ("bad_instruction", 0.5, ["--dump-regs", "{regs}", "--trace-mmio", "{trace}"], None),
    "stack_overflow": ("stack_overflow", 0.5, ["--dump-regs", "{regs}"], None),
    "formatter_workout": ("formatter_workout", 1.0, ["--dump-regs", "{regs}", "--profile", "UARTprintf"], None),
    "formatter_workout_stepped": ("formatter_workout", 1.0, ["--dump-regs", "{regs}", "--profile", "UARTprintf",
                                                             "--no-accel"], None),
}


def digest(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    return {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def run_case(boardsim, name):
    image, seconds, options, stdin = CASES[name]
    with tempfile.TemporaryDirectory(prefix="golden-") as work:
        files = {k: os.path.join(work, k) for k in ("vcd", "trace", "regs", "profile")}
        with open(files["profile"], "w") as f:
            f.write(PROFILE)
        args = [boardsim, "--seconds", str(seconds), "--stats", os.path.join(work, "stats.json"),
                "--console-out", os.path.join(work, "console.bin"), "--log", os.path.join(work, "log.txt")]
        if "--serial" not in options:
            args += ["--serial", "none"]
        args += [o.format(**files) for o in options]
        args.append(os.path.join(IMAGES, image + ".elf"))
        stdin_path = os.path.join(work, "stdin.bin")
        with open(stdin_path, "wb") as f:
            f.write(stdin or b"")
        with open(stdin_path, "rb") as f:
            proc = subprocess.run(args, stdin=f if stdin is not None else subprocess.DEVNULL,
                                  capture_output=True, timeout=600)
        result = {"exit": proc.returncode, "stdout": hashlib.sha256(proc.stdout).hexdigest(),
                  "stderr": proc.stderr.decode(errors="replace")}
        stats_path = os.path.join(work, "stats.json")
        if os.path.exists(stats_path):
            with open(stats_path) as f:
                stats = json.load(f)
            for field in WALL_FIELDS + UNCOMPARED_FIELDS:
                stats.pop(field, None)
            result["stats"] = stats
        if os.path.exists(files["regs"]):
            with open(files["regs"]) as f:
                result["regs"] = json.load(f)
        for stream, path in (("console", "console.bin"), ("log", "log.txt"), ("trace", files["trace"]),
                             ("vcd", files["vcd"])):
            d = digest(os.path.join(work, path))
            if d:
                result[stream] = d
        return result


# Fields where an accelerated run and a stepped run legitimately differ. How many loop passes the
# fast-forward skipped depends on where the run's slices end, not on what the guest computes, so
# it is compared with neither the references nor the other mode.
MODE_FIELDS = ("accel", "accel_skipped_passes")
UNCOMPARED_FIELDS = ("accel_skipped_passes",)


def mode_pairs():
    for name in CASES:
        if name.endswith("_stepped"):
            base = name[: -len("_stepped")]
            accel = base + "_accel_short" if base + "_accel_short" in CASES else base
            if accel in CASES:
                yield accel, name


def without_mode(result):
    r = json.loads(json.dumps(result))
    for field in MODE_FIELDS:
        r.get("stats", {}).pop(field, None)
    return r


# What the front end reports about a run (its exit status, its messages) may change on purpose
# without the simulation changing: it is recorded, not compared. Statistics fields added since the
# recording are not compared either; every recorded one is.
FRONT_END_FIELDS = ("exit", "stderr")


def comparable(result):
    return {k: v for k, v in result.items() if k not in FRONT_END_FIELDS}


def differences(expected, actual, where=""):
    if isinstance(expected, dict) and isinstance(actual, dict):
        out = []
        for key in sorted(set(expected) | set(actual)):
            if key not in expected and where == "stats.":
                continue
            if key not in expected or key not in actual:
                out.append(f"{where}{key}: {'missing' if key not in actual else 'unexpected'}")
            else:
                out += differences(expected[key], actual[key], f"{where}{key}.")
        return out
    return [] if expected == actual else [f"{where[:-1]}: expected {expected!r}, got {actual!r}"]


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "check", "compare-modes"):
        print(__doc__, file=sys.stderr)
        return 2
    command, boardsim = sys.argv[1], sys.argv[2]
    results = {name: run_case(boardsim, name) for name in CASES}
    if command == "record":
        with open(RESULTS, "w") as f:
            json.dump(results, f, indent=1, sort_keys=True)
            f.write("\n")
        print(f"recorded {len(results)} cases in {RESULTS}")
        return 0
    failed = False
    if command == "check":
        with open(RESULTS) as f:
            expected = json.load(f)
        for name in CASES:
            diff = differences(comparable(expected.get(name, {})), comparable(results[name]))
            if diff:
                failed = True
                print(f"{name}: differs from the recorded reference:\n  " + "\n  ".join(diff[:20]))
    for accel, stepped in mode_pairs():
        diff = differences(comparable(without_mode(results[accel])), comparable(without_mode(results[stepped])))
        if diff:
            failed = True
            print(f"{accel} / {stepped}: accelerated and stepped runs differ:\n  " + "\n  ".join(diff[:20]))
    print("FAILED" if failed else f"{len(CASES)} cases as recorded; accelerated and stepped runs agree")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
