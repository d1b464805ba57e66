"""Memory and processor cost of the daemon's GA probes next to peers and the bare system calls.

    bench_peers.py --gatewarden BIN --sim BIN --sink BIN --floor BIN --exporter BIN --monit BIN
                   [--targets N] [--daemon-only | --probes-only]

Run through scripts/bench-peers, which builds and installs what this needs; the header of that
script says what is measured.
"""

import argparse
import http.client
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import defaultdict

kTick = os.sysconf("SC_CLK_TCK")
kGaKey = "bench-peers-ga-key"


class Procs:
    """The processes of the run, with their output in files of the working directory."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.started = []

    def Start(self, args, name, **kw):
        with open(os.path.join(self.tmp, name + ".out"), "wb") as out, \
                open(os.path.join(self.tmp, name + ".err"), "wb") as err:
            p = subprocess.Popen(args, stdout=out, stderr=err, **kw)
        self.started.append(p)
        return p

    def StopAll(self):
        for p in self.started:
            if p.poll() is None:
                Stop(p)

    def FirstLine(self, name, pattern):
        def Get():
            try:
                with open(os.path.join(self.tmp, name + ".out")) as f:
                    m = re.search(pattern, f.readline())
            except FileNotFoundError:
                return None
            return m and m.group(1)
        return WaitFor(Get, name)

    def Count(self, name, needle):
        with open(os.path.join(self.tmp, name + ".out"), "rb") as f:
            return f.read().count(needle)


def Stop(p):
    try:
        p.send_signal(signal.SIGCONT)
        p.kill()
    except ProcessLookupError:
        pass
    p.wait()


def WaitFor(cond, what, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.02)
    sys.exit(f"bench-peers: timed out waiting for {what}")


def Memory(pid):
    st = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "RssAnon"):
                st[k] = int(v.split()[0])
    return st["VmRSS"], st["RssAnon"]


def PeakRss(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def CpuSeconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / kTick


def FreePort():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def Window(p, count, seconds):
    """Processor time per unit of a count that grows while the process runs, in microseconds.

    Both are read with the process stopped, so that they belong together.
    """
    p.send_signal(signal.SIGSTOP)
    c0, n0 = CpuSeconds(p.pid), count()
    p.send_signal(signal.SIGCONT)
    time.sleep(seconds)
    p.send_signal(signal.SIGSTOP)
    c1, n1 = CpuSeconds(p.pid), count()
    p.send_signal(signal.SIGCONT)
    if n1 <= n0:
        sys.exit("bench-peers: no probes in the measuring window")
    return (c1 - c0) / (n1 - n0) * 1e6, n1 - n0


def MemoryAfter(p, count, at=2000, timeout=120):
    """Memory after at least `at` probes, read with the process stopped; also the smaps text."""
    WaitFor(lambda: count() >= at, f"{at} probes", timeout=timeout)
    p.send_signal(signal.SIGSTOP)
    m, n = Memory(p.pid), count()
    with open(f"/proc/{p.pid}/smaps") as f:
        smaps = f.read()
    p.send_signal(signal.SIGCONT)
    return m, n, smaps


class Daemon:
    """Starts the daemon with `targets` up/off pairs over one up address."""

    def __init__(self, procs, binary, targets):
        self.procs = procs
        self.binary = binary
        self.targets = targets

    def Start(self, name, up, frequency, level="info", robot=None):
        logs = os.path.join(self.procs.tmp, name + "-logs")
        os.makedirs(logs)
        cfg = {
            "ga_addr": [{"name": "bench", "switch": True, "up_addr": [up],
                         "off_addr": [f"10.0.{i // 250}.{i % 250}:80"
                                      for i in range(self.targets)]}],
            "ga_frequency": frequency, "ga_secret": kGaKey, "log_path": logs,
            "local_ip": "127.0.0.1", "region": "bench", "log_level": level}
        if robot:
            cfg.update(robot)
        path = os.path.join(self.procs.tmp, name + ".json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        p = self.procs.Start([self.binary, "-f", path], name)
        link = os.path.join(logs, "run.log")

        def Probes():
            try:
                with open(link, "rb") as f:
                    return f.read().count(b'"action":"CheckDial"')
            except FileNotFoundError:
                return 0
        if level == "info":  # the start-up notice opens the log
            WaitFor(lambda: os.path.exists(link), "the daemon's log")
        return p, Probes


def Monit(procs, binary, name, port, hosts, delay=0, sentinel=None):
    d = os.path.join(procs.tmp, name)
    os.makedirs(d)
    rc = ["set daemon 1" + (f" with start delay {delay}" if delay else ""),
          f"set log {d}/monit.log", f"set idfile {d}/monit.id",
          f"set statefile {d}/monit.state", f"set pidfile {d}/monit.pid"]
    for i in range(hosts):
        rc += [f"check host h{i} with address 127.0.0.1",
               f"  if failed port {port} type tcp then alert"]
    if sentinel:
        rc += ["check host sentinel with address 127.0.0.1",
               f"  if failed port {sentinel} type tcp then alert"]
    path = os.path.join(d, "monitrc")
    with open(path, "w") as f:
        f.write("\n".join(rc) + "\n")
    os.chmod(path, 0o600)
    return procs.Start([binary, "-I", "-c", path], name)


def RobotEndpoint(procs, sink_binary):
    """Starts a local TLS robot endpoint with a certificate made on the spot.

    Returns the daemon's robot settings for it.
    """
    tmp = procs.tmp
    cert, key = os.path.join(tmp, "sink.pem"), os.path.join(tmp, "sink.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                    "-subj", "/CN=gatewarden bench", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    secret = secrets.token_hex(16)
    procs.Start([sink_binary, "--listen", "127.0.0.1:0", "--cert", cert, "--key", key,
                 "--secret", secret], "sink")
    addr = procs.FirstLine("sink", r"listening on https://(\S+)")
    return {"access_token": "bench-token", "secret": secret, "alarm_member": ["13800000000"],
            "ding_endpoint": f"https://{addr}", "ding_ca_file": cert}


def HelperSend(helper, robot, runs=10):
    """Runs the daemon's robot-send helper as the daemon does for each alarm text, against the
    robot endpoint. Per run: wall time and processor time in ms (wait4), and the helper's peak
    VmHWM in kB, read while it waits to write its answer into a pipe that is kept full."""
    job = json.dumps({"access_token": robot["access_token"], "secret": robot["secret"],
                      "endpoint": robot["ding_endpoint"], "ca_file": robot["ding_ca_file"],
                      "timestamp_ms": int(time.time() * 1000),
                      "content": "[gatewarden] bench-peers helper send", "at_mobiles": [],
                      "at_all": True}).encode()
    out = []
    for i in range(runs):
        r, w = os.pipe()
        filled = 0
        if i > 0:  # the first run is timed, the others are stopped before their answer for VmHWM
            os.set_blocking(w, False)
            try:
                while True:
                    filled += os.write(w, b"x" * 65536)
            except BlockingIOError:
                pass
            os.set_blocking(w, True)
        start = time.monotonic()
        p = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=w)
        os.close(w)
        p.stdin.write(job)
        p.stdin.close()
        hwm = 0
        if i > 0:
            # Blocked on the full pipe once the send is done: the peak is final then.
            while hwm == 0:
                with open(f"/proc/{p.pid}/wchan") as f:
                    if f.read().endswith("pipe_write"):
                        hwm = PeakRss(p.pid)
                time.sleep(0.005)
        answer = b""
        while chunk := os.read(r, 65536):
            answer += chunk
        os.close(r)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if answer[filled:] != b'{"ok":true}':
            sys.exit(f"bench-peers: robot-send answered {answer[filled:]!r}")
        out.append(((time.monotonic() - start) * 1000, hwm,
                    (usage.ru_utime + usage.ru_stime) * 1000))
    return out


def SmapsByMapping(smaps):
    """{mapping: [Rss, private (clean + dirty), Pss, Anonymous]} in kB."""
    per = defaultdict(lambda: [0, 0, 0, 0])
    name = None
    keys = {"Rss:": 0, "Private_Clean:": 1, "Private_Dirty:": 1, "Pss:": 2, "Anonymous:": 3}
    for line in smaps.splitlines():
        head = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            name = head[5] if len(head) > 5 else "[anonymous]"
        elif head and head[0] in keys:
            per[name][keys[head[0]]] += int(head[1])
    return per


def PrintMappings(smaps, binary, what):
    per = SmapsByMapping(smaps)
    print()
    print(f"{what} RSS by mapping (kB):")
    print(f"  {'Rss':>6} {'private':>8} {'Pss':>6} {'anon':>6}  mapping")
    total = sum(v[0] for v in per.values())
    for n, (rss, priv, pss, anon) in sorted(per.items(), key=lambda kv: -kv[1][0])[:24]:
        print(f"  {rss:>6} {priv:>8} {pss:>6} {anon:>6}  {n}")
    print(f"  {total:>6} total over {len(per)} mappings")

    # Which direct dependency brings which libraries: a library counts for a dependency when no
    # other direct dependency (and not the program itself) needs it too.
    def Closure(path):
        out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
        return {os.path.realpath(m.group(1)) for m in re.finditer(r"=> (/\S+)", out)}

    def Needed(path):
        out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
        return re.findall(r"\(NEEDED\).*\[(.+)\]", out)

    by_name = {}
    for m in re.finditer(r"(\S+) => (/\S+)", subprocess.run(["ldd", binary], capture_output=True,
                                                              text=True).stdout):
        by_name[m.group(1)] = os.path.realpath(m.group(2))
    direct = [by_name[n] for n in Needed(binary) if n in by_name]
    rss_of = {n: v[0] for n, v in per.items()}
    anon_of = {n: v[3] for n, v in per.items()}
    print()
    print(f"{what} RSS (and its anonymous part) by direct dependency, counting the libraries only "
          "it brings in (kB):")
    clos = {d: Closure(d) | {d} for d in direct}
    for d in sorted(direct, key=lambda d: -sum(rss_of.get(x, 0) for x in clos[d])):
        others = set().union(*(clos[o] for o in direct if o != d))
        own = {x for x in clos[d] if x not in others}
        kb = sum(rss_of.get(x, 0) for x in own)
        anon = sum(anon_of.get(x, 0) for x in own)
        print(f"  {kb:>6} {anon:>6}  {os.path.basename(d)} ({len(own)} libraries)")
    print(f"  ({len(by_name)} libraries mapped)")


class Goals:
    def __init__(self):
        self.ok = True

    def Check(self, text, value, limit, met):
        self.ok &= met
        print(f"  {'met ' if met else 'MISS'} {text}: {value} (goal {limit})")


def ProductionShape(procs, args, daemon, sim_addr, sim_port, sim_count):
    """The daemon as it runs in service, and monit watching the same targets once a second."""
    robot = RobotEndpoint(procs, args.sink)
    p, probes = daemon.Start("gw-prod", sim_addr, 1, robot=robot)
    # The start-up notice goes out through the robot client: TLS is set up and used.
    WaitFor(lambda: procs.Count("sink", b"=== message ") >= 1, "the start-up notice at the sink")
    mem, n, smaps = MemoryAfter(p, probes)
    cpu, _ = Window(p, probes, 6)
    notices = procs.Count("sink", b"signature:    ok\n")
    Stop(p)
    rows = {"gatewarden": (mem, n, cpu)}
    # The same with the metrics endpoint served and scraped every 2 seconds.
    port = FreePort()
    p, probes = daemon.Start("gw-prod-metrics", sim_addr, 1,
                             robot=dict(robot, metrics_listen=f"127.0.0.1:{port}"))
    scrapes = {"n": 0, "stop": False}

    def Scrape():
        while not scrapes["stop"]:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                c.request("GET", "/metrics")
                if c.getresponse().status == 200:
                    scrapes["n"] += 1
                c.close()
            except OSError:
                pass
            time.sleep(2)
    scraper = threading.Thread(target=Scrape)
    scraper.start()
    try:
        mem, n, _ = MemoryAfter(p, probes)
        cpu, _ = Window(p, probes, 6)
    finally:
        scrapes["stop"] = True
        scraper.join()
    Stop(p)
    if scrapes["n"] < 1:
        sys.exit("bench-peers: no scrape of the metrics endpoint succeeded")
    rows["gatewarden, metrics"] = (mem, n, cpu)
    if notices < 1:
        sys.exit("bench-peers: the robot endpoint got no correctly signed message")
    if not args.daemon_only:
        base = sim_count()
        p = Monit(procs, args.monit, "monit-prod", sim_port, args.targets)
        checks = lambda: sim_count() - base
        mem, n, _ = MemoryAfter(p, checks)
        cpu, _ = Window(p, checks, 6)
        Stop(p)
        rows["monit"] = (mem, n, cpu)

    print(f"Production shape: {args.targets} targets checked every second; the daemon with robot "
          f"credentials, a TLS robot endpoint (ding-sink) and log files; memory in kB after "
          f"2,000 probes, processor time in microseconds per probe")
    print(f"{'program':20} {'VmRSS':>8} {'RssAnon':>8} {'(probes)':>8} {'cpu/probe':>10}")
    for name, ((rss, anon), n, c) in rows.items():
        print(f"{name:20} {rss:>8} {anon:>8} {n:>8} {c:>10.1f}")
    goals = Goals()
    if "monit" in rows:
        (gr, ga), (mr, ma) = rows["gatewarden"][0], rows["monit"][0]
        print("ratios:")
        goals.Check("VmRSS vs monit", f"{gr / mr:.2f}x", "<= 1.2x; aim < 1", gr / mr <= 1.2)
        goals.Check("RssAnon vs monit", f"{ga / ma:.2f}x", "<= 1", ga <= ma)
    PrintMappings(smaps, args.gatewarden, "production-shape daemon")

    # What one alarm text costs besides: the helper process that makes the send.
    helper = os.path.join(os.path.dirname(args.gatewarden), "lib", "gatewarden", "robot-send")
    if not os.path.exists(helper):
        helper = os.path.join(os.path.dirname(args.gatewarden), "..", "lib", "gatewarden",
                              "robot-send")
    sends = HelperSend(helper, robot)
    print()
    print(f"each alarm text runs the robot-send helper for one TLS request to the endpoint, "
          f"then it exits: {sends[0][0]:.1f} ms wall, "
          f"{sum(x[2] for x in sends) / len(sends):.1f} ms processor (mean of {len(sends)}), "
          f"peak RSS {max(x[1] for x in sends[1:])} kB")
    return goals.ok


def Median(values):
    v = sorted(values)
    return v[len(v) // 2]


def CaptureRequest(procs, args):
    """The request a probe sends (80 bytes with a 12-byte off address), taken from the daemon
    itself; the simulator answers it like any probe, whatever its id and time."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(8)
    lst.settimeout(30)
    logs = os.path.join(procs.tmp, "capture-logs")
    os.makedirs(logs)
    path = os.path.join(procs.tmp, "capture.json")
    with open(path, "w") as f:
        json.dump({"ga_addr": [{"name": "capture", "switch": True,
                                "up_addr": [f"127.0.0.1:{lst.getsockname()[1]}"],
                                "off_addr": ["127.0.0.1:80"]}],
                   "ga_frequency": -1, "ga_secret": kGaKey, "log_path": logs,
                   "local_ip": "127.0.0.1"}, f)
    p = procs.Start([args.gatewarden, "-f", path], "capture")
    c, _ = lst.accept()
    c.settimeout(10)
    request = b""
    while len(request) < 80:
        chunk = c.recv(80 - len(request))
        if not chunk:
            break
        request += chunk
    c.close()
    lst.close()
    Stop(p)
    if len(request) != 80:
        sys.exit(f"bench-peers: captured a {len(request)}-byte request, not 80")
    req_file = os.path.join(procs.tmp, "request.bin")
    with open(req_file, "wb") as f:
        f.write(request)
    return req_file


