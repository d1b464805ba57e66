#!/usr/bin/env python3
"""Resident memory of the daemon reading its state file at start-up.

Starts the given gatewarden binary on a state directory holding one state file at a time (well
formed with many pairs, or hostile), waits until start-up is done (the start-up notice is in the
log) and prints the peak and the current resident memory (VmHWM, VmRSS) with what the log said
of the file. The probes go to a closed loopback port, so no peer is needed.

    bench/state_file_rss.py build/gatewarden [--only NAME]
"""
import argparse
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import time


def pair(i):
    return {"name": f"p{i}", "up": f"127.0.0.{1 + i // 60000}:{1 + i % 60000}", "off": "10.0.0.1:443"}


def well_formed(n):
    """A state as a daemon of n failing pairs writes it (indented, two failure texts each)."""
    pairs = []
    for i in range(n):
        p = pair(i)
        p.update({"fail_msg": ["[3] off address unreachable"] * 2, "last_alarm": 1767225600,
                  "suppression_count": 4, "run_failures": 12, "run_alarmed": True,
                  "last_probe": 1767225600, "last_ok": False, "last_status": 3,
                  "last_duration_ms": 1, "last_error": "[3] off address unreachable"})
        pairs.append(p)
    state = {"version": 1, "pid": 1, "written": 1767225600, "stopped": True, "pairs": pairs}
    return json.dumps(state, indent=1, sort_keys=True).encode() + b"\n"


def empty_objects(size):
    """A list of pairs made of empty objects: the most values per byte."""
    head, tail = b'{"pid": 1, "pairs": [', b"{}]}"
    return head + b"{}," * ((size - len(head) - len(tail)) // 3) + tail


def empty_texts(size):
    """One configured pair with failure texts of nothing, as many as the size allows."""
    head = b'{"pid": 1, "pairs": [{"name": "p0", "up": "127.0.0.1:1", "off": "10.0.0.1:443", "fail_msg": ['
    tail = b'""]}]}'
    return head + b'"",' * ((size - len(head) - len(tail)) // 3) + tail


MIB = 1 << 20
CASES = [
    # name, configured pairs, state text
    ("well-formed 115000 pairs", 115000, lambda: well_formed(115000)),
    ("well-formed 30000 pairs", 30000, lambda: well_formed(30000)),
    ("hostile 64 MiB of {}", 1, lambda: empty_objects(64 * MIB)),
    ("hostile 16 MiB of {} (under the cap)", 1, lambda: empty_objects(16 * MIB - 64)),
    ("hostile 16 MiB of \"\" in one pair", 1, lambda: empty_texts(16 * MIB - 64)),
]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def run(binary, name, pairs, text):
    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "state")
        os.mkdir(state, 0o750)
        with open(os.path.join(state, "state.json"), "wb") as f:
            f.write(text)
        entries = {}
        for i in range(pairs):
            p = pair(i)
            entries.setdefault(p["up"], []).append(p)
        config = {
            "ga_secret": "state-rss-key", "ga_frequency": 3600, "ga_parallel": 64,
            "state_dir": state, "log_path": os.path.join(tmp, "logs"),
            "ga_addr": [{"name": p["name"], "switch": True, "up_addr": [p["up"]],
                         "off_addr": [p["off"]]} for p in (pair(i) for i in range(pairs))],
        }
        with open(os.path.join(tmp, "config.json"), "w") as f:
            json.dump(config, f)
        start = time.monotonic()
        proc = subprocess.Popen([binary, "-f", "config.json"], cwd=tmp,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        said, ready = "", None
        deadline = start + 120
        try:
            while time.monotonic() < deadline and proc.poll() is None:
                for path in glob.glob(os.path.join(tmp, "logs", "*")):
                    if os.path.islink(path):
                        continue
                    with open(path, errors="replace") as f:
                        for line in f:
                            msg = json.loads(line).get("msg", "")
                            if msg.startswith("[State]"):
                                said = msg[:110]
                            if msg.startswith("[gatewarden] restarting"):
                                ready = time.monotonic() - start
                if ready is not None:
                    break
                time.sleep(0.05)
            if ready is None:
                print(f"{name:40} did not start (status {proc.poll()})")
                return
            hwm, rss = status_kib(proc.pid, "VmHWM"), status_kib(proc.pid, "VmRSS")
            print(f"{name:40} file {len(text) / MIB:6.1f} MiB  peak {hwm / 1024:7.1f} MiB  "
                  f"now {rss / 1024:7.1f} MiB  started in {ready:5.2f} s  {said or 'restored'}")
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    for name, pairs, make in CASES:
        if args.only in name:
            run(os.path.abspath(args.binary), name, pairs, make())
    return 0


if __name__ == "__main__":
    sys.exit(main())
