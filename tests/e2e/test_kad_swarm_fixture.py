"""The Kad swarm fixture against a scripted client whose packets are
written here byte by byte (not with the fixture's codec): bootstrap, hello
and closest answers, a source publish found again by a source search, a
keyword search for a non-ASCII word, and the fixture's strictness (a short
tag form, a cut packet, bytes past the end, a wrong receiver and keyword
searches of another layout are errors that get no answer).
"""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import kp_e2e  # noqa: E402
from kad_swarm import kad_swarm  # noqa: E402
from emule_source_peer import md4  # noqa: E402


def words4(raw):
    """16 bytes as four little-endian 32-bit words."""
    return b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))


def ask(client, to, packet):
    client.sendto(packet, to)
    try:
        data, _ = client.recvfrom(8192)
        return data
    except socket.timeout:
        return None


def main():
    kp_e2e.parse_arguments()
    check = kp_e2e.checks("kad_swarm_fixture")
    first, second = kp_e2e.loopback_address(), kp_e2e.loopback_address()
    with kad_swarm([first, second], per_address=12) as swarm:
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.bind((first, 0))
        client.settimeout(3)
        to = swarm.contacts[0]

        answer = ask(client, to, b"\xE4\x01")
        check.that(answer is not None and answer[:2] == b"\xE4\x09", "a Kad-2 bootstrap answer")
        if answer:
            count = struct.unpack("<H", answer[2 + 16 + 3:2 + 16 + 5])[0]
            check.equal(count, 24, "every contact of the swarm in the bootstrap answer")
            check.equal(len(answer), 2 + 16 + 5 + 25 * count, "records of 25 bytes")
            record = answer[23:48]
            ip, udp, tcp, version = struct.unpack("<IHHB", record[16:])
            check.equal((socket.inet_ntoa(struct.pack("!I", ip)), udp, version), (to[0], to[1], 8),
                        "the first record is the contact asked, IPv4 in host order")
            receiver = record[:16]

        own = bytes(range(16))
        hello = b"\xE4\x11" + own + struct.pack("<HBB", 4662, 8, 0)
        answer = ask(client, to, hello)
        check.that(answer is not None and answer[:2] == b"\xE4\x19" and answer[-1:] == b"\x00",
                   "a Kad-2 hello answer with a tag count of 0: %r" % (answer,))

        target = bytes([0x55] * 16)
        answer = ask(client, to, b"\xE4\x21\x04" + target + receiver)
        check.that(answer is not None and answer[:18] == b"\xE4\x29" + target and answer[18] == 4,
                   "a closest answer of 4 contacts toward the target")

        # A source publish, long-form tags: 0x02 size, 0xFD TCP port, 0xFF type 1.
        file_hash = bytes.fromhex("00112233445566778899aabbccddeeff")
        user = bytes([0xAB] * 16)
        tags = (b"\x03" + b"\x03\x01\x00\x02" + struct.pack("<I", 1000)
                + b"\x08\x01\x00\xFD" + struct.pack("<H", 4665) + b"\x09\x01\x00\xFF\x01")
        answer = ask(client, to, b"\xE4\x44" + words4(file_hash) + words4(user) + tags)
        check.equal(answer, b"\xE4\x4B" + words4(file_hash) + b"\x00", "the publish is acknowledged")
        check.equal(len(swarm.publishes()), 1, "the publish is recorded")
        answer = ask(client, swarm.contacts[5], b"\xE4\x34" + words4(file_hash) + struct.pack("<HQ", 0, 1000))
        check.that(answer is not None and answer[:2] == b"\xE4\x3B", "a search answer")
        if answer:
            check.equal(answer[18:34], words4(file_hash), "the answer names the file")
            check.equal(struct.unpack("<H", answer[34:36])[0], 1, "one source")
            check.equal(answer[36:52], words4(user), "the source's user hash")
            check.equal(answer[52], 5, "its tags and the publisher's address (0xFC, 0xFE)")
            ip_tag = b"\x03\x01\x00\xFE" + struct.pack("<I", struct.unpack("!I", socket.inet_aton(first))[0])
            check.that(ip_tag in answer, "tag 0xFE holds the publisher's IPv4 in host order")

        # A keyword search for a word of a registered file's name, hashed
        # here: lower case, UTF-8, MD4.
        name = "Grüße aus Köln.txt"
        swarm.add_keyword_file(name, file_hash, 1000)
        digest = md4()
        digest.update("köln".encode("utf-8"))
        answer = ask(client, to, b"\xE4\x33" + words4(digest.digest()) + b"\x00\x00")
        check.that(answer is not None and struct.unpack("<H", answer[34:36])[0] == 1,
                   "the keyword search finds the file by a non-ASCII word")
        if answer:
            encoded = name.encode("utf-8")
            check.that(b"\x02\x01\x00\x01" + struct.pack("<H", len(encoded)) + encoded in answer,
                       "the result carries the name in UTF-8")
        check.equal([(kind, keyword) for _, kind, keyword in swarm.keyword_searches], [(0x33, digest.digest())],
                    "the keyword search is recorded with its keyword id")

        # Strictness: no answer, one error each.
        short_tags = b"\x01" + b"\x89\xFF\x01"  # type 0x09 | 0x80, name 0xFF, value 1
        bad = [
            b"\xE4\x44" + words4(file_hash) + words4(user) + short_tags,
            b"\xE4\x21\x04" + target,
            b"\xE4\x01\x00",
            b"\xE4\x21\x04" + target + bytes(16),
            b"\xE4\x77",
            # Keyword searches: a byte past the start field, an id cut short,
            # a start other than 0, a Kad-1 search of another kind.
            b"\xE4\x33" + words4(digest.digest()) + b"\x00\x00\x00",
            b"\xE4\x33" + words4(digest.digest())[:15],
            b"\xE4\x33" + words4(digest.digest()) + b"\x01\x00",
            b"\xE4\x30" + words4(digest.digest()) + b"\x00\x01",
        ]
        client.settimeout(0.5)
        for packet in bad:
            check.equal(ask(client, to, packet), None, "no answer to %s" % packet[:4].hex())
        check.equal(len(swarm.errors), len(bad), "each bad packet is recorded: %r" % swarm.errors)
        client.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
