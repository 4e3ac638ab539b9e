"""Runs firmware images in the board simulator and reads what came out: stats, console bytes,
pin waveforms (VCD, decoded with sigrok-cli where a decoder exists), MMIO traces.

Environment: BOARDSIM (the simulator binary) and FIRMWARE_DIR (the firmware build directory).
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOARDSIM = os.environ.get("BOARDSIM", os.path.join(ROOT, "build/host/sim/boardsim"))
FIRMWARE_DIR = os.environ.get("FIRMWARE_DIR", os.path.join(ROOT, "build/firmware"))

BANNER = (b"ADC ->\r\n"
          b"  Type: Single Ended\r\n"
          b"  Samples: One\r\n"
          b"  Update Rate: 250ms\r\n"
          b"  Input Pin: AIN0/PE3\r\n\r\n"
          b"PWM ->\r\n"
          b"  Frequency: 40KHz\r\n"
          b"  Output Pin: PB4\r\n")

# Registers the tests look at.
PWM0_1_LOAD = 0x40028090
PWM0_1_CMPA = 0x40028098
PWM0_1_CTL = 0x40028080
PWM0_ENABLE = 0x40028008
ADC0_PSSI = 0x40038028
ADC0_SSFIFO3 = 0x400380A8


def image(name="speed_control"):
    return os.path.join(FIRMWARE_DIR, name + ".elf")


def symbols(name="speed_control"):
    out = subprocess.run(["arm-none-eabi-nm", "--defined-only", image(name)], check=True,
                         capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        value, _kind, sym = line.split()
        table[sym] = int(value, 16)
    return table


@dataclass
class Access:
    cycle: int
    pc: int
    write: bool
    width: int
    address: int
    value: int


@dataclass
class Run:
    returncode: int
    stdout: bytes
    stderr: str
    workdir: str
    stats: dict = field(default_factory=dict)
    console: bytes = b""
    regs: dict = field(default_factory=dict)

    @property
    def vcd(self):
        return os.path.join(self.workdir, "pins.vcd")

    def trace(self):
        """The MMIO trace: cycle, pc, r|w, width, address, value (decimal, or hex with 0x)."""
        accesses = []
        with open(os.path.join(self.workdir, "mmio.trace")) as f:
            for line in f:
                parts = [p for p in re.split(r"[\s,]+", line.strip()) if p]
                if len(parts) < 6 or parts[2] not in ("r", "w"):
                    continue
                accesses.append(Access(int(parts[0], 0), int(parts[1], 0), parts[2] == "w",
                                       int(parts[3], 0), int(parts[4], 0), int(parts[5], 0)))
        return accesses

    def writes(self, address):
        return [a for a in self.trace() if a.write and a.address == address]


def run(image_name="speed_control", seconds=0.6, adc=None, adc_volts=None, adc_profile=None,
        vcd=False, trace=False, inject=(), break_at=None, extra=(), timeout=300):
    """Runs the simulator in a fresh directory; the caller removes it with cleanup()."""
    workdir = tempfile.mkdtemp(prefix="boardsim-")
    args = [BOARDSIM, "--serial", "none", "--seconds", str(seconds),
            "--stats", os.path.join(workdir, "stats.json"),
            "--console-out", os.path.join(workdir, "console.bin")]
    if adc is not None:
        args += ["--adc", str(adc)]
    if adc_volts is not None:
        args += ["--adc-volts", str(adc_volts)]
    if adc_profile is not None:
        path = os.path.join(workdir, "adc.profile")
        with open(path, "w") as f:
            for t, v in adc_profile:
                f.write(f"{t!r} {v!r}\n")
        args += ["--adc-profile", path]
    if vcd:
        args += ["--vcd", os.path.join(workdir, "pins.vcd")]
    if trace:
        args += ["--trace-mmio", os.path.join(workdir, "mmio.trace")]
    if break_at:
        args += ["--break-at", break_at, "--dump-regs", os.path.join(workdir, "regs.json")]
    for item in inject:
        args += ["--inject", item]
    args += list(extra)
    args.append(image(image_name) if not os.path.isabs(image_name) else image_name)
    proc = subprocess.run(args, capture_output=True, timeout=timeout)
    result = Run(proc.returncode, proc.stdout, proc.stderr.decode(errors="replace"), workdir)
    stats_path = os.path.join(workdir, "stats.json")
    if os.path.exists(stats_path):
        with open(stats_path) as f:
            result.stats = json.load(f)
    console_path = os.path.join(workdir, "console.bin")
    if os.path.exists(console_path):
        with open(console_path, "rb") as f:
            result.console = f.read()
    regs_path = os.path.join(workdir, "regs.json")
    if os.path.exists(regs_path):
        with open(regs_path) as f:
            result.regs = json.load(f)
    return result


def cleanup(result):
    shutil.rmtree(result.workdir, ignore_errors=True)


def status_lines(console):
    """The complete status lines after the banner, each with its CR."""
    assert console.startswith(BANNER), console[:200]
    pieces = console[len(BANNER):].split(b"\r")
    return [piece + b"\r" for piece in pieces[:-1]]


def vcd_edges(path, signal):
    """[(time_ns, level)] of one VCD signal, the initial value first."""
    ids = {}
    edges = []
    now = 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("$var"):
                parts = line.split()
                ids[parts[3]] = parts[4]
            elif line.startswith("#"):
                now = int(line[1:])
            elif line[:1] in ("0", "1") and ids.get(line[1:]) == signal:
                level = int(line[0])
                if not edges or edges[-1][1] != level:
                    edges.append((now, level))
    if signal not in ids.values():
        raise AssertionError(f"no signal {signal} in {path}")
    return edges


def vcd_end(path):
    last = 0
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                last = int(line[1:].strip())
    return last


def high_fraction(edges, start_ns, end_ns):
    """Fraction of [start, end) the signal was high."""
    high = 0
    for i, (t, level) in enumerate(edges):
        t_next = edges[i + 1][0] if i + 1 < len(edges) else end_ns
        lo, hi = max(t, start_ns), min(t_next, end_ns)
        if level and hi > lo:
            high += hi - lo
    return high / (end_ns - start_ns)


def sigrok(path, *decoder_args):
    if shutil.which("sigrok-cli") is None:
        raise AssertionError("sigrok-cli is not installed (scripts/setup installs it)")
    proc = subprocess.run(["sigrok-cli", "-I", "vcd:skip=0:downsample=10", "-i", path,
                           *decoder_args], capture_output=True, timeout=600)
    if proc.returncode != 0 or b"not found" in proc.stderr:
        raise AssertionError(f"sigrok-cli failed: {proc.stderr.decode(errors='replace')}")
    return proc.stdout


def uart_decode(path, baud=115200, channel="PA1"):
    return sigrok(path, "-P", f"uart:baudrate={baud}:rx={channel}", "-B", "uart=rx")


def pwm_decode(path, channel="PB4"):
    """(duty cycles in %, periods in seconds) per complete period, from sigrok's pwm decoder."""
    duties = [float(x) for x in re.findall(rb"([0-9.]+)%", sigrok(path, "-P", f"pwm:data={channel}",
                                                                  "-A", "pwm=duty-cycle"))]
    periods = []
    for value, unit in re.findall(rb"([0-9.]+) ?([munk]?s)\b", sigrok(path, "-P", f"pwm:data={channel}",
                                                                      "-A", "pwm=period")):
        scale = {b"s": 1, b"ms": 1e-3, b"us": 1e-6, b"\xc2\xb5s": 1e-6, b"ns": 1e-9}.get(unit, 1e-6)
        periods.append(float(value) * scale)
    return duties, periods
