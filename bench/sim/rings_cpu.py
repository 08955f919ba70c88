#!/usr/bin/env python3
"""CPU of one velmorsim process hosting many rings, polled as the service does.

rings_cpu.py [--rings 64] [--devices 32] [--period 2] [--seconds 30]
             [--latency 2ms] [--velmorsim PATH]

Starts velmorsim --rings on a file of RINGS two-port rings of DEVICES devices
(free loopback ports), connects to both ports of every ring, and every PERIOD
seconds asks each device of each ring for its status, one request at a time
per ring, as the service's status poll does. After a warm-up of one period
it measures the CPU time velmorsim uses over SECONDS and prints it with its
threads and memory. Prints figures only; stops velmorsim by its pid.
"""

import argparse
import json
import os
import pathlib
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODELS = ["S1", "S2", "S3", "S4", "KB", "Q"]
REQUEST_TIMEOUT = 0.5


def request(addr, cmd):
    check = (addr + cmd) % 256
    return f"${addr:02x}{cmd:02x}{check:02x}\r".encode()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_field(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1]
    return "?"


class Ring:
    """One ring's poll: the devices in turn, the next once the last answered."""

    def __init__(self, tx, rx, devices):
        self.tx, self.rx, self.devices = tx, rx, devices
        self.next = None  # index of the device awaited; None between polls
        self.sent_at = 0.0
        self.pending = b""

    def start(self, stats):
        if self.next is not None:
            stats["overruns"] += 1
            return
        self.next = 0
        self.send()

    def send(self):
        self.tx.sendall(request(self.next + 1, 4))
        self.sent_at = time.monotonic()

    def advance(self, stats, answered):
        stats["answered" if answered else "unanswered"] += 1
        self.next += 1
        if self.next == self.devices:
            self.next = None
        else:
            self.send()

    def on_tx(self, stats):
        self.pending += self.tx.recv(4096)
        while b"\r" in self.pending:
            _, self.pending = self.pending.split(b"\r", 1)
            if self.next is not None:
                self.advance(stats, True)

    def check_timeout(self, stats, now):
        if self.next is not None and now - self.sent_at > REQUEST_TIMEOUT:
            self.advance(stats, False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rings", type=int, default=64)
    ap.add_argument("--devices", type=int, default=32)
    ap.add_argument("--period", type=float, default=2.0)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--latency", default="2ms")
    ap.add_argument("--velmorsim", default=os.environ.get(
        "VELMORSIM", str(ROOT / "build/release/tools/velmorsim/velmorsim")))
    a = ap.parse_args()

    work = tempfile.TemporaryDirectory()
    rings_file = pathlib.Path(work.name) / "rings.json"
    rings_file.write_text(json.dumps({"rings": [
        {"ports": [0, 0], "latency": a.latency,
         "devices": [f"{n}:{MODELS[(n - 1) % len(MODELS)]}" + (":fw=5.5" if n % 6 == 0 else "")
                     for n in range(1, a.devices + 1)]}
        for _ in range(a.rings)]}))
    sim = subprocess.Popen([a.velmorsim, "--rings", str(rings_file)], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    try:
        ready = json.loads(sim.stdout.readline())
        assert ready.get("velmorsim") == "ready", ready
        sel = selectors.DefaultSelector()
        rings = []
        for r in ready["rings"]:
            tx, rx = (socket.create_connection((host, int(port)))
                      for host, port in (p["addr"].rsplit(":", 1) for p in r["ports"]))
            ring = Ring(tx, rx, a.devices)
            sel.register(tx, selectors.EVENT_READ, (ring, "tx"))
            sel.register(rx, selectors.EVENT_READ, (ring, "rx"))
            rings.append(ring)
        time.sleep(0.2)  # both ports accepted before the first request

        stats = {"answered": 0, "unanswered": 0, "overruns": 0}
        start = time.monotonic()
        measure_from = start + a.period  # one whole poll of warm-up
        end = measure_from + a.seconds
        next_poll = next_check = start
        cpu0 = None
        while True:
            now = time.monotonic()
            if cpu0 is None and now >= measure_from:
                cpu0, t0 = cpu_seconds(sim.pid), now
                counted = dict(stats)
            if now >= end:
                break
            if now >= next_poll:
                for ring in rings:
                    ring.start(stats)
                next_poll += a.period
            for key, _ in sel.select(timeout=min(0.05, max(0.0, next_poll - now))):
                ring, side = key.data
                if side == "tx":
                    ring.on_tx(stats)
                else:
                    ring.rx.recv(65536)  # echoes and replies round the ring
            now = time.monotonic()
            if now >= next_check:
                for ring in rings:
                    ring.check_timeout(stats, now)
                next_check = now + 0.05
        cpu1, t1 = cpu_seconds(sim.pid), time.monotonic()
        answered = stats["answered"] - counted["answered"]
        unanswered = stats["unanswered"] - counted["unanswered"]
        share = 100 * (cpu1 - cpu0) / (t1 - t0)
        print(f"velmorsim, {a.rings} rings x {a.devices} devices in one process, each device's "
              f"status polled every {a.period:g} s (latency {a.latency}):")
        print(f"  CPU {share:.2f} % of one core ({cpu1 - cpu0:.2f} CPU-s in {t1 - t0:.1f} s), "
              f"threads {status_field(sim.pid, 'Threads')}, "
              f"RSS {status_field(sim.pid, 'VmRSS')} kB")
        print(f"  requests answered {answered} ({answered / (t1 - t0):.0f}/s), "
              f"unanswered {unanswered}, polls still running at the next period "
              f"{stats['overruns']}")
        for ring in rings:
            ring.tx.close()
            ring.rx.close()
    finally:
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        work.cleanup()


if __name__ == "__main__":
    sys.exit(main())
