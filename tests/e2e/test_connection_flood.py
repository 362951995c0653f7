"""A flood of hostile connections does not lock honest peers out of a
sharing kp_host: while one address keeps hundreds of silent connections
open (reopening each one the sharer drops) and another holds stalled hellos,
a `kp_host get` from a third address still downloads the file, byte for
byte. Every stalled hello that the sharer took is closed by its hello
time-out (lowered to 3 s with emule.hello_timeout), and the flood's
connections beyond the per-address limits are closed at once. A getter whose
first connections the sharer refuses (its own address has used up its
connections with stalled hellos) tries the sharer again and completes."""

import os
import subprocess
import sys
import tempfile
import time

import kp_e2e

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import stalling_peers  # noqa: E402

SHARE_READY = "kp_host: sharing"
HELLO_TIMEOUT_S = 3
SILENT = 300
STALLED = 60
GET_TIMEOUT = 150
# More than the sharer takes from one address.
PER_ADDRESS = 40
BUSY_SECONDS = 8


def run_get(args, work, name, link, address, while_running):
    """Runs a get from `address`, calling while_running() every 0.2 s;
    (exit code, stdout, stderr, the downloaded file)."""
    out = os.path.join(work, name + "_out")
    os.makedirs(out)
    command = kp_e2e.get_command(args.host, args.plugin, os.path.join(work, name), link, out, address=address,
                                 extra=["--give-up", "60"])
    getter = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=kp_e2e.host_environment(), stdin=subprocess.DEVNULL)
    started = time.monotonic()
    while getter.poll() is None and time.monotonic() < started + GET_TIMEOUT:
        while_running(time.monotonic() - started)
    if getter.poll() is None:
        getter.kill()
    stdout, stderr = getter.communicate(timeout=60)
    return getter.returncode, stdout, stderr, out


def check_get(check, what, result, shared):
    code, stdout, stderr, out = result
    check.equal(code, 0, "exit code of the get %s (stdout %r, stderr %r)" % (what, stdout[-2000:], stderr[-2000:]))
    got = os.path.join(out, os.path.basename(shared))
    if code == 0 and check.that(os.path.isfile(got), "the get %s leaves the file" % what):
        check.that(kp_e2e.files_equal(got, shared), "the file of the get %s is byte-identical" % what)


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("connection_flood")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_flood_") as work:
        shared = kp_e2e.random_file(os.path.join(work, "shared.bin"), 3 * 1000 * 1000 + 4321, seed=16)
        sharer = kp_e2e.instance(args.host, args.plugin, home=os.path.join(work, "sharer"),
                                 options=["--set", "emule.hello_timeout=%d" % (HELLO_TIMEOUT_S * 1000)],
                                 command=["share", shared], ready=SHARE_READY)
        flood = None
        try:
            sharer.start()
            links = [line for line in sharer.output_lines() if line.startswith("ed2k://")]
            if not check.that(bool(links), "share prints the file's link"):
                return check.finish()
            link = links[0]
            address, port = link.split("|sources,", 1)[1].split("|", 1)[0].split(":")
            flood = stalling_peers.peer_flood(address, int(port))
            silent_from = kp_e2e.loopback_address()
            stalled_from = kp_e2e.loopback_address()

            flood.open("stalled", STALLED, [stalled_from])
            flood.open("silent", SILENT, [silent_from])

            # The silent address keeps its connections up while the get runs.
            def keep_silent(_elapsed):
                flood.pump(0.2)
                missing = SILENT - flood.open_count("silent")
                if missing > 0:
                    flood.open("silent", missing, [silent_from])

            check_get(check, "beside the flood",
                      run_get(args, work, "getter", link, kp_e2e.loopback_address(), keep_silent), shared)

            # Every stalled hello is gone by now or within its time-out.
            check.that(flood.wait_closed(HELLO_TIMEOUT_S + 10, "stalled"),
                       "every stalled hello is closed: %r" % flood.summary().get("stalled"))
            stalled = [c for c in flood.connections if c.mode == "stalled" and c.lifetime() is not None]
            timed_out = [c for c in stalled if c.lifetime() >= HELLO_TIMEOUT_S - 0.5]
            at_once = [c for c in stalled if c.lifetime() < 1.0]
            check.that(len(timed_out) > 0, "some stalled hellos were taken and closed by the hello time-out")
            check.that(len(at_once) > 0, "stalled hellos beyond the per-address limit are closed at once")
            check.that(all(c.lifetime() < HELLO_TIMEOUT_S + 5 for c in stalled),
                       "no stalled hello outlives the time-out: longest %.1f s"
                       % max((c.lifetime() for c in stalled), default=0))

            # The getter's own address is busy with stalled hellos for its
            # first seconds: its first connections are refused, and it tries
            # again until one is taken.
            busy = kp_e2e.loopback_address()
            busy_flood = stalling_peers.peer_flood(address, int(port))
            busy_flood.open("stalled", PER_ADDRESS, [busy])

            def keep_busy(elapsed):
                busy_flood.pump(0.2)
                missing = PER_ADDRESS - busy_flood.open_count()
                if elapsed < BUSY_SECONDS and missing > 0:
                    busy_flood.open("stalled", missing, [busy])

            try:
                check_get(check, "from an address the sharer first refuses",
                          run_get(args, work, "refused", link, busy, keep_busy), shared)
            finally:
                busy_flood.close()
        finally:
            if flood is not None:
                flood.close()
            sharer.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
