"""Time from a status change in velmorsim to its event on the service's stream.

alarm_latency.py WS_URL CONTROL_HOST:PORT ADDRS COUNT PERIOD_SECONDS
Each device in ADDRS (comma separated) raises and clears an alarm on its port
0 in turn, in its own thread, COUNT changes in all. A change waits for the
event of the one before it ("alarm", then "normal state"), then a random
pause of up to one status period, so that changes fall anywhere in the poll
cycle. Prints p50, p90, p99 and the maximum, for all changes and by kind.
"""

import json
import random
import socket
import statistics
import sys
import threading
import time

import websocket

# A change with no event after this long counts as lost.
EVENT_LIMIT = 15.0


class Control:
    """velmorsim's control socket: one JSON line out, one back."""

    def __init__(self, addr):
        host, port = addr.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        self.lines = self.sock.makefile("r")
        self.lock = threading.Lock()

    def status(self, addr, value):
        request = json.dumps({"cmd": "status", "addr": addr, "port": 0, "value": value}) + "\n"
        with self.lock:
            self.sock.sendall(request.encode())
            answer = json.loads(self.lines.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"velmorsim refused {request.strip()}: {answer}")


class Waits:
    """The change each device waits for, matched by the stream reader."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pending = {}  # device -> [kind, started, done event, latency]

    def expect(self, device, kind):
        entry = [kind, time.monotonic(), threading.Event(), None]
        with self.lock:
            self.pending[device] = entry
        return entry

    def arrived(self, device, kind, at):
        with self.lock:
            entry = self.pending.get(device)
            if not entry or entry[0] != kind or entry[2].is_set():
                return
            entry[3] = at - entry[1]
            entry[2].set()


def read_stream(ws, waits):
    while True:
        try:
            message = ws.recv()
        except (websocket.WebSocketException, OSError):
            return
        at = time.monotonic()
        for line in message.splitlines():
            event = json.loads(line)
            if event.get("port_id") == 0 and event.get("type") in ("alarm", "normal state"):
                waits.arrived(event.get("device_id"), event["type"], at)


def run_device(device, changes, period, control, waits, results):
    raised = False
    for _ in range(changes):
        raised = not raised
        kind = "alarm" if raised else "normal state"
        entry = waits.expect(device, kind)
        control.status(device, 1 if raised else 0)
        if entry[2].wait(EVENT_LIMIT):
            results.append((kind, entry[3]))
        else:
            results.append((kind, None))
        time.sleep(random.uniform(0, period))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def summary(name, values):
    ms = [v * 1000 for v in values]
    return (f"  {name:<14} {len(ms):5d}  p50 {percentile(ms, 50):7.1f}  p90 {percentile(ms, 90):7.1f}"
            f"  p99 {percentile(ms, 99):7.1f}  max {max(ms):7.1f}  mean {statistics.mean(ms):7.1f}")


def main():
    url, control_addr, addrs = sys.argv[1], sys.argv[2], [int(a) for a in sys.argv[3].split(",")]
    count, period = int(sys.argv[4]), float(sys.argv[5])
    ws = websocket.create_connection(url)
    waits = Waits()
    threading.Thread(target=read_stream, args=(ws, waits), daemon=True).start()
    time.sleep(0.5)  # the stream joins the event bus
    control = Control(control_addr)
    results = []
    threads = []
    for i, device in enumerate(addrs):
        changes = count // len(addrs) + (1 if i < count % len(addrs) else 0)
        t = threading.Thread(target=run_device,
                             args=(device, changes, period, control, waits, results))
        t.start()
        threads.append(t)
        time.sleep(period / len(addrs))  # spread the devices over the cycle
    for t in threads:
        t.join()
    ws.close()

    lost = sum(1 for _, v in results if v is None)
    print(f"latency from the change in velmorsim to the event on the stream, ms "
          f"({len(results)} changes, {lost} without an event within {EVENT_LIMIT:.0f} s):")
    got = [(k, v) for k, v in results if v is not None]
    if not got:
        return 1
    print(summary("all", [v for _, v in got]))
    for kind in ("alarm", "normal state"):
        print(summary(kind, [v for k, v in got if k == kind]))
    p99 = percentile([v for _, v in got], 99)
    print(f"p99 {p99 * 1000:.1f} ms against the goal of {period * 1000 + 50:.0f} ms "
          f"(status period + 50 ms): {'met' if p99 <= period + 0.05 and not lost else 'missed'}")
    return 0


sys.exit(main())
