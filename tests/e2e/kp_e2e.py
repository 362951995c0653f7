"""Starting and stopping kp_host instances for the end-to-end tests.

Each test file is a script run as
    python3 test_x.py --host PATH/kp_host --plugin PATH/libkp_plugin.so
and exits 0 when every check holds. Instances get a temporary home and a
loopback address of their own (127.0.x.y); every wait is bounded.
"""

import argparse
import os
import queue
import random
import signal
import subprocess
import sys
import tempfile
import threading

START_TIMEOUT = 60.0  # seconds; sanitizer builds start slowly
STOP_TIMEOUT = 60.0
READY_PREFIX = "kp_host: running"

_used_addresses = set()


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, help="the kp_host program")
    parser.add_argument("--plugin", required=True, help="the built libkp_plugin.so")
    return parser.parse_args()


def loopback_address():
    """A loopback address no other instance of this test uses."""
    rng = random.Random(os.getpid())
    while True:
        address = "127.0.%d.%d" % (rng.randint(1, 254), rng.randint(2, 254))
        if address not in _used_addresses:
            _used_addresses.add(address)
            return address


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
    """One kp_host process running `run` in its own home."""

    def __init__(self, host, plugin, home=None, address=None, options=()):
        self.host = host
        self.plugin = plugin
        self._home_dir = None
        if home is None:
            self._home_dir = tempfile.TemporaryDirectory(prefix="kp_e2e_")
            home = os.path.join(self._home_dir.name, "home")
        self.home = home
        self.address = address or loopback_address()
        self.options = list(options)
        self.process = None
        self.stdout = None
        self.stderr = None

    def command(self, extra=()):
        return ([self.host, "--home", self.home, "--address", self.address, "--plugin", self.plugin]
                + self.options + list(extra) + ["run"])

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
            if line.startswith(READY_PREFIX):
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
