#!/usr/bin/env python3
"""The compute benchmark side by side: the board simulator against QEMU on the same kernels.

usage: bench_compute.py BOARDSIM COMPUTE_SIM_ELF COMPUTE_QEMU_ELF

Each image runs twice, with a short and a long round count (`compute_rounds`, rewritten in copies
of the images). The long run's wall time minus the short one's is the time of the extra rounds,
whatever the process start-up, image loading and first translation cost, for both programs alike.
Guest instructions are the simulator's own count of the same extra rounds: both images hold the
same machine code for the rounds (one library, built once), so QEMU executes as many. The
configurations run interleaved, in several sittings, each sitting a ratio of its own.

Environment: COMPUTE_ROUNDS_SHORT, COMPUTE_ROUNDS_LONG, COMPUTE_SITTINGS (defaults 200, 2000, 5),
BENCH_BASELINE_BOARDSIM (another boardsim build, measured in the same sittings).
"""
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

QEMU = ["qemu-system-arm", "-M", "mps2-an386", "-nographic", "-monitor", "none", "-serial", "stdio",
        "-semihosting-config", "enable=on,target=native", "-kernel"]


def elf_symbol(data, name):
    """An ELF32 little-endian symbol's address and the file offset of its bytes."""
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise SystemExit("bench_compute: not a 32-bit little-endian ELF image")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for at in range(sh[4], sh[4] + sh[5], 16):
            st_name, st_value, _, _, _, st_shndx = struct.unpack_from("<IIIBBH", data, at)
            start = strtab[4] + st_name
            if data[start:data.index(b"\0", start)].decode() == name:
                target = sections[st_shndx]
                return st_value, target[4] + st_value - target[3]
    raise SystemExit(f"bench_compute: no symbol {name}")


def with_rounds(image, rounds, out):
    data = bytearray(open(image, "rb").read())
    _, at = elf_symbol(data, "compute_rounds")
    data[at:at + 4] = struct.pack("<I", rounds)
    open(out, "wb").write(data)
    return out


def run_sim(boardsim, image, work):
    """Process wall time, the run's statistics and the checksum the image left in SRAM."""
    stats, regs = os.path.join(work, "stats.json"), os.path.join(work, "regs.json")
    result, _ = elf_symbol(open(image, "rb").read(), "compute_result")
    start = time.perf_counter()
    subprocess.run([boardsim, "--seconds", "1000000", "--serial", "none", "--break-at", "compute_done",
                    "--stats", stats, "--dump-regs", regs, "--dump-sram", "compute_result", image],
                   check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    return wall, json.load(open(stats)), int(json.load(open(regs))["sram"][f"{result:#010x}"], 16)


def run_qemu(image):
    start = time.perf_counter()
    out = subprocess.run(QEMU + [image], check=True, capture_output=True, text=True, timeout=600).stdout
    wall = time.perf_counter() - start
    return wall, int(out.split("checksum ")[1].split()[0], 16)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__.split("\n\n")[1])
    boardsim, sim_image, qemu_image = sys.argv[1:]
    try:
        short = int(os.environ.get("COMPUTE_ROUNDS_SHORT", "200"))
        long_ = int(os.environ.get("COMPUTE_ROUNDS_LONG", "2000"))
        sittings = int(os.environ.get("COMPUTE_SITTINGS", "5"))
    except ValueError as e:
        raise SystemExit(f"bench_compute: {e}")
    if sittings < 1 or long_ > 1_000_000:
        raise SystemExit("bench_compute: COMPUTE_SITTINGS must be at least 1, COMPUTE_ROUNDS_LONG at most 1000000")
    baseline = os.environ.get("BENCH_BASELINE_BOARDSIM")
    if not 0 < short < long_:
        raise SystemExit("bench_compute: COMPUTE_ROUNDS_SHORT must be below COMPUTE_ROUNDS_LONG")
    sims = {"sim": boardsim}
    if baseline:
        sims["baseline"] = baseline
    with tempfile.TemporaryDirectory() as work:
        images = {(kind, n): with_rounds(img, n, os.path.join(work, f"{kind}_{n}.elf"))
                  for kind, img in (("sim", sim_image), ("qemu", qemu_image)) for n in (short, long_)}
        walls = {(who, n): [] for who in list(sims) + ["qemu"] for n in (short, long_)}
        counts = {}  # (who, rounds) -> (instructions, cycles, checksum): the same in every sitting
        for sitting in range(sittings):
            order = [(who, n) for who in list(sims) + ["qemu"] for n in (short, long_)]
            if sitting % 2:
                order.reverse()
            for who, n in order:
                if who == "qemu":
                    wall, checksum = run_qemu(images["qemu", n])
                    figures = (None, None, checksum)
                else:
                    wall, stats, checksum = run_sim(sims[who], images["sim", n], work)
                    figures = (stats["instructions"], stats["cycles"], checksum)
                walls[who, n].append(wall)
                if counts.setdefault((who, n), figures) != figures:
                    raise SystemExit(f"bench_compute: {who} gave other results for {n} rounds than before")
        for n in (short, long_):
            for who in list(sims) + ["qemu"]:
                if counts[who, n][2] != counts["sim", n][2]:
                    raise SystemExit(f"bench_compute: {n} rounds: {who} checksum {counts[who, n][2]:#x}, "
                                     f"simulator {counts['sim', n][2]:#x}")
        extra_instructions = counts["sim", long_][0] - counts["sim", short][0]
        extra_cycles = counts["sim", long_][1] - counts["sim", short][1]
        spans = {who: [walls[who, long_][i] - walls[who, short][i] for i in range(sittings)]
                 for who in list(sims) + ["qemu"]}
        if any(t <= 0 for ts in spans.values() for t in ts):
            raise SystemExit("bench_compute: a long run took no longer than its short one; "
                             "raise COMPUTE_ROUNDS_LONG")
        rate = {who: [extra_instructions / t for t in ts] for who, ts in spans.items()}
        print(f"compute benchmark, {long_ - short} rounds ({extra_instructions:,} guest instructions, "
              f"{extra_cycles:,} cycles; checksums of simulator and QEMU equal), {sittings} interleaved sittings")
        for who in sims:
            ratios = [s / q for s, q in zip(rate[who], rate["qemu"])]
            name = "simulator" if who == "sim" else f"baseline ({baseline})"
            print(f"  {name} / QEMU, guest instructions per second: median {statistics.median(ratios):.2f} "
                  f"(range {min(ratios):.2f}-{max(ratios):.2f}; aim >= 0.7: "
                  f"{'meets' if statistics.median(ratios) >= 0.7 else 'MISSES'})")
        for who in list(sims) + ["qemu"]:
            name = {"sim": "simulator", "baseline": "baseline", "qemu": "QEMU"}[who]
            print(f"  {name}: median {statistics.median(rate[who]) / 1e6:,.0f} M guest instructions/s "
                  f"(this machine, this sitting)")
        print(f"  cycle model: {(long_ - short) * 1e6 / extra_cycles:.2f} rounds per second per MHz "
              f"({extra_cycles / (long_ - short):,.0f} cycles, {extra_instructions / (long_ - short):,.0f} "
              f"instructions per round)")


if __name__ == "__main__":
    main()
