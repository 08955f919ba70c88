#!/usr/bin/env python3
"""Hostile and careless clients against a running velmorapi; prints figures.

  hostile.py PORT PID ADMIN_TOKEN

1. Slow bodies: 530 connections send a login header and then one body byte
   every 15 s, from one loopback address and then spread over ten; the time
   /health takes to answer a client of another address meanwhile.
2. Streams: 600 event streams opened by 20 users; how many open and how many
   are refused (by status), the service's descriptors and threads before and
   with them open, and whether /health and a host command still answer.
"""
import json
import os
import socket
import sys
import threading
import time
import urllib.request

SLOW = 530
STREAMS = 600
USERS = 20


def connect(port, source="127.0.0.1", timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def proc_count(pid, what):
    return len(os.listdir(f"/proc/{pid}/{what}"))


def status_line(port, target, token=None, source="127.0.0.1", limit=150):
    """The status line of one GET, its time, or 'no answer' after `limit` s."""
    start = time.monotonic()
    try:
        s = connect(port, source, limit)
        auth = f"Authorization: Bearer {token}\r\n" if token else ""
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n{auth}\r\n".encode())
        answer = s.recv(4096)
        s.close()
        head = answer.split(b"\r\n")[0].decode()
        if head and " 5" in head:  # a failure says why in its body
            head += " " + answer.split(b"\r\n\r\n", 1)[-1][:160].decode(errors="replace")
    except OSError as e:
        head = f"failed: {e}"
    return time.monotonic() - start, head or "closed without an answer"


def slow_bodies(port, sources):
    socks = []
    for i in range(SLOW):
        try:
            s = connect(port, sources[i % len(sources)], 5)
            s.setblocking(False)
            s.send(b"POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
            socks.append(s)
        except OSError:
            pass
    stop = threading.Event()

    def trickle():
        while not stop.wait(15):
            for s in socks:
                try:
                    s.send(b" ")
                except OSError:
                    pass

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(2)
    took, head = status_line(port, "/health", source="127.0.0.100")
    stop.set()
    t.join()
    for s in socks:
        s.close()
    print(f"slow bodies: {SLOW} from {len(sources)} address(es), {len(socks)} connected: "
          f"/health from another address answered '{head}' after {took:.1f} s")


def api(port, method, path, token=None, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=json.dumps(body).encode() if body is not None else None)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


def streams(port, pid, admin):
    group = api(port, "POST", "/v1/groups", admin, {"name": "probe", "can_read": True})
    tokens = []
    for i in range(USERS):
        name = f"probe{i}"
        api(port, "POST", "/v1/users", admin,
            {"name": name, "password": name, "group_id": group["id"], "enabled": True})
        tokens.append(api(port, "POST", "/v1/login", body={"username": name, "password": name})["token"])
    fds0, tasks0 = proc_count(pid, "fd"), proc_count(pid, "task")
    opened, refused, failed = [], {}, 0
    for i in range(STREAMS):
        try:
            s = connect(port)
            s.sendall((f"GET /v1/ws/events/{tokens[i % USERS]} HTTP/1.1\r\nHost: x\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n").encode())
            head = s.recv(4096).split(b"\r\n")[0].decode()
        except OSError:
            failed += 1
            continue
        code = head.split(" ")[1] if head.count(" ") else "closed"
        if code == "101":
            opened.append(s)
        else:
            refused[code] = refused.get(code, 0) + 1
            s.close()
    time.sleep(1)
    fds, tasks = proc_count(pid, "fd"), proc_count(pid, "task")
    print(f"streams: {STREAMS} asked by {USERS} users: {len(opened)} open, refused {refused}, "
          f"{failed} failed to connect")
    print(f"streams: descriptors {fds0} -> {fds}, threads {tasks0} -> {tasks}")
    took, head = status_line(port, "/health")
    print(f"streams: /health '{head}' after {took:.2f} s")
    took, head = status_line(port, "/v1/system/info", admin)
    print(f"streams: /v1/system/info (host commands) '{head}' after {took:.2f} s")
    for s in opened:
        s.close()


def main():
    port, pid, admin = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    slow_bodies(port, ["127.0.0.2"])
    slow_bodies(port, [f"127.0.0.{10 + i}" for i in range(10)])
    streams(port, pid, admin)


if __name__ == "__main__":
    main()
