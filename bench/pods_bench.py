#!/usr/bin/env python3
"""/api/pods against kubesim at 1,000 and 10,000 pods: median latency and the dashboard's
peak RSS, beside the floor (a bare fetch + parse of the same LIST) measured in the same run.

Usage: bench/pods_bench.py [BUILD_DIR]   (a Release build: scripts/demo makes build/release)
"""
import json, os, re, statistics, subprocess, tempfile, time, urllib.request

from benchlib import build_dir, build_targets, free_port, wait_line

build = build_dir()
build_targets(build, "brackenfold", "kubesim", "bench_list_floor")

def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))

RUNS = 15
results = []
for pods in (1000, 10000):
    tmp = tempfile.mkdtemp()
    kc = os.path.join(tmp, "kc")
    sim = subprocess.Popen([os.path.join(build, "kubesim"), "--synthetic", f"20:{pods}:50",
                            "--kubeconfig-out", kc], stdout=subprocess.PIPE, text=True)
    wait_line(sim, "kubesim listening on")
    port = free_port()
    app = subprocess.Popen([os.path.join(build, "brackenfold"), "-kubeconfig", kc, "-addr",
                            f"127.0.0.1:{port}"], stdout=subprocess.PIPE, text=True)
    wait_line(app, "brackenfold listening on")
    time.sleep(0.3)
    url = f"http://127.0.0.1:{port}/api/pods"
    times = []
    size = 0
    for i in range(RUNS + 2):
        t0 = time.perf_counter()
        body = urllib.request.urlopen(url, timeout=60).read()
        dt = (time.perf_counter() - t0) * 1000
        if i >= 2:
            times.append(dt)
        size = len(body)
    rss = peak_rss_kb(app.pid)
    floor = json.loads(subprocess.run([os.path.join(build, "bench", "bench_list_floor"), kc, "/api/v1/pods",
                                       str(RUNS)], check=True, capture_output=True, text=True).stdout)
    med = statistics.median(times)
    results.append({"pods": pods, "apiPodsMedianMs": round(med, 1), "floorMedianMs": floor["medianMs"],
                    "timeRatio": round(med / floor["medianMs"], 2), "listBytes": floor["bytes"],
                    "answerBytes": size, "peakRssMB": round(rss / 1024, 1),
                    "rssOverList": round(rss * 1024 / floor["bytes"], 2)})
    app.kill(); sim.kill(); app.wait(); sim.wait()
print(json.dumps(results, indent=1))
