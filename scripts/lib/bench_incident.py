"""An incident as the group sees it: dead proxy nodes with far-side addresses each.

    bench_incident.py --gatewarden BIN --sim BIN --sink BIN [--hosts-list 1,3]
                      [--incidents 2x10,60x5]

Run through scripts/bench-incident, which builds what this needs; the header of that script says
what is measured.
"""

import argparse
import datetime
import json
import os
import re
import secrets
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_peers import Procs, WaitFor  # noqa: E402

kGaKey = "bench-incident-ga-key"
kRobotPerMinute = 20
# A run without the key that keeps every text takes the robot's rate to drain (300 texts: 15
# minutes); it is measured for this long and reports what was still held.
kRunLimit = 120
kBlock = re.compile(r"=== message \d+ at (\S+ \S+)\n(.*?)(?=\n=== message |\Z)", re.S)
kOwn = re.compile(r"^(10\.9\.0\.\d+)\[incident\]跨境最近 \d+ 次失败: \[(\S+?)\]->\[(\S+?)\]$")
kHead = re.compile(r"^(10\.9\.0\.\d+)\[incident\]跨境节点 \[(\S+?)\] 共 \d+ 条路径告警:$")
kLine = re.compile(r"^\d+\. \[(\S+?)\]->\[(\S+?)\] 最近 \d+ 次失败: ")
kLost = re.compile(r"^\[gatewarden\] (\d+) 条告警未能发送 \(.*?\), 详见 (10\.9\.0\.\d+) 日志$")
kHost = re.compile(r"(10\.9\.0\.\d+)")


