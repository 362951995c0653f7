#!/usr/bin/env python3
"""Bytes a kp_host share instance sends to a downloader that lists again,
in every request-parts packet, the blocks it still waits for
(tests/fixtures/emule_relisting_peer.py, which behaves as deployed eMule
clients do).

    python3 bench/upload_relisted_blocks_bench.py --host BUILD/kp_host --plugin BUILD/libkp_plugin.so
                                                  [--size MIB] [--stall SECONDS]

Shares a file of --size MiB (default 300) of random bytes (default
settings) and downloads it with the re-listing peer; prints the data bytes
received, the file size, their ratio, every byte that came on the
connection, the bytes that came twice or unasked, the request packets and
MB/s. Target: received == file size (ratio 1.000), no stall. Exit code 0
when the download completed and verified, 1 otherwise. It is no test.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import kp_e2e  # noqa: E402

PEER = os.path.join(ROOT, "tests", "fixtures", "emule_relisting_peer.py")
MIB = 1 << 20


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--size", type=int, default=300, help="MiB")
    parser.add_argument("--stall", type=float, default=100.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kp_bench_relist_") as work:
        shared = kp_e2e.random_file(os.path.join(work, "relisted.bin"), args.size * MIB + 12345, seed=300)
        size = os.path.getsize(shared)
        sharer = kp_e2e.instance(args.host, args.plugin, home=os.path.join(work, "sharer"),
                                 command=["share", shared], ready="kp_host: sharing")
        try:
            sharer.start()
            link = [line for line in sharer.output_lines() if line.startswith("ed2k://")][0]
            source = link.split("|sources,", 1)[1].split("|", 1)[0]
            started = time.monotonic()
            done = subprocess.run([sys.executable, PEER, "--source", source, "--link", link,
                                   "--out", os.path.join(work, "received.bin"), "--stall", str(args.stall)],
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL)
            seconds = time.monotonic() - started
        finally:
            sharer.close()
    line = ([l for l in done.stdout.splitlines() if l.startswith("received ")] or [""])[-1]
    words = line.split()
    figures = {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}
    received = int(figures.get("received", 0))
    print("file size        %d bytes (%.1f MB)" % (size, size / 1e6))
    print("bytes received   %d bytes (%.1f MB), %.3f x the file size" % (received, received / 1e6, received / size))
    wire = int(figures.get("wire", 0))
    print("bytes on the wire %d bytes (%.1f MB), %.3f x the file size (packet headers, hello and answers included)"
          % (wire, wire / 1e6, wire / size))
    print("came twice       %d bytes; unasked %d bytes" % (figures.get("duplicate", 0), figures.get("unrequested", 0)))
    print("request packets  %d" % figures.get("requests", 0))
    print("rate             %.1f MB/s over %.1f s" % (received / 1e6 / max(seconds, 1e-9), seconds))
    print("result           %s" % ("complete and verified" if done.returncode == 0 else done.stderr.strip()))
    return 0 if done.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
