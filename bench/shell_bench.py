#!/usr/bin/env python3
"""The browser terminal's path: keystroke echo round trip (median of 200 single-byte
writes) and output throughput of `yes | head -c 50000000`, through brackenfold's
/api/shell and, as the floor, straight to kubesim's exec WebSocket. The relay's cost is
the difference.

Usage: bench/shell_bench.py [BUILD_DIR]   (a Release build, default build/h-shell-rel)
"""
import base64, json, os, re, subprocess, tempfile

from benchlib import ROOT as root, build_dir, build_targets, free_port, wait_line

build = build_dir("h-shell-rel")
build_targets(build, "brackenfold", "kubesim", "bench_shell_relay", jobs=2)

POD = ("shop", "api-7d9f8b6c5-x2x4k")
RUNS = 3
tmp = tempfile.mkdtemp()
kc = os.path.join(tmp, "kc")
sim = subprocess.Popen([os.path.join(build, "kubesim"), "--fixture",
                        os.path.join(root, "tests", "fixtures", "basic.yaml"),
                        "--kubeconfig-out", kc], stdout=subprocess.PIPE, text=True)
app = None
try:
    sim_url = wait_line(sim, "kubesim listening on").split()[-1]
    text = open(kc).read()
    token = re.search(r"token: (\S+)", text).group(1)
    ca = base64.b64decode(re.search(r"certificate-authority-data: (\S+)", text).group(1))
    ca_file = os.path.join(tmp, "ca.pem")
    open(ca_file, "wb").write(ca)
    port = free_port()
    app = subprocess.Popen([os.path.join(build, "brackenfold"), "-kubeconfig", kc, "-addr",
                            f"127.0.0.1:{port}"], stdout=subprocess.PIPE, text=True)
    wait_line(app, "brackenfold listening on")
    tool = os.path.join(build, "bench", "bench_shell_relay")
    app_url = f"ws://127.0.0.1:{port}/api/shell?ns={POD[0]}&pod={POD[1]}"
    direct_url = (sim_url.replace("https://", "wss://") +
                  f"/api/v1/namespaces/{POD[0]}/pods/{POD[1]}/exec?command=%2Fbin%2Fsh&"
                  "command=-c&command=bash+%7C%7C+sh&stdin=true&stdout=true&stderr=true&tty=true")

    def run(args):
        out = subprocess.run([tool] + args, check=True, capture_output=True, text=True).stdout
        return json.loads(out)

    results = {"direct": [], "relay": []}
    for _ in range(RUNS):  # interleaved, so a busy moment of the machine hits both
        results["direct"].append(run(["direct", direct_url, token, ca_file]))
        results["relay"].append(run(["app", app_url]))

    def best(rows, key, pick):
        return pick(r[key] for r in rows)
    d_echo = best(results["direct"], "echoMedianUs", min)
    r_echo = best(results["relay"], "echoMedianUs", min)
    d_tp = best(results["direct"], "throughputMBs", max)
    r_tp = best(results["relay"], "throughputMBs", max)
    print(f"keystroke echo median: direct {d_echo:.0f} us, through brackenfold {r_echo:.0f} us")
    print(f"output throughput:     direct {d_tp:.1f} MB/s, through brackenfold {r_tp:.1f} MB/s "
          f"(relay cost {100 * (1 - r_tp / d_tp):.0f}%)")
finally:
    for p in (app, sim):
        if p:
            p.kill()
            p.wait()
