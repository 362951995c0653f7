// The error codes that a peer link (and, for the socket codes, the server
// link) reports through its listener's on_error, with their texts. A failed
// receive reports the system's error code instead, with the text
// link_text_receive.
#pragma once

#include <cstdint>

// A packet whose opcode the peer protocol does not know; the link stays.
inline constexpr std::uint32_t link_error_unrecognized_opcode = 0;
inline constexpr const char* link_text_unrecognized_opcode = "unrecognized opcode!";

// A block to upload did not compress; it goes out plain.
inline constexpr std::uint32_t link_error_compress = 90000;
inline constexpr const char* link_text_compress = "compress failed!then send uncompressed data";

// A compressed block that cannot be put together or inflated. The block is
// dropped; the link stays, except for a block larger than anything this side
// asked for, which closes it.
inline constexpr std::uint32_t link_error_compressed_part = 90001;
inline constexpr const char* link_text_compress_overflow = "write compress buffer";
inline constexpr const char* link_text_compress_incomplete = "the last compress part not complete";
inline constexpr const char* link_text_compress_inflate = "recv compress part";
inline constexpr const char* link_text_compress_too_large = "compress part too large";

// File data that lies outside the file; the link closes. The code is the
// compressed-block code on purpose: the peer codes are the host's (each
// becomes a message whose text the host holds, 90001 its message for part
// data that is refused), and the host has no code of its own for this
// reason. The texts tell the reasons of 90001 apart.
inline constexpr std::uint32_t link_error_part_range = link_error_compressed_part;
inline constexpr const char* link_text_part_range = "part out of file range";

// The peer does not have the file asked for; the link stays.
inline constexpr std::uint32_t link_error_file_not_found = 90002;
inline constexpr const char* link_text_file_not_found = "file not found";

// A packet that breaks the protocol's form: an unknown protocol byte, a
// packed body that does not inflate, a body whose size does not fit its
// opcode. The link closes.
inline constexpr std::uint32_t link_error_bad_packet = 90005;
inline constexpr const char* link_text_unknown_protocol = "unrecognized protocol id!";
inline constexpr const char* link_text_bad_packed_body = "invalid emule compress package!";
inline constexpr const char* link_text_bad_packet_size = "invalid packet size!";

inline constexpr std::uint32_t link_error_source_exchange = 90008;
inline constexpr const char* link_text_source_exchange = "source exchange error";

// Found by the socket wrapper; each closes the link.
inline constexpr std::uint32_t link_error_decrypt = 90010;
inline constexpr const char* link_text_decrypt = "socket decrypt error";
inline constexpr std::uint32_t link_error_handshake = 90011;
inline constexpr const char* link_text_handshake = "handshake error";
inline constexpr std::uint32_t link_error_bad_header = 90012;
inline constexpr const char* link_text_bad_header = "invalid protocol head";
inline constexpr const char* link_text_receive = "recv data error!";
// A peer that has not completed its hello in time, or a connection that
// moved no bytes for too long (emule/emule_limits.h); the link closes.
inline constexpr std::uint32_t link_error_timeout = 90013;
inline constexpr const char* link_text_hello_timeout = "hello time-out";
inline constexpr const char* link_text_idle_timeout = "idle time-out";
