#!/usr/bin/env python3
"""Compares two builds of the host program on the whole-process sessions of process_bench.py: the
P1 cold signing session and P4's "getCredentials" on 1000 credentials. The two programs alternate
within one loop, which is repeated; each figure is the median over the repetitions with the lowest
and highest. Used to measure one change of the host at a time.

Usage: compare_hosts.py BUILD_DIR HOST_A HOST_B [--runs N] [--repetitions R]

BUILD_DIR provides the inputs (bench/bench_inputs); HOST_A and HOST_B are the two programs.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

from process_bench import Runner, frame, replies, request


def sessions(inputs, alias, password, folder):
    data = open(os.path.join(inputs, "data.txt")).read()
    p1 = os.path.join(folder, "p1.bin")
    with open(p1, "wb") as f:
        f.write(frame(request("init", "0", {})))
        f.write(frame(request("signData", "10", {
            "keystoreFilePath": os.path.join(inputs, "ks-1.xml"), "data": data,
            "alias": alias, "password": password})))
    p4 = os.path.join(folder, "p4.bin")
    with open(p4, "wb") as f:
        f.write(frame(request("getCredentials", "9", {
            "keystoreFilePath": os.path.join(inputs, "ks-1000.xml")})))
    return {"P1 init + signData": p1, "P4 getCredentials x1000": p4}


def compare(runner, hosts, session, runs, repetitions):
    for host in hosts:
        if not replies(runner.run([host], session)[2]):
            sys.exit("compare_hosts: %s gave no reply" % host)
    medians = {host: [] for host in hosts}
    for _ in range(repetitions):
        walls = {host: [] for host in hosts}
        for _ in range(runs):
            for host in hosts:
                walls[host].append(runner.run([host], session)[0])
        for host in hosts:
            medians[host].append(statistics.median(walls[host]))
    return medians


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("host_a")
    parser.add_argument("host_b")
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    hosts = [os.path.abspath(args.host_a), os.path.abspath(args.host_b)]
    with tempfile.TemporaryDirectory(prefix="qap-compare-") as tmp:
        inputs = os.path.join(tmp, "inputs")
        made = subprocess.run([os.path.join(os.path.abspath(args.build), "bench", "bench_inputs"),
                               inputs], check=True, capture_output=True, text=True)
        alias, password = made.stdout.splitlines()[:2]
        for name in ("app", "home", "work"):
            os.makedirs(os.path.join(tmp, name))
        os.chdir(os.path.join(tmp, "work"))
        env = {"PATH": "/usr/bin:/bin", "APPDATA": os.path.join(tmp, "app"),
               "HOME": os.path.join(tmp, "home")}
        runner = Runner(os.path.join(tmp, "work"), env)
        print("A = %s\nB = %s" % tuple(hosts))
        for name, session in sessions(inputs, alias, password, tmp).items():
            medians = compare(runner, hosts, session, args.runs, args.repetitions)
            ratios = [b / a for a, b in zip(medians[hosts[0]], medians[hosts[1]])]
            print("%-24s A %7.2f ms  B %7.2f ms  B/A %.3f (repetitions %.3f to %.3f)" % (
                name, statistics.median(medians[hosts[0]]) * 1e3,
                statistics.median(medians[hosts[1]]) * 1e3, statistics.median(ratios),
                min(ratios), max(ratios)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
