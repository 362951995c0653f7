"""Managing what an instance holds: `share` makes sure the kernel lists each
file it says it shares (a lost or damaged upload list, or a share killed
between moving its copy into place and saving the list, hands the file over
again, and a `get` from it completes); `list` shows the shared files and
the downloads left in the home; `unshare` stops sharing a file and forgets
it; `remove` deletes a download's temporary and configuration files by
hash or by link; the host's module control hears "travik.dll" with 2000
while files are shared and -1 when none are."""

import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import kp_e2e

SHARE_READY = "kp_host: sharing"
GET_TIMEOUT = 240


def module_control_values(stderr):
    """The time-outs the host's module control heard, in order (kp_host -v)."""
    values = []
    for line in stderr.splitlines():
        marker = "module control: travik.dll "
        if marker in line:
            values.append(int(line.split(marker, 1)[1].split()[0]))
    return values


def section(stdout, title):
    """The item lines of one section of `kp_host list` ("downloads" or
    "shared files"), each split at its two-space gaps."""
    lines = stdout.splitlines()
    items = []
    for index, line in enumerate(lines):
        if line.startswith(title + " ("):
            for item in lines[index + 1:]:
                if not item.startswith("  "):
                    break
                items.append(item.strip().split("  "))
    return items


class harness:
    def __init__(self, args, check, work):
        self.args = args
        self.check = check
        self.work = work
        self.address = kp_e2e.loopback_address()

    def run(self, home, *arguments):
        return kp_e2e.run_once(self.args.host, ["--home", home, "--address", self.address, "--plugin",
                                                self.args.plugin] + list(arguments))

    def listing(self, home, what):
        code, stdout, stderr = self.run(home, "list")
        self.check.equal(code, 0, "exit code of list %s (stderr %r)" % (what, stderr))
        return stdout

    def share(self, home, path, verbose=False):
        one = kp_e2e.instance(self.args.host, self.args.plugin, home=home, address=self.address,
                              options=["-v"] if verbose else [], command=["share", path], ready=SHARE_READY)
        one.start()
        links = [line for line in one.output_lines() if line.startswith("ed2k://")]
        one.link = links[0] if links else None
        return one

    def get_from(self, link, name, shared):
        out = os.path.join(self.work, name + "_out")
        os.makedirs(out, exist_ok=True)
        command = kp_e2e.get_command(self.args.host, self.args.plugin, os.path.join(self.work, name + "_home"),
                                     link, out, extra=["--give-up", "20"])
        done = subprocess.run(command, capture_output=True, text=True, timeout=GET_TIMEOUT,
                              env=kp_e2e.host_environment(), stdin=subprocess.DEVNULL)
        got = os.path.join(out, os.path.basename(shared))
        self.check.equal(done.returncode, 0, "exit code of get %s (stderr %r)" % (name, done.stderr))
        self.check.that(os.path.isfile(got) and kp_e2e.files_equal(got, shared),
                        "get %s gives the shared file byte for byte" % name)

    def share_and_get(self, home, shared, name):
        """share, a get from it, stop; the share's stderr (-v)."""
        one = self.share(home, shared, verbose=True)
        try:
            if self.check.that(one.link is not None, "share %s prints the link" % name):
                self.get_from(one.link, name, shared)
            self.check.equal(one.stop(), 0, "exit code of share %s" % name)
        finally:
            one.close()
        return one.error_output()


def upload_list(home):
    """The kernel's upload list in the instance's data folder."""
    return os.path.join(home, "data", "Morvane Network", "Pelmora", "emule_upload_list.dat")


