#!/usr/bin/env python3
"""Whole-process benchmarks of the host program, as a browser runs it: a fresh process per session,
fed its framed requests on standard input until that ends.

P1  a cold session (the host started, "init", "signData" on a keystore of one credential, end of
    input) against its floor, bench/signing_floor (the session's cryptography alone, in a program
    linked with nothing but the cryptographic library: the integrity HMAC, opening the key, the CMS
    signature), and against `openssl cms -sign -binary -nosmimecap -outform DER` with the same key
    (as an unencrypted PEM file), certificates and data. The three alternate within one loop,
    together with `openssl version`, the cost of starting a program on the cryptographic library;
    the loop is repeated, and each ratio is given as its median over the repetitions with their
    lowest and highest.
P4  "getCredentials" on keystores of 1, 10, 100 and 1000 credentials, with the peak resident memory
    of each process, against the floor that every load must pay: 1000 times the integrity HMAC of
    one credential, as the micro-benchmark measures it between the runs at 1000 credentials.

Goals: P1 at most 1.3 times its floor; P4 at 1000 credentials at most 1.7 times the floor, with a
peak resident memory of at most 4 times the document's size plus 16 MiB.

Usage: process_bench.py BUILD_DIR [--runs N] [--repetitions R]
"""

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

P1_GOAL = 1.3
P4_GOAL = 1.7
MIB = 1024 * 1024


def frame(text):
    body = text.encode("ascii")
    return struct.pack("<I", len(body)) + body


def request(name, op_id, params):
    return json.dumps({"operation": {"name": name, "id": op_id}, "params": params},
                      separators=(",", ":"))


def replies(data):
    out = []
    while len(data) >= 4:
        (n,) = struct.unpack("<I", data[:4])
        out.append(data[4:4 + n].decode("ascii"))
        data = data[4 + n:]
    return out


class Runner:
    """Spawns programs with their input from a file and their output to a file, and reports the
    wall time from spawn to exit, the processor time (user and system) and the page faults of
    each."""

    def __init__(self, workdir, env):
        self.workdir = workdir
        self.env = env
        self.out = os.path.join(workdir, "out.bin")
        self.rss = os.path.join(workdir, "rss.txt")

    def run(self, argv, stdin_path=os.devnull):
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, self.out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
            (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
        ]
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, self.env, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        seconds = time.perf_counter() - start
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            sys.exit("process_bench: %s ended with status %d" % (argv[0], status))
        with open(self.out, "rb") as f:
            output = f.read()
        return seconds, usage.ru_utime + usage.ru_stime, output, usage.ru_minflt + usage.ru_majflt

    def peak_kib(self, argv, stdin_path):
        """The peak resident memory of one run. A process started from this one would report at
        least this interpreter's own peak, so GNU time (a small process) starts it instead."""
        self.run(["/usr/bin/time", "-f", "%M", "-o", self.rss] + argv, stdin_path)
        with open(self.rss) as f:
            return int(f.read().split()[-1])


