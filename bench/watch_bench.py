#!/usr/bin/env python3
"""The live cache (-watch) against fetching per request, on one kubesim per cluster size.

For each size: /api/pods latency (p50, p99) from the cache and per request; a steady
state of PAGES pages refreshing every 5 s while 1 % of the pods change per minute,
counting the API server's LISTs and bytes (kubesim's /_sim/traffic) for each mode in
turn; the peak RSS of each dashboard beside the size of the pod LIST.

Usage: bench/watch_bench.py [BUILD_DIR] [--pods 10000,50000] [--minute 60] [--pages 10]
       (a Release build: scripts/demo makes build/release)
"""
import argparse, json, os, re, statistics, subprocess, sys, tempfile, threading, time
import urllib.request

from benchlib import build_dir, build_targets, free_port, sim_admin, wait_line

ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?")
ap.add_argument("--pods", default="10000,50000")
ap.add_argument("--minute", type=float, default=60.0, help="length of the steady state, s")
ap.add_argument("--pages", type=int, default=10)
args = ap.parse_args()
build = args.build or build_dir()
build_targets(build, "brackenfold", "kubesim")

VIEWS = ["/api/pods", "/api/stats", "/api/nodes", "/api/namespaces", "/api/jobs"]


def peak_rss_mb(pid, field="VmHWM"):
    with open(f"/proc/{pid}/status") as f:
        return round(int(re.search(field + r":\s+(\d+)", f.read()).group(1)) / 1024, 1)


def get(url, timeout=120):
    return urllib.request.urlopen(url, timeout=timeout).read()


def latencies(base, n):
    out = []
    for i in range(n + 2):
        t0 = time.perf_counter()
        get(base + "/api/pods")
        if i >= 2:
            out.append((time.perf_counter() - t0) * 1000)
    out.sort()
    return {"p50Ms": round(statistics.median(out), 1),
            "p99Ms": round(out[min(len(out) - 1, int(len(out) * 0.99))], 1)}


def steady(sim, base, seconds, pages):
    """pages refreshing every 5 s for `seconds`; what the API server sent meanwhile."""
    sim_admin(sim, "DELETE", "/_sim/requests")
    stop = time.time() + seconds
    errors = []

    def page(offset):
        time.sleep(offset)
        while time.time() < stop:
            t0 = time.time()
            for v in VIEWS:
                try:
                    get(base + v)
                except Exception as e:  # noqa: BLE001 - counted, not fatal
                    errors.append(str(e))
            time.sleep(max(0, 5 - (time.time() - t0)))

    threads = [threading.Thread(target=page, args=(i * 5 / pages,)) for i in range(pages)]
    for t in threads: t.start()
    for t in threads: t.join()
    traffic = json.loads(sim_admin(sim, "GET", "/_sim/traffic"))
    per_min = 60 / seconds
    return {"podLists": traffic.get("/api/v1/pods", {}).get("list", 0),
            "bytesPerMin": int(sum(t["bytes"] for t in traffic.values()) * per_min),
            # The pod metrics API has no watch: its share shows what the cache cannot save.
            "bytesPerMinByPath": {p: int(t["bytes"] * per_min) for p, t in sorted(traffic.items())
                                  if t["bytes"] * per_min >= 10000},
            "errors": len(errors)}


def start_app(kc, *extra):
    port = free_port()
    app = subprocess.Popen([os.path.join(build, "brackenfold"), "-kubeconfig", kc, "-addr",
                            f"127.0.0.1:{port}", *extra], stdout=subprocess.PIPE,
                           stderr=open(os.path.join(tempfile.gettempdir(), f"watch-bench-{port}.err"), "w"),
                           text=True)
    wait_line(app, "brackenfold listening on")
    return app, f"http://127.0.0.1:{port}"


results = []
for pods in [int(p) for p in args.pods.split(",")]:
    tmp = tempfile.mkdtemp()
    kc = os.path.join(tmp, "kc")
    sim_proc = subprocess.Popen([os.path.join(build, "kubesim"), "--synthetic", f"20:{pods}:50",
                                 "--kubeconfig-out", kc], stdout=subprocess.PIPE, text=True)
    sim = wait_line(sim_proc, "kubesim listening on").split()[-1]
    row = {"pods": pods}

    live, live_url = start_app(kc, "-watch")
    t0 = time.time()
    while json.loads(sim_admin(sim, "GET", "/_sim/watches"))["open"] < 5:
        time.sleep(0.2)
    row["watchSyncS"] = round(time.time() - t0, 1)
    # The cache alone, before the first answer (the peak also holds what answering costs).
    time.sleep(1)
    row["watchRssSyncedMB"] = peak_rss_mb(live.pid, "VmRSS")
    traffic = json.loads(sim_admin(sim, "GET", "/_sim/traffic"))
    row["podListBytes"] = traffic["/api/v1/pods"]["bytes"]
    row["watch"] = latencies(live_url, 30)
    sim_admin(sim, "POST", "/_sim/churn", {"rate": pods / 100 / 60})
    row["watch"].update(steady(sim, live_url, args.minute, args.pages))
    row["watch"]["peakRssMB"] = peak_rss_mb(live.pid)
    live.kill(); live.wait()

    poll, poll_url = start_app(kc)
    row["poll"] = latencies(poll_url, 15)
    row["poll"].update(steady(sim, poll_url, args.minute, args.pages))
    row["poll"]["peakRssMB"] = peak_rss_mb(poll.pid)
    poll.kill(); poll.wait()
    sim_admin(sim, "POST", "/_sim/churn", {"rate": 0})

    row["bytesRatioPollOverWatch"] = round(row["poll"]["bytesPerMin"] /
                                           max(1, row["watch"]["bytesPerMin"]), 1)
    row["watchRssOverList"] = round(row["watch"]["peakRssMB"] * 1048576 / row["podListBytes"], 2)
    results.append(row)
    sim_proc.kill(); sim_proc.wait()
    print(json.dumps(row), file=sys.stderr, flush=True)
print(json.dumps(results, indent=1))
