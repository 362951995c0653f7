/*
 * Keeps the known Kad contacts in a binary tree of buckets, placed by the distance of their id
 * from the own id. find_leaf walks that tree for find and add, while collect walks it for closest,
 * which also supplies the contacts that save writes. upkeep has to be called repeatedly with the
 * current tick: it drops silent contacts, probes others and looks up ids for empty regions,
 * sending through the sink. _count follows each insertion and removal, and _contacts_read carries
 * the size of the loaded file from load to save.
 */
#include "kad/kademlia_routing_table.h"

#include <algorithm>
#include <functional>

#include "emule/emule_random.h"
#include "kad/kademlia_id.h"
#include "runtime/atomic_file_writer.h"

namespace {

// True when tick `now` is not before tick `then` (modulo 2^32).
bool reached(std::uint32_t now, std::uint32_t then) { return static_cast<std::int32_t>(now - then) >= 0; }

void collect(const k_bucket& node, const kademlia_uint128& own_id, const kademlia_uint128& target,
             std::vector<kademlia_node>& out, std::size_t n) {
    if (out.size() >= n) return;
    if (!node.is_leaf()) {
        // The tree is laid out by distance from the own id, so the target's distance from that id
        // tells which child lies on its side. That child is emptied first and the other one only
        // fills what is still missing.
        const unsigned bit = kademlia_get_bit(kademlia_get_distance(own_id, target), node.depth());
        collect(*node.child(bit), own_id, target, out, n);
        if (out.size() < n) collect(*node.child(bit ^ 1u), own_id, target, out, n);
        return;
    }
    const std::size_t room = n - out.size();
    const auto& contacts = node.contacts();
    // A leaf that fits is taken whole and unsorted, so the result as a whole is not ordered by
    // distance; a caller that needs the nearest contact first must sort.
    if (contacts.size() <= room) {
        out.insert(out.end(), contacts.begin(), contacts.end());
        return;
    }
    // Only the leaf that overflows needs sorting: with n = 20, 15 already taken and 10 contacts
    // here, the 5 nearest are chosen. Sorting pointers avoids copying contacts that are not taken.
    std::vector<const kademlia_node*> sorted;
    sorted.reserve(contacts.size());
    for (const kademlia_node& contact : contacts) sorted.push_back(&contact);
    std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(room), sorted.end(),
                      [&target](const kademlia_node* a, const kademlia_node* b) {
                          return kademlia_get_distance(a->get_id(), target) <
                                 kademlia_get_distance(b->get_id(), target);
                      });
    for (std::size_t i = 0; i < room; ++i) out.push_back(*sorted[i]);
}

// Leaves in depth-first order, child 0 first.
void for_each_leaf(k_bucket& node, const std::function<bool(k_bucket&)>& visit) {
    std::vector<k_bucket*> stack{&node};
    while (!stack.empty()) {
        k_bucket* at = stack.back();
        stack.pop_back();
        if (at->is_leaf()) {
            if (!visit(*at)) return;
            continue;
        }
        // Child 1 is pushed first so that child 0 is popped first.
        stack.push_back(at->child(1));
        stack.push_back(at->child(0));
    }
}

}  // namespace

kademlia_routing_table::kademlia_routing_table(const kademlia_uint128& own_id) : _own(own_id) {}

bool kademlia_routing_table::set_own_id(const kademlia_uint128& id) {
    // Every contact's place depends on the own id, so it may change only while nothing has been
    // placed. The second test catches a tree that has split and since lost its contacts.
    if (_count != 0 || !_root.is_leaf()) return false;
    _own.set_id(id);
    return true;
}

k_bucket* kademlia_routing_table::find_leaf(const kademlia_uint128& id) {
    const kademlia_uint128 distance = kademlia_get_distance(_own.get_id(), id);
    k_bucket* node = &_root;
    while (!node->is_leaf()) node = node->child(kademlia_get_bit(distance, node->depth()));
    return node;
}

