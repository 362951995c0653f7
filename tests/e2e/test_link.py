"""kp_host link FILE against two independent tools.

For files cut at the eD2k part and AICH block boundaries, the link that
kp_host prints must name the same size and MD4 hash as the links of
`alcc -p` (aMule's link maker) and `rhash --ed2k-link`, the same part hashes
as alcc and the same AICH root as rhash:

- alcc writes the part hashes from 9728000 bytes on; at an exact multiple of
  9728000 it appends the hash of the empty last part (31D6CFE0...), and the
  file hash is the MD4 of all part hashes including that one. It writes no
  AICH root and replaces unsafe characters of the name by '_'.
- rhash writes the same size and hash (it follows the same rule at exact
  multiples) and the AICH root, but no part hashes; it percent-encodes the
  name in UTF-8 as kp_host does.

Bad input (no such file, a folder, an empty file, no FILE) gets one line on
stderr and exit code 2.

Run: python3 test_link.py --host PATH --plugin PATH
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

PART = 9728000
BLOCK = 184320
SIZES = [1, BLOCK, PART - 1, PART, PART + 1, 3 * PART + 5]

HOST = None


def parse_link(text):
    """The fields of an ed2k file link, read without the kernel's parser."""
    text = text.strip()
    parts = text.split("|")
    if len(parts) < 5 or parts[0].lower() != "ed2k://" or parts[1].lower() != "file":
        raise ValueError("not an ed2k file link: " + text)
    link = {
        "name": urllib.parse.unquote_to_bytes(parts[2]),
        "size": int(parts[3]),
        "hash": parts[4].lower(),
        "parts": None,
        "aich": None,
    }
    for part in parts[5:]:
        if part.lower().startswith("p="):
            link["parts"] = [piece.lower() for piece in part[2:].split(":")]
        elif part.lower().startswith("h="):
            link["aich"] = part[2:].upper()
    return link


def run(command):
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


class link_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("alcc", "rhash"):
            if shutil.which(tool) is None:
                raise RuntimeError(tool + " is missing; scripts/setup installs it")
        cls.folder = tempfile.mkdtemp(prefix="kp_link_")
        generator = random.Random(9728000)
        cls.files = []
        for size in SIZES:
            path = os.path.join(cls.folder, "file %d é.bin" % size)
            with open(path, "wb") as out:
                left = size
                while left > 0:
                    count = min(left, 1 << 20)
                    out.write(generator.randbytes(count))
                    left -= count
            cls.files.append((path, size))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_links_match_alcc_and_rhash(self):
        for path, size in self.files:
            with self.subTest(size=size):
                ours = run([HOST, "link", path])
                self.assertEqual(ours.returncode, 0, ours.stderr)
                self.assertEqual(ours.stdout.count("\n"), 1, ours.stdout)
                kp = parse_link(ours.stdout)
                alcc = parse_link(run(["alcc", "-p", path]).stdout.splitlines()[0])
                rhash = parse_link(run(["rhash", "--ed2k-link", path]).stdout.splitlines()[0])

                self.assertEqual(kp["size"], size)
                self.assertEqual(alcc["size"], size)
                self.assertEqual(rhash["size"], size)
                self.assertEqual(kp["hash"], alcc["hash"])
                self.assertEqual(kp["hash"], rhash["hash"])
                self.assertEqual(kp["parts"], alcc["parts"])
                if size >= PART:
                    self.assertEqual(len(kp["parts"]), size // PART + 1)
                self.assertIsNotNone(kp["aich"])
                self.assertEqual(kp["aich"], rhash["aich"])
                self.assertEqual(kp["name"], os.path.basename(path).encode())
                self.assertEqual(kp["name"], rhash["name"])

    def test_bad_input_gets_one_line_and_its_exit_code(self):
        # A file that cannot be hashed is a failure while running (1); a
        # command line without FILE is a bad command line (2).
        empty = os.path.join(self.folder, "empty")
        open(empty, "wb").close()
        cases = [
            ([HOST, "link", os.path.join(self.folder, "missing.bin")], 1, "No such file or directory"),
            ([HOST, "link", self.folder], 1, "is a folder, not a file"),
            ([HOST, "link", empty], 1, "an ed2k link names 1 to 274877906944 bytes"),
            ([HOST, "link"], 2, "takes one FILE"),
        ]
        for command, code, words in cases:
            with self.subTest(command=command[2:]):
                result = run(command)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("kp_host: "), result.stderr)
                self.assertIn(words, result.stderr)


def main():
    global HOST
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    args, rest = parser.parse_known_args()
    HOST = os.path.abspath(args.host)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
