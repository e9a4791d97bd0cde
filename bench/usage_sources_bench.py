#!/usr/bin/env python3
"""The right-sizing report and the usage-chart endpoint from both usage sources, in one run:
N workloads (one pod each, 50 namespaces) with DAYS of samples at a 1-minute step, written to a
real Prometheus (blocks made by promtool, a day at a time) and to a history-service database.
Prints per source: the report's median time over the default 6 h window and over the whole
DAYS span, the dashboard's peak RSS after each, the bytes the source sent for one report, and the chart endpoint's median time
for one workload over the whole DAYS window.

Usage: bench/usage_sources_bench.py [BUILD_DIR] [WORKLOADS=5000] [DAYS=7]
(a Release build: scripts/demo makes build/release; prometheus and promtool on PATH)
With BENCH_DATA=DIR the generated data is kept in DIR and reused by a later run with the same
WORKLOADS and DAYS (writing 7 days of 5,000 workloads takes a while); its samples end at the time
it was written, so windows are taken back from then.
"""
import json, os, re, shutil, socket, sqlite3, statistics, subprocess, sys, tempfile, threading
import time, urllib.error, urllib.request

from benchlib import build_dir, build_targets, free_port, wait_line

build = build_dir()
N = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
DAYS = float(sys.argv[3]) if len(sys.argv) > 3 else 7
STEP = 60
RUNS = 5
build_targets(build, "brackenfold", "kubesim", "brackenfold-history")

keep = os.environ.get("BENCH_DATA")
tmp = keep or tempfile.mkdtemp(prefix="bf-usage-bench-")
os.makedirs(tmp, exist_ok=True)
marker = os.path.join(tmp, "written.json")
reuse = False
if keep and os.path.exists(marker):
    m = json.load(open(marker))
    reuse = m["workloads"] == N and m["days"] == DAYS
    if not reuse:
        raise SystemExit(f"{tmp} holds {m['workloads']} workloads x {m['days']} days: use another BENCH_DATA")
now = m["now"] if reuse else int(time.time()) // STEP * STEP
steps = int(DAYS * 24 * 3600) // STEP
t_first = now - steps * STEP


def ns_of(i):
    return f"ns-{i % 50}"


def name_of(i):
    return f"wl-{i}"


def pod_of(i):
    return f"wl-{i}-5d4f8c7b9-abcde"


def use(i, k):
    """Per-pod use at step k: CPU millicores, memory bytes (varied, with a peak now and then)."""
    cpu = 50 + (i * 7 + k * 13) % 400 + (300 if k % 97 == 0 else 0)
    mem = (64 << 20) + ((i * 31 + k * 17) % 512) * (1 << 20)
    return cpu, mem


