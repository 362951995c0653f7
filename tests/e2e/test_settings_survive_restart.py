"""Values written with --set, and the values that the kernel and the host
store while they run, are in the instance's settings database and survive a
restart."""

import os
import re
import sqlite3
import sys

import kp_e2e

# The host log (-v) names every write to a store: "kp_host: settings: S.K = V".
WRITE_LINE = re.compile(r"^kp_host: (settings|stat_data): ([^.]*)\.(\S*) = ")

KIND_INTEGER, KIND_BOOLEAN, KIND_TEXT = 0, 1, 2


def read_rows(home):
    """{(table, section, key): (kind, value)} of the instance's database."""
    rows = {}
    with sqlite3.connect(os.path.join(home, "settings.sqlite")) as db:
        for table in ("settings", "stat_data"):
            for section, key, kind, value in db.execute("SELECT section, key, kind, value FROM " + table):
                rows[(table, bytes(section), bytes(key))] = (kind, value)
    return rows


def kernel_writes(log):
    """The (table, section, key) of each store write in `log` that --set did not make."""
    found = set()
    for line in log.splitlines():
        match = WRITE_LINE.match(line)
        if match and not line.endswith("(from --set)"):
            found.add((match.group(1), match.group(2).encode(), match.group(3).encode()))
    return found


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("settings_survive_restart")
    with kp_e2e.instance(args.host, args.plugin, options=["-v"]) as one:
        one.start(["--set", "emule.nick_name=e2e nick 'quoted'", "--set", "emule.kad_port=4672",
                   "--set", "emule.kad_enable=false", "--set", "env.partner_id=",
                   "--set", "env.morvane_version=0123", "--set", "host.upload_slots=6"])
        check.equal(one.stop(), 0, "exit code of the first run")
        written = kernel_writes(one.error_output())
        first = read_rows(one.home)

        expected = {
            ("settings", b"emule", b"nick_name"): (KIND_TEXT, b"e2e nick 'quoted'"),
            ("settings", b"emule", b"kad_port"): (KIND_INTEGER, 4672),
            ("settings", b"emule", b"kad_enable"): (KIND_BOOLEAN, 0),
            ("settings", b"env", b"partner_id"): (KIND_TEXT, b""),
            # A string key keeps its text exactly, digits and leading zero too.
            ("settings", b"env", b"morvane_version"): (KIND_TEXT, b"0123"),
            ("settings", b"host", b"upload_slots"): (KIND_INTEGER, 6),
        }
        for name, value in expected.items():
            check.equal(first.get(name), value, "value of %r after the first run" % (name,))
        peer_id = first.get(("stat_data", b"host", b"peer_id"))
        check.that(peer_id is not None and len(peer_id[1]) == 32, "the host keeps a peer id: %r" % (peer_id,))
        for name in sorted(written):
            check.that(name in first, "a value the kernel wrote is in the database: %r" % (name,))
        # The host pushes upload rate factors that mean no limit per peer.
        for key in (b"emule_udr", b"emule_sudr", b"emule_pudr"):
            check.equal(first.get(("stat_data", b"emule", key)), (KIND_INTEGER, 46341),
                        "the pushed factor %r after the first run" % (key,))
        # A factor the store holds already is kept.
        with sqlite3.connect(os.path.join(one.home, "settings.sqlite")) as db:
            db.execute("UPDATE stat_data SET value = 7 WHERE section = ? AND key = ?", (b"emule", b"emule_pudr"))
        first[("stat_data", b"emule", b"emule_pudr")] = (KIND_INTEGER, 7)

        # The second run writes nothing itself; everything is still there.
        one.start()
        check.equal(one.stop(), 0, "exit code of the second run")
        second = read_rows(one.home)
        for name, value in expected.items():
            check.equal(second.get(name), value, "value of %r after the restart" % (name,))
        check.equal(second.get(("stat_data", b"host", b"peer_id")), peer_id, "the peer id after the restart")
        check.equal(second.get(("stat_data", b"emule", b"emule_pudr")), (KIND_INTEGER, 7),
                    "a stored factor is not pushed over")
        for name in sorted(first):
            check.that(name in second, "%r survives the restart" % (name,))
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
