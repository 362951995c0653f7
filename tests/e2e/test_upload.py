"""kp_host instances on loopback serve files with `share` and others fetch
them with `get`: from one sharing instance; from three at once (each of
them delivers data); from two when one of them stops midway; a file of
exactly four parts; and a file shared before a restart is served after it
by `run`. Every result is byte-identical to the shared file."""

import os
import queue
import signal
import subprocess
import sys
import tempfile

import kp_e2e

PART = 9728000
GET_TIMEOUT = 240
SHARE_READY = "kp_host: sharing"


def sharer(args, work, name, path, home=None):
    """A kp_host share instance of `path`, started; its link is .link."""
    one = kp_e2e.instance(args.host, args.plugin, home=home or os.path.join(work, name), command=["share", path],
                          ready=SHARE_READY)
    one.start()
    links = [line for line in one.output_lines() if line.startswith("ed2k://")]
    one.link = links[0] if links else None
    return one


def source_of(link):
    """The "address:port" of a link written by share."""
    return link.split("|sources,", 1)[1].split("|", 1)[0]


def get_args(args, work, name, link):
    out = os.path.join(work, name + "_out")
    os.makedirs(out, exist_ok=True)
    command = kp_e2e.get_command(args.host, args.plugin, os.path.join(work, name + "_home"), link, out,
                                 extra=["--give-up", "20"])
    return command, out


def get(args, work, name, link):
    command, out = get_args(args, work, name, link)
    done = subprocess.run(command, capture_output=True, text=True, timeout=GET_TIMEOUT,
                          env=kp_e2e.host_environment(), stdin=subprocess.DEVNULL)
    return (done.returncode, done.stdout, done.stderr), out


def check_result(check, what, result, shared, out):
    code, stdout, stderr = result
    check.equal(code, 0, "exit code of get %s (stderr %r)" % (what, stderr))
    got = os.path.join(out, os.path.basename(shared))
    if code == 0 and check.that(os.path.isfile(got), "get %s leaves the file" % what):
        check.that(kp_e2e.files_equal(got, shared), "the file of get %s is byte-identical" % what)


def delivered_from(stdout):
    for line in stdout.splitlines():
        if line.startswith("kp_host: get: data came from "):
            return set(line[len("kp_host: get: data came from "):].split(", "))
    return set()


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("upload")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_upload_") as work:
        shared = kp_e2e.random_file(os.path.join(work, "shared.bin"), 2 * PART + 1234567, seed=21)

        # One sharing instance, which stops and runs again with its upload list.
        first_home = os.path.join(work, "first")
        first = sharer(args, work, "first", shared, home=first_home)
        try:
            check.that(first.link is not None, "share prints the file's link")
            if first.link:
                name, size, file_hash = kp_e2e.rhash_link(shared)
                check.that("|%d|%s|" % (size, file_hash) in first.link, "the link's hash agrees with rhash")
                result, out = get(args, work, "one", first.link)
                check_result(check, "from one sharing instance", result, shared, out)
            code = first.stop()
            check.equal(code, 0, "exit code of share on SIGTERM (stderr %r)" % first.error_output())
        finally:
            first.close()
        if first.link:
            again = kp_e2e.instance(args.host, args.plugin, home=first_home, address=first.address)
            try:
                again.start()
                result, out = get(args, work, "restart", first.link)
                check_result(check, "after the sharer's restart", result, shared, out)
                code = again.stop()
                check.equal(code, 0, "exit code of run (stderr %r)" % again.error_output())
            finally:
                again.close()

        # Three sharing instances at once; each delivers data.
        three = []
        try:
            for index in range(3):
                three.append(sharer(args, work, "three_%d" % index, shared))
            links = [one.link for one in three if one.link]
            if check.equal(len(links), 3, "three sharing instances print their links"):
                link = kp_e2e.link_with_sources(links[0].split("|/|sources,")[0] + "|/", [source_of(l) for l in links])
                result, out = get(args, work, "three", link)
                check_result(check, "from three sharing instances", result, shared, out)
                check.equal(delivered_from(result[1]), set(source_of(l) for l in links),
                            "every sharing instance delivers data")
        finally:
            for one in three:
                one.close()

        # Two sharing instances; one of them is killed midway.
        pair = []
        try:
            for index in range(2):
                pair.append(sharer(args, work, "pair_%d" % index, shared))
            links = [one.link for one in pair if one.link]
            if check.equal(len(links), 2, "two sharing instances print their links"):
                link = kp_e2e.link_with_sources(links[0].split("|/|sources,")[0] + "|/", [source_of(l) for l in links])
                command, out = get_args(args, work, "pair", link)
                getter = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                          stdin=subprocess.DEVNULL, env=kp_e2e.host_environment())
                lines = kp_e2e._line_reader(getter.stdout)
                lines.start()
                # The first progress line with data in it: then one source goes.
                killed = False
                while not killed:
                    try:
                        line = lines.lines.get(timeout=GET_TIMEOUT)
                    except queue.Empty:
                        break
                    if line is None:
                        break
                    if "%," in line and not line.split("get:")[1].strip().startswith("0.0%"):
                        pair[0].process.send_signal(signal.SIGKILL)
                        killed = True
                code = getter.wait(timeout=GET_TIMEOUT)
                lines.join(timeout=60)
                check_result(check, "when a source stops midway", (code, "".join(lines.all), getter.stderr.read()),
                             shared, out)
        finally:
            for one in pair:
                one.close()

        # Exactly four parts.
        four = kp_e2e.random_file(os.path.join(work, "four.bin"), 4 * PART, seed=22)
        exact = sharer(args, work, "four", four)
        try:
            if check.that(exact.link is not None, "share of a four-part file prints its link"):
                hashes = [part[2:].split(":") for part in exact.link.split("|") if part.startswith("p=")]
                check.equal([len(h) for h in hashes], [5], "the link names five part hashes, the last one empty")
                result, out = get(args, work, "four", exact.link)
                check_result(check, "of a four-part file", result, four, out)
        finally:
            exact.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
