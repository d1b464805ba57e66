"""The soak's verdict: memory drift, open descriptors and the accounting of every probe and alarm.

    soak_report.py DIR --seconds N [--alive 0|1] [--tick HZ]

DIR is the soak's working directory:
  samples       one line per sample: t VmRSS RssAnon fds threads cpu_ticks log_bytes
  descriptors   one line per open descriptor per sample: t fd target (readlink of /proc/PID/fd/N)
  sockets       the daemon's sockets at each sample: t inode local remote (TCP, as ss shows the
                addresses), or t inode unix
  peers         one line per peer: role address (the roles group the daemon's connections)
  logs/run.log.*, sim-*.out, sink.out, daemon.err
                the daemon's log, what the GA node simulators and the robot endpoint saw

Prints the report and exits with status 1 when a goal is missed.
"""

import argparse
import glob
import json
import os
import re
import sys
from collections import Counter, defaultdict
from dataclasses import dataclass

# The warm-up: the first fifth of the run, during which buffers, caches and connections settle.
kWarmUpShare = 0.2
kMaxRssDriftPercent = 1.0
# A descriptor open at two samples in a row (the same number on the same target) is long-lived;
# one seen at a single sample is short-lived. GA probes run back to back on one thread, so a
# probe's connection is open at nearly every sample, a new one each time: short-lived.
# At most this many short-lived descriptors at a sample: a probe's connection, a database check's
# and the two pipes to the helper process of a robot send in flight.
kMaxShortLived = 4
# A kind of long-lived descriptor whose floor (lowest count) rises by this much from the first to
# the last third of the samples after the warm-up grows with the work done: a leak. A connection
# that stays open once made raises its kind's floor by one, once (none does today: each port usage
# check opens and closes its own database connection, and each robot send is a helper process of
# its own).
kLeakRise = 2
# Long-lived descriptors of all kinds together: more than a connection or two that stay open once
# made can explain.
kTotalLeakRise = 3


@dataclass
class Sample:
    t: int
    rss: int
    anon: int
    fds: int
    threads: int
    cpu_ticks: int
    log_bytes: int


def ReadSamples(path):
    with open(path) as f:
        return [Sample(*map(int, line.split())) for line in f if line.strip()]


def NormalAddress(address):
    """'[::ffff:127.0.0.1]:80' -> '127.0.0.1:80'; other addresses as they are."""
    m = re.fullmatch(r"\[::ffff:([0-9.]+)\]:(\d+)", address)
    return f"{m.group(1)}:{m.group(2)}" if m else address


def ReadDescriptors(directory):
    """{t: [(fd, target)]} and {t: {inode: (local, remote)}} from the sampler's files."""
    descriptors = defaultdict(list)
    sockets = defaultdict(dict)
    path = os.path.join(directory, "descriptors")
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) == 3:
                    descriptors[int(parts[0])].append((int(parts[1]), parts[2]))
    path = os.path.join(directory, "sockets")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "unix":
                    sockets[int(parts[0])][parts[1]] = ("unix", "unix")
                elif len(parts) == 4:
                    sockets[int(parts[0])][parts[1]] = (NormalAddress(parts[2]),
                                                        NormalAddress(parts[3]))
    return descriptors, sockets


def ReadPeers(directory):
    peers = {}
    path = os.path.join(directory, "peers")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    peers[parts[1]] = parts[0]
    return peers


def Describe(target, sockets, peers, directory):
    """A descriptor's kind: what it is open on, with the parts that change per use left out."""
    m = re.fullmatch(r"socket:\[(\d+)\]", target)
    if m:
        entry = sockets.get(m.group(1))
        if entry is None:
            return "socket, closed before its address was read"
        remote = entry[1]
        if remote == "unix":
            return "unix socket"
        if remote.endswith(":0"):
            return "tcp socket, not connected"
        return f"tcp to {peers.get(remote, remote)}"
    m = re.fullmatch(r"(pipe|anon_inode):\[?([^\]]*)\]?", target)
    if m:
        return m.group(1) if m.group(1) == "pipe" else target
    if directory and target.startswith(directory.rstrip("/") + "/"):
        target = "SOAK/" + target[len(directory.rstrip("/")) + 1:]
    # Dated log file names differ from day to day; the kind is the same.
    return re.sub(r"\d+", "N", target)


def Floors(counts, parts=3):
    """The lowest count in each of `parts` consecutive slices of the samples."""
    n = len(counts)
    bounds = [round(i * n / parts) for i in range(parts + 1)]
    return [min(counts[bounds[i]:bounds[i + 1]]) for i in range(parts)]


