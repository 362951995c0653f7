"""kp_host servers: the server list is edited through the kernel's
server-list operations, kept in HOME/module/server.met (checked here by a
reader of its own, written from the file's layout) and survives a restart;
a server.met and server.bak written by hand load as the layout says."""

import os
import struct
import sys

import kp_e2e


def read_server_met(path):
    """[(address text, port, {tag name bytes: (type, value)})] of a server.met,
    strictly: version 0x0E, long-form tags of type 2 or 3 only, names in
    ascending order, nothing left over."""
    with open(path, "rb") as f:
        data = f.read()
    version, count = struct.unpack_from("<BI", data, 0)
    assert version == 0x0E, "version %#x" % version
    at = 5
    records = []
    for _ in range(count):
        address = ".".join(str(b) for b in data[at:at + 4])
        port, tag_count = struct.unpack_from("<HI", data, at + 4)
        at += 10
        tags = {}
        previous = b""
        for _ in range(tag_count):
            kind, name_length = struct.unpack_from("<BH", data, at)
            at += 3
            name = data[at:at + name_length]
            at += name_length
            assert name > previous, "tag names out of order: %r after %r" % (name, previous)
            previous = name
            if kind == 2:
                (length,) = struct.unpack_from("<H", data, at)
                value = data[at + 2:at + 2 + length]
                at += 2 + length
            elif kind == 3:
                (value,) = struct.unpack_from("<I", data, at)
                at += 4
            else:
                raise AssertionError("tag type %d" % kind)
            tags[name] = (kind, value)
        records.append((address, port, tags))
    assert at == len(data), "%d bytes after the records" % (len(data) - at)
    return records


def tag_u32(name, value):
    return struct.pack("<BH", 3, len(name)) + name + struct.pack("<I", value)


def tag_string(name, text):
    return struct.pack("<BH", 2, len(name)) + name + struct.pack("<H", len(text)) + text


def record(address, port, tags):
    return bytes(int(p) for p in address.split(".")) + struct.pack("<HI", port, len(tags)) + b"".join(tags)


