#!/usr/bin/env python3
"""The dashboard under load, against kubesim's demo cluster, on loopback only.

1. CLIENTS browsers (default 200) each poll what the page polls, the way the page does:
   every 5 s /api/pods, /api/stats, /api/nodes, /api/namespaces and /api/jobs side by
   side, every 4 s /api/portforward; for SECONDS (default 60). Reported: error answers
   and failed requests (goal 0), latency percentiles per endpoint, the process's
   resident memory and threads every 5 s (goal: flat).
2. SLOW (default 2000) connections that send half a request head and then nothing,
   then the time /api/stats takes to answer beside them (goal < 1 s).

Usage: bench/load_bench.py [BUILD_DIR] [--clients N] [--seconds S] [--slow N]
       (a Release build, e.g. build/release)
"""
import argparse, http.client, os, resource, socket, subprocess, tempfile, threading, time

from benchlib import ROOT as root, build_targets, free_port, wait_line

ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default=os.path.join(root, "build", "release"))
ap.add_argument("--clients", type=int, default=200)
ap.add_argument("--seconds", type=int, default=60)
ap.add_argument("--slow", type=int, default=2000)
args = ap.parse_args()
build = args.build
build_targets(build, "brackenfold", "kubesim", jobs=1)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

PAGE = ["/api/pods", "/api/stats", "/api/nodes", "/api/namespaces", "/api/jobs"]


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = int(v.split()[0])
    return out.get("VmRSS", 0) // 1024, out.get("Threads", 0)


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


tmp = tempfile.mkdtemp()
kc = os.path.join(tmp, "kubeconfig")
sim = subprocess.Popen([os.path.join(build, "kubesim"), "--fixture",
                        os.path.join(root, "tests", "fixtures", "demo.yaml"), "--kubeconfig-out", kc],
                       stdout=subprocess.PIPE, text=True)
port = free_port()
app = None
try:
    wait_line(sim, "kubesim listening on")
    app = subprocess.Popen([os.path.join(build, "brackenfold"), "-kubeconfig", kc, "-addr",
                            f"127.0.0.1:{port}"], stdout=subprocess.PIPE, text=True)
    wait_line(app, "brackenfold listening on")
    time.sleep(0.5)

    lock = threading.Lock()
    lat = {p: [] for p in PAGE + ["/api/portforward"]}
    errors = []
    stop = time.time() + args.seconds

    def get(conn_box, path):
        t0 = time.perf_counter()
        try:
            if conn_box[0] is None:
                conn_box[0] = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c = conn_box[0]
            c.request("GET", path)
            r = c.getresponse()
            body = r.read()
            dt = (time.perf_counter() - t0) * 1000
            with lock:
                if r.status != 200:
                    errors.append(f"{path}: {r.status} {body[:80]!r}")
                else:
                    lat[path].append(dt)
        except Exception as e:  # a failed request counts as an error
            conn_box[0] = None
            with lock:
                errors.append(f"{path}: {type(e).__name__}: {e}")

    def browser(i):
        # The page opens a few connections and fetches the five lists side by side.
        boxes = {p: [None] for p in PAGE + ["/api/portforward"]}
        time.sleep((i % 50) * 0.1)  # browsers do not start in step
        next_lists, next_pf = time.time(), time.time()
        while time.time() < stop:
            now = time.time()
            if now >= next_lists:
                ts = [threading.Thread(target=get, args=(boxes[p], p)) for p in PAGE]
                for t in ts: t.start()
                for t in ts: t.join()
                next_lists += 5
            if now >= next_pf:
                get(boxes["/api/portforward"], "/api/portforward")
                next_pf += 4
            time.sleep(max(0.0, min(next_lists, next_pf) - time.time()))

    samples = []
    threads = [threading.Thread(target=browser, args=(i,), daemon=True) for i in range(args.clients)]
    t_start = time.time()
    for t in threads: t.start()
    while time.time() < stop:
        samples.append((round(time.time() - t_start), *proc_status(app.pid)))
        time.sleep(5)
    for t in threads: t.join(timeout=60)
    samples.append((round(time.time() - t_start), *proc_status(app.pid)))

    total = sum(len(v) for v in lat.values())
    print(f"load: {args.clients} clients for {args.seconds} s, {total} answers, {len(errors)} errors")
    for e in errors[:10]:
        print("  error:", e)
    print(f"  {'endpoint':<18} {'n':>6} {'p50':>8} {'p90':>8} {'p99':>8} {'max':>8}  (ms)")
    for p, v in lat.items():
        print(f"  {p:<18} {len(v):>6} {pct(v,50):>8.1f} {pct(v,90):>8.1f} {pct(v,99):>8.1f} "
              f"{(max(v) if v else float('nan')):>8.1f}")
    print("  t(s)  RSS(MiB)  threads")
    for t, rss, th in samples:
        print(f"  {t:>4}  {rss:>8}  {th:>7}")

    # 2. Slow connections beside the operator.
    slow = []
    for _ in range(args.slow):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        slow.append(s)
    time.sleep(1)
    times = []
    for _ in range(5):
        t0 = time.perf_counter()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/api/stats")
        r = c.getresponse(); r.read(); c.close()
        times.append((time.perf_counter() - t0) * 1000)
        assert r.status == 200, r.status
    rss, th = proc_status(app.pid)
    print(f"slow: {len(slow)} half-open requests; /api/stats beside them: "
          f"median {pct(times,50):.1f} ms, max {max(times):.1f} ms; RSS {rss} MiB, {th} threads")
    for s in slow:
        s.close()
finally:
    for p in (app, sim):
        if p is not None:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