def StraceCounts(path):
    """{syscall: calls} from the summary of strace -c."""
    out = {}
    with open(path) as f:
        for line in f:
            head = line.split()
            if len(head) >= 5 and re.match(r"^[0-9.]+$", head[0]) and head[-1] != "total":
                out[head[-1]] = int(head[3])
    return out


def DaemonSyscalls(tmp, p, count, seconds=3):
    """System calls per probe of a running daemon, all threads: strace attached for a window
    (not during the timed windows: tracing costs far more than it counts), {syscall: per probe}.
    The daemon is stopped while strace attaches and detaches, so that the calls counted and the
    probes counted belong to the same window."""
    out, err = os.path.join(tmp, f"strace-{p.pid}.txt"), os.path.join(tmp, f"strace-{p.pid}.err")
    p.send_signal(signal.SIGSTOP)
    with open(err, "wb") as e:
        st = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(p.pid)], stderr=e)

    def Attached():
        with open(err, "rb") as f:
            return b" attached" in f.read()
    WaitFor(Attached, "strace to attach")
    n0 = count()
    p.send_signal(signal.SIGCONT)
    time.sleep(seconds)
    p.send_signal(signal.SIGSTOP)
    n1 = count()
    st.send_signal(signal.SIGINT)
    st.wait()
    p.send_signal(signal.SIGCONT)
    if n1 <= n0:
        sys.exit("bench-peers: no probes while counting system calls")
    return {k: v / (n1 - n0) for k, v in StraceCounts(out).items()}


