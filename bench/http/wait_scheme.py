"""Waits until the service's scheme holds every ring's devices, all active.

wait_scheme.py API TOKEN CIRCLES DEVICES [LIMIT_SECONDS]
A circle counts once its search is over (status "normal") and each of its
DEVICES devices answers. Exits 1 after LIMIT_SECONDS (default 300).
"""

import json
import sys
import time
import urllib.request


def ready_circles(api, token, devices):
    req = urllib.request.Request(api + "/v1/scheme", headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=30) as resp:
        scheme = json.load(resp)
    ready = 0
    for circle in (scheme.get("circles") or {}).values():
        found = circle.get("devices") or {}
        if (circle.get("status") == "normal" and len(found) == devices
                and all(d.get("active") for d in found.values())):
            ready += 1
    return ready


def main():
    api, token, circles, devices = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    limit = float(sys.argv[5]) if len(sys.argv) > 5 else 300
    end = time.monotonic() + limit
    ready = 0
    while time.monotonic() < end:
        ready = ready_circles(api, token, devices)
        if ready == circles:
            return 0
        time.sleep(2)
    print(f"only {ready} of {circles} circles ready after {limit:.0f} s", file=sys.stderr)
    return 1


sys.exit(main())