// The pointer leads into the leaf's own vector: it is good only until that leaf gains, loses,
// reorders or splits its contacts.
kademlia_node* kademlia_routing_table::find(const kademlia_uint128& id) {
    k_bucket* leaf = find_leaf(id);
    for (kademlia_node& contact : leaf->contacts()) {
        if (contact.get_id() == id) return &contact;
    }
    return nullptr;
}

// A known id keeps its address: only the answer's timing is taken. A new
// contact goes into its leaf, which splits while it is full and may split.
bool kademlia_routing_table::add(const kademlia_node& contact, bool answered, std::uint32_t now) {
    kademlia_node* stored = find(contact.get_id());
    if (stored == nullptr) {
        for (;;) {
            // The search starts again after each split, since the contact may now belong to a
            // child, and that child can be full too if all contacts fell on one side. When the
            // leaf may not split, the new contact is refused.
            k_bucket* leaf = find_leaf(contact.get_id());
            if (leaf->contacts().size() < k_bucket::capacity) {
                leaf->contacts().push_back(contact);
                stored = &leaf->contacts().back();
                ++_count;
                break;
            }
            if (!leaf->split(_own.get_id())) return false;
        }
    }
    if (answered) {
        if (stored->get_state() == kademlia_node::state_unanswered) stored->set_state(kademlia_node::state_answered);
        // Example: created at tick 1000 and answered at 4001000, a contact is 4000000 ms old, so
        // it gets 3 probes and its next one at 9401000.
        const kademlia_node::age_class age = kademlia_node::age_class_of(now - stored->get_created());
        stored->set_probes_left(age.probes);
        stored->set_next_probe(now + age.expiry);
    }
    return true;
}

// The caller's array must have room for n contacts; the result says how many were written.
std::size_t kademlia_routing_table::closest(const kademlia_uint128& target, kademlia_node* out, std::size_t n) const {
    const std::vector<kademlia_node> found = closest(target, n);
    std::copy(found.begin(), found.end(), out);
    return found.size();
}

std::vector<kademlia_node> kademlia_routing_table::closest(const kademlia_uint128& target, std::size_t n) const {
    std::vector<kademlia_node> out;
    if (n == 0) return out;
    // Bounded by the contacts held, so a very large n does not reserve memory for nothing.
    out.reserve(std::min(n, _count));
    collect(_root, _own.get_id(), target, out, n);
    return out;
}

// Each use added here keeps probe_leaf from removing the contact, so it needs a matching
// release_search_use when the search is done with it.
bool kademlia_routing_table::add_search_use(const kademlia_uint128& id) {
    kademlia_node* contact = find(id);
    if (contact == nullptr) return false;
    contact->add_search_use();
    return true;
}

bool kademlia_routing_table::release_search_use(const kademlia_uint128& id) {
    kademlia_node* contact = find(id);
    if (contact == nullptr) return false;
    contact->release_search_use();
    return true;
}

void kademlia_routing_table::upkeep(std::uint32_t now, kademlia_routing_table_sink& sink) {
    // Unsigned differences stay right when the tick wraps. Probing runs first, so a leaf it
    // empties can already be picked by the lookup below.
    if (now - _last_probe > probe_period) probe_pass(now, sink);
    if (now - _last_lookup > random_lookup_period) {
        // Set even if random_lookup finds no target; the next try waits a full period.
        _last_lookup = now;
        random_lookup(sink);
    }
}

void kademlia_routing_table::probe_pass(std::uint32_t now, kademlia_routing_table_sink& sink) {
    _last_probe = now;
    for_each_leaf(_root, [&](k_bucket& leaf) {
        probe_leaf(leaf, now, sink);
        return true;
    });
}

