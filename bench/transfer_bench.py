#!/usr/bin/env python3
"""Transfer rate between two kp_host instances on loopback.

    python3 bench/transfer_bench.py --host BUILD/kp_host --plugin BUILD/libkp_plugin.so
                                    [--size MIB] [--rate-bench BUILD/bench/hash_compress_rate_bench]

Makes three files of --size MiB (default 1024): an archive name of random
bytes (`.zip`, sent plain), a compressible `.bin` (text-like lines) and an
incompressible `.bin` (random bytes), both sent compressed. For each, one
instance shares it (`kp_host share`) and a second one fetches it
(`kp_host get`), each on its own loopback address and home, with the upload
limit off (emule.upload_limit=0). It prints, per file, MB/s (10^6 bytes per
wall second of the get, from its start to its verified end, so the getter's
start and its final check are included) and CPU seconds per GiB of each
side (the getter's from its resource usage, the sharer's from
/proc/PID/stat over the same interval), and checks the result byte for
byte.

In the same run it measures the standalone rates the targets name, with
bench/hash_compress_rate_bench (built with the project, linked with the same
zlib and hash library as the kernel) over the first --sample MiB of the same
files: compress2 level 9 block by block on the compressible and the
incompressible file, in 61440-byte blocks (the ranges the downloading
instance asks for, which the sharer compresses one by one) and in
184320-byte blocks (the largest block an upload sends), and the MD4 plus
SHA-1 pass. Targets: the plain transfer reaches at least half the MD4 plus
SHA-1 rate; each compressed transfer reaches at least 80% of compress2's
61440-byte-block rate on its own data.

Exit code 0 when every transfer succeeded and was byte-identical (the
targets are reported, not enforced), 1 otherwise. Builds nothing and is no
test; bench/run_transfer_bench builds what it needs and runs it.
"""

import argparse
import hashlib
import json
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
GIB = 1 << 30
PART = 9728000
BLOCK = 184320
# The ranges this kernel's download pipes ask for, and so the blocks the
# sending side compresses one by one.
REQUEST_BLOCK = 61440
READY = "kp_host: sharing"
START_TIMEOUT = 600.0  # sharing starts after hashing the whole file
STOP_TIMEOUT = 60.0


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", required=True, help="the kp_host program")
    parser.add_argument("--plugin", required=True, help="the built libkp_plugin.so")
    parser.add_argument("--size", type=int, default=1024, help="file size in MiB (default 1024)")
    parser.add_argument("--rate-bench", help="hash_compress_rate_bench (default: bench/ beside --host)")
    parser.add_argument("--sample", type=int, default=256,
                        help="MiB of each file for the standalone rates (default 256, at most --size)")
    parser.add_argument("--work", help="folder for the files and homes, kept afterwards; files of the right size "
                        "there are used again (default: a temporary folder)")
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds one get may take")
    parser.add_argument("--sharer-address", help="loopback address of the sharing instance")
    parser.add_argument("--getter-address", help="loopback address of the downloading instance")
    parser.add_argument("--cases", default="plain,compressible,incompressible",
                        help="comma-separated subset of plain, compressible, incompressible")
    args = parser.parse_args()
    if args.size <= 0:
        parser.error("--size must be at least 1")
    for address in (args.sharer_address, args.getter_address):
        if address is not None and not address.startswith("127."):
            parser.error("addresses must lie in 127.0.0.0/8, not %s" % address)
    return args


def two_addresses():
    """Two distinct 127.0.0.x addresses below the tests' block (100 and
    up), chosen by process id so that runs beside other instances rarely
    meet."""
    rng = random.Random(os.getpid())
    first, second = rng.sample(range(10, 100), 2)
    return "127.0.0.%d" % first, "127.0.0.%d" % second


# Files.

WORDS = ("the kernel sends block part range peer request upload verify hash queue file data source server link "
         "rate slot choke").split()