def FloorSyscalls(args, tmp, mode, port, *extra):
    """System calls per exchange of the floor: two traced runs, their difference, so that the
    program's own start-up drops out (each run makes n / 10 warm-up exchanges before its n)."""
    counts = []
    for n in (1000, 2000):
        out = os.path.join(tmp, f"strace-floor-{mode}-{n}.txt")
        subprocess.run(["strace", "-f", "-c", "-o", out, args.floor, mode, port, str(n), *extra],
                       capture_output=True, check=True)
        counts.append(StraceCounts(out))
    return {k: (counts[1].get(k, 0) - counts[0].get(k, 0)) / 1100
            for k in set(counts[0]) | set(counts[1])}


def DaemonRound(procs, daemon, sim_addr, sim_count, refused, tag, syscalls):
    """One round of the daemon's figures: memory idle and after 2,000 probes, processor time per
    probe healthy and refused, at log level info and warning; with syscalls, also the system
    calls per probe of each (in runs of their own)."""
    f, calls = {}, {}
    p, _ = daemon.Start(f"gw-idle{tag}", sim_addr, 3600)
    time.sleep(2)
    f["idle"] = Memory(p.pid)
    Stop(p)
    for level in ("info", "warning"):
        # Healthy probes are counted by the simulator (it answers each one), refused ones by the
        # warning each writes (warnings are written at once).
        base = sim_count()
        healthy = lambda: sim_count() - base
        p, _ = daemon.Start(f"gw-ok-{level}{tag}", sim_addr, -1, level)
        if level == "info":
            f["after"], f["n_after"], _ = MemoryAfter(p, healthy)
        else:
            WaitFor(lambda: healthy() > 1000, "probes at level warning")
        f[f"ok_{level}"], _ = Window(p, healthy, 6)
        if syscalls:
            calls[f"ok_{level}"] = DaemonSyscalls(procs.tmp, p, healthy)
        Stop(p)
        p, probes = daemon.Start(f"gw-refused-{level}{tag}", refused, -1, level)
        WaitFor(lambda: probes() > 1000, f"refused probes at level {level}")
        f[f"ref_{level}"], _ = Window(p, probes, 6)
        if syscalls:
            calls[f"ref_{level}"] = DaemonSyscalls(procs.tmp, p, probes)
        Stop(p)
    return f, calls


