#!/usr/bin/env python3
"""The sharer's memory and connections under a flood of unfinished hellos.

    python3 bench/connection_flood_bench.py --host BUILD/kp_host --plugin BUILD/libkp_plugin.so
                                            [--big 200] [--stalled 2000] [--hello-timeout 5]

Two runs, each against a fresh `kp_host share` of a small file on its own
loopback address:
- big hellos: --big peers (10 per source address 127.0.1.N) each send a hello
  header that claims 9,727,999 bytes and then 9 MiB of it, as fast as the
  sharer takes them. Printed: the sharer's RSS before, its peak (VmHWM) and
  its RSS once the peers have closed.
- stalled: --stalled peers (20 per source address 127.0.2.N and up, made in
  turn across the addresses) each send the first 23 bytes of a hello and
  then nothing; the sharer runs with emule.hello_timeout lowered to
  --hello-timeout seconds and host.max_connections raised above the count.
  Printed: the peak RSS, how many connections the sharer closed by the
  time-out (lived at least the time-out less 0.5 s), how many at once, how
  many are still open --hello-timeout + 30 s after the last was made, and the
  longest lifetime.
Target: both peaks below 200 MB, and every stalled connection closed by the
time-out. The bench raises its own descriptor limit to the hard limit (the
sharer inherits it); with fewer descriptors than --stalled + 300 it lowers
--stalled and says so. Exit code 0 when both runs completed (the targets are
reported, not enforced). Builds nothing and is no test.
"""

import argparse
import os
import resource
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import kp_e2e  # noqa: E402
import stalling_peers  # noqa: E402

READY = "kp_host: sharing"
MB = 1000 * 1000
CLAIM = 9727999


def memory(pid):
    """(VmRSS, VmHWM) of a process in bytes."""
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) * 1024
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


def sharer(args, work, name, options):
    path = kp_e2e.random_file(os.path.join(work, name + ".bin"), 1 * MB + 77, seed=5)
    one = kp_e2e.instance(args.host, args.plugin, home=os.path.join(work, name), options=options,
                          command=["share", path], ready=READY)
    one.start()
    link = [line for line in one.output_lines() if line.startswith("ed2k://")][0]
    address, port = link.split("|sources,", 1)[1].split("|", 1)[0].split(":")
    return one, address, int(port)


def sources(prefix, count):
    return ["127.%d.%d.%d" % (prefix, 1 + i // 250, 1 + i % 250) for i in range(count)]


def big_hellos(args, work):
    one, address, port = sharer(args, work, "big", [])
    try:
        pid = one.process.pid
        time.sleep(1.0)
        before, _ = memory(pid)
        flood = stalling_peers.peer_flood(address, port)
        flood.open("big_hello", args.big, sources(1, max(1, args.big // 10)), claim=CLAIM, send=9 << 20)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            flood.pump(0.5)
            pending = sum(len(c.pending) for c in flood.connections if c.closed_at is None)
            if pending == 0 or flood.open_count() == 0:
                break
        _, peak = memory(pid)
        summary = flood.summary()["big_hello"]
        flood.close()
        time.sleep(2.0)
        after, peak = memory(pid)[0], max(peak, memory(pid)[1])
        print("big hellos: %d peers, %.0f MB sent, %d closed by the sharer, %d still open"
              % (args.big, summary["sent"] / MB, summary["closed"], summary["open"]))
        print("big hellos: sharer RSS before %.0f MB, peak %.0f MB, after the peers closed %.0f MB (target: peak < 200 MB)"
              % (before / MB, peak / MB, after / MB))
    finally:
        one.close()


def stalled(args, work):
    options = ["--set", "emule.hello_timeout=%d" % (args.hello_timeout * 1000),
               "--set", "host.max_connections=%d" % (args.stalled + 100)]
    one, address, port = sharer(args, work, "stalled", options)
    try:
        pid = one.process.pid
        flood = stalling_peers.peer_flood(address, port)
        started = time.monotonic()
        flood.open("stalled", args.stalled, sources(2, max(1, args.stalled // 20)))
        made = time.monotonic() - started
        flood.wait_closed(args.hello_timeout + 30)
        _, peak = memory(pid)
        lifetimes = [c.lifetime() for c in flood.connections if c.lifetime() is not None and c.how != "ours"]
        by_timeout = sum(1 for t in lifetimes if t >= args.hello_timeout - 0.5)
        at_once = sum(1 for t in lifetimes if t < 1.0)
        still_open = flood.open_count()
        flood.close()
        print("stalled: %d connections made in %.1f s; closed by the %d s time-out %d, at once %d, still open %d "
              "after %d s more; longest lifetime %.1f s"
              % (args.stalled, made, args.hello_timeout, by_timeout, at_once, still_open, args.hello_timeout + 30,
                 max(lifetimes, default=0.0)))
        print("stalled: sharer peak RSS %.0f MB (target: < 200 MB, every connection closed by the time-out)"
              % (peak / MB))
    finally:
        one.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--big", type=int, default=200)
    parser.add_argument("--stalled", type=int, default=2000)
    parser.add_argument("--hello-timeout", type=int, default=5)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    if soft != resource.RLIM_INFINITY and soft < args.stalled + 300:
        print("descriptor limit %d: --stalled lowered from %d to %d" % (soft, args.stalled, soft - 300))
        args.stalled = max(1, soft - 300)

    with tempfile.TemporaryDirectory(prefix="kp_flood_bench_") as work:
        big_hellos(args, work)
        stalled(args, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
