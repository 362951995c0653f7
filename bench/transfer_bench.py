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

With --rows it runs the rows of the speed table instead, each figure with
its ratio to an anchor measured in the same run: `sources` (one getter of
the --size file from 1, 4 and 8 sharers, after one untimed get: MB/s
against `rhash --ed2k --aich` over the file on one core and against one
source, the getter's CPU seconds per GiB and peak RSS; --repeat rounds of
the three gets, each round starting one count later, then their medians),
`fanout` (8 getters at once against one, of a
--fanout-size file sent plain and one sent compressed: aggregate MB/s,
slowest/fastest, the sharer's CPU per GiB) and `share` (`share` of
--share-files files of 1 MiB until every link is printed against
`kp_host link` of each, and the time `share` takes to end on SIGTERM sent
after its first link). --set KEY=VALUE passes a setting to every instance
(the upload limit is off, so the host unchokes one getter per hardware
thread, from 4 to 16: with fewer than 8, or --set host.upload_slots=4, the
fan-out's eight getters are not all served at once). The fan-out rows also
give the sharer's CPU by thread name (kp_compress: the compress pool).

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
import statistics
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
    parser.add_argument("--rows", help="comma-separated subset of sources, fanout, share: the speed table's rows "
                        "(sources 1/4/8, fan-out 1/8 plain and compressed, share of --share-files files) in place "
                        "of the cases")
    parser.add_argument("--fanout-size", type=int, default=256, help="file size in MiB of the fan-out rows "
                        "(default 256)")
    parser.add_argument("--fanout-cases", default="plain,compressed",
                        help="comma-separated subset of plain, compressed: the fan-out rows to run (default both)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a setting for every instance, as kp_host --set (repeatable), e.g. "
                        "host.upload_slots=8 to unchoke all eight fan-out getters at once on a machine with fewer "
                        "hardware threads")
    parser.add_argument("--share-files", type=int, default=200, help="files of 1 MiB in the share row (default 200)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds of the sources rows (default 3): each round gets from 1, 4 and 8 sources in "
                        "turn, and the medians over the rounds follow the rounds' rows")
    args = parser.parse_args()
    if args.size <= 0:
        parser.error("--size must be at least 1")
    if args.repeat <= 0:
        parser.error("--repeat must be at least 1")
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


def thread_cpu_seconds_of(pid):
    """User plus system CPU seconds of each thread name of a running process
    (threads of one name summed; threads that ended are not counted)."""
    by_name = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return by_name
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                head, tail = f.read().rsplit(")", 1)
        except OSError:
            continue
        name = head.split("(", 1)[1]
        fields = tail.split()
        by_name[name] = by_name.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return by_name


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
            "--set", "emule.upload_limit=0"] + [part for setting in args.set for part in ("--set", setting)]


class sharer:
    """`kp_host share FILE...`, started and ready; .link is the first ed2k link
    it printed, .links all of them in order."""

    def __init__(self, args, home, address, path):
        paths = [path] if isinstance(path, str) else list(path)
        command = base_options(args, home, address) + ["share"] + paths
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True, env=host_environment())
        self.out = line_reader(self.process.stdout)
        self.err = line_reader(self.process.stderr)
        self.out.start()
        self.err.start()
        self.link = None
        self.links = []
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
            if line.startswith("ed2k://"):
                self.links.append(line.strip())
                self.link = self.links[0]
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


class get_run:
    """`kp_host get LINK`, started; wait() runs it to its end and sets .code,
    .wall (seconds from its start to its verified end), .cpu (user plus
    system seconds) and .rss (peak resident set, bytes)."""

    def __init__(self, args, home, address, link, out, log):
        command = base_options(args, home, address) + ["--out", out, "--give-up", "60", "get", link]
        self.log = log
        self.log_file = open(log, "w")
        self.start = time.monotonic()
        self.process = subprocess.Popen(command, stdout=self.log_file, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, env=host_environment())
        # A watchdog thread ends a get that overruns.
        self.timer = threading.Timer(args.timeout, lambda: self.process.kill())
        self.timer.start()

    def wait(self):
        # wait4 gives the child's own resource usage.
        try:
            _, status, usage = os.wait4(self.process.pid, 0)
        finally:
            self.timer.cancel()
            self.log_file.close()
        self.wall = time.monotonic() - self.start
        self.process.returncode = self.code = os.waitstatus_to_exitcode(status)
        self.cpu = usage.ru_utime + usage.ru_stime
        self.rss = usage.ru_maxrss * 1024
        return self

    def failure(self):
        with open(self.log) as f:
            tail = [line.strip() for line in f.read().replace("\r", "\n").splitlines() if line.strip()][-3:]
        return "get failed with %d: %s" % (self.code, " | ".join(tail))