def PeerRound(procs, args, sim_addr, sim_port, sim_count, refused, rport, tag):
    """One round of the peers' figures: {peer: (idle, after, n_after, ok_cpu, ref_cpu)}."""
    rows = {}
    # --- prometheus-blackbox-exporter -----------------------------------------------------------
    # Driven over loopback by one keep-alive HTTP client in this process, so that the client's
    # cost is not counted.
    cfgp = os.path.join(procs.tmp, f"blackbox{tag}.yml")
    with open(cfgp, "w") as f:
        f.write("modules:\n  tcp:\n    prober: tcp\n    timeout: 2s\n")
    port = FreePort()
    p = procs.Start([args.exporter, f"--config.file={cfgp}",
                     f"--web.listen-address=127.0.0.1:{port}"], f"blackbox{tag}")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def Up():
        try:
            conn.request("GET", "/-/healthy")
            r = conn.getresponse()
            r.read()
            return r.status == 200
        except OSError:
            conn.close()
            return False
    WaitFor(Up, "the exporter")
    time.sleep(2)
    idle = Memory(p.pid)
    done = [0]

    def ProbeN(target, n, want):
        for _ in range(n):
            conn.request("GET", f"/probe?module=tcp&target={target}")
            body = conn.getresponse().read()
            if f"\nprobe_success {want}\n".encode() not in body:
                sys.exit(f"bench-peers: unexpected exporter answer for {target}: {body[:300]!r}")
            done[0] += 1
    ProbeN(sim_addr, 2000, 1)
    after, n_after = Memory(p.pid), done[0]

    def Measured(target, n, want):
        c0 = CpuSeconds(p.pid)
        ProbeN(target, n, want)
        return (CpuSeconds(p.pid) - c0) / n * 1e6
    ok_cpu = Measured(sim_addr, 5000, 1)
    ref_cpu = Measured(refused, 5000, 0)
    conn.close()
    Stop(p)
    rows["blackbox-exporter"] = (idle, after, n_after, ok_cpu, ref_cpu)

    # --- monit ----------------------------------------------------------------------------------
    hosts = max(args.targets, 500)  # monit checks once a second: enough checks for a window
    p = Monit(procs, args.monit, f"monit-idle{tag}", sim_port, hosts, delay=3600)
    time.sleep(3)
    idle = Memory(p.pid)
    Stop(p)
    base = sim_count()
    p = Monit(procs, args.monit, f"monit-ok{tag}", sim_port, hosts)
    checks = lambda: sim_count() - base
    after, n_after, _ = MemoryAfter(p, checks)
    ok_cpu, _ = Window(p, checks, 12)
    Stop(p)
    base = sim_count()
    # The refused checks leave no trace; one healthy sentinel host counts the cycles.
    p = Monit(procs, args.monit, f"monit-refused{tag}", rport, hosts, sentinel=sim_port)
    cycles = lambda: (sim_count() - base) * (hosts + 1)
    WaitFor(lambda: cycles() > 0, "monit's first cycle")
    ref_cpu, _ = Window(p, cycles, 12)
    Stop(p)
    rows["monit"] = (idle, after, n_after, ok_cpu, ref_cpu)
    return rows, hosts


