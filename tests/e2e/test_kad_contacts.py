"""A kp_host instance with Kad on takes its first contact from nodes.dat:
`kp_host kad bootstrap ADDRESS:PORT` writes it there, the kernel sends that
address a Kad bootstrap request from its Kad port (the next one when the
configured port is taken), a bootstrap answer of 25 contacts connects it,
`run` shows the Kad state and contact count, and the stop writes the
contacts back to nodes.dat (version 1, ids as four little-endian words).
nodes.dat files of versions 2 and 3, written here from their layouts, are
read as well. The Kad side of the test is a UDP socket with its own codec.
"""

import os
import re
import socket
import struct
import sys
import tempfile
import time

import kp_e2e

KAD = 0xE4
BOOTSTRAP_REQUEST = 0x00
BOOTSTRAP_REQUEST_2 = 0x01
BOOTSTRAP_ANSWER_2 = 0x09
CONTACTS_LINE = re.compile(r"^kp_host: Kad (\w+), (\d+) contacts$")


def wire_id(n):
    """The id whose 16 bytes are n, n+1, ..., as four little-endian words."""
    raw = bytes((n + i) & 0xFF for i in range(16))
    return b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))


def contact_record(n, address, port, version=8):
    ip = struct.unpack("!I", socket.inet_aton(address))[0]
    return wire_id(n) + struct.pack("<IHHB", ip, port, 4662, version)


