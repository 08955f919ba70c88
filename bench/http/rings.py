"""Writes velmorsim ring files, one circle each, on free loopback ports.

rings.py DIR CIRCLES DEVICES [--latency 2ms] [--models S1,S2] [--control] [--sim FILE]
Ring k is DIR/cNN.json with devices at addresses 1..DEVICES, their models
taken in turn from --models; its circle id (cNN) is printed, one a line.
--sim FILE also writes every ring into one velmorsim rings file, each ring
named by its circle id, with one control socket for all of them.
"""

import argparse
import json
import pathlib
import socket

# Families without the long pause the service makes after each T status poll.
DEFAULT_MODELS = "S1,S2,S3,S4,KB,Q"


def free_ports(count):
    socks = [socket.socket() for _ in range(count)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def device(addr, model):
    d = {"addr": addr, "model": model}
    if model == "Q":
        d["fw"] = "5.5"
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("circles", type=int)
    ap.add_argument("devices", type=int)
    ap.add_argument("--latency", default="2ms")
    ap.add_argument("--models", default=DEFAULT_MODELS)
    ap.add_argument("--control", action="store_true")
    ap.add_argument("--sim")
    a = ap.parse_args()
    models = a.models.split(",")
    per_ring = 3 if a.control and not a.sim else 2
    ports = iter(free_ports(a.circles * per_ring + 1))
    out = pathlib.Path(a.dir)
    shared_control = f"127.0.0.1:{next(ports)}" if a.control and a.sim else None
    sim = {"rings": []}
    if shared_control:
        sim["control"] = shared_control
    for k in range(1, a.circles + 1):
        ring = {
            "ports": [{"kind": "tcp-server", "addr": f"127.0.0.1:{next(ports)}"} for _ in range(2)],
            "latency": a.latency,
            "devices": [device(n, models[(n - 1) % len(models)]) for n in range(1, a.devices + 1)],
        }
        cid = f"c{k:02d}"
        sim["rings"].append({"name": cid, **ring})
        if a.control:
            ring["control"] = shared_control or f"127.0.0.1:{next(ports)}"
        (out / f"{cid}.json").write_text(json.dumps(ring, indent=1))
        print(cid)
    if a.sim:
        pathlib.Path(a.sim).write_text(json.dumps(sim, indent=1))


main()