def DescriptorVerdict(samples, after, descriptors, sockets, peers, directory, out):
    """Judges the descriptors after the warm-up; returns the failed goals.

    A leak is a count that keeps growing with the work done. Only long-lived descriptors can leak,
    so the verdict counts them by kind (Describe) and compares floors: the lowest count of the last
    third of the samples against the first third. A kind that gains kLeakRise or more, or all
    kinds together gaining kTotalLeakRise, is a leak; one more of a kind is a connection that
    stays open once made. Short-lived descriptors are bounded at each sample. Neither rule
    depends on where the samples fall between two probes.
    """
    failed = []
    prev_of = {s.t: p.t for p, s in zip(samples, samples[1:])}
    judged = [s for s in after if s.t in descriptors and prev_of.get(s.t) in descriptors]
    print(f"open descriptors after warm-up: {min(s.fds for s in after)}.."
          f"{max(s.fds for s in after)}", file=out)
    if len(judged) < 3:
        return ["open descriptors: too few samples with their targets"]

    def Kind(t, target):
        return Describe(target, sockets.get(t, {}) or sockets.get(prev_of[t], {}), peers, directory)

    long_lived, short_lived = [], []
    for s in judged:
        before = set(descriptors[prev_of[s.t]])
        now = descriptors[s.t]
        long_lived.append(Counter(Kind(s.t, target) for fd, target in now
                                  if (fd, target) in before))
        short_lived.append([(fd, target) for fd, target in now if (fd, target) not in before])
    kinds = {k: Floors([c.get(k, 0) for c in long_lived])
             for k in sorted(set().union(*long_lived))}
    totals = Floors([sum(c.values()) for c in long_lived])
    most_short = max(len(x) for x in short_lived)
    print(f"  long-lived (open at two samples in a row), floor by third "
          f"{' '.join(map(str, totals))}; short-lived at most {most_short}   goal: no kind of "
          f"long-lived grows by {kLeakRise}, short-lived <= {kMaxShortLived}", file=out)
    grown = [k for k, f in kinds.items() if f[-1] - f[0] >= kLeakRise]
    print("  floor by third  long-lived kind", file=out)
    for kind, f in kinds.items():
        note = ("  <- grows" if kind in grown else "  <- one more, stays" if f[-1] - f[0] == 1
                else "")
        print(f"  {' '.join(f'{x:>3}' for x in f):>13}  {kind}{note}", file=out)
    if grown:
        failed.append("open descriptors grow: " + ", ".join(grown))
    if totals[-1] - totals[0] >= kTotalLeakRise:
        failed.append(f"open descriptors grow: long-lived floor {totals[0]} -> {totals[-1]}")
    busiest = max(range(len(judged)), key=lambda i: len(short_lived[i]))
    if most_short > kMaxShortLived:
        failed.append(f"{most_short} short-lived descriptors at t={judged[busiest].t} s "
                      f"(at most {kMaxShortLived})")
    if failed:
        # What was open: at the first and the last sample judged, and at the busiest one.
        shown = sorted({0, busiest, len(judged) - 1})
        for i in shown:
            s = judged[i]
            before = set(descriptors[prev_of[s.t]])
            print(f"descriptors of the daemon at t={s.t} s (readlink /proc/PID/fd/N):", file=out)
            for fd, target in sorted(descriptors[s.t]):
                kind = Kind(s.t, target)
                life = "long-lived" if (fd, target) in before else "short-lived"
                print(f"  {fd:>4} -> {target}  ({life}" + (f", {kind}" if kind != target else "") +
                      ")", file=out)
    return failed


# --- the log -------------------------------------------------------------------------------------
kFailRe = re.compile(r"^\[GaProxyMonitor\] \S* check failed: (\S+) To (\S+), err: (.*)$", re.S)


