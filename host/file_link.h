// ed2k file links as kp_host writes and reads them. The kernel writes and
// parses a link's name, size and hash (ITravik::MakeFileLink and
// ParseFileLink), as for any host; the host adds and reads the optional
// parts it needs on its own: the AICH root ("h="), the part hashes ("p=")
// and the sources ("sources,").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/file_hashes.h"

struct ITravik;

// The link of a local file named `name` with its hashes: MakeFileLink's
// "ed2k://|file|NAME|SIZE|HASH|/" with "h=ROOT|" and, when the file has part
// hashes, "p=HASH:HASH:...|" before the closing "/". False with a one-line
// reason in `error`.
bool write_file_link(ITravik& travik, const std::string& name, const file_hashes& hashes, std::string& link,
                     std::string& error);

struct file_link {
    std::string name;
    std::uint64_t size = 0;
    md4_hash file_hash{};
    // The text of the "p=" part, upper-case (hashes with ':' between them);
    // empty when the link has none.
    std::string part_hashes;
    // Each "HOST:PORT" of the link's sources parts, as the link writes it.
    std::vector<std::string> sources;
};

// Reads `text`: name, size and hash through ParseFileLink, then the part
// hashes and the sources. False when the kernel refuses the link.
bool read_file_link(ITravik& travik, const std::string& text, file_link& out);

// Part hashes as a link's "p=" part writes them: upper-case hexadecimal, ':'
// between them.
std::string part_hashes_text(const std::vector<md4_hash>& hashes);
