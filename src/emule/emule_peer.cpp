#include "emule/emule_peer.h"

emule_peer::emule_peer(std::uint32_t client_id, std::uint16_t port, emule_task* task, std::uint32_t source_type)
    : _client_id(client_id), _ip(client_id), _port(port), _source_type(source_type), _task_ptr(task) {}

std::string emule_peer::get_nick() const {
    const emule_tag* tag = _tags.find(tag_nick);
    return tag != nullptr && tag->is_string() ? tag->get_string() : std::string();
}

void emule_peer::set_nick(const std::string& nick) {
    _tags.remove(tag_nick);
    _tags.set(emule_tag::make_string(tag_nick, nick, true));
}
