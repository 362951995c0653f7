/*
 * Keeps one shared do-nothing listener, built on first use.
 */
#include "emule/emule_p2p_listener.h"

emule_p2p_null_listener& emule_p2p_null_listener::instance() {
    static emule_p2p_null_listener listener;
    return listener;
}
