"""The fleet path at fleet size: N daemons, two clustered Alertmanagers, the relay, the robot sink.

    bench_fleet.py --gatewarden BIN --relay BIN --sim BIN --sink BIN --alertmanager BIN [--hosts N]

Run through scripts/bench-fleet, which builds what this needs; the header of that script says what
is measured.
"""

import argparse
import datetime
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_incident import ParseSink  # noqa: E402
from bench_peers import Procs, Stop, WaitFor  # noqa: E402

kGaKey = "bench-fleet-ga-key"
kOffs = [f"10.20.0.{i + 1}:443" for i in range(10)]
kRobotPerMinute = 20
kToken = secrets.token_hex(16)
kTick = os.sysconf("SC_CLK_TCK")
# An IPv4 address with an optional port, or a range of them ("first~last").
kAddr = re.compile(r"(\d+\.\d+\.\d+\.\d+)(?::(\d+))?(?:~(\d+\.\d+\.\d+\.\d+)(?::\d+)?)?")
kLost = re.compile(r"(\d+) 条告警未能发送")


def HostIp(h):
    return f"10.9.{h // 250}.{h % 250 + 1}"


def FreePort():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def IpInt(ip):
    a, b, c, d = (int(x) for x in ip.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def IntIp(n):
    return ".".join(str((n >> s) & 255) for s in (24, 16, 8, 0))


def Addresses(line):
    """Every address a line names, ranges expanded, as "ip" or "ip:port"."""
    out = []
    for m in kAddr.finditer(line):
        ip, port, last = m.group(1), m.group(2), m.group(3)
        ips = [ip]
        if last and 0 <= IpInt(last) - IpInt(ip) <= 65536:
            ips = [IntIp(n) for n in range(IpInt(ip), IpInt(last) + 1)]
        out += [f"{i}:{port}" if port else i for i in ips]
    return out


def Read(taken, ups):
    """What the group read: for each message, its time and the (host, up, off) it names as firing
    and as resolved. A line names the hosts, nodes and far-side addresses in it (of each alert, or of
    a line of ranges); the node may come from the message's first line (its group labels)."""
    out = []
    for when, lines in taken:
        firing, resolved, section, up = set(), set(), None, None
        named_hosts = set()
        for i, line in enumerate(lines):
            if line.startswith("[FIRING"):
                section = "firing"
            elif line.startswith("[RESOLVED"):
                section = "resolved"
            elif "no longer reported" in line:
                section = "silent"
            addrs = Addresses(line)
            hosts = [a for a in addrs if a.startswith("10.9.")]
            named_hosts.update(hosts)
            line_ups = [a for a in addrs if a in ups]
            offs = [a for a in addrs if a.startswith("10.20.")]
            if i == 0 and line_ups:
                up = line_ups[0]
            pairs = {(h, u, o) for h in hosts for u in (line_ups or ([up] if up else []))
                     for o in offs}
            if section == "firing":
                firing |= pairs
            elif section == "resolved":
                resolved |= pairs
        text = "\n".join(lines)
        out.append({"when": when, "firing": firing, "resolved": resolved, "hosts": named_hosts,
                    "text": text, "lost": sum(int(m.group(1)) for m in kLost.finditer(text))})
    return out


def FirstCall(logs):
    """The local time of the host's first alarm decision (its first "call" entry), or None."""
    try:
        with open(os.path.join(logs, "run.log"), encoding="utf-8") as f:
            for raw in f:
                if '"alarm":"call"' in raw:
                    t = datetime.datetime.strptime(json.loads(raw)["time"], "%b %d %H:%M:%S.%f")
                    return t.replace(year=datetime.datetime.now().year)
    except FileNotFoundError:
        pass
    return None


def Usage(pid):
    """CPU seconds (own, and of the children it has reaped) and VmRSS in KiB; None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    own = (int(fields[11]) + int(fields[12])) / kTick
    children = (int(fields[13]) + int(fields[14])) / kTick
    return own, children, rss


class Watch:
    """CPU at marks and the peak VmRSS of a group of processes."""

    def __init__(self, pids):
        self.pids = list(pids)
        self.peak = {p: 0 for p in self.pids}
        self.last = {}

    def Sample(self):
        for p in self.pids:
            u = Usage(p)
            if u:
                self.last[p] = u
                self.peak[p] = max(self.peak[p], u[2])

    def Cpu(self):
        """Own and children's CPU seconds, summed over the group (a dead one: its last sample)."""
        self.Sample()
        own = sum(u[0] for u in self.last.values())
        children = sum(u[1] for u in self.last.values())
        return own, children

    def Rss(self):
        peaks = [v for v in self.peak.values() if v]
        return (max(peaks) if peaks else 0), (sum(peaks) / len(peaks) if peaks else 0)


def AmYaml(relay, group_wait, group_interval):
    # doc/fleet.md's configuration; the heartbeats go to no chat.
    return f"""global:
  resolve_timeout: 5m
route:
  receiver: ops-robot
  group_by: [alertname, up]
  group_wait: {group_wait}
  group_interval: {group_interval}
  repeat_interval: 4h
  routes:
    - matchers: ['alertname="GatewardenHeartbeat"']
      receiver: nobody
      group_by: [instance]
receivers:
  - name: ops-robot
    webhook_configs:
      - url: http://{relay}/alertmanager/ops
        send_resolved: true
        max_alerts: 0
        http_config:
          authorization:
            credentials: {kToken}
  - name: nobody
"""


def AmAlerts(port, name):
    url = f"http://127.0.0.1:{port}/api/v2/alerts?filter=alertname%3D%22{name}%22"
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)
    except OSError:
        return []


