#include "emule/output_ui.h"

#include "emule/emule_p2p_peer.h"
#include "emule/emule_peer.h"
#include "emule/emule_tag_list.h"
#include "runtime/connect_info.h"

namespace {

constexpr std::uint32_t information = 2;
constexpr std::uint32_t data_error = 3;
constexpr std::uint32_t warning = 4;

struct code_id {
    std::uint32_t code;
    std::uint32_t id;
};

constexpr code_id peer_error_ids[] = {
    {90000, 106}, {90001, 107}, {99000, 107}, {90002, 108}, {90003, 109}, {90008, 110},
    {90009, 111}, {90010, 112}, {90011, 113}, {90012, 114}, {99002, 114},
};

constexpr code_id data_error_ids[] = {
    {10000, 100}, {10001, 98},  {10002, 98},  {10003, 42},  {10004, 43}, {10005, 70},  {10007, 96},
    {10008, 99},  {10009, 146}, {10010, 147}, {10011, 148}, {10013, 14}, {40001, 144},
};

std::string nick_of(emule_p2p_peer* peer) {
    if (peer == nullptr) return {};
    const emule_tag* nick = peer->get_tags().find(emule_p2p_peer::tag_nick);
    return nick != nullptr && nick->is_string() ? nick->get_string() : std::string();
}

}  // namespace

std::uint32_t output_ui_peer_error_id(std::uint32_t code) {
    for (const code_id& entry : peer_error_ids)
        if (entry.code == code) return entry.id;
    return 0;
}

std::uint32_t output_ui_data_error_id(std::uint32_t code) {
    for (const code_id& entry : data_error_ids)
        if (entry.code == code) return entry.id;
    return 120;
}

output_ui::output_ui(connect_info* messages, bool show_peer_id) : _messages(messages), _show_peer_id(show_peer_id) {}

void output_ui::plain(std::uint32_t level, std::uint32_t id) {
    if (_messages != nullptr) _messages->message(level, id, _context1, _context2);
}

void output_ui::report(std::uint32_t level, std::uint32_t id, const std::string& text) {
    if (_messages != nullptr) _messages->report(level, id, text, _context1, _context2);
}

void output_ui::on_upload_accepted(emule_p2p_peer* peer) { report(information, 125, nick_of(peer)); }

void output_ui::on_data(emule_p2p_peer* peer, std::uint64_t, const std::uint8_t*, std::uint32_t) {
    report(information, 136, nick_of(peer));
}

void output_ui::on_aich_answer(emule_p2p_peer*, const std::uint8_t*, std::uint32_t) { plain(warning, 105); }

void output_ui::on_out_of_parts(emule_p2p_peer* peer) { report(information, 126, nick_of(peer)); }

void output_ui::on_upload_request(emule_p2p_peer* peer) { report(information, 134, nick_of(peer)); }

void output_ui::on_cancel_transfer(emule_p2p_peer* peer) { report(information, 135, nick_of(peer)); }

void output_ui::on_peer_notice(const std::vector<emule_p2p_peer*>* peers) {
    if (peers == nullptr || peers->empty() || _messages == nullptr) return;
    const auto* first = dynamic_cast<const emule_peer*>(peers->front());
    if (first == nullptr) return;
    std::uint32_t id = 0;
    switch (first->get_source_type()) {
    case 0:
        id = 140;
        break;
    case 1:
        id = 141;
        break;
    case 2:
        id = 139;
        break;
    default:
        return;
    }
    _messages->report(information, id, std::to_string(peers->size()), connect_info::default_context1,
                      connect_info::default_context2);
}

void output_ui::on_link_notice(std::int32_t channel, bool state) {
    if (channel != 0 && channel != 1) return;
    if (state)
        plain(information, channel == 0 ? 128 : 129);
    else
        plain(warning, channel == 0 ? 137 : 138);
}

void output_ui::on_source_notice(const std::string&, std::uint32_t, std::uint32_t) { plain(information, 127); }

void output_ui::on_error(emule_p2p_peer*, std::uint32_t code, const std::string&) {
    if (!_show_peer_id) return;
    if (const std::uint32_t id = output_ui_peer_error_id(code); id != 0) plain(warning, id);
}

void output_ui::on_file_ready() { plain(information, 115); }
void output_ui::on_range_verified(const range&) { plain(information, 116); }
void output_ui::on_range_corrupt(const range&, const std::vector<std::string>&) { plain(warning, 117); }

void output_ui::on_cid(const std::uint8_t*, std::uint32_t, bool) {
    if (_show_peer_id) plain(information, 118);
}

void output_ui::on_complete() { plain(information, 119); }
void output_ui::on_error(std::uint32_t code) { plain(data_error, output_ui_data_error_id(code)); }
void output_ui::on_part_corrupt(const range&) { plain(warning, 121); }

void output_ui::on_connected(const std::string& address, std::uint16_t port) {
    if (_messages == nullptr) return;
    _messages->report_id(information, 122, _client_id,
                         _client_id < 0x1000000 ? output_ui_low_id_text : output_ui_high_id_text, _context1, _context2);
    _messages->report_port(information, 2, address, port, _context1, _context2);
}

void output_ui::on_disconnected(const std::string& address, std::uint16_t port) {
    if (_messages != nullptr) _messages->report_port(information, 142, address, port, _context1, _context2);
}

void output_ui::on_connecting(const std::string&, std::uint16_t) { plain(information, 1); }

void output_ui::on_message(const std::string& text) {
    if (_show_peer_id) report(warning, 123, text);
}

void output_ui::on_warning(const std::string& text) {
    if (_show_peer_id) report(warning, 124, text);
}
