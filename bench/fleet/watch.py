#!/usr/bin/env python3
"""Samples the brokers' client connection counts while the fleet run goes on.

  watch.py OUT NAME=MONITOR_URL...

Every 0.25 s asks each node's /varz for its number of client connections and
appends "<unix seconds> <name> <connections>" to OUT (a node that does not
answer counts -1). Runs until SIGTERM.
"""
import json
import signal
import sys
import time
import urllib.request

running = True


def stop(*_):
    global running
    running = False


def connections(url):
    try:
        with urllib.request.urlopen(url + "/varz", timeout=1) as r:
            return json.load(r).get("connections", -1)
    except Exception:  # a dead node is a data point, not an error
        return -1


def main():
    signal.signal(signal.SIGTERM, stop)
    out = sys.argv[1]
    nodes = [a.split("=", 1) for a in sys.argv[2:]]
    with open(out, "a", buffering=1) as f:
        while running:
            t = time.time()
            for name, url in nodes:
                f.write(f"{t:.3f} {name} {connections(url)}\n")
            time.sleep(max(0.0, 0.25 - (time.time() - t)))


if __name__ == "__main__":
    main()
