#!/usr/bin/env python3
"""Traffic testing benchmarks.

1. Probe overhead: /api/probe (20 samples, through the real `kubectl port-forward` into
   kubesim and on to a local HTTP server) beside a direct curl of the same server in the
   same run, each on a fresh connection. Reported: the probe's mean `totalMs` against the
   direct mean total, and the whole call's wall time (port-forward start-up included).
2. parseJTL on a 1,000,000-row results file (bench_jtl): rows per second, peak memory.

Usage: bench/traffic_bench.py [BUILD_DIR]   (a Release build: scripts/demo makes build/release)
"""
import http.server, json, os, statistics, subprocess, tempfile, threading, time
import urllib.request

from benchlib import ROOT as root, build_dir, build_targets, free_port, sim_admin as admin, wait_line

build = build_dir()
build_targets(build, "brackenfold", "kubesim", "bench_jtl")


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def curl_total(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", url],
                         check=True, capture_output=True, text=True).stdout
    return float(out) * 1000


results = {}
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
threading.Thread(target=srv.serve_forever, daemon=True).start()
target = f"http://127.0.0.1:{srv.server_address[1]}/healthz"

tmp = tempfile.mkdtemp()
kc = os.path.join(tmp, "kc")
sim = subprocess.Popen([os.path.join(build, "kubesim"), "--fixture",
                        os.path.join(root, "tests/fixtures/traffic.yaml"), "--kubeconfig-out", kc],
                       stdout=subprocess.PIPE, text=True)
app = None
try:
    sim_url = wait_line(sim, "kubesim listening on").split()[-1]
    admin(sim_url, "POST", "/_sim/portforwards",
          {"pod": "shop/web-*", "port": 8080, "target": f"127.0.0.1:{srv.server_address[1]}"})
    port = free_port()
    env = dict(os.environ, HOME=tmp)
    app = subprocess.Popen([os.path.join(build, "brackenfold"), "-kubeconfig", kc, "-addr",
                            f"127.0.0.1:{port}"], stdout=subprocess.PIPE, text=True, env=env)
    wait_line(app, "brackenfold listening on")
    probe_totals, walls, direct = [], [], []
    body = json.dumps({"namespace": "shop", "pod": "web-6b7c8d9f0-a1b2c", "port": 8080,
                       "path": "/healthz", "samples": 20}).encode()
    for run in range(6):
        t0 = time.perf_counter()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/probe", data=body,
                                     method="POST", headers={"Content-Type": "application/json"})
        ans = json.loads(urllib.request.urlopen(req, timeout=120).read())
        wall = (time.perf_counter() - t0) * 1000
        direct += [curl_total(target) for _ in range(20)]
        if run == 0:
            continue  # kubectl's discovery cache is cold on the first run
        walls.append(wall)
        probe_totals += [s["totalMs"] for s in ans["samples"] if not s.get("err")]
    results["probeOverhead"] = {
        "samples": len(probe_totals),
        "probeMeanTotalMs": round(statistics.mean(probe_totals), 2),
        "probeMedianTotalMs": round(statistics.median(probe_totals), 2),
        "directMeanTotalMs": round(statistics.mean(direct), 2),
        "directMedianTotalMs": round(statistics.median(direct), 2),
        "overheadMeanMs": round(statistics.mean(probe_totals) - statistics.mean(direct), 2),
        "callWallMedianMs": round(statistics.median(walls), 1),
    }
finally:
    if app:
        app.kill(); app.wait()
    sim.kill(); sim.wait()
    srv.shutdown()

exe = os.path.join(build, "bench", "bench_jtl")
out = subprocess.run([exe, "1000000"], check=True, capture_output=True, text=True).stdout
results["parseJTL"] = out.strip().splitlines()
print(json.dumps(results, indent=1))
