#!/usr/bin/env python3
"""Turns the raw figures of bench/fleet/run.sh into a table and fleet.png.

  report.py DIR AGENTS START_NS LAUNCHED_NS UP_NS KILL_NS VICTIM "n1=C n2=C n3=C"

DIR holds the run's files (fanout-*.txt, start-/after-heartbeats.txt,
connections.txt, idle.json); the table goes to standard output, the plot
and its data files into DIR.
"""
import datetime
import json
import os
import subprocess
import sys

FANOUTS = ["uname1", "uname2", "uname3", "uname4", "uname5", "true", "after"]


def read_fanout(path):
    """Latencies (ms, sorted), answers with status 0, the commands' run times (ms, sorted)."""
    lat, ok, run = [], 0, []
    with open(path) as f:
        for line in f:
            _, us, status, ms = line.split()
            if int(us) >= 0:
                lat.append(int(us) / 1000.0)
                run.append(int(ms))
            ok += int(status) == 0
    return sorted(lat), ok, sorted(run)


def pct(xs, p):
    return xs[min(len(xs) - 1, int(p * len(xs)))] if xs else float("nan")


def read_heartbeats(path):
    with open(path) as f:
        return sorted(int(line.split()[1]) for line in f if int(line.split()[1]) >= 0)


def read_connections(path):
    """{unix seconds: {node: connections}} in time order."""
    samples = {}
    with open(path) as f:
        for line in f:
            t, node, c = line.split()
            samples.setdefault(float(t), {})[node] = int(c)
    return sorted(samples.items())