def CountLog(files):
    """Counts the probes, outcomes and alarm decisions in the daemon's log files."""
    c = Counter()
    levels = Counter()
    errors = Counter()
    fail_run = defaultdict(int)  # consecutive failures per (up, off) since the last decision
    cur_up = None
    for path in files:
        with open(path, "rb") as f:
            for raw in f:
                try:
                    e = json.loads(raw)
                except ValueError:
                    c["bad_lines"] += 1
                    continue
                msg = e.get("msg", "")
                lvl = e.get("level", "?")
                levels[lvl] += 1
                action = e.get("action")
                if action == "CheckDial":
                    c["dial"] += 1
                    c["dial_ok" if e.get("code") == 0 else "dial_failed"] += 1
                    cur_up = e.get("dst")
                    continue
                if action == "CheckHealth":
                    c["health"] += 1
                    if e.get("code") == 0:
                        c["health_ok"] += 1
                        fail_run[(cur_up, e.get("dst"))] = 0
                    else:
                        c["health_failed"] += 1
                    continue
                m = kFailRe.match(msg)
                if m:
                    c["check_failed"] += 1
                    if "set deadline failed" in m.group(3):
                        c["status5"] += 1
                    key = (m.group(1), m.group(2))
                    fail_run[key] += 1
                    if fail_run[key] % 3 == 0:
                        c["expected_decisions"] += 1
                        fail_run[key] = 0
                    continue
                if e.get("alarm") == "call":
                    c["alarm_ga" if "跨境最近" in msg else "alarm_port"] += 1
                elif "alert suppression count" in msg:
                    c["suppressed"] += 1
                elif msg == "[PortUsageMonitor] check port usage success":
                    c["port_ok"] += 1
                elif msg == "[DingAlarm] msgChan is full":
                    c["queue_full"] += 1
                elif lvl == "error" and msg.startswith("[DingAlarm] send message failed"):
                    c["send_failed"] += 1
                elif msg.startswith("[DingAlarm] stopped with "):
                    c["unsent_at_stop"] += int(msg.split()[3])
                elif msg.startswith("[gatewarden] restarting"):
                    c["notice"] += 1
                if lvl in ("error", "fatal", "panic"):
                    errors[msg[:90]] += 1
    return c, levels, errors


def CountPeers(directory):
    """Requests the simulators answered; messages the robot endpoint got, and those signed right."""
    sim_requests = 0
    for path in glob.glob(os.path.join(directory, "sim-*.out")):
        with open(path, errors="replace") as f:
            # A connection that brought no readable request (the daemon killed between its
            # connect and its request) is not a request answered.
            sim_requests += sum(1 for l in f if " peer=" in l and "request unreadable" not in l)
    delivered = signed_ok = lost_notices = 0
    with open(os.path.join(directory, "sink.out"), errors="replace") as f:
        for l in f:
            if l.startswith("=== message "):
                delivered += 1
            elif l.startswith("signature:") and l.split(None, 1)[1].strip() == "ok":
                signed_ok += 1
            elif "条告警未能发送" in l:
                lost_notices += 1  # the sender's own notice of lost texts, not an alarm text
    return sim_requests, delivered, signed_ok, lost_notices


