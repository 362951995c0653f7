// ed2k_server_link: the link of one eD2k server,
// "ed2k://|server|A.B.C.D|PORT|/".
//
// parse splits the text at every '|' (an empty piece between two
// separators counts) and takes it when there are at least four pieces, the
// first begins with "ed2k://" and the second with "server" (ASCII letters
// compared without case), the third is a dotted IPv4 address and the
// fourth a port. Pieces after the fourth are not looked at, so a link
// without its closing "|/" parses too.
//
// The address must be exactly four decimal numbers of 0 to 255 joined by
// dots: no shortened form ("127.1"), no octal, hexadecimal or zero-led
// parts ("010" would be 8 to inet_addr), no host name (nothing is
// resolved), and neither 0.0.0.0 nor 255.255.255.255, which name no
// server. The port must be decimal digits
// only, 1 to 65535: "0", "65536", "70000" and "-1" fail rather than being
// cut to 16 bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class ed2k_server_link {
public:
    // Network byte order.
    std::uint32_t ip = 0;
    std::uint16_t port = 0;

    // True when `text` is a server link; ip and port are then set, and left
    // as they were otherwise.
    bool parse(std::string_view text);

    // "ed2k://|server|", the dotted address, "|", the port in decimal, "|/".
    static std::string format(std::uint32_t ip, std::uint16_t port);
};

// A strict dotted IPv4 address, as ed2k_server_link::parse reads it; the
// address in network byte order, or false. 0.0.0.0 and 255.255.255.255
// fail.
bool parse_dotted_ipv4(std::string_view text, std::uint32_t& ip);
