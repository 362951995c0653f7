"""The links that `kp_host link`, `share` and `get` write and check, byte for
byte against links built from rhash alone.

For files cut at the eD2k part and AICH block boundaries (1, 184320,
9727999, 9728000, 9728001 and 29184005 bytes) the expected link is
    ed2k://|file|NAME|SIZE|MD4|h=AICH|[p=PART:PART:...|]/
with the name, size, eD2k hash and AICH root that `rhash --ed2k-link` and
`rhash --printf %{aich}` give (upper-case), and the part hashes from 9728000
bytes on as `rhash --md4` of each 9728000-byte slice, plus the MD4 of no
bytes when the size is an exact multiple. Then:
- `kp_host link FILE` prints exactly that line;
- `kp_host share FILE...` prints each of them with "/|sources,ADDR:PORT|"
  before the closing "/";
- `kp_host get` of each shared link ends with exit 0, says the file is
  complete and verified with the link's eD2k hash, and leaves the same bytes.
An empty file is refused by link and share (exit 1, one line naming the
size), and a link of size 0 by get (exit 2, a bad argument; the line says
which sizes a link names).

Run: python3 test_links_against_rhash.py --host PATH --plugin PATH
"""

import os
import subprocess
import tempfile

import kp_e2e

PART = 9728000
BLOCK = 184320
SIZES = [1, BLOCK, PART - 1, PART, PART + 1, 3 * PART + 5]
EMPTY_MD4 = "31D6CFE0D16AE931B73C59D7E0C089C0"
SHARE_READY = "kp_host: sharing"
GET_TIMEOUT = 240
MAX_SIZE = 2 ** 38


def rhash(arguments, data=None):
    done = subprocess.run(["rhash"] + arguments, input=data, capture_output=True, check=True)
    return done.stdout.decode()


def part_hashes(path, size):
    """The MD4 of each part, by rhash over the part's bytes on stdin."""
    if size < PART:
        return []
    hashes = []
    with open(path, "rb") as f:
        for _ in range(size // PART + 1):
            hashes.append(rhash(["--md4", "-"], f.read(PART)).split()[0].upper())
    return hashes


def expected_link(path, size):
    words = rhash(["--ed2k-link", path]).strip().split("|")
    name, rhash_size, md4 = words[2], int(words[3]), words[4].upper()
    assert rhash_size == size
    aich = rhash(["--printf", "%{aich}", path]).strip().upper()
    link = "ed2k://|file|%s|%d|%s|h=%s|" % (name, size, md4, aich)
    parts = part_hashes(path, size)
    if parts:
        assert parts[-1] != EMPTY_MD4 or size % PART == 0
        link += "p=%s|" % ":".join(parts)
    return link + "/", md4


def check_one_line(check, what, result, code, words):
    got_code, stdout, stderr = result
    check.equal(got_code, code, "exit code of %s" % what)
    check.equal(stdout, "", "stdout of %s" % what)
    check.equal(len(stderr.splitlines()), 1, "one line on stderr for %s: %r" % (what, stderr))
    check.that(words in stderr, "the line of %s says %r: %r" % (what, words, stderr))


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("links_against_rhash")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_rhash_") as work:
        files = []
        for size in SIZES:
            path = kp_e2e.random_file(os.path.join(work, "file-%d.bin" % size), size, seed=size)
            link, md4 = expected_link(path, size)
            files.append((path, size, link, md4))

        for path, size, link, _ in files:
            check.equal(kp_e2e.run_once(args.host, ["--plugin", args.plugin, "link", path]), (0, link + "\n", ""),
                        "kp_host link of %d bytes" % size)

        empty = os.path.join(work, "empty.bin")
        open(empty, "wb").close()
        too_small = "'%s' has 0 bytes; an ed2k link names 1 to %d bytes" % (empty, MAX_SIZE)
        check_one_line(check, "link of an empty file", kp_e2e.run_once(args.host, ["link", empty]), 1,
                       "kp_host: link: " + too_small)
        share_home = os.path.join(work, "share_home")
        check_one_line(check, "share of an empty file",
                       kp_e2e.run_once(args.host, ["--home", share_home, "--plugin", args.plugin, "share", empty]), 1,
                       "kp_host: share: " + too_small)
        get_home = os.path.join(work, "get_home")
        out = os.path.join(work, "out")
        os.mkdir(out)
        zero_link = "ed2k://|file|empty.bin|0|%s|/" % EMPTY_MD4
        check_one_line(check, "get of a link of 0 bytes",
                       kp_e2e.run_once(args.host, kp_e2e.get_command(args.host, args.plugin, get_home, zero_link,
                                                                     out)[1:]), 2,
                       "kp_host: get: the link names a file of 0 bytes; an ed2k link names 1 to %d bytes" % MAX_SIZE)

        sharer = kp_e2e.instance(args.host, args.plugin, home=share_home,
                                 command=["share"] + [path for path, _, _, _ in files], ready=SHARE_READY)
        with sharer:
            sharer.start()
            ready = sharer.output_lines()[-1]
            endpoint = ready.split(" at ", 1)[1].split(";", 1)[0]
            printed = [line for line in sharer.output_lines() if line.startswith("ed2k://")]
            expected = [link[:-1] + "/|sources,%s|/" % endpoint for _, _, link, _ in files]
            check.equal(printed, expected, "the links share prints")
            for (path, size, _, md4), shared_link in zip(files, expected):
                command = kp_e2e.get_command(args.host, args.plugin, get_home, shared_link, out,
                                             extra=["--give-up", "20"])
                done = subprocess.run(command, capture_output=True, text=True, timeout=GET_TIMEOUT,
                                      env=kp_e2e.host_environment(), stdin=subprocess.DEVNULL)
                got = os.path.join(out, os.path.basename(path))
                check.equal(done.returncode, 0, "exit code of get of %d bytes (stderr %r)" % (size, done.stderr))
                last = done.stdout.splitlines()[-1] if done.stdout else ""
                check.equal(last, "kp_host: get: %s complete and verified (ed2k hash %s), saved as %s"
                            % (os.path.basename(path), md4, got), "the last line of get of %d bytes" % size)
                check.that(os.path.isfile(got) and kp_e2e.files_equal(got, path),
                           "get of %d bytes leaves the same bytes" % size)
            check.equal(sharer.stop(), 0, "exit code of share")
    return check.finish()


if __name__ == "__main__":
    raise SystemExit(main())