def Report(directory, seconds, alive, tick, out=sys.stdout):
    """Prints the report; returns the goals that failed (empty when the soak passed)."""
    failed = []
    samples = ReadSamples(os.path.join(directory, "samples"))
    print(file=out)
    print(f"{'t/s':>6} {'VmRSS/kB':>9} {'RssAnon/kB':>10} {'fds':>4} {'thr':>4} {'cpu/s':>7} "
          f"{'log/MB':>8}", file=out)
    for s in samples:
        print(f"{s.t:>6} {s.rss:>9} {s.anon:>10} {s.fds:>4} {s.threads:>4} "
              f"{s.cpu_ticks / tick:>7.2f} {s.log_bytes / 1e6:>8.1f}", file=out)
    if not alive:
        failed.append("the daemon ended during the run")
        err = os.path.join(directory, "daemon.err")
        if os.path.exists(err):
            with open(err, errors="replace") as f:
                out.write(f.read()[-3000:])

    warm = seconds * kWarmUpShare
    during = [s for s in samples if s.t < warm]
    after = [s for s in samples if s.t >= warm]
    cpu_s = None
    print(file=out)
    if len(after) < 3 or not during:
        failed.append("too few samples after the warm-up")
    else:
        base, last = after[0], after[-1]
        drift = (last.rss - base.rss) * 100.0 / base.rss
        anon_drift = (last.anon - base.anon) * 100.0 / base.anon
        peak = (max(s.rss for s in after) - base.rss) * 100.0 / base.rss
        print(f"warm-up: first {warm:.0f} s; after it {len(after)} samples from t={base.t} s to "
              f"t={last.t} s", file=out)
        print(f"VmRSS   {base.rss} -> {last.rss} kB: drift {drift:+.2f}% (peak {peak:+.2f}%)   "
              f"goal < {kMaxRssDriftPercent:g}%", file=out)
        print(f"RssAnon {base.anon} -> {last.anon} kB: drift {anon_drift:+.2f}%", file=out)
        if drift >= kMaxRssDriftPercent:
            failed.append(f"RSS drift {drift:.2f}% >= {kMaxRssDriftPercent:g}%")
        descriptors, sockets = ReadDescriptors(directory)
        failed += DescriptorVerdict(samples, after, descriptors, sockets, ReadPeers(directory),
                                    directory, out)
        cpu_s = (last.cpu_ticks - samples[0].cpu_ticks) / tick

    files = sorted(f for f in glob.glob(os.path.join(directory, "logs", "run.log.*"))
                   if not os.path.islink(f))
    c, levels, errors = CountLog(files)
    sim_requests, delivered, signed_ok, lost_notices = CountPeers(directory)
    probes = c["dial"]
    print(file=out)
    print(f"log: {len(files)} file(s), {sum(levels.values())} lines ({dict(levels)}), unparsable "
          f"{c['bad_lines']}", file=out)
    print(f"probes (CheckDial entries) {probes}: {probes / max(seconds, 1):.0f}/s; "
          f"dial ok {c['dial_ok']}, refused/failed {c['dial_failed']}", file=out)
    print(f"CheckHealth entries {c['health']}: ok {c['health_ok']}, failed {c['health_failed']}; "
          f"'check failed' lines {c['check_failed']} (status 5: {c['status5']})", file=out)
    if cpu_s is not None:
        print(f"daemon CPU {cpu_s:.1f} s in {seconds} s: {cpu_s * 1e6 / max(probes, 1):.0f} us per "
              f"probe", file=out)
    print(f"alarm decisions: expected {c['expected_decisions']} (every 3rd consecutive failure of "
          f"a pair), raised {c['alarm_ga']}, suppressed {c['suppressed']}", file=out)
    print(f"port usage checks {c['port_ok']}, port alarms {c['alarm_port']}", file=out)
    print(f"alarm texts {c['alarm_ga'] + c['alarm_port'] + c['notice']} (with {c['notice']} "
          f"start-up notice): delivered {delivered} (signature ok {signed_ok}), of them {lost_notices} "
          f"notices of lost texts; queue full "
          f"{c['queue_full']}, send failed {c['send_failed']}, unsent at the stop "
          f"{c['unsent_at_stop']}", file=out)
    print(f"requests seen by the simulators {sim_requests}", file=out)
    if errors:
        print("error entries:", file=out)
        for m, n in errors.most_common(8):
            print(f"  {n:>7}  {m}", file=out)

    # The daemon is stopped at an arbitrary point, so the one probe in flight may have written its
    # CheckDial entry and nothing else: a slack of 1 where that can show.
    def Check(name, lhs, rhs, slack=0):
        ok = 0 <= lhs - rhs <= slack
        print(f"  {'ok  ' if ok else 'FAIL'} {name}: {lhs} vs {rhs}" +
              (f" (slack {slack})" if slack else ""), file=out)
        if not ok:
            failed.append(f"unaccounted: {name}")

    print("accounting:", file=out)
    Check("probes = successes + 'check failed' lines", probes, c["health_ok"] + c["check_failed"],
          1)
    Check("dial ok = CheckHealth entries + status-5 failures", c["dial_ok"],
          c["health"] + c["status5"], 1)
    Check("'check failed' = dial failures + CheckHealth failures + status 5",
          c["dial_failed"] + c["health_failed"] + c["status5"], c["check_failed"], 1)
    Check("dial ok = requests the simulators answered", c["dial_ok"], sim_requests, 1)
    Check("alarm decisions = raised + suppressed", c["expected_decisions"],
          c["alarm_ga"] + c["suppressed"], 1)
    Check("port usage checks = port alarms (every cluster list is above the threshold)",
          c["port_ok"], c["alarm_port"])
    texts = c["alarm_ga"] + c["alarm_port"] + c["notice"]
    # Every text is accounted for; a text in flight at the stop may have reached the robot and
    # still be counted as unsent, so the accounts may exceed the texts by one.
    Check("alarm texts = delivered + dropped on a full queue + failed + unsent at the stop",
          delivered - lost_notices + c["queue_full"] + c["send_failed"] + c["unsent_at_stop"],
          texts, 1)
    Check("every delivered message signed correctly", delivered, signed_ok)
    if probes == 0 or c["health_ok"] == 0 or c["dial_failed"] == 0 or c["health_failed"] == 0:
        failed.append("the mix of outcomes is missing (no probes, successes or failures)")
    if c["notice"] != 1:
        failed.append(f"{c['notice']} start-up notices")

    print(file=out)
    if failed:
        print("SOAK FAILED: " + "; ".join(failed), file=out)
    else:
        print("soak passed", file=out)
    return failed


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("dir")
    p.add_argument("--seconds", type=int, required=True)
    p.add_argument("--alive", type=int, default=1)
    p.add_argument("--tick", type=int, default=os.sysconf("SC_CLK_TCK"))
    args = p.parse_args(argv)
    return 1 if Report(args.dir, args.seconds, args.alive == 1, args.tick) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
