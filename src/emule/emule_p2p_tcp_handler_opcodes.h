// The opcodes of the eMule peer protocol over TCP, shared by the source
// files of emule_p2p_tcp_handler (the dispatch and the senders of each
// opcode family). Their size rules are in emule/emule_limits.h.
#pragma once

#include <cstdint>

// eDonkey opcodes (protocol 0xE3).
inline constexpr std::uint8_t op_hello = 0x01;
inline constexpr std::uint8_t op_sending_part = 0x46;
inline constexpr std::uint8_t op_request_parts = 0x47;
inline constexpr std::uint8_t op_file_not_found = 0x48;
inline constexpr std::uint8_t op_hello_answer = 0x4C;
inline constexpr std::uint8_t op_set_requested_file = 0x4F;
inline constexpr std::uint8_t op_file_status = 0x50;
inline constexpr std::uint8_t op_hashset_request = 0x51;
inline constexpr std::uint8_t op_hashset_answer = 0x52;
inline constexpr std::uint8_t op_start_upload_request = 0x54;
inline constexpr std::uint8_t op_accept_upload = 0x55;
inline constexpr std::uint8_t op_cancel_transfer = 0x56;
inline constexpr std::uint8_t op_out_of_part_requests = 0x57;
inline constexpr std::uint8_t op_file_name_request = 0x58;
inline constexpr std::uint8_t op_file_name = 0x59;
inline constexpr std::uint8_t op_queue_rank = 0x5C;

// eMule opcodes (protocol 0xC5, and 0xD4 once inflated).
inline constexpr std::uint8_t op_emule_info = 0x01;
inline constexpr std::uint8_t op_emule_info_answer = 0x02;
inline constexpr std::uint8_t op_compressed_part = 0x40;
inline constexpr std::uint8_t op_queue_ranking = 0x60;
inline constexpr std::uint8_t op_compressed_part_64 = 0xA1;
inline constexpr std::uint8_t op_sending_part_64 = 0xA2;
inline constexpr std::uint8_t op_request_parts_64 = 0xA3;
inline constexpr std::uint8_t op_request_sources = 0x81;
inline constexpr std::uint8_t op_answer_sources = 0x82;
inline constexpr std::uint8_t op_public_key = 0x85;
inline constexpr std::uint8_t op_signature = 0x86;
inline constexpr std::uint8_t op_secident_state = 0x87;
inline constexpr std::uint8_t op_callback = 0x99;
inline constexpr std::uint8_t op_aich_request = 0x9B;
inline constexpr std::uint8_t op_aich_answer = 0x9C;
inline constexpr std::uint8_t op_aich_file_hash_answer = 0x9D;
inline constexpr std::uint8_t op_aich_file_hash_request = 0x9E;
inline constexpr std::uint8_t op_nat_connect_request_low = 0xF6;
inline constexpr std::uint8_t op_nat_reply_request_low = 0xF7;
inline constexpr std::uint8_t op_relayed_callback = 0xF8;
inline constexpr std::uint8_t op_relay_request = 0xF9;
inline constexpr std::uint8_t op_nat_connect_request = 0xFA;
inline constexpr std::uint8_t op_nat_reply_request = 0xFB;
