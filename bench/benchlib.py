"""What the benchmark scripts share: which build to use, free loopback ports, waiting
for a process's start-up line, and kubesim's admin paths."""
import json, os, socket, ssl, subprocess, sys, time, urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_dir(default="release"):
    """The build directory named as the first argument, else build/<default>."""
    return sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", default)


def build_targets(build, *targets, jobs=None):
    """Brings the binaries a benchmark runs up to date (quietly)."""
    cmd = ["cmake", "--build", build] + ([f"-j{jobs}"] if jobs else []) + ["--target", *targets]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def wait_line(proc, prefix, timeout=120):
    """Reads proc's output up to the line starting with prefix (its start-up line)."""
    end = time.time() + timeout
    while time.time() < end:
        line = proc.stdout.readline()
        if line.startswith(prefix):
            return line.strip()
    raise RuntimeError("no line " + prefix)


def sim_admin(sim_url, method, path, body=None):
    """A call to kubesim's admin paths: they need no credentials; its certificate is self-made."""
    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(sim_url + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    return urllib.request.urlopen(req, context=ctx, timeout=30).read()