def MedianRow(rows):
    """The median of each figure of a program's rows (memory pairs figure by figure)."""
    (idle, after, n, ok, ref) = zip(*rows)
    pair = lambda ps: (Median([x[0] for x in ps]), Median([x[1] for x in ps]))
    return (pair(idle), pair(after), Median(n), Median(ok), Median(ref))


kRounds = 3


def ProbeCosts(procs, args, daemon, sim_addr, sim_port, sim_count):
    """Memory idle and after 2,000 back-to-back probes, and processor time per probe, for the
    daemon (no robot, no database) at log level info and warning, the exporter, monit and the
    bare system calls: the median of three rounds of each figure. Then the system calls per probe
    of the daemon and of the floor, counted in runs of their own."""
    refused = f"127.0.0.1:{FreePort()}"  # nobody listens here
    rport = refused.split(":")[1]
    req_file = CaptureRequest(procs, args)
    tracing = shutil.which("strace") is not None

    def Floor(mode, port, *extra):
        out = subprocess.run([args.floor, mode, port, "20000", *extra], capture_output=True,
                             text=True, check=True).stdout.split()
        if out[1] != "0":
            sys.exit(f"bench-peers: {out[1]} floor exchanges failed ({mode})")
        return float(out[0])

    gw_rounds, peer_rounds, floor_rounds, calls = [], defaultdict(list), [], {}
    hosts = 0
    for r in range(kRounds):
        tag = f"-{r + 1}"
        f, c = DaemonRound(procs, daemon, sim_addr, sim_count, refused, tag,
                           tracing and r == 0)
        gw_rounds.append(f)
        calls.update(c)
        if not args.probes_only:
            rows, hosts = PeerRound(procs, args, sim_addr, sim_port, sim_count, refused, rport,
                                    tag)
            for name, row in rows.items():
                peer_rounds[name].append(row)
        floor_rounds.append((Floor("ok", sim_port, req_file), Floor("refused", rport),
                             Floor("ok-daemon", sim_port, req_file),
                             Floor("refused-daemon", rport,
                                   os.path.join(procs.tmp, "floor-daemon.log"))))
    if tracing:
        calls["floor_ok"] = FloorSyscalls(args, procs.tmp, "ok", sim_port, req_file)
        calls["floor_ref"] = FloorSyscalls(args, procs.tmp, "refused", rport)

    g = {k: Median([f[k] for f in gw_rounds]) for k in gw_rounds[0] if k not in ("idle", "after")}
    for k in ("idle", "after"):
        g[k] = (Median([f[k][0] for f in gw_rounds]), Median([f[k][1] for f in gw_rounds]))
    floor_ok = Median([x[0] for x in floor_rounds])
    floor_ref = Median([x[1] for x in floor_rounds])
    bare_ok = Median([x[2] for x in floor_rounds])
    bare_ref = Median([x[3] for x in floor_rounds])
    rows = {"gatewarden": (g["idle"], g["after"], g["n_after"], g["ok_info"], g["ref_info"])}
    for name, rs in peer_rounds.items():
        rows[name] = MedianRow(rs)

    # --- the table ------------------------------------------------------------------------------
    print()
    print(f"GA probes on loopback, {args.targets} targets per program"
          f"{f' (monit {hosts})' if hosts else ''}, back to back; the daemon without robot or "
          f"database; memory in kB, processor time (user + system of the whole process) in "
          f"microseconds per probe; each figure the median of {kRounds} rounds")
    print(f"{'':20} {'idle':>17} {'after 2,000 probes':>26} {'cpu/probe':>22}")
    print(f"{'program':20} {'VmRSS':>8} {'RssAnon':>8} {'VmRSS':>8} {'RssAnon':>8} "
          f"{'(probes)':>8} {'healthy':>10} {'refused':>10}")
    for name, ((ir, ia), (ar, aa), n, okc, refc) in rows.items():
        print(f"{name:20} {ir:>8} {ia:>8} {ar:>8} {aa:>8} {n:>8} {okc:>10.1f} {refc:>10.1f}")
    print(f"{'gatewarden (warning)':20} {'':>8} {'':>8} {'':>8} {'':>8} {'':>8} "
          f"{g['ok_warning']:>10.1f} {g['ref_warning']:>10.1f}")
    print(f"{'syscall floor':20} {'':>8} {'':>8} {'':>8} {'':>8} {'':>8} {floor_ok:>10.1f} "
          f"{floor_ref:>10.1f}")
    print(f"{'daemon calls, bare':20} {'':>8} {'':>8} {'':>8} {'':>8} {'':>8} {bare_ok:>10.1f} "
          f"{bare_ref:>10.1f}")
    print("  rounds (healthy/refused, info; healthy/refused, warning; floor; daemon calls, bare):")
    for f, (fo, fr, bo, br) in zip(gw_rounds, floor_rounds):
        print(f"    {f['ok_info']:.1f}/{f['ref_info']:.1f}; {f['ok_warning']:.1f}/"
              f"{f['ref_warning']:.1f}; {fo:.1f}/{fr:.1f}; {bo:.1f}/{br:.1f}")
    print("  daemon calls, bare: the floor's exchange made with the daemon's own system calls and "
          "nothing else\n  (non-blocking connect and its poll(2) waits; refused: the error read "
          "and one 600-byte log\n  append for the two warning lines). What the daemon spends over "
          "it is its own work, per probe:")
    for label, key, bare, floor in (("healthy, info", "ok_info", bare_ok, floor_ok),
                                    ("healthy, warning", "ok_warning", bare_ok, floor_ok),
                                    ("refused, info", "ref_info", bare_ref, floor_ref),
                                    ("refused, warning", "ref_warning", bare_ref, floor_ref)):
        print(f"    {label:17} {g[key]:6.1f} us = bare calls {bare:5.1f} "
              f"({bare / floor:.2f}x the floor) + own work {g[key] - bare:5.1f}")

    if calls:
        cols = [("floor", "floor_ok"), ("info", "ok_info"), ("warning", "ok_warning"),
                ("floor", "floor_ref"), ("info", "ref_info"), ("warning", "ref_warning")]
        names = sorted({k for _, c in cols for k, v in calls[c].items() if v >= 0.005},
                       key=lambda k: (-calls["ok_info"].get(k, 0), k))
        print()
        print("system calls per probe (strace -f -c, all threads, in runs of their own); the "
              "daemon's healthy and refused probes at log level info and warning")
        print(f"{'':14} {'healthy':>26} {'refused':>26}")
        print(f"{'syscall':14} " + " ".join(f"{h:>8}" for h, _ in cols))
        for k in names:
            print(f"{k:14} " + " ".join(f"{calls[c].get(k, 0):>8.2f}" for _, c in cols))
        print(f"{'total':14} " + " ".join(
            f"{sum(v for v in calls[c].values() if v >= 0.005):>8.2f}" for _, c in cols))
    else:
        print("(strace is missing: no count of system calls)")

    goals = Goals()
    print("ratios (cpu per probe vs the floor):")
    for label, key, floor, limit in (("healthy, info", "ok_info", floor_ok, 1.5),
                                     ("refused, info", "ref_info", floor_ref, 1.5),
                                     ("healthy, warning", "ok_warning", floor_ok, 1.2),
                                     ("refused, warning", "ref_warning", floor_ref, 1.2)):
        r = g[key] / floor
        goals.Check(f"{label}", f"{r:.2f}x", f"<= {limit}x", r <= limit)
    if "monit" in rows:
        gw, bb, mo = rows["gatewarden"], rows["blackbox-exporter"], rows["monit"]
        for label, i in (("idle", 0), ("after 2,000 probes", 1)):
            for peer, row in (("blackbox-exporter", bb), ("monit", mo)):
                r = gw[i][0] / row[i][0]
                goals.Check(f"VmRSS {label} vs {peer}", f"{r:.2f}x", "< 1", r < 1)
            r = gw[i][1] / bb[i][1]
            goals.Check(f"RssAnon {label} vs blackbox-exporter", f"{r:.3f}x", "<= 0.25",
                        r <= 0.25)
        print(f"  (for scale: cpu per probe vs blackbox-exporter healthy {gw[3] / bb[3]:.2f}x, "
              f"refused {gw[4] / bb[4]:.2f}x; vs monit healthy {gw[3] / mo[3]:.2f}x, refused "
              f"{gw[4] / mo[4]:.2f}x)")
    return goals.ok


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("gatewarden", "sim", "sink", "floor", "exporter", "monit"):
        p.add_argument("--" + name, required=name in ("gatewarden", "sim", "sink"))
    p.add_argument("--targets", type=int, default=200)
    p.add_argument("--daemon-only", action="store_true",
                   help="the daemon in the production shape only, without the peers")
    p.add_argument("--probes-only", action="store_true",
                   help="the cost of a probe, the daemon's and the floor's only")
    args = p.parse_args(argv)
    if args.probes_only and not args.floor:
        p.error("--floor is needed with --probes-only")
    if not (args.daemon_only or args.probes_only) and not (args.floor and args.exporter and
                                                           args.monit):
        p.error("--floor, --exporter and --monit are needed unless --daemon-only")

    with tempfile.TemporaryDirectory(prefix="gw-bench-peers.") as tmp:
        procs = Procs(tmp)
        key = os.path.join(tmp, "ga.key")
        with open(key, "w") as f:
            f.write(kGaKey + "\n")
        try:
            procs.Start([args.sim, "--listen", "127.0.0.1:0", "--key-file", key, "--mode", "ok"],
                        "sim")
            sim_addr = procs.FirstLine("sim", r"listening on (\S+)")
            sim_port = sim_addr.split(":")[1]
            sim_count = lambda: procs.Count("sim", b" peer=")
            daemon = Daemon(procs, args.gatewarden, args.targets)
            ok = True
            if not args.probes_only:
                ok &= ProductionShape(procs, args, daemon, sim_addr, sim_port, sim_count)
            if not args.daemon_only:
                ok &= ProbeCosts(procs, args, daemon, sim_addr, sim_port, sim_count)
        finally:
            procs.StopAll()
    print()
    if args.daemon_only:
        print("the daemon alone: no goal judged")
    else:
        print("all goals met" if ok else "some goals missed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
