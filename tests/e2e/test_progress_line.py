"""kp_host get's progress line on a terminal tells the truth about a
download of known rate: a kp_host sharer paced by its upload budget
(host.max_upload_rate) serves one file. Read through a pseudo-terminal with
the time each line arrives:
- every line that shows data names the one source (the count is not left at
  0 until a slow refresh);
- from two seconds after the first data on, the shown rate is within 20% of
  the paced rate;
- no line shows 100.0% before the last byte is there (the percent is
  rounded down)."""

import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import time

import kp_e2e

RATE = 2 * 1024 * 1024  # bytes per second the sharer sends at most
SIZE = 9 * RATE + 12345  # about nine seconds of data, not a whole number of MiB
SHARE_READY = "kp_host: sharing"
UNITS = {"B": 1, "KiB": 1024, "MiB": 1024 ** 2, "GiB": 1024 ** 3}
PROGRESS = re.compile(r"^\s*(\d+)\.(\d)%, ([\d.]+) (\w+) of ([\d.]+) (\w+), ([\d.]+) (\w+)/s, (\d+) sources?")


def amount(number, unit):
    return float(number) * UNITS[unit]


def read_progress(command, timeout):
    """Runs `command` with stdout on a pseudo-terminal; returns (exit code,
    [(seconds since start, text of one progress update)])."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen(command, stdout=terminal, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               env=kp_e2e.host_environment())
    os.close(terminal)
    start = time.monotonic()
    updates = []
    pending = b""
    while time.monotonic() - start < timeout:
        ready, _, _ = select.select([controller], [], [], 1.0)
        if not ready:
            if process.poll() is not None:
                break
            continue
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal closed: get ended
            break
        if not chunk:
            break
        pending += chunk
        # Each update starts with "\r" and ends with the erase "\x1b[K".
        while b"\x1b[K" in pending:
            update, pending = pending.split(b"\x1b[K", 1)
            text = update.split(b"\r")[-1].decode("utf-8", "replace")
            updates.append((time.monotonic() - start, text))
    if process.poll() is None:
        process.kill()
    code = process.wait(timeout=kp_e2e.STOP_TIMEOUT)
    os.close(controller)
    return code, updates, process.stderr.read().decode("utf-8", "replace")


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("progress_line")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_progress_") as work:
        served = kp_e2e.random_file(os.path.join(work, "paced.bin"), SIZE, 11)
        out = os.path.join(work, "out")
        os.mkdir(out)
        with kp_e2e.instance(args.host, args.plugin, options=["--set", "host.max_upload_rate=%d" % RATE],
                             command=["share", served], ready=SHARE_READY) as sharer:
            sharer.start()
            link = [line for line in sharer.output_lines() if line.startswith("ed2k://")][0]
            command = kp_e2e.get_command(args.host, args.plugin, os.path.join(work, "get_home"), link, out,
                                         extra=["--give-up", "30"])
            code, updates, stderr = read_progress(command, 120)
            sharer.stop()
        check.equal(code, 0, "exit code of get (stderr %r)" % stderr)
        shown = []
        for at, text in updates:
            match = PROGRESS.match(text)
            if match:
                percent = int(match.group(1)) * 10 + int(match.group(2))
                done = amount(match.group(3), match.group(4))
                rate = amount(match.group(7), match.group(8))
                shown.append((at, text, percent, done, rate, int(match.group(9))))
        check.that(len(shown) >= 5, "get shows progress updates: %r" % updates)
        with_data = [entry for entry in shown if entry[3] > 0]
        if not check.that(with_data, "an update shows data: %r" % updates):
            return check.finish()
        first_data = with_data[0][0]
        # The last update is the final line, printed once the download is
        # over and its connections are closed.
        for at, text, percent, done, rate, sources in with_data[:-1]:
            check.equal(sources, 1, "the sources of %r (%.1f s after the first data)" % (text, at - first_data))
        if os.environ.get("KP_E2E_SHOW"):
            for entry in shown:
                print("%5.2f %s" % (entry[0] - first_data, entry[1]))
        measured = [entry for entry in with_data[:-1] if entry[0] >= first_data + 2.0]
        check.that(len(measured) >= 3, "updates from 2 s after the first data on: %r" % with_data)
        for at, text, percent, done, rate, sources in measured:
            check.that(abs(rate - RATE) <= 0.2 * RATE,
                       "the rate of %r (%.1f s after the first data) is within 20%% of %d B/s" %
                       (text, at - first_data, RATE))
        for at, text, percent, done, rate, sources in with_data[:-1]:
            check.that(percent < 1000, "no 100.0%% before the end: %r" % text)
        check.equal(with_data[-1][2], 1000, "the final line shows 100.0%")
        check.that(kp_e2e.files_equal(os.path.join(out, "paced.bin"), served), "the download is byte-identical")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
