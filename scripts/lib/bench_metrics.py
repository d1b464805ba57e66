"""The daemon's memory with its metrics served and scraped, at growing numbers of GA pairs.

    bench_metrics.py --gatewarden BIN --sim BIN [--monit BIN] [--pairs 200,2000,10000]
                     [--nodes 20] [--interval 15] [--pair-histograms]

For each number of pairs, spread over --nodes simulated GA nodes (one ga-node-sim each, up
addresses of their own), the daemon probes every pair each --interval seconds (ga_frequency) with
log files at level info, and is run twice: without metrics_listen, and with it set and /metrics
scraped every --interval seconds. Printed: VmRSS and RssAnon (kB) after two whole passes and, with
metrics, after three scrapes (read with the process stopped, between scrapes), VmHWM (the peak,
a scrape's text included), the size of the text, the series it holds and the slowest scrape.
With --monit, monit checks as many TCP ports once a second in the same run, measured after
two whole cycles: its VmRSS is the baseline of the ratio. --pair-histograms sets
metrics_pair_histograms (a histogram per pair, the older shape of the series).
"""
import argparse
import http.client
import json
import os
import re
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_peers import (Memory, Monit, PeakRss, Procs, Stop, WaitFor, FreePort,  # noqa: E402
                         kGaKey)


def Scraper(port, interval, stats):
    """Scrapes /metrics every `interval` seconds until stats["stop"]; records each scrape."""
    while not stats["stop"]:
        start = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/metrics")
            r = c.getresponse()
            body = r.read()
            c.close()
            if r.status == 200:
                stats["seconds"].append(time.monotonic() - start)
                stats["bytes"] = len(body)
                stats["series"] = sum(1 for line in body.split(b"\n")
                                      if line and not line.startswith(b"#"))
        except OSError:
            pass
        end = start + interval
        while not stats["stop"] and time.monotonic() < end:
            time.sleep(0.05)


def RunDaemon(procs, args, sims, pairs, metrics):
    name = f"gw-{pairs}-{'metrics' if metrics else 'plain'}"
    logs = os.path.join(procs.tmp, name + "-logs")
    os.makedirs(logs)
    per_node = pairs // len(sims)
    entries = [{"name": f"entry-{i}", "switch": True, "up_addr": [addr],
                "off_addr": [f"10.{i}.{j // 250}.{j % 250}:80" for j in range(per_node)]}
               for i, addr in enumerate(sims)]
    cfg = {"ga_addr": entries, "ga_frequency": args.interval, "ga_secret": kGaKey,
           "log_path": logs, "local_ip": "127.0.0.1", "region": "bench", "log_level": "info"}
    port = FreePort()
    if metrics:
        cfg["metrics_listen"] = f"127.0.0.1:{port}"
        cfg["metrics_pair_histograms"] = args.pair_histograms
    path = os.path.join(procs.tmp, name + ".json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    p = procs.Start([args.gatewarden, "-f", path], name)
    link = os.path.join(logs, "run.log")

    def Probes():
        try:
            with open(link, "rb") as f:
                return f.read().count(b'"action":"CheckDial"')
        except FileNotFoundError:
            return 0
    stats = {"stop": False, "seconds": [], "bytes": 0, "series": 0}
    scraper = None
    if metrics:
        scraper = threading.Thread(target=Scraper, args=(port, args.interval, stats))
        scraper.start()
    try:
        timeout = 3 * args.interval + pairs / 500 + 60
        WaitFor(lambda: Probes() >= 2 * per_node * len(sims), f"two passes of {pairs} pairs",
                timeout=timeout)
        if metrics:
            WaitFor(lambda: len(stats["seconds"]) >= 3, "three scrapes", timeout=timeout)
            time.sleep(min(2, args.interval / 3))  # between scrapes, not in one
        p.send_signal(19)  # SIGSTOP: the figures belong together
        rss, anon = Memory(p.pid)
        hwm = PeakRss(p.pid)
        p.send_signal(18)  # SIGCONT
    finally:
        stats["stop"] = True
        if scraper:
            scraper.join()
        Stop(p)
    return rss, anon, hwm, stats


def RunMonit(procs, args, sim_port, sim_count, checks):
    base = sim_count()
    p = Monit(procs, args.monit, f"monit-{checks}", sim_port, checks)
    WaitFor(lambda: sim_count() - base >= 2 * checks, f"two cycles of monit's {checks} checks",
            timeout=checks / 50 + 60)
    p.send_signal(19)
    rss, anon = Memory(p.pid)
    hwm = PeakRss(p.pid)
    p.send_signal(18)
    Stop(p)
    return rss, anon, hwm


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gatewarden", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--monit")
    ap.add_argument("--pairs", default="200,2000,10000")
    ap.add_argument("--nodes", type=int, default=20)
    ap.add_argument("--interval", type=int, default=15)
    ap.add_argument("--pair-histograms", action="store_true",
                    help="metrics_pair_histograms: a histogram per pair rather than per node")
    args = ap.parse_args(argv)
    sizes = [int(x) for x in args.pairs.split(",")]

    with tempfile.TemporaryDirectory(prefix="gw-bench-metrics.") as tmp:
        procs = Procs(tmp)
        key = os.path.join(tmp, "ga.key")
        with open(key, "w") as f:
            f.write(kGaKey + "\n")
        try:
            sims = []
            for i in range(args.nodes):
                procs.Start([args.sim, "--listen", "127.0.0.1:0", "--key-file", key,
                             "--mode", "ok"], f"sim{i}")
                sims.append(procs.FirstLine(f"sim{i}", r"listening on (\S+)"))
            sim_count = lambda: procs.Count("sim0", b" peer=")
            print(f"The daemon at growing numbers of GA pairs over {args.nodes} nodes, every pair "
                  f"probed every {args.interval} s, log files at level info; with metrics, "
                  f"/metrics scraped every {args.interval} s. Memory in kB after two whole passes "
                  f"(and three scrapes); VmHWM is the peak.")
            print(f"{'pairs':>6} {'program':22} {'VmRSS':>8} {'RssAnon':>8} {'VmHWM':>8} "
                  f"{'series':>7} {'text kB':>8} {'slowest scrape':>15} {'vs monit':>9}")
            for pairs in sizes:
                monit = None
                if args.monit:
                    monit = RunMonit(procs, args, sims[0].split(":")[1], sim_count, pairs)
                for metrics in (False, True):
                    rss, anon, hwm, st = RunDaemon(procs, args, sims, pairs, metrics)
                    label = ("gatewarden, metrics" + (" (pair hist.)" if args.pair_histograms
                                                      else "")) if metrics else "gatewarden"
                    series = f"{st['series']}" if metrics else "-"
                    text = f"{st['bytes'] / 1024:.0f}" if metrics else "-"
                    slowest = f"{max(st['seconds']) * 1000:.0f} ms" if metrics else "-"
                    ratio = f"{rss / monit[0]:.2f}x" if monit else "-"
                    print(f"{pairs:>6} {label:22} {rss:>8} {anon:>8} {hwm:>8} {series:>7} "
                          f"{text:>8} {slowest:>15} {ratio:>9}", flush=True)
                if monit:
                    print(f"{pairs:>6} {'monit':22} {monit[0]:>8} {monit[1]:>8} {monit[2]:>8}",
                          flush=True)
        finally:
            procs.StopAll()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
