"""Runs firmware images in the board simulator and reads what came out: stats, console bytes,
pin waveforms (VCD, decoded with sigrok-cli where a decoder exists), MMIO traces.

Environment: BOARDSIM (the simulator binary) and FIRMWARE_DIR (the firmware build directory);
with BOARDSIM_COVERAGE_DIR (make coverage) every run also leaves an lcov tracefile there.
"""
import bisect
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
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
UART0_DR = 0x4000C000


def coverage_args():
    """--coverage with a fresh tracefile when make coverage collects the firmware lines that ran."""
    folder = os.environ.get("BOARDSIM_COVERAGE_DIR")
    if not folder:
        return []
    os.makedirs(folder, exist_ok=True)
    fd, path = tempfile.mkstemp(prefix="system-", suffix=".info", dir=folder)
    os.close(fd)
    return ["--coverage", path]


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


def function_at(address, name="speed_control"):
    """The function of image `name` whose code holds `address`, or None."""
    out = subprocess.run(["arm-none-eabi-nm", "--defined-only", "--print-size", image(name)],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tT":
            start, size = int(parts[0], 16) & ~1, int(parts[1], 16)
            if start <= address < start + size:
                return parts[3]
    return None


@dataclass
class Access:
    cycle: int
    pc: int
    write: bool
    width: int
    address: int
    value: int
    fault: bool = False  # the bus answered with an error: a store did not happen, a load read 0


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
                                       int(parts[3], 0), int(parts[4], 0), int(parts[5], 0),
                                       len(parts) > 6 and parts[6] == "fault"))
        return accesses

    def writes(self, address):
        return [a for a in self.trace() if a.write and a.address == address]

    def seconds_at(self, cycle):
        """The simulated time of a cycle count, for cycles after the last clock change (the
        run's end is the reference: cycles and time at the end are in the stats)."""
        return self.stats["sim_seconds"] - (self.stats["cycles"] - cycle) / self.stats["sysclk_hz"]

    def cycle_at(self, seconds):
        """The cycle count at a simulated time (after the last clock change), rounded down."""
        return int(self.stats["cycles"] - (self.stats["sim_seconds"] - seconds) * self.stats["sysclk_hz"])