def integrity_hmac_seconds(crypto_bench, min_time=0.1):
    """One credential's integrity HMAC, as the micro-benchmark measures it."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([crypto_bench, "--benchmark_filter=^BM_IntegrityHmac$",
                        "--benchmark_min_time=%g" % min_time,
                        "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                       check=True, capture_output=True)
        run = json.load(out)["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return run["real_time"] * scale


def verdict(met):
    return "met" if met else "MISSED"


def p1(runner, host, floor, inputs, session_file, alias, password, runs, repetitions):
    data = open(os.path.join(inputs, "data.txt")).read()
    with open(session_file, "wb") as f:
        f.write(frame(request("init", "0", {})))
        f.write(frame(request("signData", "10", {
            "keystoreFilePath": os.path.join(inputs, "ks-1.xml"), "data": data,
            "alias": alias, "password": password})))
    programs = {
        "host": ([host], session_file),
        "floor": ([floor, os.path.join(inputs, "floor"), password], os.devnull),
        "openssl cms": (["/usr/bin/openssl", "cms", "-sign", "-binary", "-nosmimecap",
                         "-outform", "DER", "-signer", os.path.join(inputs, "cert.pem"),
                         "-inkey", os.path.join(inputs, "key.pem"),
                         "-certfile", os.path.join(inputs, "chain.pem"),
                         "-in", os.path.join(inputs, "data.txt")], os.devnull),
        # What any program that loads the cryptographic library pays before its first own step.
        "openssl ver": (["/usr/bin/openssl", "version"], os.devnull),
    }
    # Each must do the work before its times mean anything.
    answer = replies(runner.run(*programs["host"])[2])
    if len(answer) != 2 or not answer[1].startswith('{"result":"'):
        sys.exit("process_bench: the host did not sign: %s" % answer)
    for name in ("floor", "openssl cms"):
        if not runner.run(*programs[name])[2]:
            sys.exit("process_bench: %s wrote no signature" % name)

    for _ in range(3):  # warm the page cache for all
        for argv, stdin in programs.values():
            runner.run(argv, stdin)
    print("P1 cold session, init + signData, one credential (%d repetitions of %d runs each, "
          "alternating)" % (repetitions, runs))
    ratios = {"host/floor": [], "host/cms": []}
    walls = {name: [] for name in programs}
    cpus = {name: [] for name in programs}
    faults = {name: [] for name in programs}
    for _ in range(repetitions):
        measured = {name: [] for name in programs}
        for _ in range(runs):
            for name, (argv, stdin) in programs.items():
                seconds, processor, _, page_faults = runner.run(argv, stdin)
                measured[name].append((seconds, processor, page_faults))
        medians = {name: statistics.median(m[0] for m in runs_of)
                   for name, runs_of in measured.items()}
        for name, runs_of in measured.items():
            walls[name].append(medians[name])
            cpus[name].append(statistics.median(m[1] for m in runs_of))
            faults[name].append(statistics.median(m[2] for m in runs_of))
        ratios["host/floor"].append(medians["host"] / medians["floor"])
        ratios["host/cms"].append(medians["host"] / medians["openssl cms"])
    # Page faults are the cost of a fresh process that processor time hides least well: each one
    # the program takes on a virtual machine can cost several microseconds.
    for name in programs:
        print("   %-12s median %7.2f ms wall (repetitions %.2f to %.2f), %7.2f ms processor, "
              "%4d page faults" % (
                  name, statistics.median(walls[name]) * 1e3, min(walls[name]) * 1e3,
                  max(walls[name]) * 1e3, statistics.median(cpus[name]) * 1e3,
                  statistics.median(faults[name])))
    for name, values in ratios.items():
        print("   %-10s %.3f (repetitions %.3f to %.3f)" % (
            name, statistics.median(values), min(values), max(values)))
    ratio = statistics.median(ratios["host/floor"])
    print("   host/floor goal at most %.1f: %s" % (P1_GOAL, verdict(ratio <= P1_GOAL)))


def p4(runner, host, inputs, session_dir, crypto_bench, runs):
    results = []
    hmacs = []
    for n in (1, 10, 100, 1000):
        keystore = os.path.join(inputs, "ks-%d.xml" % n)
        session_file = os.path.join(session_dir, "p4-%d.bin" % n)
        with open(session_file, "wb") as f:
            f.write(frame(request("getCredentials", "9", {"keystoreFilePath": keystore})))
        answer = replies(runner.run([host], session_file)[2])
        if len(answer) != 1 or answer[0].count('"alias":') != n:
            sys.exit("process_bench: getCredentials did not list %d credentials" % n)
        times = []
        for _ in range(runs if n < 1000 else max(3, runs // 3)):
            times.append(runner.run([host], session_file)[0])
            # The floor is measured between the runs it is compared with, so that a machine whose
            # speed drifts during the benchmark moves both alike.
            if n == 1000:
                hmacs.append(integrity_hmac_seconds(crypto_bench))
        peak_kib = runner.peak_kib([host], session_file)
        results.append((n, os.path.getsize(keystore), statistics.median(times), peak_kib))
    hmac = statistics.median(hmacs)
    floor = 1000 * hmac

    print("P4 getCredentials, whole process; integrity HMAC of one credential %.1f us, "
          "floor for 1000 credentials %.1f ms" % (hmac * 1e6, floor * 1e3))
    print("   %11s %12s %12s %14s %12s %14s" % ("credentials", "bytes", "median ms",
                                                 "us/credential", "peak MiB", "allowed MiB"))
    for n, size, seconds, peak_kib in results:
        allowed = 4 * size + 16 * MIB
        print("   %11d %12d %12.2f %14.1f %12.1f %14.1f" % (
            n, size, seconds * 1e3, seconds / n * 1e6, peak_kib / 1024, allowed / MIB))
        if n == 1000:
            ratio = seconds / floor
            memory_met = peak_kib * 1024 <= allowed
            print("   1000 credentials: %.3f times the floor; goal at most %.1f: %s" % (
                ratio, P4_GOAL, verdict(ratio <= P4_GOAL)))
            print("   1000 credentials: peak %.1f MiB, goal at most %.1f MiB: %s" % (
                peak_kib / 1024, allowed / MIB, verdict(memory_met)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the build folder (holds host/ and bench/)")
    parser.add_argument("--runs", type=int, default=31, help="timed runs per measurement")
    parser.add_argument("--repetitions", type=int, default=3,
                        help="repetitions of the P1 loop, for the spread of its ratios")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    host = os.path.join(build, "host", "qaplyxbe")
    crypto_bench = os.path.join(build, "bench", "crypto_bench")
    floor = os.path.join(build, "bench", "signing_floor")

    with tempfile.TemporaryDirectory(prefix="qap-process-bench-") as tmp:
        inputs = os.path.join(tmp, "inputs")
        made = subprocess.run([os.path.join(build, "bench", "bench_inputs"), inputs],
                              check=True, capture_output=True, text=True)
        alias, password = made.stdout.splitlines()[:2]
        # The host's own folders: application data (settings, log) and a working folder without
        # the trace marker.
        for name in ("app", "home", "work"):
            os.makedirs(os.path.join(tmp, name))
        os.chdir(os.path.join(tmp, "work"))
        env = {"PATH": "/usr/bin:/bin", "APPDATA": os.path.join(tmp, "app"),
               "HOME": os.path.join(tmp, "home")}
        runner = Runner(os.path.join(tmp, "work"), env)
        p1(runner, host, floor, inputs, os.path.join(tmp, "p1.bin"), alias, password, args.runs,
           args.repetitions)
        p4(runner, host, inputs, tmp, crypto_bench, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
