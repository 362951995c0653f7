"""Starting and stopping kp_host instances for the end-to-end tests.

Each test file is a script run as
    python3 test_x.py --host PATH/kp_host --plugin PATH/libkp_plugin.so
and exits 0 when every check holds. Instances get a temporary home and a
loopback address of their own (127.0.0.N, N in 100-254: see
loopback_address); every wait is bounded.
"""

import argparse
import fcntl
import os
import queue
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading

START_TIMEOUT = 60.0  # seconds; sanitizer builds start slowly
STOP_TIMEOUT = 60.0
READY_PREFIX = "kp_host: running"

_used_addresses = set()
# Open lock files of the addresses this process holds.
_address_locks = []
_ADDRESS_LOCKS = os.path.join(tempfile.gettempdir(), "kp_e2e_addresses")


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, help="the kp_host program")
    parser.add_argument("--plugin", required=True, help="the built libkp_plugin.so")
    return parser.parse_args()


# The addresses the tests take: one block, so that a user's instance or the
# demo (127.0.0.2 and 127.0.0.3) never meets a test run.
FIRST_TEST_ADDRESS = 100
LAST_TEST_ADDRESS = 254


# The port a kp_host instance listens on unless told otherwise.
DEFAULT_PEER_PORT = 4662


def _listened_on(address):
    """Whether a process that took no lock (an instance started by hand)
    listens on the default peer port of `address`."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((address, DEFAULT_PEER_PORT))
        return False
    except OSError:
        return True
    finally:
        probe.close()


def loopback_address():
    """A loopback address 127.0.0.N (N in FIRST_TEST_ADDRESS to
    LAST_TEST_ADDRESS) that no other instance uses while this test runs:
    each address is claimed by a lock on a file of its own, held until the
    test process ends, so tests running side by side never share one; an
    address at whose default peer port something listens is passed over."""
    os.makedirs(_ADDRESS_LOCKS, exist_ok=True)
    count = LAST_TEST_ADDRESS - FIRST_TEST_ADDRESS + 1
    start = os.getpid() % count
    for step in range(count):
        address = "127.0.0.%d" % (FIRST_TEST_ADDRESS + (start + step) % count)
        if address in _used_addresses:
            continue
        handle = open(os.path.join(_ADDRESS_LOCKS, address), "a")
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            handle.close()
            continue
        if _listened_on(address):
            handle.close()
            continue
        _address_locks.append(handle)
        _used_addresses.add(address)
        return address
    raise RuntimeError("every address 127.0.0.%d to 127.0.0.%d is in use" % (FIRST_TEST_ADDRESS, LAST_TEST_ADDRESS))


def unused_port(address):
    """A TCP port on `address` at which nothing listens (bound, then
    closed)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind((address, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def unused_udp_port(address):
    """A UDP port of `address` that no socket holds at the moment."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind((address, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def host_environment():
    env = dict(os.environ)
    # Each instance's data folder lies in its home.
    env.pop("KP_DATA_DIR", None)
    return env


def run_once(host, arguments, timeout=STOP_TIMEOUT):
    """Runs kp_host to its end; returns (exit code, stdout, stderr)."""
    done = subprocess.run([host] + list(arguments), capture_output=True, text=True, timeout=timeout,
                          env=host_environment(), stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


class _line_reader(threading.Thread):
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


class instance:
    """One kp_host process running `run` (or another serving command, such
    as ["share", FILE]) in its own home."""

    def __init__(self, host, plugin, home=None, address=None, options=(), command=("run",), ready=READY_PREFIX):
        self.host = host
        self.plugin = plugin
        self._home_dir = None
        if home is None:
            self._home_dir = tempfile.TemporaryDirectory(prefix="kp_e2e_")
            home = os.path.join(self._home_dir.name, "home")
        self.home = home
        self.address = address or loopback_address()
        self.options = list(options)
        self.serving = list(command)
        self.ready = ready
        self.process = None
        self.stdout = None
        self.stderr = None

    def command(self, extra=()):
        return ([self.host, "--home", self.home, "--address", self.address, "--plugin", self.plugin]
                + self.options + list(extra) + self.serving)

    def start(self, extra=()):
        """Starts the instance and waits until it says it runs."""
        self.process = subprocess.Popen(self.command(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True, env=host_environment())
        self.stdout = _line_reader(self.process.stdout)
        self.stderr = _line_reader(self.process.stderr)
        self.stdout.start()
        self.stderr.start()
        while True:
            try:
                line = self.stdout.lines.get(timeout=START_TIMEOUT)
            except queue.Empty:
                self.kill()
                raise AssertionError("kp_host at %s did not start within %d s" % (self.address, START_TIMEOUT))
            if line is None:
                code = self.process.wait(timeout=STOP_TIMEOUT)
                self.stderr.join(timeout=STOP_TIMEOUT)
                raise AssertionError("kp_host at %s ended with %d before it ran: %s"
                                     % (self.address, code, "".join(self.stderr.all)))
            if line.startswith(self.ready):
                return self

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` and waits for the end; returns the exit code."""
        self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("kp_host at %s did not stop within %d s" % (self.address, STOP_TIMEOUT))
        self.stdout.join(timeout=STOP_TIMEOUT)
        self.stderr.join(timeout=STOP_TIMEOUT)
        return code

    def error_output(self):
        return "".join(self.stderr.all) if self.stderr else ""

    def output_lines(self):
        return [line.rstrip("\n") for line in self.stdout.all] if self.stdout else []

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=STOP_TIMEOUT)

    def close(self):
        self.kill()
        if self._home_dir is not None:
            self._home_dir.cleanup()
            self._home_dir = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class checks:
    """Collects failed checks; finish() prints them and gives the exit code."""

    def __init__(self, name):
        self.name = name
        self.failures = []

    def that(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def equal(self, actual, expected, message):
        return self.that(actual == expected, "%s: got %r, expected %r" % (message, actual, expected))

    def finish(self):
        for failure in self.failures:
            print("FAIL %s: %s" % (self.name, failure), file=sys.stderr)
        if not self.failures:
            print("ok %s" % self.name)
        return 1 if self.failures else 0


class task_session:
    """A `kp_host tasks` process: one operation per line in, one answer per
    line out (see host/command_tasks.h)."""

    def __init__(self, host, plugin, home, address=None, options=()):
        self.address = address or loopback_address()
        command = [host, "--home", home, "--address", self.address, "--plugin", plugin] + list(options) + ["tasks"]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=host_environment())
        self.stdout = _line_reader(self.process.stdout)
        self.stderr = _line_reader(self.process.stderr)
        self.stdout.start()
        self.stderr.start()
        ready = self._line(START_TIMEOUT)
        if not ready.startswith("ready "):
            raise AssertionError("kp_host tasks did not start: %r %s" % (ready, "".join(self.stderr.all)))
        _, self.home, self.config = ready.split()

    def _line(self, timeout):
        try:
            line = self.stdout.lines.get(timeout=timeout)
        except queue.Empty:
            self.kill()
            raise AssertionError("kp_host tasks gave no answer within %d s" % timeout)
        if line is None:
            code = self.process.wait(timeout=STOP_TIMEOUT)
            raise AssertionError("kp_host tasks ended with %d: %s" % (code, "".join(self.stderr.all)))
        return line.rstrip("\n")

    def send(self, line, timeout=STOP_TIMEOUT):
        """Sends one operation; returns its answer split into words."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self._line(timeout).split(" ")

    def close(self):
        """Ends the script; returns the exit code."""
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            self.process.stdin.close()
        try:
            code = self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("kp_host tasks did not end within %d s" % STOP_TIMEOUT)
        self.stdout.join(timeout=STOP_TIMEOUT)
        self.stderr.join(timeout=STOP_TIMEOUT)
        return code

    def error_output(self):
        return "".join(self.stderr.all)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=STOP_TIMEOUT)


def rhash_link(path):
    """The ed2k link of a file as rhash writes it: (name, size, HASH upper)."""
    out = subprocess.run(["rhash", "--ed2k-link", path], capture_output=True, text=True, check=True).stdout
    parts = out.strip().split("|")
    return parts[2], int(parts[3]), parts[4].upper()


def random_file(path, size, seed):
    """Writes `size` pseudo-random bytes (reproducible by seed)."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n
    return path


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


class source_peer:
    """The scripted eMule source (tests/fixtures/emule_source_peer.py, or
    another fixture that takes its options) serving one file on its own
    loopback address."""

    def __init__(self, path, options=(), address=None, fixture="emule_source_peer.py"):
        self.address = address or loopback_address()
        command = [sys.executable, os.path.join(FIXTURES, fixture), "--file", path,
                   "--address", self.address] + list(options)
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
        self.stdout = _line_reader(self.process.stdout)
        self.stdout.start()
        try:
            line = self.stdout.lines.get(timeout=START_TIMEOUT)
        except queue.Empty:
            line = None
        if not line or not line.startswith("ready "):
            self.close()
            raise AssertionError("the source peer did not start: %r %s" % (line, self.process.stderr.read()))
        _, endpoint, self.link = line.split()
        self.port = int(endpoint.rsplit(":", 1)[1])

    def source(self):
        return "%s:%d" % (self.address, self.port)

    def sent_ranges(self):
        """The (start, end) ranges the peer has delivered so far."""
        ranges = []
        for line in list(self.stdout.all):
            words = line.split()
            if len(words) == 3 and words[0] == "sent":
                ranges.append((int(words[1]), int(words[2])))
        return ranges

    def sent_bytes(self):
        return sum(end - start for start, end in self.sent_ranges())

    def covered_bytes(self):
        """The bytes of the file the peer has delivered at least once (a
        block asked for again and sent twice counts once)."""
        covered, reach = 0, 0
        for start, end in sorted(self.sent_ranges()):
            start = max(start, reach)
            if end > start:
                covered += end - start
                reach = end
        return covered

    def output(self):
        return "".join(self.stdout.all)

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=STOP_TIMEOUT)
        self.stdout.join(timeout=STOP_TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def link_with_sources(link, sources):
    """An ed2k link (ending in "|/") with a sources part naming `sources`."""
    base = link[:-1] if link.endswith("/") else link
    return base + "/|sources," + ",".join(sources) + "|/"


def files_equal(first, second):
    with open(first, "rb") as a, open(second, "rb") as b:
        while True:
            x, y = a.read(1 << 20), b.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def get_command(host, plugin, home, link, out, address=None, extra=()):
    """The argument list of one `kp_host get`."""
    return [host, "--home", home, "--address", address or loopback_address(), "--plugin", plugin,
            "--out", out] + list(extra) + ["get", link]