def timed_get(args, home, address, link, out, log):
    """Runs `kp_host get` to its end: (exit code, wall seconds, CPU seconds)."""
    run = get_run(args, home, address, link, out, log).wait()
    return run.code, run.wall, run.cpu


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


# The rows of the speed table: sources, fan-out, share start-up.

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kp_e2e  # noqa: E402  (the address locks that e2e runs use too)


def rhash_anchor(path):
    """Seconds `rhash --ed2k --aich` takes over `path` (one core), with the
    file in the page cache; None when rhash is missing."""
    if shutil.which("rhash") is None:
        return None
    subprocess.run(["rhash", "--ed2k", "--aich", path], capture_output=True, check=True)
    best = None
    for _ in range(2):
        start = time.monotonic()
        subprocess.run(["rhash", "--ed2k", "--aich", path], capture_output=True, check=True)
        took = time.monotonic() - start
        best = took if best is None else min(best, took)
    return best


def start_sharers(args, work, addresses, paths):
    """One `kp_host share PATHS...` per address, started side by side; the
    sharers in address order, or a RuntimeError."""
    made = [None] * len(addresses)
    errors = []

    def start(i):
        try:
            made[i] = multi_sharer(args, os.path.join(work, "sharer%d" % i), addresses[i], paths)
        except RuntimeError as error:
            errors.append(str(error))

    threads = [threading.Thread(target=start, args=(i,)) for i in range(len(addresses))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        for one in made:
            if one is not None:
                one.close()
        raise RuntimeError(errors[0])
    # Each sharer has just written its own copy of the files into its home:
    # gigabytes of dirty pages that the disk would otherwise write back while
    # the first timed get runs (1.4 GB still dirty when the 1-source get began,
    # which then ran at half its rate), so they are written now.
    os.sync()
    return made


class multi_sharer(sharer):
    """`kp_host share PATH...`: .links holds the printed links in order."""

    def source(self, index=0):
        return self.links[index].split("|sources,", 1)[1].split("|", 1)[0]


def link_of_sources(link, sources):
    base = link.split("|/|sources,", 1)[0] + "|/"
    return base + "|sources," + ",".join(sources) + "|/"


def checked_gets(args, work, addresses, link, original, label):
    """Runs one `kp_host get LINK` per address side by side; the list of
    finished runs, each with .ok set (byte-identical) and .result."""
    runs = []
    for i, address in enumerate(addresses):
        case_dir = os.path.join(work, "%s-getter%d" % (label, i))
        shutil.rmtree(case_dir, ignore_errors=True)
        out = os.path.join(case_dir, "downloads")
        os.makedirs(out)
        run = get_run(args, os.path.join(case_dir, "home"), address, link, out, os.path.join(case_dir, "get.log"))
        run.out = out
        runs.append(run)
    for run in runs:
        run.wait()
    for run in runs:
        got = os.path.join(run.out, os.path.basename(original))
        if run.code != 0:
            run.ok, run.result = False, run.failure()
        elif not files_equal(got, original):
            run.ok, run.result = False, "DIFFERS from the shared file"
        else:
            run.ok, run.result = True, "byte-identical"
        shutil.rmtree(os.path.dirname(run.out), ignore_errors=True)
    return runs


def ratio_text(value, anchor):
    return "%.2fx" % (value / anchor) if anchor else "-"


def run_table(args, work, wanted):
    """The speed table's rows; False when a transfer failed."""
    ok_all = True
    size = args.size * MIB
    fan_size = args.fanout_size * MIB
    plain = os.path.join(work, "archive.zip")
    if not (os.path.exists(plain) and os.path.getsize(plain) == size):
        write_random(plain, size, seed=1)
    anchor = rhash_anchor(plain)
    anchor_rate = size / anchor / 1e6 if anchor else None
    print("\nanchor: rhash --ed2k --aich over archive.zip (%d MiB, one core): %s" % (
        args.size, "%.2f s, %.1f MB/s, %.2f CPU s/GiB" % (anchor, anchor_rate, anchor * GIB / size)
        if anchor else "rhash not found"))

    if "sources" in wanted:
        counts = [1, 4, 8]
        addresses = [kp_e2e.loopback_address() for _ in range(max(counts) + 1)]
        sharers = start_sharers(args, os.path.join(work, "sources"), addresses[1:], [plain])
        try:
            # The first get after the sharers have written their copies pays
            # for the machine reclaiming the page cache they filled (here up
            # to 2 s of system time and twice the getter's RSS, with any
            # build), so one untimed get from the first sharer runs first.
            warm = checked_gets(args, work, addresses[:1], link_of_sources(sharers[0].link, [sharers[0].source()]),
                                plain, "warmup")[0]
            ok_all = ok_all and warm.ok
            print("\nwarm-up get, 1 source, untimed: %.1f MB/s, getter CPU %.2f s/GiB, %s" % (
                size / warm.wall / 1e6 if warm.ok else 0.0, warm.cpu * GIB / size, warm.result))
            header = "%-12s %9s %9s %9s %13s %12s  %s" % (
                "sources", "MB/s", "x rhash", "x 1 src", "getter CPU/GiB", "getter RSS", "result")
            # Rounds of 1, 4 and 8 sources in turn, each round starting one
            # count later than the one before: a moment of load on the
            # machine, or its page cache being reclaimed, then slows one get
            # of a round, not every get of one count, and no count always
            # follows the same other.
            samples = {count: [] for count in counts}
            for round_index in range(args.repeat):
                print("\nround %d of %d\n%s" % (round_index + 1, args.repeat, header))
                shift = round_index % len(counts)
                results = {}
                for count in counts[shift:] + counts[:shift]:
                    link = link_of_sources(sharers[0].link, [s.source() for s in sharers[:count]])
                    run = checked_gets(args, work, addresses[:1], link, plain, "sources%d" % count)[0]
                    ok_all = ok_all and run.ok
                    results[count] = run
                    samples[count].append((size / run.wall / 1e6 if run.ok else 0.0, run.cpu * GIB / size,
                                           run.rss / 1e6))
                one = samples[1][-1][0]
                for count in counts:
                    rate, cpu, rss = samples[count][-1]
                    print("%-12s %9.1f %9s %9s %13.2f s %9.1f MB  %s" % (
                        "%d source%s" % (count, "" if count == 1 else "s"), rate, ratio_text(rate, anchor_rate),
                        ratio_text(rate, one), cpu, rss, results[count].result))
            if args.repeat > 1:
                print("\nmedians over the %d rounds (x 1 src: median rate against the median of 1 source; "
                      "RSS: the largest)\n%s" % (args.repeat, header))
                one = statistics.median(sample[0] for sample in samples[1])
                for count in counts:
                    rate = statistics.median(sample[0] for sample in samples[count])
                    print("%-12s %9.1f %9s %9s %13.2f s %9.1f MB  %s" % (
                        "%d source%s" % (count, "" if count == 1 else "s"), rate, ratio_text(rate, anchor_rate),
                        ratio_text(rate, one), statistics.median(sample[1] for sample in samples[count]),
                        max(sample[2] for sample in samples[count]),
                        "x 1 src by round: " + " ".join(
                            ratio_text(sample[0], first[0]) for sample, first in zip(samples[count], samples[1]))))
        finally:
            for one_sharer in sharers:
                one_sharer.close()

    if "fanout" in wanted:
        fan_plain = os.path.join(work, "fanout.zip")
        fan_compressed = os.path.join(work, "fanout.bin")
        for path, seed in ((fan_plain, 3), (fan_compressed, 4)):
            if not (os.path.exists(path) and os.path.getsize(path) == fan_size):
                write_random(path, fan_size, seed=seed)
        addresses = [kp_e2e.loopback_address() for _ in range(9)]
        source = start_sharers(args, os.path.join(work, "fanout"), addresses[:1], [fan_plain, fan_compressed])[0]
        try:
            print("\n%-26s %11s %9s %13s %13s  %s" % (
                "fan-out (%d MiB each)" % args.fanout_size, "MB/s total", "x 1 getter", "slowest/fastest",
                "sharer CPU/GiB", "result"))
            for index, kind in ((0, "plain"), (1, "compressed")):
                if kind not in args.fanout_cases.split(","):
                    continue
                link = source.links[index]
                path = fan_plain if index == 0 else fan_compressed
                one = None
                for count in (1, 8):
                    before = source.cpu_seconds()
                    threads_before = thread_cpu_seconds_of(source.process.pid)
                    runs = checked_gets(args, work, addresses[1:1 + count], link, path, "fan%s%d" % (kind, count))
                    wall = max(run.wall for run in runs)
                    sharer_cpu = source.cpu_seconds() - before
                    threads = thread_cpu_seconds_of(source.process.pid)
                    thread_cpu = dict((name, seconds - threads_before.get(name, 0.0))
                                      for name, seconds in threads.items())
                    ok = all(run.ok for run in runs)
                    ok_all = ok_all and ok
                    rate = count * fan_size / wall / 1e6 if ok else 0.0
                    if count == 1:
                        one = rate
                    walls = [run.wall for run in runs]
                    print("%-26s %11.1f %9s %13.2f %13.2f s  %s" % (
                        "%s, %d getter%s" % (kind, count, "" if count == 1 else "s"), rate, ratio_text(rate, one),
                        max(walls) / min(walls), sharer_cpu * GIB / (count * fan_size),
                        "; ".join(sorted(set(run.result for run in runs)))))
                    # The sharer's CPU by thread name, as cores busy over the
                    # wall time (kp_compress: all compression threads summed).
                    print("  sharer threads (CPU s, cores busy): %s" % ", ".join(
                        "%s %.2f s %.2f" % (name, seconds, seconds / wall)
                        for name, seconds in sorted(thread_cpu.items(), key=lambda item: -item[1])
                        if seconds >= 0.05))
        finally:
            source.close()

    if "share" in wanted:
        folder = os.path.join(work, "share-files")
        os.makedirs(folder, exist_ok=True)
        files = []
        for i in range(args.share_files):
            path = os.path.join(folder, "file%03d.bin" % i)
            if not (os.path.exists(path) and os.path.getsize(path) == MIB):
                write_random(path, MIB, seed=100 + i)
            files.append(path)
        start = time.monotonic()
        for path in files:
            subprocess.run([args.host, "link", path], capture_output=True, check=True, env=host_environment())
        link_wall = time.monotonic() - start
        address = kp_e2e.loopback_address()
        home = os.path.join(work, "share-home")
        shutil.rmtree(home, ignore_errors=True)
        start = time.monotonic()
        try:
            instance = multi_sharer(args, home, address, files)
            share_wall = time.monotonic() - start
            count = len(instance.links)
            instance.close()
        except RuntimeError as error:
            print("share of %d files: %s" % (len(files), error))
            ok_all = False
        else:
            print("\nshare of %d files of 1 MiB, until every link is printed: %.2f s (%d links), %.2fx "
                  "kp_host link of each (%.2f s)" % (len(files), share_wall, count, share_wall / link_wall, link_wall))
        # SIGTERM while it still adds files: the time until it has ended.
        shutil.rmtree(home, ignore_errors=True)
        command = base_options(args, home, address) + ["share"] + files
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL, text=True, env=host_environment())
        first = process.stdout.readline()
        sent = time.monotonic()
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=STOP_TIMEOUT)
            stopped = "%.2f s" % (time.monotonic() - sent)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            stopped = "not within %d s" % STOP_TIMEOUT
        rest = process.stdout.read().count("ed2k://")
        print("share stopped with SIGTERM after its first link (%s): ended in %s, %d more link(s) printed" % (
            "a link" if first.startswith("ed2k://") else "no link", stopped, rest))
    return ok_all


def work_folder(args):
    """The folder for files and homes, and the temporary folder that holds
    it (None when --work names it)."""
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        return args.work, None
    holder = tempfile.TemporaryDirectory(prefix="kp_transfer_bench_")
    return holder.name, holder


def main():
    args = parse_arguments()
    if args.rows:
        work, work_holder = work_folder(args)
        try:
            print("machine: %d CPUs (nproc), load average %.1f, file size %d MiB" % (
                os.cpu_count(), os.getloadavg()[0], args.size))
            return 0 if run_table(args, work, set(args.rows.split(","))) else 1
        finally:
            if work_holder is not None:
                work_holder.cleanup()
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

    work, work_holder = work_folder(args)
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