def run(image_name="speed_control", seconds=0.6, adc=None, adc_volts=None, adc_profile=None,
        vcd=False, trace=False, inject=(), break_at=None, extra=(), timeout=300, serial_input=None,
        dump_regs=False, dump_sram=()):
    """Runs the simulator in a fresh directory; the caller removes it with cleanup().

    serial_input: bytes the host has typed before the run starts (UART0 on stdin; the simulator
    takes them at its first look at the host side). dump_regs: the register dump at the end of
    the run (always with break_at), with the SRAM words of dump_sram ("SYMBOL[:WORDS]")."""
    workdir = tempfile.mkdtemp(prefix="boardsim-")
    args = [BOARDSIM, "--serial", "none" if serial_input is None else "stdio", "--seconds", str(seconds),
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
        args += ["--break-at", break_at]
    if break_at or dump_regs:
        args += ["--dump-regs", os.path.join(workdir, "regs.json")]
    for where in dump_sram:
        args += ["--dump-sram", where]
    for item in inject:
        args += ["--inject", item]
    stdin = subprocess.DEVNULL
    if serial_input is not None:
        path = os.path.join(workdir, "serial.in")
        with open(path, "wb") as f:
            f.write(serial_input)
        stdin = open(path, "rb")
    args += list(extra) + coverage_args()
    args.append(image(image_name) if not os.path.isabs(image_name) else image_name)
    try:
        proc = subprocess.run(args, capture_output=True, timeout=timeout, stdin=stdin)
    finally:
        if stdin is not subprocess.DEVNULL:
            stdin.close()
    return _collect(Run(proc.returncode, proc.stdout, proc.stderr.decode(errors="replace"), workdir))


def _collect(result):
    """Reads the run's output files from its directory into the result."""
    workdir = result.workdir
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


class Session:
    """An interactive run: UART0 on the simulator's stdin and stdout, so a test can type, wait for
    what the firmware answers, and type again, the way a person at a terminal would. The run ends
    on stop() (SIGTERM, which the simulator treats as a normal end: the stats and the other output
    files are written). `typed_ahead` is in the pipe before the simulator starts, so its first look
    at the host side always finds it, as in run(serial_input=...)."""

    def __init__(self, image_name, typed_ahead=b"", trace=False, inject=(), extra=()):
        self.workdir = tempfile.mkdtemp(prefix="boardsim-")
        args = [BOARDSIM, "--serial", "stdio",
                "--stats", os.path.join(self.workdir, "stats.json"),
                "--console-out", os.path.join(self.workdir, "console.bin"),
                "--log", os.path.join(self.workdir, "sim.log")]
        if trace:
            args += ["--trace-mmio", os.path.join(self.workdir, "mmio.trace")]
        for item in inject:
            args += ["--inject", item]
        args += list(extra) + coverage_args()
        args.append(image(image_name) if not os.path.isabs(image_name) else image_name)
        read_end, self._stdin = os.pipe()
        if typed_ahead:
            os.write(self._stdin, typed_ahead)
        self.proc = subprocess.Popen(args, stdin=read_end, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        os.close(read_end)
        self.output = b""

    def send(self, data):
        os.write(self._stdin, data)

    def expect(self, data, timeout=60):
        """Waits until `data` has appeared in the output since the start; returns all output."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while data not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise AssertionError(f"waited for {data!r}; the output so far: {self.output!r}")
            ready, _, _ = select.select([fd], [], [], min(left, 0.5))
            if ready:
                self.output += os.read(fd, 4096)
        return self.output

    def stop(self, timeout=60):
        """Ends the run and returns it as a Run (stats, console, trace)."""
        os.close(self._stdin)
        self.proc.send_signal(signal.SIGTERM)
        stdout, stderr = self.proc.communicate(timeout=timeout)
        self.output += stdout
        log_path = os.path.join(self.workdir, "sim.log")
        log = ""
        if os.path.exists(log_path):
            with open(log_path) as f:
                log = f.read()
        return _collect(Run(self.proc.returncode, self.output, stderr.decode(errors="replace") + log,
                            self.workdir))

    def kill(self):
        """For a test's cleanup: ends the simulator if the test did not get to stop()."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        try:
            os.close(self._stdin)
        except OSError:
            pass


def patched_image(name, workdir, words):
    """A copy of image `name` in `workdir` whose .data words start with other values: `words`
    maps symbol names (of .data words) to 32-bit values. The start-up copies .data from flash, so
    the firmware reads the patched values as its own initial data."""
    path = image(name)
    with open(path, "rb") as f:
        elf = bytearray(f.read())
    table = symbols(name)
    data = _section(elf, ".data")
    for symbol, value in words.items():
        address = table[symbol]
        if not data["addr"] <= address < data["addr"] + data["size"]:
            raise AssertionError(f"{symbol} is not in .data")
        struct.pack_into("<I", elf, data["offset"] + address - data["addr"], value & 0xFFFFFFFF)
    out = os.path.join(workdir, f"{name}-patched.elf")
    with open(out, "wb") as f:
        f.write(elf)
    return out


def _section(elf, wanted):
    """File offset, address and size of a section of a 32-bit little-endian ELF."""
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x2E)
    def header(i):
        name, _type, _flags, addr, offset, size = struct.unpack_from("<IIIIII", elf, shoff + i * shentsize)
        return name, addr, offset, size
    names_offset = header(shstrndx)[2]
    for i in range(shnum):
        name, addr, offset, size = header(i)
        end = elf.index(b"\0", names_offset + name)
        if elf[names_offset + name:end].decode() == wanted:
            return {"addr": addr, "offset": offset, "size": size}
    raise AssertionError(f"no section {wanted}")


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


def level_at(edges, t_ns, times=None):
    """The level of a signal (vcd_edges) at a time; `times` (the edge times) saves rebuilding them."""
    times = times if times is not None else [t for t, _ in edges]
    i = bisect.bisect_right(times, t_ns) - 1
    return edges[max(i, 0)][1]


def pwm_periods(edges, start_ns, end_ns):
    """[(rise_ns, high_ns, period_ns)] of each complete period (rising edge to rising edge) that
    lies inside [start, end)."""
    rises = [i for i, (t, level) in enumerate(edges) if level == 1 and start_ns <= t]
    out = []
    for a, b in zip(rises, rises[1:]):
        if edges[b][0] >= end_ns:
            break
        out.append((edges[a][0], edges[a + 1][0] - edges[a][0], edges[b][0] - edges[a][0]))
    return out


def uart_frames(edges, baud):
    """[(start_ns, byte)] of the 8N1 frames on a line idle high, sampled at the bit centres. A
    frame whose stop bit is low raises: the line is not carrying clean frames."""
    bit = 1e9 / baud
    times = [t for t, _ in edges]
    frames = []
    j = 0
    while True:
        while j < len(edges) and edges[j][1] != 0:
            j += 1
        if j == len(edges):
            return frames
        start = times[j]
        value = 0
        for k in range(8):
            value |= level_at(edges, start + (1.5 + k) * bit, times) << k
        if level_at(edges, start + 9.5 * bit, times) != 1:
            raise AssertionError(f"no stop bit in the frame at {start} ns")
        frames.append((start, value))
        j = bisect.bisect_right(times, start + 9.5 * bit)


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
