/*
 * Keeps one process-wide pointer to the installed link state and answers through a constant null
 * object while it is null, so callers never test for one. The release store pairs with the acquire
 * load: whoever sees the pointer sees the finished object.
 */
#include "emule/emule_server_link_state.h"

#include <atomic>

namespace {

class null_server_link_state final : public emule_server_link_state {
public:
    std::uint32_t connection_state() const override { return disconnected; }
    std::uint32_t attached_server() const override { return 0; }
    std::uint32_t client_id() const override { return 0; }
    connect_info* messages() override { return nullptr; }
};

null_server_link_state g_null_state;
std::atomic<emule_server_link_state*> g_state{nullptr};

}  // namespace

emule_server_link_state& server_link_state() {
    emule_server_link_state* state = g_state.load(std::memory_order_acquire);
    return state != nullptr ? *state : g_null_state;
}

void set_server_link_state(emule_server_link_state* state) { g_state.store(state, std::memory_order_release); }
