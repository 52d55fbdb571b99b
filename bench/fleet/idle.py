#!/usr/bin/env python3
"""Measures one idle period of the fleet: brokers and agents at rest.

  idle.py OUT.json SECONDS AGENT_PIDS_FILE NAME=PID,MONITOR_URL...

Reads /proc and each node's /varz and /connz at the start and the end of the
period (and the RSS every 5 s) and writes per node: CPU (% of one core), RSS
(end and peak, MiB), messages and bytes in and out per second, and the
messages and bytes per second its clients published; for the agents: total
PSS and RSS (MiB), threads, CPU (% of one core, all agents together).
"""
import json
import os
import sys
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rollup_kib(pid, key):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.load(r)


def broker_counts(mon):
    v = get(mon + "/varz")
    c = get(mon + "/connz?limit=100000")
    return {
        "in_msgs": v["in_msgs"], "out_msgs": v["out_msgs"],
        "in_bytes": v["in_bytes"], "out_bytes": v["out_bytes"],
        "client_msgs": sum(x["in_msgs"] for x in c["connections"]),
        "client_bytes": sum(x["in_bytes"] for x in c["connections"]),
        "clients": c["num_connections"],
    }


def agents_snapshot(pids):
    total = {"pss": 0, "rss": 0, "threads": 0, "cpu": 0.0, "alive": 0}
    for pid in pids:
        try:
            total["pss"] += rollup_kib(pid, "Pss")
            total["rss"] += rollup_kib(pid, "Rss")
            total["threads"] += status_kib(pid, "Threads")
            total["cpu"] += cpu_seconds(pid)
            total["alive"] += 1
        except OSError:
            pass  # gone: counted as not alive
    return total


def main():
    out, seconds, pid_file = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    nodes = {}
    for arg in sys.argv[4:]:
        name, rest = arg.split("=", 1)
        pid, mon = rest.split(",", 1)
        nodes[name] = {"pid": int(pid), "mon": mon}
    with open(pid_file) as f:
        pids = [int(x) for x in f.read().split()]

    t0 = time.monotonic()
    a0 = agents_snapshot(pids)
    b0 = {n: broker_counts(v["mon"]) for n, v in nodes.items()}
    c0 = {n: cpu_seconds(v["pid"]) for n, v in nodes.items()}
    peak = {n: 0 for n in nodes}
    while time.monotonic() - t0 < seconds:
        for n, v in nodes.items():
            peak[n] = max(peak[n], status_kib(v["pid"], "VmRSS"))
        time.sleep(min(5.0, max(0.0, seconds - (time.monotonic() - t0))))
    c1 = {n: cpu_seconds(v["pid"]) for n, v in nodes.items()}
    b1 = {n: broker_counts(v["mon"]) for n, v in nodes.items()}
    a1 = agents_snapshot(pids)
    dt = time.monotonic() - t0

    result = {"seconds": dt, "nodes": {}, "agents": {}}
    for n, v in nodes.items():
        rss = status_kib(v["pid"], "VmRSS")
        rate = {k: (b1[n][k] - b0[n][k]) / dt for k in b0[n] if k != "clients"}
        result["nodes"][n] = {
            "cpu_percent": 100 * (c1[n] - c0[n]) / dt,
            "rss_mib": rss / 1024, "peak_rss_mib": max(peak[n], rss) / 1024,
            "clients": b1[n]["clients"], **{k + "_per_s": r for k, r in rate.items()},
        }
    result["agents"] = {
        "alive": a1["alive"], "pss_mib": a1["pss"] / 1024, "rss_mib": a1["rss"] / 1024,
        "threads": a1["threads"], "cpu_percent": 100 * (a1["cpu"] - a0["cpu"]) / dt,
    }
    with open(out, "w") as f:
        json.dump(result, f, indent=2)


if __name__ == "__main__":
    main()
