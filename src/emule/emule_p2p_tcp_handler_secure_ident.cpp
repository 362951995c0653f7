// emule_p2p_tcp_handler, the secure-identification family: public key,
// signature and state (0xC5 0x85, 0x86, 0x87).

#include "emule/emule_p2p_tcp_handler.h"

#include "emule/emule_limits.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_tcp_handler_opcodes.h"
#include "emule/emule_package.h"

// Reads and writes the three packets of secure identification. A received packet has its length
// checked and goes to the listener along with the peer; each send method builds the matching
// packet and passes it to send_packet. Keys and signatures travel behind a one-byte length, so
// neither can exceed 255 bytes. A packet that fails its check is dropped without a report, and no
// key, signature or challenge is verified or stored here.
void emule_p2p_tcp_handler::on_public_key(emule_package& packet) {
    const std::uint8_t length = packet.read_u8();
    if (packet.failed() || packet.remaining() != length) return;
    listener().on_public_key(_peer, packet.current(), length);
}

void emule_p2p_tcp_handler::on_signature(emule_package& packet) {
    const std::uint8_t length = packet.read_u8();
    if (packet.failed()) return;
    // The ident type follows the signature only when it is not 0; any other
    // remainder is not a signature packet.
    std::uint8_t ident_type = 0;
    // With a length of 48 and 49 bytes left, the type is current()[48], the byte just past the
    // signature.
    if (packet.remaining() == std::size_t{length} + 1)
        ident_type = packet.current()[length];
    else if (packet.remaining() != length)
        return;
    listener().on_signature(_peer, packet.current(), length, ident_type);
}

void emule_p2p_tcp_handler::on_secident_state(emule_package& packet) {
    const std::uint8_t state = packet.read_u8();
    const std::uint32_t challenge = packet.read_u32();
    if (packet.good()) listener().on_secident_state(_peer, state, challenge);
}

void emule_p2p_tcp_handler::send_public_key(const std::uint8_t* key, std::uint8_t length) {
    // A null pointer passes only with length 0; otherwise write_bytes would be told to copy from
    // null.
    if (key == nullptr && length != 0) return;
    emule_package packet(op_public_key, protocol_emule);
    packet.write_u8(length);
    packet.write_bytes(key, length);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_signature(const std::uint8_t* signature, std::uint8_t length,
                                           std::uint8_t ident_type) {
    if (signature == nullptr && length != 0) return;
    emule_package packet(op_signature, protocol_emule);
    packet.write_u8(length);
    packet.write_bytes(signature, length);
    // Leaving out a 0 matches on_signature, which takes a missing byte as type 0: a 48-byte
    // signature makes a body of 49 bytes, or 50 with a type.
    if (ident_type != 0) packet.write_u8(ident_type);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_secident_state(std::uint8_t state, std::uint32_t challenge) {
    emule_package packet(op_secident_state, protocol_emule);
    packet.write_u8(state);
    packet.write_u32(challenge);
    send_packet(packet);
}