prom_load_s = hist_load_s = 0.0
tsdb = os.path.join(tmp, "tsdb")
db = os.path.join(tmp, "h.db")
if not reuse:
    # --- the cluster: one pod per workload
    with open(os.path.join(tmp, "cluster.yaml"), "w") as f:
        f.write("objects:\n")
        for i in range(N):
            f.write(f"- kind: Pod\n  metadata:\n    name: {pod_of(i)}\n    namespace: {ns_of(i)}\n"
                    f"    ownerReferences:\n    - {{apiVersion: apps/v1, kind: ReplicaSet, name: {name_of(i)}-5d4f8c7b9, controller: true}}\n"
                    "  spec:\n    containers:\n    - name: app\n      image: app:1\n"
                    "      resources:\n        requests: {cpu: 500m, memory: 1Gi}\n"
                    "  status: {phase: Running}\n")

    # --- Prometheus: one OpenMetrics file per day, each made into blocks and deleted
    t0 = time.time()
    tsdb = os.path.join(tmp, "tsdb")
    counters = [0.0] * N
    k = 0
    while k < steps:
        day_end = min(steps, k + 1440)
        om = os.path.join(tmp, "day.om")
        with open(om, "w") as f:
            f.write("# TYPE container_cpu_usage_seconds_total counter\n")
            lines = []
            for i in range(N):
                lbl = f'namespace="{ns_of(i)}",pod="{pod_of(i)}",container="app"'
                c = counters[i]
                for kk in range(k, day_end):
                    c += use(i, kk)[0] / 1000 * STEP
                    lines.append(f"container_cpu_usage_seconds_total{{{lbl}}} {c:.6f} {t_first + kk * STEP}\n")
                counters[i] = c
                if len(lines) > 200000:
                    f.writelines(lines); lines.clear()
            f.writelines(lines); lines.clear()
            f.write("# TYPE container_memory_working_set_bytes gauge\n")
            for i in range(N):
                lbl = f'namespace="{ns_of(i)}",pod="{pod_of(i)}",container="app"'
                for kk in range(k, day_end):
                    lines.append(f"container_memory_working_set_bytes{{{lbl}}} {use(i, kk)[1]} {t_first + kk * STEP}\n")
                if len(lines) > 200000:
                    f.writelines(lines); lines.clear()
            f.writelines(lines)
            f.write("# EOF\n")
        subprocess.run(["promtool", "tsdb", "create-blocks-from", "openmetrics", om, tsdb], check=True,
                       stdout=subprocess.DEVNULL)
        os.remove(om)
        k = day_end
    prom_load_s = time.time() - t0

    # --- the history service's database: the same points
    t0 = time.time()
    db = os.path.join(tmp, "h.db")
    con = sqlite3.connect(db)
    con.executescript("""
    PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;
    CREATE TABLE workloads(id INTEGER PRIMARY KEY, ns TEXT NOT NULL, name TEXT NOT NULL,
      kind TEXT NOT NULL DEFAULT '', UNIQUE(ns, name));
    CREATE TABLE samples(ts INTEGER NOT NULL, wid INTEGER NOT NULL, replicas INTEGER NOT NULL,
      cpu INTEGER NOT NULL, mem INTEGER NOT NULL, cpu_req INTEGER NOT NULL, mem_req INTEGER NOT NULL,
      PRIMARY KEY(ts, wid)) WITHOUT ROWID;
    """)
    con.executemany("INSERT INTO workloads VALUES (?,?,?,?)",
                    [(i + 1, ns_of(i), name_of(i), "Deployment") for i in range(N)])
    for kk in range(steps):
        ts = (t_first + kk * STEP) * 1000
        con.executemany("INSERT INTO samples VALUES (?,?,?,?,?,?,?)",
                        [(ts, i + 1, 1, *use(i, kk), 500, 1 << 30) for i in range(N)])
    con.execute("CREATE INDEX samples_by_workload ON samples(wid, ts)")
    con.commit()
    con.close()
    hist_load_s = time.time() - t0
    if keep:
        json.dump({"workloads": N, "days": DAYS, "now": now}, open(marker, "w"))


# --- a byte-counting relay, so "bytes sent" is what crossed the wire
class Relay:
    def __init__(self, target_port):
        self.bytes = 0
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(64)
        self.port = self.srv.getsockname()[1]
        self.target = target_port
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            c, _ = self.srv.accept()
            u = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pipe, args=(c, u, False), daemon=True).start()
            threading.Thread(target=self.pipe, args=(u, c, True), daemon=True).start()

    def pipe(self, a, b, count):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                if count:
                    self.bytes += len(d)
                b.sendall(d)
        except OSError:
            pass
        finally:
            try:
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


def get(url, may_fail=False):
    """(ms, body); a failed answer ends the run, or with may_fail gives (ms, None, its text)."""
    t0 = time.perf_counter()
    try:
        with urllib.request.urlopen(url, timeout=120) as r:
            body = r.read()
    except urllib.error.HTTPError as e:
        text = f"{e.code} {e.read()[:500].decode(errors='replace')}"
        if may_fail:
            return (time.perf_counter() - t0) * 1000, None, text
        raise SystemExit(f"{url}: {text}")
    return (time.perf_counter() - t0) * 1000, body


