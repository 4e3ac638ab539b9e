"""The browser front end's speed flat out against a batch run of the same input, in one sitting.

Usage: bench_speed.py [--adc SAMPLE] [--rounds N] [--wall S] [--boardsim PATH ...]  (BOARDSIM,
FIRMWARE_DIR as for the tests; several --boardsim binaries, e.g. before and after a change, are
measured in turn within each round). Prints each round's real-time factors and the median ratio
web / batch. Not a test: the figures depend on the machine; only the ratio means something
elsewhere."""
import argparse
import os
import statistics
import subprocess
import time

from webserver import BOARDSIM, FIRMWARE_DIR, Server


def batch_factor(boardsim, image, adc, seconds):
    start = time.monotonic()
    subprocess.run([boardsim, "--seconds", str(seconds), "--adc", str(adc), "--serial", "none", image],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return seconds / (time.monotonic() - start)


def web_factor(boardsim, adc, wall):
    server = Server(extra=("--adc", str(adc)), boardsim=boardsim)
    try:
        server.api("POST", "/api/speed", {"speed": "max"})
        time.sleep(0.5)  # past start-up
        t0, s0 = time.monotonic(), server.state()["sim_seconds"]
        time.sleep(wall)
        t1, s1 = time.monotonic(), server.state()["sim_seconds"]
        return (s1 - s0) / (t1 - t0)
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--adc", type=int, default=500)  # 50 % duty
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--wall", type=float, default=3.0)
    parser.add_argument("--batch-seconds", type=float, default=3000)
    parser.add_argument("--boardsim", action="append")
    args = parser.parse_args()
    binaries = args.boardsim or [BOARDSIM]
    image = os.path.join(FIRMWARE_DIR, "speed_control.elf")
    ratios = {b: [] for b in binaries}
    for i in range(args.rounds):
        for b in binaries:
            batch = batch_factor(b, image, args.adc, args.batch_seconds)
            web = web_factor(b, args.adc, args.wall)
            ratios[b].append(web / batch)
            print(f"round {i + 1} {b}: batch {batch:,.0f}x real time, web flat out {web:,.0f}x, web/batch {web / batch:.2f}")
    for b, r in ratios.items():
        print(f"{b}: web/batch median {statistics.median(r):.2f} (range {min(r):.2f}-{max(r):.2f})")


if __name__ == "__main__":
    main()