class Sims:
    """The two proxy nodes, on fixed ports, restarted healthy or failing."""

    def __init__(self, sim, key, tmp):
        self.sim, self.key, self.tmp = sim, key, tmp
        self.ports = [FreePort(), FreePort()]
        self.procs = []

    def Set(self, failing):
        for p in self.procs:
            Stop(p)
        mode = ["--mode", "code", "--code", "3", "--errmsg", "off address unreachable"] \
            if failing else ["--mode", "ok"]
        self.procs = [subprocess.Popen([self.sim, "--listen", f"127.0.0.1:{port}", "--key-file",
                                        self.key, "--max-conns", "1024"] + mode,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                      for port in self.ports]
        time.sleep(0.3)

    def ups(self):
        return [f"127.0.0.1:{p}" for p in self.ports]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("gatewarden", "relay", "sim", "sink", "alertmanager"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--hosts", type=int, default=100)
    p.add_argument("--group-wait", default="30s")
    p.add_argument("--group-interval", default="5m")
    p.add_argument("--kill-watch", type=int, default=300,
                   help="seconds after the kill before the heal")
    p.add_argument("--relay-extra", default="{}",
                   help="JSON object merged into the relay's configuration")
    p.add_argument("--keep", action="store_true", help="keep the working directory")
    args = p.parse_args(argv)
    n = args.hosts

    tmp = tempfile.mkdtemp(prefix="gw-bench-fleet.")
    procs = Procs(tmp)
    sims = None
    try:
        key = os.path.join(tmp, "ga.key")
        with open(key, "w") as f:
            f.write(kGaKey + "\n")
        cert, pkey = os.path.join(tmp, "sink.pem"), os.path.join(tmp, "sink.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=gatewarden bench", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", pkey, "-out", cert], check=True, capture_output=True)
        secret = secrets.token_hex(16)
        procs.Start([args.sink, "--listen", "127.0.0.1:0", "--cert", cert, "--key", pkey,
                     "--secret", secret, "--max-per-minute", str(kRobotPerMinute)], "sink")
        sink_addr = procs.FirstLine("sink", r"listening on https://(\S+)")
        sink_out = os.path.join(tmp, "sink.out")

        relay_addr = f"127.0.0.1:{FreePort()}"
        relay_cfg = {"listen": relay_addr, "webhook_token": kToken, "local_ip": "10.8.0.1",
                     "log_path": os.path.join(tmp, "relay-logs"),
                     "robots": {"ops": {"access_token": "bench-token", "secret": secret,
                                        "ding_endpoint": f"https://{sink_addr}",
                                        "ding_ca_file": cert,
                                        "ding_max_per_minute": kRobotPerMinute}}}
        am_web = [FreePort(), FreePort()]
        am_cluster = [FreePort(), FreePort()]
        relay_cfg.update(json.loads(args.relay_extra.replace(
            "$AM1", f"http://127.0.0.1:{am_web[0]}").replace(
            "$AM2", f"http://127.0.0.1:{am_web[1]}")))
        with open(os.path.join(tmp, "relay.json"), "w") as f:
            json.dump(relay_cfg, f)
        relay = procs.Start([args.relay, "-f", os.path.join(tmp, "relay.json")], "relay")

        with open(os.path.join(tmp, "am.yml"), "w") as f:
            f.write(AmYaml(relay_addr, args.group_wait, args.group_interval))
        ams = []
        for i in range(2):
            argv_am = [args.alertmanager, "--config.file=" + os.path.join(tmp, "am.yml"),
                       "--storage.path=" + os.path.join(tmp, f"am{i}"),
                       f"--web.listen-address=127.0.0.1:{am_web[i]}",
                       f"--cluster.listen-address=127.0.0.1:{am_cluster[i]}",
                       f"--cluster.advertise-address=127.0.0.1:{am_cluster[i]}",
                       f"--cluster.peer=127.0.0.1:{am_cluster[1 - i]}"]
            ams.append(procs.Start(argv_am, f"am{i}"))

        sims = Sims(args.sim, key, tmp)
        sims.Set(failing=False)
        ups = sims.ups()

        hosts = []
        for h in range(n):
            logs = os.path.join(tmp, f"host{h}-logs")
            os.makedirs(logs)
            cfg = {"ga_addr": [{"name": "fleet", "switch": True, "up_addr": ups,
                                "off_addr": kOffs}],
                   "ga_frequency": 1, "ga_alarm_time": 1, "ga_suppress_time": 10,
                   "ga_secret": kGaKey, "log_path": logs, "local_ip": HostIp(h),
                   "region": "bench",
                   "alertmanager_urls": [f"http://127.0.0.1:{port}" for port in am_web]}
            path = os.path.join(tmp, f"host{h}.json")
            with open(path, "w") as f:
                json.dump(cfg, f)
            hosts.append((procs.Start([args.gatewarden, "-f", path], f"host{h}"), logs))
        daemons = Watch(p.pid for p, _ in hosts)
        others = {"relay": Watch([relay.pid]), "alertmanager": Watch([a.pid for a in ams])}

        print(f"fleet: {n} hosts, 2 proxy nodes x {len(kOffs)} far-side addresses "
              f"({2 * n * len(kOffs)} pairs), two clustered Alertmanagers (group_wait "
              f"{args.group_wait}, group_interval {args.group_interval}), the relay, the robot "
              f"sink ({kRobotPerMinute} a minute)")
        WaitFor(lambda: all(len(AmAlerts(port, "GatewardenHeartbeat")) >= n for port in am_web),
                "every heartbeat in both Alertmanagers", timeout=180)
        time.sleep(5)

        def Tick(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                daemons.Sample()
                for w in others.values():
                    w.Sample()
                time.sleep(min(2, max(0, end - time.monotonic())))

        want = {(HostIp(h), u, o) for h in range(n) for u in ups for o in kOffs}
        cpu0 = daemons.Cpu()
        cut_at = datetime.datetime.now()
        sims.Set(failing=True)
        Tick(60)
        victim = HostIp(0)
        kill_at = datetime.datetime.now()
        hosts[0][0].send_signal(signal.SIGKILL)
        hosts[0][0].wait()
        Tick(args.kill_watch)
        cpu1 = daemons.Cpu()
        # What Alertmanager holds of the dead host just before the heal: alerts it no longer holds
        # as active were resolved there, whatever the text showed.
        victim_active = len([a for a in AmAlerts(am_web[0], "GatewardenPathDown")
                             if a["labels"].get("instance") == victim])
        outage = (datetime.datetime.now() - cut_at).total_seconds()
        heal_at = datetime.datetime.now()
        sims.Set(failing=False)
        live = {t for t in want if t[0] != victim}

        def Resolved():
            # Every live pair read as resolved, or each node's group resolved (a text that names
            # only some of its alerts says no more later).
            read = Read(ParseSink(sink_out), set(ups))
            done, nodes = set(), set()
            for m in read:
                if m["when"] >= heal_at:
                    done |= m["resolved"]
                    head = m["text"].split("\n", 1)[0]
                    if head.startswith("[RESOLVED"):
                        nodes |= {u for u in ups if f"up={u}" in head}
            return live <= done or nodes == set(ups)
        end = time.monotonic() + 60 + 2 * 300
        while time.monotonic() < end and not Resolved():
            Tick(5)
        Tick(5)

        read = Read(ParseSink(sink_out), set(ups))
        firing = set().union(*[m["firing"] for m in read if m["when"] < heal_at]) & want
        first_call = min(filter(None, (FirstCall(logs) for _, logs in hosts)), default=None)
        first_msg = next((m["when"] for m in read if m["firing"]), None)
        healed = [m["when"] for m in read if m["when"] >= heal_at and m["resolved"]]
        all_healed = None
        done = set()
        for m in read:
            if m["when"] >= heal_at:
                done |= m["resolved"]
                if all_healed is None and live <= done:
                    all_healed = m["when"]
        named = next((m["when"] for m in read if m["when"] >= kill_at and victim in m["hosts"]
                      and re.search(r"[Ss]ilent|GatewardenHeartbeat|沉默|失联", m["text"])), None)
        false_recoveries = set().union(*[m["resolved"] for m in read
                                         if cut_at <= m["when"] < heal_at]) & want
        lost = sum(m["lost"] for m in read)

        def Delay(a, b):
            return f"{(b - a).total_seconds():.1f} s" if a and b else "never"
        print(f"  messages: {len(read)} ({sum(1 for m in read if m['when'] < heal_at)} during "
              f"the outage)")
        print(f"  (host, pair) alerts readable: {len(firing)} of {len(want)}")
        print(f"  first alarm decision -> first message: {Delay(first_call, first_msg)}")
        print(f"  heal -> first resolved message: "
              f"{Delay(heal_at, healed[0] if healed else None)}; every live pair resolved: "
              f"{Delay(heal_at, all_healed)}")
        print(f"  kill -> message naming {victim} as silent: {Delay(kill_at, named)}"
              f"{'' if named else f' (watched {args.kill_watch} s)'}")
        print(f"  false recoveries (resolved while cut): {len(false_recoveries)} (host, pair)"
              f"{', of the killed host: ' + str(sum(1 for t in false_recoveries if t[0] == victim)) if false_recoveries else ''}")
        print(f"  the killed host's path alerts still active in Alertmanager at the heal: "
              f"{victim_active} of {2 * len(kOffs)}")
        print(f"  lost texts: {lost}")
        own, helpers = cpu1[0] - cpu0[0], cpu1[1] - cpu0[1]
        rss_max, rss_mean = daemons.Rss()
        print(f"  daemons over the {outage:.0f} s outage: {own:.1f} CPU s own, {helpers:.1f} CPU s "
              f"in their helpers (the Alertmanager posts): {helpers / own if own else 0:.2f} of "
              f"their own; VmRSS peak {rss_max / 1024:.1f} MiB (mean of peaks "
              f"{rss_mean / 1024:.1f} MiB)")
        for name, w in others.items():
            o, c = w.Cpu()
            mx, _ = w.Rss()
            print(f"  {name}: {o + c:.1f} CPU s over the run (helpers included), VmRSS peak "
                  f"{mx / 1024:.1f} MiB")
    finally:
        if sims:
            for p in sims.procs:
                Stop(p)
        procs.StopAll()
        if args.keep:
            print(f"  kept {tmp}")
        else:
            subprocess.run(["rm", "-rf", tmp])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