def wait_for_request(peer, seconds=20):
    """The first Kad bootstrap request that reaches `peer`: (sender, bytes)."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        peer.settimeout(max(0.1, deadline - time.time()))
        try:
            data, sender = peer.recvfrom(8192)
        except socket.timeout:
            break
        if data[:1] == bytes([KAD]) and data[1] in (BOOTSTRAP_REQUEST, BOOTSTRAP_REQUEST_2):
            return sender, data
    return None, None


def wait_for_line(node, pattern, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        for line in node.output_lines():
            match = pattern.match(line)
            if match and match.group(1) == "connected":
                return match
        time.sleep(0.2)
    return None


def home_file(home, name):
    return os.path.join(home, "module", name)


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("kad_contacts")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_kad_") as work:
        address = kp_e2e.loopback_address()
        peer_address = kp_e2e.loopback_address()
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind((peer_address, 0))
        peer_port = peer.getsockname()[1]
        kad_port = kp_e2e.unused_udp_port(address)
        # The configured Kad port is taken: the kernel binds the next one.
        squatter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        squatter.bind((address, kad_port))
        home = os.path.join(work, "home")
        options = ["--set", "emule.kad_enable=1", "--set", "emule.kad_port=%d" % kad_port]

        code, out, err = kp_e2e.run_once(args.host, ["--home", home, "--address", address, "--plugin", args.plugin,
                                                     "kad", "bootstrap", "%s:%d" % (peer_address, peer_port)])
        check.equal(code, 0, "exit code of kad bootstrap (%s)" % err.strip())
        with open(home_file(home, "nodes.dat"), "rb") as f:
            written = f.read()
        check.equal(written[:12], struct.pack("<III", 0, 1, 1), "the header kad bootstrap writes")
        check.equal(written[12 + 16:], contact_record(0, peer_address, peer_port)[16:20] + struct.pack("<HHB", peer_port, 0, 8),
                    "the record kad bootstrap writes")
        # A second contact is appended to the file.
        code, _, err = kp_e2e.run_once(args.host, ["--home", home, "--address", address, "--plugin", args.plugin,
                                                   "kad", "bootstrap", "%s:%d" % (peer_address, peer_port + 1)])
        check.equal(code, 0, "exit code of a second kad bootstrap (%s)" % err.strip())
        with open(home_file(home, "nodes.dat"), "rb") as f:
            twice = f.read()
        check.equal((twice[:12], len(twice)), (struct.pack("<III", 0, 1, 2), 12 + 2 * 25), "two contacts")
        code, _, err = kp_e2e.run_once(args.host, ["--home", home, "--address", address, "--plugin", args.plugin,
                                                   "kad", "bootstrap", "nowhere"])
        check.equal(code, 2, "exit code of kad bootstrap with a bad address")

        node = kp_e2e.instance(args.host, args.plugin, home=home, address=address, options=options)
        with node:
            node.start()
            sender, request = wait_for_request(peer)
            check.that(sender is not None, "the kernel sends a bootstrap request to the contact of nodes.dat")
            if sender is not None:
                check.equal(sender, (address, kad_port + 1), "the Kad socket: the next port, the first being taken")
                check.equal(request, bytes([KAD, BOOTSTRAP_REQUEST_2]), "a Kad-2 bootstrap request")
                answer = bytes([KAD, BOOTSTRAP_ANSWER_2]) + wire_id(0xA0) + struct.pack("<HBH", 4662, 8, 25)
                answer += b"".join(contact_record(i * 7, peer_address, peer_port) for i in range(25))
                peer.sendto(answer, sender)
                match = wait_for_line(node, CONTACTS_LINE)
                check.that(match is not None, "run shows the Kad node connected: %r" % node.output_lines())
                if match:
                    check.equal(int(match.group(2)), 26, "the contacts run shows")
            check.equal(node.stop(), 0, "exit code of run")

        with open(home_file(home, "nodes.dat"), "rb") as f:
            saved = f.read()
        marker, version, count = struct.unpack("<III", saved[:12])
        check.equal((marker, version), (0, 1), "nodes.dat is written as version 1")
        check.equal(count, 26, "every contact is saved")
        check.equal(len(saved), 12 + 25 * count, "the records of 25 bytes")
        saved_ids = {saved[12 + 25 * i:12 + 25 * i + 16] for i in range(count)}
        sent_ids = {wire_id(i * 7) for i in range(25)} | {wire_id(0xA0)}
        check.equal(saved_ids, sent_ids, "the saved ids, as the packets carried them (four little-endian words)")

        # Files of versions 2 and 3 as other clients write them, naming a
        # Kad-1 contact: its bootstrap request carries the own contact record
        # (id, IPv4, UDP port, TCP port, 0), so the id kept in kad_hash and
        # the bound port show.
        squatter.close()
        own_records = []
        for version, body in (
                (2, struct.pack("<III", 0, 2, 1) + contact_record(1, peer_address, peer_port, 1)
                 + struct.pack("<IIB", 7, 9, 1)),
                (3, struct.pack("<IIII", 0, 3, 1, 1) + contact_record(1, peer_address, peer_port, 1))):
            with open(home_file(home, "nodes.dat"), "wb") as f:
                f.write(body)
            node = kp_e2e.instance(args.host, args.plugin, home=home, address=address, options=options)
            with node:
                node.start()
                sender, request = wait_for_request(peer)
                check.that(sender is not None, "a nodes.dat of version %d is read" % version)
                if sender is not None:
                    check.equal(len(request), 2 + 25, "a Kad-1 bootstrap request with the own record")
                    own_records.append(request[2:])
                    check.equal(struct.unpack("<IHH", request[18:26])[1:2], (kad_port,),
                                "the own record names the bound UDP port")
                    check.equal(sender[1], kad_port, "the Kad socket, its port free again")
                    check.equal(socket.inet_ntoa(struct.pack("!I", struct.unpack("<I", request[18:22])[0])), address,
                                "the own record names the instance's address")
                check.equal(node.stop(), 0, "exit code of run")
            with open(home_file(home, "nodes.dat"), "rb") as f:
                check.equal(f.read(), body, "a node that never connected keeps the version %d file" % version)
        if len(own_records) == 2:
            check.equal(own_records[0][:16], own_records[1][:16], "the Kad id stays across restarts (kad_hash)")
            check.that(own_records[0][:16] != bytes(16), "the Kad id is not zero")
        peer.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
