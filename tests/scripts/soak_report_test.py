"""The soak's report against a saved sample of a short soak's output (soak_sample/: 10 s, 50 pairs
probed every 3 s, samples every second), and against that sample altered to show each fault."""

import io
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no compiled files left in the checkout
kHere = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(kHere, "..", "..", "scripts", "lib"))

import soak_report  # noqa: E402

kSample = os.path.join(kHere, "soak_sample")
kSeconds = 10
kRobot = "127.0.0.1:36311"  # the robot endpoint of the saved run (see soak_sample/peers)


class SoakReportTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="soak-report-test.")
        self.addCleanup(shutil.rmtree, tmp)
        self.dir = os.path.join(tmp, "run")
        shutil.copytree(kSample, self.dir)

    def Run(self, alive=True):
        out = io.StringIO()
        failed = soak_report.Report(self.dir, kSeconds, alive, 100, out)
        return failed, out.getvalue()

    def Path(self, name):
        return os.path.join(self.dir, name)

    def Lines(self, name):
        with open(self.Path(name)) as f:
            return f.read().splitlines()

    def Write(self, name, lines):
        with open(self.Path(name), "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def AddDescriptors(self, added):
        """added: {t: [(fd, target, remote or None)]}: more open descriptors at those samples."""
        descriptors, sockets, samples = (self.Lines(n) for n in ("descriptors", "sockets",
                                                                 "samples"))
        for t, entries in added.items():
            for fd, target, remote in entries:
                descriptors.append(f"{t} {fd} {target}")
                if remote:
                    inode = target[len("socket:["):-1]
                    sockets.append(f"{t} {inode} 127.0.0.1:50000 {remote}")
        counts = {}
        for line in descriptors:
            t = int(line.split()[0])
            counts[t] = counts.get(t, 0) + 1
        samples = [" ".join([s.split()[0], *s.split()[1:3], str(counts[int(s.split()[0])]),
                             *s.split()[4:]]) for s in samples]
        self.Write("descriptors", descriptors)
        self.Write("sockets", sockets)
        self.Write("samples", samples)

    def testSavedSamplePasses(self):
        failed, out = self.Run()
        self.assertEqual(failed, [], out)
        for figure in ("probes (CheckDial entries) 150", "dial ok 135, refused/failed 15",
                       "alarm decisions: expected 15", "raised 15, suppressed 0",
                       "port usage checks 2, port alarms 2", "delivered 5 (signature ok 5)",
                       "requests seen by the simulators 135",
                       "1   1   1  tcp to robot-endpoint", "short-lived at most 1",
                       "soak passed"):
            self.assertIn(figure, out)

    def testDescriptors(self):
        after = [3, 4, 6, 7, 9, 10]  # the samples after the warm-up
        cases = [
            # name, descriptors added, goal that fails (None: passes), text in the report
            ("a probe's connection in flight at every sample but one, a new one each time",
             {t: [(7, f"socket:[{900 + t}]", None)] for t in after[1:]},
             None, "long-lived (open at two samples in a row), floor by third 9 9 9"),
            ("a kept-alive connection made after the warm-up and kept",
             {t: [(8, "socket:[800]", kRobot)] for t in after[1:]},
             None, "1   2   2  tcp to robot-endpoint  <- one more, stays"),
            ("two kinds one more each: a connection and a file kept open",
             {t: [(8, "socket:[800]", kRobot), (11, "/etc/hosts", None)] for t in after[1:]},
             None, "0   1   1  /etc/hosts  <- one more, stays"),
            ("one more connection kept open at every sample: a leak",
             {t: [(20 + j, f"socket:[{700 + j}]", kRobot) for j in range(i + 1)]
              for i, t in enumerate(after)},
             "open descriptors grow: tcp to robot-endpoint", "  <- grows"),
            ("five short-lived descriptors at once",
             {7: [(20 + j, f"socket:[{600 + j}]", None) for j in range(5)]},
             "5 short-lived descriptors at t=7 s", "short-lived at most 5"),
        ]
        for name, added, goal, text in cases:
            with self.subTest(name):
                self.setUp()
                self.AddDescriptors(added)
                failed, out = self.Run()
                self.assertIn(text, out)
                if goal is None:
                    self.assertEqual(failed, [], out)
                    self.assertNotIn("readlink", out)
                else:
                    self.assertTrue([f for f in failed if goal in f], out)
                    # The targets of the open descriptors, to tell what they are.
                    self.assertIn("(readlink /proc/PID/fd/N)", out)
                    self.assertIn("   3 -> /tmp/gw-soak.sample/logs/run.log.202612160000  "
                                  "(long-lived, /tmp/gw-soak.sample/logs/run.log.N)", out)

    def testAccounting(self):
        def DropSimulatorRequests():
            lines = self.Lines("sim-ok1.out")
            self.Write("sim-ok1.out", lines[:1] + lines[3:])

        def BadSignature():
            lines = self.Lines("sink.out")
            i = lines.index("signature:    ok")
            lines[i] = "signature:    BAD: signature does not match the secret"
            self.Write("sink.out", lines)

        def DropAlarms():  # two: one may be the last decision, cut short by the kill
            path = os.path.join("logs", "run.log.202612160000")
            lines = self.Lines(path)
            alarms = [i for i, line in enumerate(lines)
                      if '"alarm":"call"' in line and "跨境最近" in line][:2]
            self.Write(path, [line for i, line in enumerate(lines) if i not in alarms])

        cases = [
            ("two requests missing at a simulator", DropSimulatorRequests,
             "unaccounted: dial ok = requests the simulators answered"),
            ("a message signed wrong", BadSignature,
             "unaccounted: every delivered message signed correctly"),
            # Their texts are missing from the count of texts too, which every text accounts for.
            ("alarm decisions without their alarms", DropAlarms,
             ["unaccounted: alarm decisions = raised + suppressed",
              "unaccounted: alarm texts = delivered + dropped on a full queue + failed + unsent at "
              "the stop"]),
        ]
        for name, alter, goal in cases:
            goals = goal if isinstance(goal, list) else [goal]
            with self.subTest(name):
                self.setUp()
                alter()
                failed, out = self.Run()
                self.assertEqual(failed, goals, out)
                self.assertIn("SOAK FAILED: " + goals[0], out)

    def testDeadDaemon(self):
        with open(self.Path("daemon.err"), "w") as f:
            f.write("gatewarden: fatal: something broke\n")
        failed, out = self.Run(alive=False)
        self.assertEqual(failed, ["the daemon ended during the run"])
        self.assertIn("gatewarden: fatal: something broke", out)

    def testDescribe(self):
        sockets = {"1": ("127.0.0.1:5000", kRobot), "2": ("unix", "unix"),
                   "3": ("[::ffff:127.0.0.1]:5001", "127.0.0.1:9")}
        peers = {kRobot: "robot-endpoint"}
        cases = [
            ("socket:[1]", "tcp to robot-endpoint"),
            ("socket:[2]", "unix socket"),
            ("socket:[3]", "tcp to 127.0.0.1:9"),
            ("socket:[4]", "socket, closed before its address was read"),
            ("pipe:[77]", "pipe"),
            ("anon_inode:[eventfd]", "anon_inode:[eventfd]"),
            ("/run/soak/logs/run.log.202612160000", "SOAK/logs/run.log.N"),
            ("/dev/null", "/dev/null"),
        ]
        for target, kind in cases:
            with self.subTest(target):
                self.assertEqual(soak_report.Describe(target, sockets, peers, "/run/soak"), kind)


if __name__ == "__main__":
    unittest.main()