def main():
    d, agents = sys.argv[1], int(sys.argv[2])
    start, launched, up, kill = (int(x) / 1e9 for x in sys.argv[3:7])
    victim, before = sys.argv[7], sys.argv[8]
    idle = json.load(open(os.path.join(d, "idle.json")))
    rows = []

    # Start: processes launched, every agent connected, every agent heartbeated.
    conns = read_connections(os.path.join(d, "connections.txt"))
    connected_at = next((t for t, s in conns if t >= start and sum(max(c, 0) for c in s.values()) >= agents + 1), None)
    start_hb = read_heartbeats(os.path.join(d, "start-heartbeats.txt"))
    rows.append(("fleet start: all processes launched", f"{launched - start:.1f} s"))
    if connected_at:
        rows.append(("fleet start: all agents connected", f"{connected_at - start:.1f} s"))
    rows.append(("fleet start: all agents heartbeated (interval 10 s)", f"{up - start:.1f} s"))

    # Fan-outs.
    pooled_before = []
    fan = {}
    for name in FANOUTS:
        lat, ok, run = read_fanout(os.path.join(d, f"fanout-{name}.txt"))
        fan[name] = (lat, ok)
        if name != "after":
            pooled_before += lat
        label = {"true": "/bin/true", "after": "uname -n after node loss"}.get(name, f"uname -n #{name[-1]}")
        rows.append((f"fan-out {label}",
                     f"{ok}/{agents} ok, p50 {pct(lat, .5):.0f} ms, p99 {pct(lat, .99):.0f} ms, max {lat[-1] if lat else float('nan'):.0f} ms; "
                     f"run time p50 {pct(run, .5):.0f} ms, max {run[-1] if run else float('nan'):.0f} ms"))
    pooled_before.sort()
    rows.append(("six fan-outs before the loss, pooled",
                 f"p50 {pct(pooled_before, .5):.0f} ms, p99 {pct(pooled_before, .99):.0f} ms, max {pooled_before[-1]:.0f} ms"))

    # Node loss: survivors' connections (the roll-call driver's own one
    # excluded) and heartbeats after the kill.
    survivors = [n for n in ("n1", "n2", "n3") if n != victim]
    curve = [(t - kill, sum(max(s.get(n, 0), 0) for n in survivors) - 1) for t, s in conns if t >= kill - 2]
    back = next((t for t, c in curve if t >= 0 and c >= agents), None)
    after_hb = read_heartbeats(os.path.join(d, "after-heartbeats.txt"))
    # The agents' own record of their reconnects, to the millisecond.
    reconnects = []
    if os.path.exists(os.path.join(d, "reconnects.txt")):
        with open(os.path.join(d, "reconnects.txt")) as f:
            reconnects = sorted(t - kill for t in (datetime.datetime.fromisoformat(x.strip()).timestamp()
                                                   for x in f if x.strip()) if t >= kill)
    if after_hb:  # the roll-call driver leaves then and the next fan-out's comes
        curve = [(t, c) for t, c in curve if t <= after_hb[-1] / 1e9 - kill]
    rows.append(("connections before the loss", before + f" (killed {victim})"))
    rows.append(("reconnect: all agents connected again",
                 f"{back:.2f} s after SIGKILL" if back is not None else "not within the sampling"))
    if reconnects:
        rows.append(("reconnect: agents that logged a reconnect",
                     f"{len(reconnects)}, first {reconnects[0]:.2f} s, median {pct(reconnects, .5):.2f} s, "
                     f"last {reconnects[-1]:.2f} s after SIGKILL"))
    if after_hb:
        rows.append(("reconnect: all agents heartbeated again",
                     f"{after_hb[-1] / 1e9 - kill:.1f} s after SIGKILL ({len(after_hb)}/{agents})"))

    # Idle minute.
    for n, v in sorted(idle["nodes"].items()):
        rows.append((f"idle broker {n} ({v['clients']} clients)",
                     f"CPU {v['cpu_percent']:.1f}% of a core, RSS {v['rss_mib']:.0f} MiB (peak {v['peak_rss_mib']:.0f}), "
                     f"in {v['in_msgs_per_s']:.0f} msg/s, out {v['out_msgs_per_s']:.0f} msg/s, "
                     f"from clients {v['client_msgs_per_s']:.1f} msg/s {v['client_bytes_per_s'] / 1024:.0f} KiB/s"))
    a = idle["agents"]
    client_msgs = sum(v["client_msgs_per_s"] for v in idle["nodes"].values())
    client_bytes = sum(v["client_bytes_per_s"] for v in idle["nodes"].values())
    rows.append((f"idle agents ({a['alive']} alive)",
                 f"PSS {a['pss_mib']:.0f} MiB total, {a['pss_mib'] * 1024 / max(a['alive'], 1):.0f} KiB each; "
                 f"RSS {a['rss_mib']:.0f} MiB; threads {a['threads']} ({a['threads'] / max(a['alive'], 1):.1f} each); "
                 f"CPU {a['cpu_percent']:.1f}% of a core together"))
    rows.append(("idle message rate published by the agents",
                 f"{client_msgs:.1f} msg/s, {client_bytes / 1024:.1f} KiB/s "
                 f"({client_msgs * 1000 / agents:.0f} msg/s and {client_bytes / agents * 1000 / 1024:.0f} KiB/s per 1,000 agents)"))

    width = max(len(k) for k, _ in rows)
    print(f"fleet of {agents} agents on a three-node broker cluster")
    for k, v in rows:
        print(f"  {k:<{width}}  {v}")
    warnings = os.path.join(d, "agent-warnings.txt")
    if os.path.exists(warnings):
        lines = open(warnings).read().splitlines()
        print(f"  agents' log warnings and errors ({len(lines)} kinds):" if lines else "  agents' log: no warnings or errors")
        for line in lines[:10]:
            print(f"    {line.strip()}")

    # Plot data and plot.
    with open(os.path.join(d, "latency-before.dat"), "w") as f:
        for i, x in enumerate(pooled_before):
            f.write(f"{x} {(i + 1) / len(pooled_before)}\n")
    with open(os.path.join(d, "latency-after.dat"), "w") as f:
        lat = fan["after"][0]
        for i, x in enumerate(lat):
            f.write(f"{x} {(i + 1) / len(lat)}\n")
    with open(os.path.join(d, "reconnect.dat"), "w") as f:
        for t, c in curve:
            f.write(f"{t:.3f} {c}\n")
    with open(os.path.join(d, "reconnects.dat"), "w") as f:
        f.write(f"-2 {agents - len(reconnects)}\n")
        for i, t in enumerate(reconnects):
            f.write(f"{t:.3f} {agents - len(reconnects) + i + 1}\n")
    with open(os.path.join(d, "heartbeats-after.dat"), "w") as f:
        for i, ns in enumerate(after_hb):
            f.write(f"{ns / 1e9 - kill:.3f} {i + 1}\n")
    xmax = max((after_hb[-1] / 1e9 - kill) if after_hb else 0, back or 0) + 2
    script = f"""
set terminal pngcairo size 1400,600 font ",11"
set output "{d}/fleet.png"
set multiplot layout 1,2 title "{agents} agents, three-node broker cluster on one 2-core machine"
set title "Fan-out latency, publish to answer (CDF)"
set xlabel "latency (ms)"
set ylabel "fraction of answers"
set logscale x
set key bottom right
set grid
plot "{d}/latency-before.dat" using 1:2 with lines lw 2 title "6 fan-outs before node loss", \\
     "{d}/latency-after.dat" using 1:2 with lines lw 2 title "fan-out after node loss"
unset logscale x
set title "After SIGKILL of the busiest node ({victim})"
set xlabel "seconds since SIGKILL"
set ylabel "agents"
set xrange [-2:{xmax:.1f}]
set yrange [0:{agents * 1.05:.0f}]
set key bottom right
plot "{d}/reconnect.dat" using 1:2 with steps lw 2 title "agents on the surviving nodes (brokers, every 0.25 s)", \\
     "{d}/reconnects.dat" using 1:2 with steps lw 2 title "agents connected (agents' reconnect log lines)", \\
     "{d}/heartbeats-after.dat" using 1:2 with steps lw 2 title "agents heartbeated since the kill"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"  plot: {d}/fleet.png")


if __name__ == "__main__":
    main()
