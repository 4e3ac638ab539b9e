#!/usr/bin/env python3
"""How fast QEMU runs a 1 kHz SysTick with WFI between ticks, taking each exception in its own
engine: the reference beside examples/uptime's figure (scripts/bench-sim).

usage: bench_qemu_ticks.py QEMU_TICKS_ELF [BOARDSIM UPTIME_ELF]

The image (bench/qemu_ticks/main.cpp) runs on QEMU's lm3s6965evb at 50 MHz and ends after
`qemu_ticks_wanted` ticks (rewritten in copies of the image). Each configuration runs with a short
and a long tick count; the long run's wall time minus the short one's is the time of the extra
ticks, whatever QEMU's start-up costs. Configurations:
  - icount: `-icount shift=4,sleep=off` (one instruction 16 ns of virtual time; an idle core does
    not sleep: virtual time jumps to the next timer deadline), the mode that skips sleep as the
    board simulator does;
  - plain: no icount (virtual time is host time: WFI sleeps until the tick is due, about 1x);
  - busy: icount as above, a tick every 200 core cycles and no WFI: what a tick costs QEMU when no
    idle time is warped over (the exception entry and return, the handler, the timer), the bound
    for 1 kHz ticks of an engine like QEMU's were its sleep free.
With BOARDSIM and UPTIME_ELF, examples/uptime runs on the board simulator in the same sittings,
interleaved (its real-time factor from its own statistics), and the ratio is printed.
The configurations run interleaved, in several sittings; the figures are medians.

Environment: QEMU_TICKS_SITTINGS (default 3), QEMU_TICKS_ICOUNT_SHORT/LONG (2000/20000),
QEMU_TICKS_PLAIN_SHORT/LONG (200/1200), QEMU_TICKS_BUSY_SHORT/LONG (20000/200000),
QEMU_TICKS_UPTIME_SECONDS (600).
"""
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "compute"))
from bench_compute import elf_symbol  # noqa: E402

QEMU = ["qemu-system-arm", "-M", "lm3s6965evb", "-nographic", "-monitor", "none", "-serial", "null",
        "-semihosting-config", "enable=on,target=native"]
ICOUNT = ["-icount", "shift=4,sleep=off"]
# name: QEMU's options, the image's SysTick reload and sleep, what the line says
CONFIGS = {
    "icount": (ICOUNT, 49_999, 1, "1 kHz, WFI, -icount shift=4,sleep=off (sleep skipped)"),
    "plain": ([], 49_999, 1, "1 kHz, WFI, without icount (time is host time)"),
    "busy": (ICOUNT, 199, 0, "a tick every 200 cycles, no sleep, -icount shift=4,sleep=off "
                             "(QEMU's own cost of a tick: the exception and its timer, no idle warp)"),
}


def env_int(name, default):
    value = os.environ.get(name, str(default))
    if not value.isdigit() or int(value) < 1:
        raise SystemExit(f"bench_qemu_ticks: {name}='{value}' is not a positive whole number")
    return int(value)


def patched(image, out, **constants):
    """A copy of the image with qemu_ticks_<name> = value for each constant given."""
    data = bytearray(open(image, "rb").read())
    for name, value in constants.items():
        _, at = elf_symbol(data, f"qemu_ticks_{name}")
        data[at:at + 4] = struct.pack("<I", value)
    open(out, "wb").write(data)
    return out


def run_qemu(args, image, ticks):
    """Wall seconds of one run, checked to have counted its ticks; and SysTick's CALIB as printed."""
    start = time.perf_counter()
    out = subprocess.run(QEMU + args + ["-kernel", image], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=600).stdout
    wall = time.perf_counter() - start
    counted = int(out.split("ticks ")[1].split()[0], 16)
    if counted != ticks:
        raise SystemExit(f"bench_qemu_ticks: the image counted {counted} ticks, not {ticks}")
    return wall, int(out.split("calib ")[1].split()[0], 16)


def run_uptime(boardsim, image, seconds, work):
    stats = os.path.join(work, "uptime.json")
    subprocess.run([boardsim, "--seconds", str(seconds), "--serial", "none", "--stats", stats, image],
                   check=True, stdout=subprocess.DEVNULL)
    return json.load(open(stats))["realtime_factor"]


def main():
    if len(sys.argv) not in (2, 4):
        raise SystemExit(__doc__.split("\n\n")[1])
    image = sys.argv[1]
    boardsim, uptime = (sys.argv[2], sys.argv[3]) if len(sys.argv) == 4 else (None, None)
    sittings = env_int("QEMU_TICKS_SITTINGS", 3)
    counts = {"icount": (env_int("QEMU_TICKS_ICOUNT_SHORT", 2000), env_int("QEMU_TICKS_ICOUNT_LONG", 20000)),
              "plain": (env_int("QEMU_TICKS_PLAIN_SHORT", 200), env_int("QEMU_TICKS_PLAIN_LONG", 1200)),
              "busy": (env_int("QEMU_TICKS_BUSY_SHORT", 20000), env_int("QEMU_TICKS_BUSY_LONG", 200000))}
    for name, (short, long_) in counts.items():
        if long_ <= short:
            raise SystemExit(f"bench_qemu_ticks: the long {name} run must count more ticks than the short one")
    try:
        uptime_seconds = float(os.environ.get("QEMU_TICKS_UPTIME_SECONDS", "600"))
    except ValueError:
        uptime_seconds = 0.0
    if not 0.001 <= uptime_seconds <= 1e6:
        raise SystemExit("bench_qemu_ticks: QEMU_TICKS_UPTIME_SECONDS is not a number of seconds from 0.001 to 1e6")
    with tempfile.TemporaryDirectory() as work:
        images = {(name, n): patched(image, os.path.join(work, f"{name}_{n}.elf"), wanted=n, reload=reload, sleep=sleep)
                  for name, (_, reload, sleep, _) in CONFIGS.items() for n in counts[name]}
        rates = {name: [] for name in CONFIGS}
        factors = []
        calib = None
        for _ in range(sittings):
            for name, (args, _, _, _) in CONFIGS.items():
                short, long_ = counts[name]
                wall_short, calib = run_qemu(args, images[name, short], short)
                wall_long, _ = run_qemu(args, images[name, long_], long_)
                rates[name].append((long_ - short) / max(wall_long - wall_short, 1e-6))
            if boardsim:
                factors.append(run_uptime(boardsim, uptime, uptime_seconds, work))
    print(f"QEMU {subprocess.run(['qemu-system-arm', '--version'], capture_output=True, text=True).stdout.split()[3]}"
          f" on lm3s6965evb (Cortex-M3 at 50 MHz, RCC SYSDIV 3; SysTick CALIB reads {calib:#010x}), "
          f"SysTick ticks counted by a handler, exceptions in QEMU's engine ({sittings} interleaved sittings, "
          f"medians; start-up taken off):")
    for name, (_, _, _, label) in CONFIGS.items():
        rate = statistics.median(rates[name])
        print(f"  {label}: {rate:,.0f} ticks per host second "
              f"({1e9 / rate:,.0f} ns a tick; {counts[name][1] - counts[name][0]:,} ticks timed): "
              f"{rate / 1000:,.1f}x real time for 1 kHz ticks")
    if factors:
        factor = statistics.median(factors)
        qemu = statistics.median(rates["icount"]) / 1000
        print(f"  boardsim, examples/uptime over {uptime_seconds:g} s in the same sittings: {factor:,.0f}x real time "
              f"= {factor / qemu:,.1f} times QEMU's icount sleep=off figure")


if __name__ == "__main__":
    main()
