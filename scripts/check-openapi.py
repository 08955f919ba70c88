#!/usr/bin/env python3
"""Compares the server's route table with docs/openapi.yaml.

Input: one route a line, "METHOD PATH" (METHOD may be ANY or a comma list such
as GET,POST); blank lines and lines starting with # are skipped. Paths are
compared with their variable names ignored. Prints each route missing from the
document and each documented route the server lacks; exits 1 when any.

  build/release/src/cmd/velmorapi/velmorapi -routes | scripts/check-openapi.py
  scripts/check-openapi.py --doc docs/openapi.yaml routes.txt
"""
import argparse
import re
import sys

import yaml

METHODS = ("get", "post", "put", "delete", "patch", "head", "options")
# Mounts and the redirect serve files, not API operations.
NOT_DOCUMENTED = {"/", "/main", "/docs"}


def norm(path):
    return re.sub(r"\{[^}]*\}", "{}", path.rstrip("/") or "/")


def from_document(doc):
    routes = {}
    for path, item in (doc.get("paths") or {}).items():
        for method, op in item.items():
            if method not in METHODS:
                continue
            name = "ANY" if (op or {}).get("x-any-method") else method.upper()
            routes[(name, norm(path))] = f"{name} {path}"
    return routes


def from_lines(lines, prefix):
    routes = {}
    for n, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = re.match(r"^([A-Za-z, ]+?)\s+(/\S*)$", line)
        if not m:
            raise SystemExit(f"line {n}: expected 'METHOD PATH', got {line!r}")
        path = m.group(2)
        if not path.startswith(prefix):
            path = prefix + path
        if path in NOT_DOCUMENTED:
            continue
        for method in re.split(r"[,\s]+", m.group(1).strip()):
            routes[(method.upper(), norm(path))] = f"{method.upper()} {path}"
    return routes


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("routes", nargs="?", help="file of routes (default: standard input)")
    ap.add_argument("--doc", default="docs/openapi.yaml")
    ap.add_argument("--prefix", default="", help="prepended to paths that lack it, e.g. /v1")
    args = ap.parse_args()

    with open(args.doc, encoding="utf-8") as f:
        documented = from_document(yaml.safe_load(f))
    if args.routes:
        with open(args.routes, encoding="utf-8") as f:
            served = from_lines(f, args.prefix)
    else:
        served = from_lines(sys.stdin, args.prefix)
    if not served:
        raise SystemExit("no routes given")

    missing = sorted(served[k] for k in served.keys() - documented.keys())
    extra = sorted(documented[k] for k in documented.keys() - served.keys())
    for r in missing:
        print(f"missing from the document: {r}")
    for r in extra:
        print(f"documented but not served: {r}")
    print(f"{len(served)} routes served, {len(documented)} documented, "
          f"{len(missing)} missing, {len(extra)} extra")
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