def text_chunk(size, seed):
    """`size` bytes of numbered lines of words, like a log file."""
    rng = random.Random(seed)
    lines = []
    length = 0
    while length < size:
        line = "%d: %s\n" % (rng.randrange(100000), " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 11))))
        lines.append(line)
        length += len(line)
    return "".join(lines).encode()[:size]


def write_compressible(path, size):
    chunk = text_chunk(8 * MIB, seed=7)
    with open(path, "wb") as f:
        left, turn = size, 0
        while left > 0:
            # Each round starts the chunk elsewhere, so the file does not
            # repeat at a fixed period.
            shift = (turn * 1048573) % len(chunk)
            piece = chunk[shift:] + chunk[:shift]
            f.write(piece[:left])
            left -= min(left, len(piece))
            turn += 1


def write_random(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def files_equal(first, second):
    if os.path.getsize(first) != os.path.getsize(second):
        return False
    with open(first, "rb") as a, open(second, "rb") as b:
        while True:
            x, y = a.read(4 * MIB), b.read(4 * MIB)
            if x != y:
                return False
            if not x:
                return True


# Processes.

def host_environment():
    env = dict(os.environ)
    env.pop("KP_DATA_DIR", None)
    env.pop("KP_TIME_SCALE", None)
    return env


def cpu_seconds_of(pid):
    """User plus system CPU seconds of a running process (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the line; the text after ")" starts at field 3.
    ticks = int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


class line_reader(threading.Thread):
    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = queue.Queue()
        self.all = []

    def run(self):
        for line in self.stream:
            self.all.append(line)
            self.lines.put(line)
        self.lines.put(None)


def base_options(args, home, address):
    return [args.host, "--home", home, "--address", address, "--plugin", args.plugin,
            "--set", "emule.upload_limit=0"]


class sharer:
    """`kp_host share FILE`, started and ready; .link is its ed2k link."""

    def __init__(self, args, home, address, path):
        command = base_options(args, home, address) + ["share", path]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True, env=host_environment())
        self.out = line_reader(self.process.stdout)
        self.err = line_reader(self.process.stderr)
        self.out.start()
        self.err.start()
        self.link = None
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                line = self.out.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                self.close()
                raise RuntimeError("the sharing instance did not start within %d s" % START_TIMEOUT)
            if line is None:
                self.close()
                raise RuntimeError("the sharing instance ended before it shared: %s" % "".join(self.err.all))
            if line.startswith("ed2k://") and self.link is None:
                self.link = line.strip()
            if line.startswith(READY):
                break
        if self.link is None:
            self.close()
            raise RuntimeError("the sharing instance printed no link")

    def cpu_seconds(self):
        return cpu_seconds_of(self.process.pid)

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=STOP_TIMEOUT)
        self.out.join(timeout=STOP_TIMEOUT)
        self.err.join(timeout=STOP_TIMEOUT)
        return self.process.returncode


def timed_get(args, home, address, link, out, log):
    """Runs `kp_host get` to its end: (exit code, wall seconds, CPU seconds)."""
    command = base_options(args, home, address) + ["--out", out, "--give-up", "60", "get", link]
    with open(log, "w") as log_file:
        start = time.monotonic()
        process = subprocess.Popen(command, stdout=log_file, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=host_environment())
        # wait4 gives the child's own resource usage; a watchdog thread ends
        # a get that overruns.
        timer = threading.Timer(args.timeout, lambda: process.kill())
        timer.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        wall = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, wall, usage.ru_utime + usage.ru_stime


# Standalone rates.

def rate_bench_path(args):
    if args.rate_bench:
        return args.rate_bench
    return os.path.join(os.path.dirname(os.path.abspath(args.host)), "bench", "hash_compress_rate_bench")


def standalone_rates(args, compressible, incompressible):
    """{name: (MB/s, ratio or None)} and the text naming what measured them."""
    sample = max(1, min(args.sample, args.size))
    program = rate_bench_path(args)
    if os.access(program, os.X_OK):
        done = subprocess.run([program, "--compressible=" + compressible, "--incompressible=" + incompressible,
                               "--sample-mib=%d" % sample, "--benchmark_format=json"],
                              capture_output=True, text=True, check=True)
        rows = {}
        for row in json.loads(done.stdout)["benchmarks"]:
            rows[row["name"].split("/iterations:")[0]] = (row["MB_per_s"], row.get("ratio"))
        return rows, "%s (zlib compress2 and the kernel's Crypto++ MD4 and SHA-1), first %d MiB" % (
            os.path.basename(program), sample)
    return python_rates(compressible, incompressible, sample), (
        "Python's zlib and hashlib (%s not found), first %d MiB" % (program, sample))


def python_rates(compressible, incompressible, sample):
    import zlib
    rows = {}
    for name, path in (("compressible", compressible), ("incompressible", incompressible)):
        with open(path, "rb") as f:
            data = f.read(sample * MIB)
        for block in (REQUEST_BLOCK, BLOCK):
            start = time.perf_counter()
            out = sum(len(zlib.compress(data[i:i + block], 9)) for i in range(0, len(data), block))
            rows["compress2_level9/%s/block:%d" % (name, block)] = (
                len(data) / (time.perf_counter() - start) / 1e6, out / len(data))
    with open(incompressible, "rb") as f:
        data = f.read(sample * MIB)
    try:
        hashlib.new("md4")
        has_md4 = True
    except ValueError:
        has_md4 = False
    start = time.perf_counter()
    for p in range(0, len(data), PART):
        if has_md4:
            hashlib.new("md4", data[p:p + PART]).digest()
        for i in range(p, min(p + PART, len(data)), BLOCK):
            hashlib.sha1(data[i:min(i + BLOCK, p + PART)]).digest()
    rows["md4_sha1" if has_md4 else "sha1 (no md4 in hashlib)"] = (
        len(data) / (time.perf_counter() - start) / 1e6, None)
    return rows


# The run.

CASES = (
    # name, file name, how it is sent, the standalone rate it is held against, needed share
    ("plain", "archive.zip", "plain", "md4_sha1", 0.5),
    ("compressible", "compressible.bin", "compressed", "compress2_level9/compressible/block:%d" % REQUEST_BLOCK, 0.8),
    ("incompressible", "incompressible.bin", "compressed",
     "compress2_level9/incompressible/block:%d" % REQUEST_BLOCK, 0.8),
)


def main():
    args = parse_arguments()
    wanted = set(args.cases.split(","))
    unknown = wanted - set(case[0] for case in CASES)
    if unknown:
        print("transfer_bench: unknown cases %s" % ", ".join(sorted(unknown)), file=sys.stderr)
        return 2
    size = args.size * MIB
    sharer_address, getter_address = two_addresses()
    sharer_address = args.sharer_address or sharer_address
    getter_address = args.getter_address or getter_address
    if sharer_address == getter_address:
        print("transfer_bench: the two instances need two addresses", file=sys.stderr)
        return 2

    work_holder = None
    if args.work:
        work = args.work
        os.makedirs(work, exist_ok=True)
    else:
        work_holder = tempfile.TemporaryDirectory(prefix="kp_transfer_bench_")
        work = work_holder.name
    failed = False
    try:
        print("machine: %d CPUs (nproc), load average %.1f, file size %d MiB, sharer %s, getter %s" % (
            os.cpu_count(), os.getloadavg()[0], args.size, sharer_address, getter_address))
        paths = {}
        for name, file_name, _, _, _ in CASES:
            path = os.path.join(work, file_name)
            paths[name] = path
            if os.path.exists(path) and os.path.getsize(path) == size:
                continue
            if name == "compressible":
                write_compressible(path, size)
            else:
                write_random(path, size, seed=1 if name == "plain" else 2)

        rates, source = standalone_rates(args, paths["compressible"], paths["incompressible"])
        print("\nstandalone rates, by %s:" % source)
        for name, (rate, ratio) in rates.items():
            print("  %-44s %9.1f MB/s%s" % (name, rate, "" if ratio is None else "  (output %.3f of input)" % ratio))

        print("\n%-18s %-10s %9s %10s %16s %16s  %s" % (
            "file", "sent", "MB/s", "wall s", "sharer CPU s/GiB", "getter CPU s/GiB", "result"))
        results = []
        for name, file_name, sent, against, share in CASES:
            if name not in wanted:
                continue
            case_dir = os.path.join(work, name)
            shutil.rmtree(case_dir, ignore_errors=True)
            out = os.path.join(case_dir, "downloads")
            os.makedirs(out)
            try:
                source_instance = sharer(args, os.path.join(case_dir, "sharer"), sharer_address, paths[name])
            except RuntimeError as error:
                print("%-18s %-10s %s" % (file_name, sent, error))
                failed = True
                continue
            try:
                before = source_instance.cpu_seconds()
                log = os.path.join(case_dir, "get.log")
                code, wall, getter_cpu = timed_get(args, os.path.join(case_dir, "getter"), getter_address,
                                                   source_instance.link, out, log)
                sharer_cpu = source_instance.cpu_seconds() - before
            finally:
                source_instance.close()
            got = os.path.join(out, file_name)
            if code != 0:
                with open(log) as f:
                    tail = [line.strip() for line in f.read().replace("\r", "\n").splitlines() if line.strip()][-3:]
                result = "get failed with %d: %s" % (code, " | ".join(tail))
                ok = False
            elif not os.path.isfile(got) or not files_equal(got, paths[name]):
                result = "DIFFERS from the shared file"
                ok = False
            else:
                result = "byte-identical"
                ok = True
            failed = failed or not ok
            gib = size / GIB
            rate = size / wall / 1e6
            print("%-18s %-10s %9.1f %10.2f %16.2f %16.2f  %s" % (
                file_name, sent, rate if ok else 0.0, wall, sharer_cpu / gib, getter_cpu / gib, result))
            results.append((name, file_name, ok, rate, against, share))
            shutil.rmtree(out, ignore_errors=True)

        print("\ntargets:")
        for name, file_name, ok, rate, against, share in results:
            base = rates.get(against)
            if base is None:
                print("  %-18s no standalone rate %s measured" % (file_name, against))
                continue
            needed = share * base[0]
            met = ok and rate >= needed
            print("  %-18s %9.1f MB/s against %.0f%% of %s = %.1f MB/s: %s (%.0f%% of it)" % (
                file_name, rate if ok else 0.0, 100 * share, against, needed, "met" if met else "NOT met",
                100 * (rate if ok else 0.0) / base[0]))
    finally:
        if work_holder is not None:
            work_holder.cleanup()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
