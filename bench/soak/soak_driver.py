"""The soak's load and its figures (Debian's python3 and python3-websocket).

soak_driver.py run WS_URL RINGS_DIR PID SECONDS SAMPLE_SECONDS CSV COUNTS
  Five WebSocket clients on WS_URL count the alarm changes they receive;
  alarms are raised and cleared on random devices of the velmorsim rings in
  RINGS_DIR (through each ring's control socket), a device at most once every
  MIN_GAP seconds so that every change outlasts a status poll; the service's
  RSS, threads and open descriptors (process PID) go to CSV once every
  SAMPLE_SECONDS. Ends after SECONDS; writes the counts as JSON to COUNTS.
soak_driver.py report CSV COUNTS STORED WARMUP_SECONDS
  Prints the samples as a table and the event counts, and exits 1 when a
  figure left its ±5 % band after warm-up or an event is missing.
"""

import csv
import json
import os
import pathlib
import random
import socket
import sys
import threading
import time

import websocket

CLIENTS = 5
MIN_GAP = 6.0  # seconds between two changes of one device (status period 2 s)
CHANGES_PER_SECOND = 4.0
BAND = 0.05


class Control:
    """velmorsim's control socket: a JSON line out, one back."""

    def __init__(self, addr):
        host, port = addr.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        self.lines = self.sock.makefile("r")

    def ask(self, request):
        self.sock.sendall((json.dumps(request) + "\n").encode())
        answer = json.loads(self.lines.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"velmorsim refused {request}: {answer}")


class Ring:
    """One ring of the one velmorsim that hosts them all, named by its file."""

    def __init__(self, path, controls):
        ring = json.loads(pathlib.Path(path).read_text())
        if ring["control"] not in controls:
            controls[ring["control"]] = Control(ring["control"])
        self.control = controls[ring["control"]]
        self.name = pathlib.Path(path).stem
        self.devices = [d["addr"] for d in ring["devices"]]

    def status(self, addr, value):
        self.control.ask({"cmd": "status", "ring": self.name, "addr": addr, "port": 0, "value": value})


def listen(url, counts, index, stop):
    ws = websocket.create_connection(url, timeout=5)
    while not stop.is_set():
        try:
            message = ws.recv()
        except websocket.WebSocketTimeoutException:
            continue
        except (websocket.WebSocketException, OSError) as e:
            counts["errors"].append(f"client {index}: {e}")
            return
        for line in message.splitlines():
            event = json.loads(line)
            if event.get("port_id") == 0 and event.get("type") in ("alarm", "normal state"):
                counts["received"][index] += 1
    ws.close()


def proc_figures(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads, len(os.listdir(f"/proc/{pid}/fd"))


def sample(pid, path, every, stop, started):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["seconds", "rss_kib", "threads", "fds"])
        while True:
            out.writerow([round(time.monotonic() - started), *proc_figures(pid)])
            f.flush()
            if stop.wait(every):
                out.writerow([round(time.monotonic() - started), *proc_figures(pid)])
                return


def run(url, rings_dir, pid, seconds, every, csv_path, counts_path):
    controls = {}
    rings = [Ring(p, controls) for p in sorted(pathlib.Path(rings_dir).glob("*.json"))]
    counts = {"raised": 0, "received": [0] * CLIENTS, "errors": []}
    stop = threading.Event()
    started = time.monotonic()
    workers = [threading.Thread(target=listen, args=(url, counts, i, stop)) for i in range(CLIENTS)]
    workers.append(threading.Thread(target=sample, args=(pid, csv_path, every, stop, started)))
    for w in workers:
        w.start()
    time.sleep(1)  # the streams join the event bus
    state, last = {}, {}
    end = started + seconds
    while time.monotonic() < end:
        ring = random.randrange(len(rings))
        addr = random.choice(rings[ring].devices)
        key = (ring, addr)
        if time.monotonic() - last.get(key, -MIN_GAP) >= MIN_GAP:
            state[key] = not state.get(key, False)
            rings[ring].status(addr, 1 if state[key] else 0)
            last[key] = time.monotonic()
            counts["raised"] += 1
        time.sleep(1 / CHANGES_PER_SECOND)
    # Every alarm cleared, so the next run starts quiet; each clear, too, outlasts
    # a poll after its device's last change. Then the last events arrive.
    time.sleep(MIN_GAP)
    for (ring, addr), raised in state.items():
        if raised:
            rings[ring].status(addr, 0)
            counts["raised"] += 1
    time.sleep(10)
    stop.set()
    for w in workers:
        w.join()
    pathlib.Path(counts_path).write_text(json.dumps(counts))


def report(csv_path, counts_path, stored, warmup):
    with open(csv_path) as f:
        rows = [{k: int(v) for k, v in r.items()} for r in csv.DictReader(f)]
    counts = json.loads(pathlib.Path(counts_path).read_text())
    print(f"{'min':>6} {'RSS MiB':>9} {'threads':>8} {'fds':>6}")
    for r in rows:
        print(f"{r['seconds'] / 60:6.1f} {r['rss_kib'] / 1024:9.1f} {r['threads']:8d} {r['fds']:6d}")
    ok = True
    after = [r for r in rows if r["seconds"] >= warmup]
    if len(after) < 2:
        print(f"fewer than two samples after the warm-up of {warmup} s: no band check")
    else:
        for key in ("rss_kib", "threads", "fds"):
            ref = after[0][key]
            lo, hi = min(r[key] for r in after), max(r[key] for r in after)
            inside = ref * (1 - BAND) <= lo and hi <= ref * (1 + BAND)
            ok &= inside
            print(f"{key:8} after warm-up: {ref} at {after[0]['seconds']} s, range {lo}..{hi}: "
                  f"{'within' if inside else 'OUTSIDE'} ±{BAND:.0%}")
    raised, received = counts["raised"], counts["received"]
    print(f"alarm changes raised {raised}, stored {stored}, received by each stream {received}")
    for e in counts["errors"]:
        print("stream error:", e)
    ok &= stored == raised and all(n == raised for n in received) and not counts["errors"]
    print("soak:", "passed" if ok else "FAILED")
    return 0 if ok else 1


def main():
    if sys.argv[1] == "run":
        url, rings, pid, seconds, every, csv_path, counts = sys.argv[2:9]
        run(url, rings, int(pid), float(seconds), float(every), csv_path, counts)
        return 0
    csv_path, counts, stored, warmup = sys.argv[2:6]
    return report(csv_path, counts, int(stored), float(warmup))


sys.exit(main())
