#!/usr/bin/env python3
"""The assistant's cluster snapshot at 1,000 and 10,000 pods (and with many nodes): its size
in bytes, lines and estimated tokens, and how long the server takes from the chat request to
the model call (listing nodes, node metrics and pods, and building the text).

A stand-in chat service on loopback records the system prompt and answers at once.

Usage: bench/assistant_snapshot_bench.py [BUILD_DIR]   (a Release build: build/release)
"""
import http.server, json, os, statistics, subprocess, tempfile, threading, time
import urllib.request

from benchlib import build_dir, build_targets, free_port, wait_line

build = build_dir()
build_targets(build, "brackenfold", "kubesim")

seen = {}

class Chat(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        seen["at"] = time.perf_counter()
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        seen["system"] = body["messages"][0]["content"]
        out = json.dumps({"choices": [{"message": {"content": "[+] ok"}}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass

chat = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Chat)
threading.Thread(target=chat.serve_forever, daemon=True).start()

RUNS = 9
print(f"{'pods':>6} {'nodes':>6} {'snapshot bytes':>15} {'lines':>6} {'~tokens':>8} "
      f"{'median ms':>10} {'max ms':>8}")
for pods, nodes in ((1000, 50), (10000, 50), (10000, 500)):
    tmp = tempfile.mkdtemp()
    kc = os.path.join(tmp, "kc")
    sim = subprocess.Popen([os.path.join(build, "kubesim"), "--synthetic", f"20:{pods}:{nodes}",
                            "--kubeconfig-out", kc], stdout=subprocess.PIPE, text=True)
    wait_line(sim, "kubesim listening on")
    port = free_port()
    env = dict(os.environ, OPENROUTER_BASE_URL=f"http://127.0.0.1:{chat.server_port}",
               OPENROUTER_API_KEY="bench-key-0000", HOME=tmp)
    app = subprocess.Popen([os.path.join(build, "brackenfold"), "-kubeconfig", kc, "-addr",
                            f"127.0.0.1:{port}"], stdout=subprocess.PIPE, text=True, env=env)
    wait_line(app, "brackenfold listening on")
    time.sleep(0.3)
    body = json.dumps({"history": [{"role": "user", "text": "how is the cluster?"}]}).encode()
    times = []
    for i in range(RUNS + 1):
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/gemini", data=body,
                                     headers={"Content-Type": "application/json"})
        t0 = time.perf_counter()
        urllib.request.urlopen(req, timeout=120).read()
        if i > 0:  # the first run warms connections and caches
            times.append((seen["at"] - t0) * 1000)
    system = seen["system"]
    snap = system[system.index("Current cluster snapshot:\n") + len("Current cluster snapshot:\n"):]
    print(f"{pods:>6} {nodes:>6} {len(snap.encode()):>15} {snap.count(chr(10)):>6} "
          f"{len(snap.encode()) // 4:>8} {statistics.median(times):>10.1f} {max(times):>8.1f}")
    app.kill(); sim.kill(); app.wait(); sim.wait()
chat.shutdown()