// Contacts whose time is up with no probes left go (unless a search holds
// them); then the first contact is probed when its time has come, or moved
// to the end of the leaf. One probe per leaf per pass.
void kademlia_routing_table::probe_leaf(k_bucket& leaf, std::uint32_t now, kademlia_routing_table_sink& sink) {
    auto& contacts = leaf.contacts();
    const std::size_t before = contacts.size();
    std::erase_if(contacts, [now](kademlia_node& contact) {
        // 0 means not scheduled yet, and the contact is due at once. A new one with the default
        // single probe is probed when it is first in its leaf, has 0 left, and goes in the first
        // pass after probe_wait unless an answer reaches add before that.
        if (contact.get_next_probe() == 0) contact.set_next_probe(now);
        return reached(now, contact.get_next_probe()) && contact.get_probes_left() <= 0 &&
               contact.get_search_uses() == 0;
    });
    _count -= before - contacts.size();
    // front and the rotation below need at least one contact.
    if (contacts.empty()) return;
    kademlia_node& first = contacts.front();
    if (reached(now, first.get_next_probe()) && first.get_probes_left() > 0) {
        first.set_probes_left(first.get_probes_left() - 1);
        first.set_state(kademlia_node::state_unanswered);
        first.set_next_probe(now + probe_wait);
        sink.send_hello(first);
        return;
    }
    // The first contact is not due, or is out of probes but held by a search; moving it back lets
    // the next one be considered in the next pass.
    std::rotate(contacts.begin(), contacts.begin() + 1, contacts.end());
}

// A target in an empty region near the own id: an id of the sibling
// subtree with the bit at the parent's depth inverted. Picks come from the
// operating system's generator.
void kademlia_routing_table::random_lookup(kademlia_routing_table_sink& sink) {
    std::vector<k_bucket*> empty;
    for_each_leaf(_root, [&](k_bucket& leaf) {
        if (leaf.contacts().empty()) empty.push_back(&leaf);
        // Stops the walk once enough empty leaves are found, so the choice is among the first ones
        // in depth-first order.
        return empty.size() < random_lookup_leaves;
    });
    if (empty.empty()) return;
    k_bucket* leaf = empty[emule_random_u32() % empty.size()];
    if (!(leaf->depth() < 4 || leaf->zone() < kademlia_uint128(std::uint8_t{5}))) return;
    k_bucket* parent = leaf->parent();
    // Without a parent the empty leaf is the root: the table has no contacts from which to derive
    // a target.
    if (parent == nullptr) {
        sink.find_node(kademlia_uint128());
        return;
    }
    k_bucket* sibling = parent->child(0) == leaf ? parent->child(1) : parent->child(0);
    k_bucket* found = nullptr;
    for_each_leaf(*sibling, [&](k_bucket& candidate) {
        if (candidate.contacts().empty()) return true;
        found = &candidate;
        return false;
    });
    if (found == nullptr) return;
    const kademlia_node& pick = found->contacts()[emule_random_u32() % found->contacts().size()];
    // Example: with the parent at depth 2, leaf and sibling agree in distance bits 0 and 1 and
    // differ in bit 2. Flipping bit 2 of the picked id gives an id that falls in the empty leaf.
    sink.find_node(kademlia_flip_bit(pick.get_id(), parent->depth()));
}

bool kademlia_routing_table::load(const std::string& path,
                                  const std::function<void(const kademlia_contact_record&)>& add) {
    std::vector<std::uint8_t> bytes;
    if (!kademlia_read_file(path, kademlia_contact_file::max_file_size, bytes)) return false;
    kademlia_contact_file file;
    const bool parsed = kademlia_parse_contact_file(bytes.data(), bytes.size(), file);
    // Noted for save, which compares against it. If the file cannot be read, the earlier number
    // stays.
    _contacts_read = file.records.size();
    // Records the parser delivered are handed over even when it reports failure, so false does not
    // mean that nothing was added. The add called here is the caller's function, not the member.
    for (const kademlia_contact_record& record : file.records) add(record);
    return parsed;
}

bool kademlia_routing_table::save(const std::string& path) const {
    // Example of the test below: after 100 records were read, fewer than 50 contacts are not
    // saved. After 1 record the half is 0, and only the test for an empty list keeps the file.
    const std::vector<kademlia_node> contacts = closest(own_id(), saved_contacts);
    // A file that held contacts is not replaced by an empty one (a node that
    // never reached its contacts would forget them).
    if (contacts.size() < _contacts_read / 2 || (contacts.empty() && _contacts_read != 0)) return false;
    return atomic_file_writer::replace(path, kademlia_format_contact_file(contacts));
}