def list_rows(out):
    """{address: (name, users, files, priority, state)} of `servers list`."""
    rows = {}
    for line in out.splitlines()[2:]:
        words = line.split()
        if len(words) == 6:
            rows[words[1]] = (words[0], int(words[2]), int(words[3]), int(words[4]), words[5])
    return rows


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("servers")

    with kp_e2e.instance(args.host, args.plugin) as one:
        def servers(*words):
            return kp_e2e.run_once(args.host, ["--home", one.home, "--address", one.address, "--plugin", args.plugin,
                                               "servers"] + list(words))

        for link, shown in (("ed2k://|server|127.0.0.9|4661|/", "127.0.0.9:4661"),
                            ("ED2K://|SERVER|127.0.0.8|4242|/", "127.0.0.8:4242"),
                            ("ed2k://|server|127.0.0.10|65535", "127.0.0.10:65535")):
            code, out, err = servers("add", link)
            check.equal((code, out.strip()), (0, "added " + shown), "add %s: %s" % (link, err))
        for link in ("ed2k://|server|127.1|4661|/", "ed2k://|server|127.0.0.9|70000|/",
                     "ed2k://|server|127.0.0.9|-1|/", "ed2k://|server|localhost|4661|/"):
            code, _, err = servers("add", link)
            check.equal(code, 2, "add of the bad link %s: %s" % (link, err))
            check.that(err.count("\n") == 1 and "not an ed2k server link" in err, "one line for %s: %r" % (link, err))
        code, _, err = servers("add", "ed2k://|server|127.0.0.9|4662|/")
        check.equal(code, 1, "a listed address is not added again: " + err)

        code, _, err = servers("priority", "127.0.0.8", "1")
        check.equal(code, 0, "priority: " + err)
        code, _, err = servers("priority", "127.0.0.8", "3")
        check.equal(code, 2, "priority 3 is refused: " + err)
        code, _, err = servers("remove", "127.0.0.10")
        check.equal(code, 0, "remove: " + err)
        code, _, err = servers("remove", "127.0.0.10")
        check.equal(code, 1, "remove of an unlisted server: " + err)

        met = os.path.join(one.home, "module", "server.met")
        records = read_server_met(met)
        check.equal([(a, p) for a, p, _ in records], [("127.0.0.8", 4242), ("127.0.0.9", 4661)],
                    "the records of server.met in key order")
        tags = records[0][2]
        check.equal(tags.get(b"\x01"), (2, b"127.0.0.8"), "the name tag of a server added by link")
        check.equal(tags.get(b"\x0e"), (3, 1), "the priority tag")
        check.equal(tags.get(b"users"), (3, 0), "the users tag")
        check.that(b"\x0b" not in tags and b"\x85" not in tags, "no empty string tags")

        # The list survives a run of the kernel and a restart of the host.
        one.start()
        check.equal(one.stop(), 0, "exit code of run")
        code, out, err = servers("list")
        check.equal(code, 0, "list: " + err)
        check.equal(out.splitlines()[0], "server link: disconnected", "the server link's state line")
        check.equal(list_rows(out), {"127.0.0.8:4242": ("127.0.0.8", 0, 0, 1, "-"),
                                     "127.0.0.9:4661": ("127.0.0.9", 0, 0, 0, "-")}, "servers list after a restart")

        code, out, err = servers("--give-up", "1", "connect", "127.0.0.9")
        check.that("ConnectServer(127.0.0.9) answered 0" in out, "connect reports the operation's answer: " + out)
        code, _, err = servers("connect", "127.0.0.77")
        check.equal(code, 1, "connect to an unlisted server: " + err)

    # A server.met written by hand: version 0xE0, an address-0 record, a
    # duplicate address (the later record wins), a dynamic host name; a
    # server.bak whose entry for a listed address must not replace it.
    with kp_e2e.instance(args.host, args.plugin) as two:
        module = os.path.join(two.home, "module")
        os.makedirs(module, exist_ok=True)
        met = (struct.pack("<BI", 0xE0, 4)
               + record("127.0.0.20", 4000, [tag_string(b"\x01", b"first"), tag_u32(b"users", 5)])
               + record("0.0.0.0", 4001, [tag_string(b"\x01", b"zero")])
               + record("127.0.0.21", 4002, [tag_string(b"\x01", b"dyn"), tag_string(b"\x85", b"dyn.test")])
               + record("127.0.0.20", 4003, [tag_string(b"\x01", b"second"), tag_u32(b"files", 7)]))
        bak = (struct.pack("<BI", 0x0E, 2)
               + record("127.0.0.20", 4999, [tag_string(b"\x01", b"stale")])
               + record("127.0.0.22", 4004, [tag_string(b"\x01", b"backup")]))
        # The home is prepared by the first command; write the files after it.
        code, _, err = kp_e2e.run_once(args.host, ["--home", two.home, "--address", two.address,
                                                   "--plugin", args.plugin, "servers", "list"])
        check.equal(code, 0, "prepare the home: " + err)
        with open(os.path.join(module, "server.met"), "wb") as f:
            f.write(met)
        with open(os.path.join(module, "server.bak"), "wb") as f:
            f.write(bak)
        code, out, err = kp_e2e.run_once(args.host, ["--home", two.home, "--address", two.address,
                                                     "--plugin", args.plugin, "servers", "list"])
        check.equal(code, 0, "list of the hand-made file: " + err)
        check.equal(list_rows(out), {"127.0.0.20:4003": ("second", 0, 7, 0, "-"),
                                     "127.0.0.21:4002": ("dyn", 0, 0, 0, "-"),
                                     "127.0.0.22:4004": ("backup", 0, 0, 0, "-")}, "the hand-made list")
        with open(os.path.join(module, "server.met"), "rb") as f:
            check.equal(f.read(), met, "listing does not rewrite server.met")

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
