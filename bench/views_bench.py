#!/usr/bin/env python3
"""Cluster views against kubesim's synthetic clusters.

1. /api/nodes with 200 nodes, 5 of whose kubelet summaries never answer (goal: < 2.5 s,
   since the summaries run side by side, each with its own 2-second limit).
2. /api/stats and /api/namespaces at 10,000 pods, beside the floor (a bare fetch + parse
   of the LIST calls they make) measured in the same run.

Usage: bench/views_bench.py [BUILD_DIR]   (a Release build: scripts/demo makes build/release)
"""
import json, os, statistics, subprocess, tempfile, time, urllib.error, urllib.request

from benchlib import build_dir, build_targets, free_port, sim_admin as admin, wait_line

build = build_dir()
build_targets(build, "brackenfold", "kubesim", "bench_list_floor")


def start(synthetic):
    tmp = tempfile.mkdtemp()
    kc = os.path.join(tmp, "kc")
    sim = subprocess.Popen([os.path.join(build, "kubesim"), "--synthetic", synthetic,
                            "--kubeconfig-out", kc], stdout=subprocess.PIPE, text=True)
    sim_url = wait_line(sim, "kubesim listening on").split()[-1]
    port = free_port()
    app = subprocess.Popen([os.path.join(build, "brackenfold"), "-kubeconfig", kc, "-addr",
                            f"127.0.0.1:{port}"], stdout=subprocess.PIPE, text=True)
    wait_line(app, "brackenfold listening on")
    time.sleep(0.3)
    return sim, app, kc, sim_url, f"http://127.0.0.1:{port}"


def timed(url, runs):
    """Median of the successful runs, body size, and the error answers met on the way."""
    times, size, errors, last = [], 0, [], b"[]"
    for i in range(runs + 2):
        t0 = time.perf_counter()
        try:
            body = urllib.request.urlopen(url, timeout=60).read()
        except urllib.error.HTTPError as e:
            errors.append(e.read().decode(errors="replace").strip())
            continue
        dt = (time.perf_counter() - t0) * 1000
        if i >= 2:
            times.append(dt)
        size, last = len(body), body
    return statistics.median(times), size, errors, last


def floor(kc, path, runs):
    exe = os.path.join(build, "bench", "bench_list_floor")
    if not os.path.exists(exe):
        exe = os.path.join(build, "bench_list_floor")
    out = subprocess.run([exe, kc, path, str(runs)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


results = {}

# 1. Nodes with dead kubelets.
sim, app, kc, sim_url, base = start("20:2000:200")
try:
    nodes = json.loads(urllib.request.urlopen(base + "/api/nodes", timeout=60).read())
    dead = sorted(n["name"] for n in nodes)[:5]
    for name in dead:
        admin(sim_url, "POST", "/_sim/faults",
              {"path": f"/api/v1/nodes/{name}/proxy/stats/summary", "method": "GET",
               "status": 0, "delayMs": 600000})
    med, size, errors, body = timed(base + "/api/nodes", 5)
    answer = json.loads(body)
    results["nodes"] = {"nodes": len(answer), "deadSummaries": len(dead),
                        "withoutStorage": sum(1 for n in answer if not n["ephHasUsed"]),
                        "medianMs": round(med, 1), "goalMs": 2500, "answerBytes": size,
                        "errorAnswers": errors}
finally:
    app.kill(); sim.kill(); app.wait(); sim.wait()

# 2. Totals and namespaces at 10,000 pods.
RUNS = 15
sim, app, kc, sim_url, base = start("20:10000:50")
try:
    for route, lists in (("/api/stats", ["/api/v1/nodes", "/apis/metrics.k8s.io/v1beta1/nodes"]),
                         ("/api/namespaces", ["/api/v1/namespaces"])):
        med, size, errors, _ = timed(base + route, RUNS)
        floors = [floor(kc, p, RUNS) for p in lists]
        # The dashboard makes its calls side by side: the slower LIST is the floor.
        fl = max(f["medianMs"] for f in floors)
        results[route] = {"pods": 10000, "medianMs": round(med, 1), "floorMedianMs": fl,
                          "timeRatio": round(med / fl, 2), "answerBytes": size,
                          "listBytes": sum(f["bytes"] for f in floors), "errorAnswers": errors}
finally:
    app.kill(); sim.kill(); app.wait(); sim.wait()

print(json.dumps(results, indent=1))
