"""Writes the soak's daemon configuration: 50 up/off pairs over the soak's peers.

    soak_config.py OUT --dir TMP --ok A --ok B --ok C --failing A --flapping A --refused A --sink A

The database comes from GW_TEST_MYSQL_{USER,PASSWORD,HOST,PORT,DB}; the robot secret and the GA
key from TMP/robot.secret and TMP/ga.key.
"""

import argparse
import json
import os
import sys


def OffAddresses(base, count):
    # Far-side endpoints are only named in the request; nothing dials them.
    return [f"10.{base}.0.{i}:{7000 + i}" for i in range(1, count + 1)]


def Build(args, env):
    ga = [
        {"name": "healthy", "switch": True, "up_addr": args.ok[:2],
         "off_addr": OffAddresses(1, 10)},
        {"name": "failing", "switch": True, "up_addr": [args.failing],
         "off_addr": OffAddresses(2, 10)},
        {"name": "flapping", "switch": True, "up_addr": [args.flapping],
         "off_addr": OffAddresses(3, 10)},
        {"name": "refused", "switch": True, "up_addr": [args.refused],
         "off_addr": OffAddresses(4, 5)},
        {"name": "mixed", "switch": True, "up_addr": [args.ok[2]], "off_addr": OffAddresses(5, 5)},
        {"name": "off", "switch": False, "up_addr": [args.refused], "off_addr": OffAddresses(6, 3)},
    ]
    dsn = "{}:{}@tcp({}:{})/{}?timeout=5s".format(
        env["GW_TEST_MYSQL_USER"], env["GW_TEST_MYSQL_PASSWORD"], env["GW_TEST_MYSQL_HOST"],
        env["GW_TEST_MYSQL_PORT"], env["GW_TEST_MYSQL_DB"])

    def Read(name):
        with open(os.path.join(args.dir, name)) as f:
            return f.read().strip()

    return {
        "access_token": "soak-token",
        "secret": Read("robot.secret"),
        "alarm_member": ["13800000000"],
        "ding_endpoint": "https://" + args.sink,
        "ding_ca_file": os.path.join(args.dir, "sink.pem"),
        "sql_conn": dsn,
        "sql_monitor_time": -1,
        "alarm_port_usage": 5,
        "log_level": "info",
        "log_path": os.path.join(args.dir, "logs"),
        "ga_addr": ga,
        "ga_frequency": args.ga_frequency,
        "ga_alarm_time": 3,
        "ga_suppress_time": 1,
        "ga_secret": Read("ga.key"),
        "region": "soak",
        "local_ip": "127.0.0.1",
    }


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--dir", required=True)
    p.add_argument("--ok", action="append", required=True)
    for name in ("failing", "flapping", "refused", "sink"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--ga-frequency", type=int, default=-1)
    args = p.parse_args(argv)
    if len(args.ok) != 3:
        p.error("--ok is given three times")
    config = Build(args, os.environ)
    pairs = sum(len(g["up_addr"]) * len(g["off_addr"]) for g in config["ga_addr"] if g["switch"])
    assert pairs == 50, pairs
    with open(args.out, "w") as f:
        json.dump(config, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])