def test_sharing(h, work):
    check = h.check
    shared = kp_e2e.random_file(os.path.join(work, "shared.bin"), 3 * 1024 * 1024 + 17, seed=31)
    home = os.path.join(work, "sharer")
    _, _, file_hash = kp_e2e.rhash_link(shared)
    copy = os.path.join(home, "shared", "shared.bin")
    stderr = h.share_and_get(home, shared, "first")
    values = module_control_values(stderr)
    check.that(values and values[-1] == 2000, "the stop of a sharing kernel tells 2000: %r" % values)

    items = section(h.listing(home, "of a sharer"), "shared files")
    check.equal([item[:2] for item in items], [[copy, "enabled"]], "list shows the shared copy")
    check.that(os.path.isfile(upload_list(home)), "the kernel keeps its upload list in HOME/data")

    # The upload list lost, then damaged: share hands the file over again.
    os.remove(upload_list(home))
    check.equal(section(h.listing(home, "without an upload list"), "shared files"), [],
                "without its upload list the kernel shares nothing")
    stderr = h.share_and_get(home, shared, "after_lost_list")
    check.that("handing it over again" in stderr, "share says it hands the file over again: %r" % stderr[-2000:])
    check.equal(len(section(h.listing(home, "after a new share"), "shared files")), 1, "shared again")

    with open(upload_list(home), "wb") as damaged:
        damaged.write(random.Random(5).randbytes(300))
    h.share_and_get(home, shared, "after_damaged_list")
    check.equal(len(section(h.listing(home, "after a damaged list"), "shared files")), 1,
                "shared again after a damaged list")

    # share killed as soon as the kernel has moved the copy to its name (the
    # upload list saved or not yet): the next share serves it.
    os.remove(copy)
    os.remove(upload_list(home))
    killed = kp_e2e.instance(h.args.host, h.args.plugin, home=home, address=h.address, command=["share", shared])
    killed.process = subprocess.Popen(killed.command(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      stdin=subprocess.DEVNULL, env=kp_e2e.host_environment())
    deadline = time.monotonic() + 60
    while not os.path.exists(copy) and killed.process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    killed.process.send_signal(signal.SIGKILL)
    killed.process.wait(timeout=60)
    check.that(os.path.exists(copy), "the killed share had moved the copy to its name")
    h.share_and_get(home, shared, "after_a_killed_share")

    # unshare by name: disabled, out of the list, its copy and configuration gone.
    code, stdout, stderr = h.run(home, "unshare", "shared.bin")
    check.equal(code, 0, "exit code of unshare (stderr %r)" % stderr)
    check.that("no longer shared" in stdout, "unshare says so: %r" % stdout)
    check.equal(section(h.listing(home, "after unshare"), "shared files"), [], "unshare forgets the file")
    check.that(not os.path.exists(copy), "unshare deletes the copy in HOME/shared")
    check.that(not os.path.exists(os.path.join(home, "config", file_hash + ".cfg")),
               "unshare deletes the copy's configuration file")
    check.that(os.path.isfile(shared), "unshare leaves the file that was given to share")
    code, _, stderr = h.run(home, "unshare", "shared.bin")
    check.equal(code, 1, "exit code of unshare of a file not shared")
    check.that("not shared" in stderr and len(stderr.splitlines()) == 1, "one line says so: %r" % stderr)

    # With nothing shared the stop tells -1.
    code, _, stderr = h.run(home, "-v", "list")
    values = module_control_values(stderr)
    check.equal(values, [2000, -1], "a kernel that shares nothing tells 2000 at the start and -1 at the stop")


def partial_get(h, home, out, work, name, size, seed):
    """A get from a source that stops after part of the file: it gives up
    and leaves the download in the home. Its link and hash."""
    path = kp_e2e.random_file(os.path.join(work, name), size, seed=seed)
    with kp_e2e.source_peer(path, options=["--stop-after", str(size // 3)]) as peer:
        link = kp_e2e.link_with_sources(peer.link, [peer.source()])
        code, _, stderr = h.run(home, "--out", out, "--give-up", "3", "get", link)
        h.check.equal(code, 1, "exit code of a get that gives up (stderr %r)" % stderr)
    return link, kp_e2e.rhash_link(path)[2]


def test_downloads(h, work):
    check = h.check
    home = os.path.join(work, "getter")
    out = os.path.join(work, "getter_out")
    os.makedirs(out)
    first_link, first_hash = partial_get(h, home, out, work, "first.bin", 5000000, 41)
    second_link, second_hash = partial_get(h, home, out, work, "second.bin", 3000000, 42)
    first_files = [os.path.join(out, "first.bin.emule.qx"), os.path.join(home, "config", first_hash + ".cfg")]
    second_files = [os.path.join(out, "second.bin.emule.qx"), os.path.join(home, "config", second_hash + ".cfg")]
    check.that(all(os.path.exists(path) for path in first_files + second_files),
               "a get that gives up leaves its temporary and configuration files")

    items = section(h.listing(home, "of a getter"), "downloads")
    by_name = {item[0]: item for item in items}
    check.equal(sorted(by_name), ["first.bin", "second.bin"], "list shows both downloads")
    if "first.bin" in by_name:
        item = by_name["first.bin"]
        check.equal(item[1], "4.8 MiB", "list shows the size")
        check.equal(item[3], "stopped", "a download given up is stopped")
        check.equal(item[4], first_files[0], "list shows where the data is")

    code, stdout, stderr = h.run(home, "remove", first_hash.lower())
    check.equal(code, 0, "exit code of remove HASH (stderr %r)" % stderr)
    check.that(not any(os.path.exists(path) for path in first_files), "remove deletes the data and configuration")
    check.that(all(os.path.exists(path) for path in second_files), "remove leaves the other download")
    code, stdout, stderr = h.run(home, "remove", second_link)
    check.equal(code, 0, "exit code of remove LINK (stderr %r)" % stderr)
    check.that(not any(os.path.exists(path) for path in second_files), "remove LINK deletes its files")
    check.equal(section(h.listing(home, "after remove"), "downloads"), [], "list shows no download after remove")

    code, _, stderr = h.run(home, "remove", first_hash)
    check.equal(code, 1, "exit code of remove of a download that is gone")
    check.that("no download" in stderr and len(stderr.splitlines()) == 1, "one line says so: %r" % stderr)
    code, _, stderr = h.run(home, "remove", "nothex")
    check.equal(code, 2, "exit code of remove of neither link nor hash")


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("manage")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_manage_") as work:
        h = harness(args, check, work)
        test_sharing(h, work)
        test_downloads(h, work)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
