#!/usr/bin/env python3
"""How fast a page can guess a keystore password through the host: wrong-password verdicts per
second from host processes that each send the next guess as soon as the last one is answered, as a
page behind the extension could on one `connectNative` port per process.

For each run the keystore is fresh (one credential, from bench_inputs) and no earlier guess is on
record. Runs: "checkPassword" from 1 process, "signData" from 1 process, and "checkPassword" from
4 processes at once, each for the given time (the verdicts still waiting when it ends are not
counted); and, for what counting every verdict costs a user who knows the password, right-password
"checkPassword" verdicts from 1 process. Prints the verdicts and the rate of each run.

Usage: guess_rate.py BUILD_DIR [--seconds S] [--host PROGRAM]
(--host: another build's qaplyxbe to measure, with this build's bench_inputs; by default
BUILD_DIR/host/qaplyxbe)
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

from process_bench import frame, request

WRONG = "Wrong-Horse-7"


def read_reply(stream):
    head = stream.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack("<I", head)
    return stream.read(n).decode("ascii")


def guesser(host, env, text, expected, deadline, counts, index):
    """One host process guessing until the deadline; counts its wrong-password verdicts."""
    proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, cwd=env["APPDATA"])
    # A reply still on its way at the deadline is not counted; the process is ended then.
    timer = threading.Timer(max(deadline - time.monotonic(), 0), proc.kill)
    timer.start()
    try:
        while time.monotonic() < deadline:
            proc.stdin.write(frame(text))
            proc.stdin.flush()
            reply = read_reply(proc.stdout)
            if reply is None or time.monotonic() >= deadline:
                break
            if not reply.startswith(expected):
                raise RuntimeError("not the verdict expected: " + reply)
            counts[index] += 1
    except (BrokenPipeError, OSError):
        pass
    finally:
        timer.cancel()
        proc.kill()
        proc.wait()


def run(host, inputs, alias, password, processes, operation, seconds):
    root = tempfile.mkdtemp(prefix="guess-rate-")
    try:
        store = os.path.join(root, "QAPDUN")
        os.makedirs(store)
        shutil.copy(os.path.join(inputs, "ks-1.xml"), os.path.join(store, "keystore.xml"))
        env = dict(os.environ, APPDATA=root, HOME=root)
        expected = '{"errorCode":4400,'
        if operation == "signData":
            text = request("signData", "10", {"data": "d", "alias": alias, "password": WRONG})
        elif operation == "right checkPassword":
            text = request("checkPassword", "6", {"password": password})
            expected = "{}"
        else:
            text = request("checkPassword", "6", {"password": WRONG})
        counts = [0] * processes
        deadline = time.monotonic() + seconds
        threads = [threading.Thread(target=guesser, args=(host, env, text, expected, deadline, counts, i))
                   for i in range(processes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return sum(counts)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--host")
    args = parser.parse_args()
    host = os.path.abspath(args.host or os.path.join(args.build, "host", "qaplyxbe"))
    inputs = tempfile.mkdtemp(prefix="guess-rate-inputs-")
    try:
        out = subprocess.run([os.path.join(args.build, "bench", "bench_inputs"), inputs],
                             check=True, capture_output=True, text=True).stdout.splitlines()
        alias, password = out[0], out[1]
        for processes, operation in ((1, "checkPassword"), (1, "signData"), (4, "checkPassword"),
                                     (1, "right checkPassword")):
            verdicts = run(host, inputs, alias, password, processes, operation, args.seconds)
            what = "verdicts" if operation.startswith("right") else "wrong-password verdicts"
            print(f"{operation}, {processes} process{'es' if processes > 1 else ''}: "
                  f"{verdicts} {what} in {args.seconds:g} s ({verdicts / args.seconds:.1f}/s)")
    finally:
        shutil.rmtree(inputs, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