procs = []
try:
    kc = os.path.join(tmp, "kc")
    sim = subprocess.Popen([os.path.join(build, "kubesim"), "--fixture", os.path.join(tmp, "cluster.yaml"),
                            "--kubeconfig-out", kc], stdout=subprocess.PIPE, text=True)
    procs.append(sim)
    wait_line(sim, "kubesim listening on")
    with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
        f.write("global:\n  scrape_interval: 1m\n")
    pport = free_port()
    prom = subprocess.Popen(["prometheus", "--config.file=" + os.path.join(tmp, "prometheus.yml"),
                             "--storage.tsdb.path=" + tsdb, "--storage.tsdb.retention.time=30d",
                             f"--web.listen-address=127.0.0.1:{pport}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(prom)
    for _ in range(600):
        try:
            if urllib.request.urlopen(f"http://127.0.0.1:{pport}/-/ready", timeout=5).status == 200:
                break
        except OSError:
            time.sleep(0.5)
    token = "bench-token"
    with open(os.path.join(tmp, "token"), "w") as f:
        f.write(token + "\n")
    os.chmod(os.path.join(tmp, "token"), 0o600)
    hport = free_port()
    hist = subprocess.Popen([os.path.join(build, "brackenfold-history"), "-addr", f"127.0.0.1:{hport}",
                             "-db", db, "-token-file", os.path.join(tmp, "token"), "-retention", "720h"],
                            stdout=subprocess.PIPE, text=True)
    procs.append(hist)
    wait_line(hist, "brackenfold-history listening on")

    def minutes(span_s):
        """A window reaching span_s back from the newest sample (data kept from an earlier run
        ends before now)."""
        return f"{(span_s + max(0, int(time.time()) - now) + 59) // 60}m"

    def dashboard(env, window=minutes(6 * 3600)):
        port = free_port()
        e = {k: v for k, v in os.environ.items()
             if k not in ("PROMETHEUS_URL", "BRACKENFOLD_SERVER", "BRACKENFOLD_TOKEN")}
        e.update(env, SAMPLE_INTERVAL="1m", RIGHTSIZE_MIN_WINDOW=window)
        app = subprocess.Popen([os.path.join(build, "brackenfold"), "-kubeconfig", kc, "-addr",
                                f"127.0.0.1:{port}"], stdout=subprocess.PIPE, text=True, env=e)
        procs.append(app)
        wait_line(app, "brackenfold listening on")
        return app, f"http://127.0.0.1:{port}"

    results = {"workloads": N, "days": DAYS, "stepSeconds": STEP,
               "loadSeconds": {"promtool": round(prom_load_s, 1), "sqlite": round(hist_load_s, 1)}}
    sources = {
        "prometheus": lambda p: {"PROMETHEUS_URL": f"http://127.0.0.1:{p}"},
        "history": lambda p: {"BRACKENFOLD_SERVER": f"http://127.0.0.1:{p}", "BRACKENFOLD_TOKEN": token},
    }
    ports = {"prometheus": pport, "history": hport}
    for name, env in sources.items():
        app, base = dashboard(env(ports[name]))
        times, rows = [], 0
        for i in range(RUNS + 1):
            dt, body = get(base + "/api/rightsizing")
            if i:
                times.append(dt)
            rows = len(json.loads(body)["rows"])
        rss = peak_rss_kb(app.pid)
        app.kill(); app.wait()
        # The same report over the whole span (every sample of every workload).
        app, base = dashboard(env(ports[name]), window=minutes(steps * STEP))
        full_times, full_error = [], None
        for i in range(RUNS + 1):
            dt, body, *err = get(base + "/api/rightsizing", may_fail=True)
            if err:
                full_error = err[0]  # the whole span may be more than a report's 20 s
                full_times.append(dt)
                break
            if i:
                full_times.append(dt)
        full_rss = peak_rss_kb(app.pid)
        app.kill(); app.wait()
        relay = Relay(ports[name])
        app, base = dashboard(env(relay.port))
        get(base + "/api/rightsizing")
        sent = relay.bytes
        app.kill(); app.wait()
        # The chart of one workload over the whole span.
        app, base = dashboard(env(ports[name]), window=minutes(steps * STEP))
        stimes, points = [], 0
        for i in range(RUNS + 1):
            dt, body = get(base + f"/api/rightsizing/series?ns=ns-7&workload=wl-7")
            if i:
                stimes.append(dt)
            points = len(json.loads(body)["cpu"])
        app.kill(); app.wait()
        results[name] = {"reportMedianMs": round(statistics.median(times), 1), "rows": rows,
                         "dashboardPeakRssMB": round(rss / 1024, 1), "bytesFromSource": sent,
                         "fullSpanReportMedianMs": round(statistics.median(full_times), 1),
                         "fullSpanError": full_error,
                         "fullSpanPeakRssMB": round(full_rss / 1024, 1),
                         "seriesMedianMs": round(statistics.median(stimes), 1), "seriesPoints": points}
    print(json.dumps(results, indent=1))
finally:
    for p in procs:
        p.kill()
        p.wait()
    if not keep:
        shutil.rmtree(tmp, ignore_errors=True)