def ParseSink(path):
    """The messages the robot took: (arrival, content lines) of each, in order."""
    with open(path, encoding="utf-8", errors="replace") as f:
        out = f.read()
    taken = []
    for m in kBlock.finditer(out):
        block = m.group(2)
        if '"errcode":0,' not in block.split("\n", 4)[3]:
            continue  # refused (throttled): the group never saw it
        content = block.split("content:\n", 1)[1]
        lines = [l[4:] for l in content.split("\n") if l.startswith("    ")]
        taken.append((datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f"), lines))
    return taken


def Tally(taken, host):
    """What reached the group from one host: pairs, lost texts reported, messages, last arrival."""
    pairs, lost, messages, last = set(), 0, 0, None
    for when, lines in taken:
        mine = False
        up = None
        for line in lines:
            if (m := kOwn.match(line)) and m.group(1) == host:
                pairs.add((m.group(2), m.group(3)))
                mine, up = True, None
            elif (m := kHead.match(line)):
                up = m.group(2) if m.group(1) == host else None
                mine |= up is not None
            elif up and (m := kLine.match(line)):
                pairs.add((m.group(1), m.group(2)))
            elif (m := kLost.match(line)) and m.group(2) == host:
                lost += int(m.group(1))
                mine = True
            elif line.startswith("[gatewarden] restarting") and f"localIp:{host}," in line:
                mine = True
        if mine:
            messages += 1
            if pairs:
                last = when
    return pairs, lost, messages, last


def FirstCall(logs):
    """The local time of the host's first alarm decision (its first "call" entry)."""
    path = os.path.join(logs, "run.log")
    try:
        with open(path, encoding="utf-8") as f:
            for raw in f:
                e = json.loads(raw)
                if e.get("alarm") == "call":
                    t = datetime.datetime.strptime(e["time"], "%b %d %H:%M:%S.%f")
                    return t.replace(year=datetime.datetime.now().year)
    except FileNotFoundError:
        pass
    return None


def Run(procs, args, robot, sink_out, dead, offs, hosts, digest, tag):
    share = max(1, kRobotPerMinute // hosts)
    names = []
    for h in range(hosts):
        name = f"{tag}-host{h}"
        logs = os.path.join(procs.tmp, name + "-logs")
        os.makedirs(logs)
        cfg = dict(robot, ga_addr=[{"name": "incident", "switch": True, "up_addr": dead,
                                     "off_addr": [f"10.20.{h}.{i + 1}:443" for i in range(offs)]}],
                   ga_frequency=1, ga_alarm_time=1, ga_suppress_time=10, ga_secret=kGaKey,
                   log_path=logs, local_ip=f"10.9.0.{h + 1}", region="bench",
                   ding_max_per_minute=share, alarm_digest=digest)
        path = os.path.join(procs.tmp, name + ".json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        names.append((name, logs, f"10.9.0.{h + 1}"))
    started = time.monotonic()
    running = [procs.Start([args.gatewarden, "-f", os.path.join(procs.tmp, n + ".json")], n)
               for n, _, _ in names]
    want = len(dead) * offs
    limit = started + kRunLimit

    def Settled():
        taken = ParseSink(sink_out)
        tallies = [Tally(taken, host) for _, _, host in names]
        done = all(len(p) + lost >= want for p, lost, _, _ in tallies)
        return (done or time.monotonic() > limit) and tallies
    try:
        tallies = WaitFor(Settled, "every pair delivered or reported lost", timeout=kRunLimit + 60)
        time.sleep(3)  # a little longer, so that a straggler would show
        tallies = [Tally(ParseSink(sink_out), host) for _, _, host in names]
    finally:
        for p in running:
            p.kill()
            p.wait()
    total_pairs = sum(len(t[0]) for t in tallies)
    total_lost = sum(t[1] for t in tallies)
    messages = [t[2] for t in tallies]
    delays = []
    for (p, lost, n, last), (_, logs, _) in zip(tallies, names):
        first = FirstCall(logs)
        if first and last:
            delays.append((last - first).total_seconds())
    # Pairs neither delivered nor reported lost when the run stopped: still queued, or (before
    # the sender kept them) in grouped texts that were lost, which the notice counts as one each.
    missing = want * hosts - total_pairs
    cut = time.monotonic() > limit
    print(f"  alarm_digest {'on ' if digest else 'off'}, {hosts} host(s) at {share}/min each: "
          f"{total_pairs} of {want * hosts} pairs reached the group, {total_lost} texts lost"
          + (f", {missing} pairs not delivered when the run stopped at {kRunLimit} s"
             if cut and missing > 0 else "")
          + f", messages per host {messages}, alarm decision to last alarm delivered "
          f"{max(delays, default=0):.1f} s (run {time.monotonic() - started:.0f} s)")
    return (total_pairs == want * hosts and total_lost == 0, max(delays, default=0),
            max(messages))


def DeadPorts(n):
    """n loopback ports bound but not listening: every connection to them is refused."""
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    return socks


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("gatewarden", "sim", "sink"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--hosts-list", default="1,3")
    p.add_argument("--incidents", default="2x10,60x5",
                   help="NODESxOFFS,...; an incident of more than 2 nodes runs on one host")
    args = p.parse_args(argv)
    hosts_list = [int(h) for h in args.hosts_list.split(",")]
    incidents = [tuple(int(x) for x in i.split("x")) for i in args.incidents.split(",")]

    goals = True
    with tempfile.TemporaryDirectory(prefix="gw-bench-incident.") as tmp:
        key = os.path.join(tmp, "ga.key")
        with open(key, "w") as f:
            f.write(kGaKey + "\n")
        cert, pkey = os.path.join(tmp, "sink.pem"), os.path.join(tmp, "sink.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=gatewarden bench", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", pkey, "-out", cert], check=True, capture_output=True)
        secret = secrets.token_hex(16)
        for nodes, offs in incidents:
            # Two nodes: GA node simulators that answer every check with a failure. Many: ports
            # where nothing listens, one failure per probe at once as well.
            many = nodes > 2
            print(f"incident: {nodes} dead proxy nodes, {offs} far-side addresses each, one robot "
                  f"shared by the hosts ({kRobotPerMinute} messages a minute, then errcode "
                  "130101)")
            for hosts in ([1] if many else hosts_list):
                for digest in (False, True):
                    # A fresh robot (its own minute) and fresh dead nodes for each run.
                    procs = Procs(tmp)
                    tag = f"n{nodes}-h{hosts}-{'on' if digest else 'off'}"
                    ports = []
                    try:
                        procs.Start([args.sink, "--listen", "127.0.0.1:0", "--cert", cert,
                                     "--key", pkey, "--secret", secret, "--max-per-minute",
                                     str(kRobotPerMinute)], tag + "-sink")
                        addr = procs.FirstLine(tag + "-sink", r"listening on https://(\S+)")
                        dead = []
                        if many:
                            ports = DeadPorts(nodes)
                            dead = ["127.0.0.1:%d" % p.getsockname()[1] for p in ports]
                        for i in range(0 if many else nodes):
                            procs.Start([args.sim, "--listen", "127.0.0.1:0", "--key-file", key,
                                         "--mode", "code", "--code", "3", "--errmsg",
                                         "off address unreachable"], f"{tag}-dead{i}")
                            dead.append(procs.FirstLine(f"{tag}-dead{i}", r"listening on (\S+)"))
                        robot = {"access_token": "bench-token", "secret": secret,
                                 "ding_endpoint": f"https://{addr}", "ding_ca_file": cert}
                        whole, delay, most = Run(procs, args, robot,
                                                 os.path.join(tmp, tag + "-sink.out"), dead, offs,
                                                 hosts, digest, tag)
                        if digest:
                            # The start-up notice, then as few messages as the cap allows.
                            at_most = 4 if many else 2
                            ok = whole and delay <= 15 and most <= at_most + 1
                            goals &= ok
                            print(f"    goal (all pairs, nothing lost, at most {at_most} alarm "
                                  f"messages within 15 s): {'met' if ok else 'MISSED'}")
                    finally:
                        procs.StopAll()
                        for p in ports:
                            p.close()
    print()
    print("all goals met" if goals else "some goals missed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
