/*
 * Sorts a peer into refused, favoured or normal by running its hello fields against two rule
 * lists, and keeps two slot counters. A store value goes through rules_of, which either copies the
 * defaults or sends it through unscramble (Base32, then XOR) and parse_rules. classify_peer loads
 * the lists once and then works from the stored copies. The slot counters are independent of
 * classification, so the caller decides who may ask for a slot and must pair each successful
 * acquire with one release.
 */
#include "emule/emule_antidlp.h"

#include <charconv>
#include <utility>

#include "runtime/base32.h"
#include "runtime/setting_accessors.h"

namespace {

// The scrambling key, built in place rather than kept as a constant.
void build_key(std::uint8_t (&key)[emule_antidlp::key_size]) {
    for (unsigned i = 0; i < emule_antidlp::key_size; ++i) {
        key[i] = static_cast<std::uint8_t>((0x5Au + 29u * i) ^ (i << 4));
    }
}

// XORs text with the key in place.
void apply_key(std::string& text) {
    std::uint8_t key[emule_antidlp::key_size];
    build_key(key);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // XOR with the same key byte undoes itself, so this one routine serves both scramble and
        // unscramble.
        text[i] = static_cast<char>(static_cast<std::uint8_t>(text[i]) ^ key[i % emule_antidlp::key_size]);
    }
}

// The pieces of text between separators; an empty text gives one empty
// piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The pieces are views into text, so text must outlive them. "a||b" gives "a", "" and "b".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Takes the whole field or nothing: "12a" fails because parsing stops before the end, and
// 4294967296 fails because it does not fit 32 bits.
bool parse_version(std::string_view field, std::uint32_t& version) {
    if (field.empty()) {
        version = 0;
        return true;
    }
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), version);
    return error == std::errc() && end == field.data() + field.size();
}

const std::vector<antidlp_rule>& default_favoured() {
    static const std::vector<antidlp_rule> rules = {
        {"Tobrin", "*", 0, "*"},
        {"qv build", "*", 0, "*"},
    };
    return rules;
}

const std::vector<antidlp_rule>& default_refused() {
    static const std::vector<antidlp_rule> rules = {
        {"QD", "*", 0, "*"},
        {"", "Tobrin", 0, "*"},
    };
    return rules;
}

bool rule_matches(const antidlp_rule& rule, std::string_view mod_text, std::string_view nick,
                  std::uint32_t emule_version) {
    return emule_antidlp::matches(rule.mod_pattern, mod_text) && emule_antidlp::matches(rule.nick_pattern, nick) &&
           (rule.version == 0 || rule.version == emule_version);
}

}  // namespace

bool emule_antidlp::matches(std::string_view pattern, std::string_view text) {
    if (pattern == "*") return true;
    // The empty pattern needs its own test, because find with an empty pattern succeeds at
    // position 0 of any text.
    if (pattern.empty()) return text.empty();
    return !text.empty() && text.find(pattern) != std::string_view::npos;
}

bool emule_antidlp::unscramble(std::string_view value, std::string& text) {
    if (value.size() > max_rule_text_size) return false;
    std::string bytes;
    if (!base32_decode(value, bytes)) return false;
    // Works on a local string, so text keeps its old content when the value is refused.
    apply_key(bytes);
    text = std::move(bytes);
    return true;
}

std::string emule_antidlp::scramble(std::string_view text) {
    std::string bytes(text);
    apply_key(bytes);
    return base32_encode(bytes.data(), bytes.size());
}

std::vector<antidlp_rule> emule_antidlp::parse_rules(std::string_view text) {
    std::vector<antidlp_rule> rules;
    for (const std::string_view piece : split(text, '|')) {
        // The limit counts rules kept; skipped pieces do not use it up.
        if (rules.size() == max_rules) break;
        if (piece.empty()) continue;
        const std::vector<std::string_view> fields = split(piece, ';');
        antidlp_rule rule;
        // split returns at least one piece, so fields[0] exists. A field that is present but empty
        // differs from a missing one: "A" leaves the nick pattern at "*", while "A;;" sets it to
        // "", which matches only an empty nick.
        rule.mod_pattern = std::string(fields[0]);
        if (fields.size() > 1) rule.nick_pattern = std::string(fields[1]);
        // A bad version drops the whole rule; keeping it with version 0 would make it match every
        // version.
        if (fields.size() > 2 && !parse_version(fields[2], rule.version)) continue;
        if (fields.size() > 3) rule.user_hash_pattern = std::string(fields[3]);
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::vector<antidlp_rule> emule_antidlp::rules_of(std::string_view value, const std::vector<antidlp_rule>& defaults) {
    if (value.empty()) return defaults;
    std::string text;
    if (!unscramble(value, text)) return {};
    return parse_rules(text);
}

void emule_antidlp::load_rules(std::string_view favoured_value, std::string_view refused_value) {
    _favoured = rules_of(favoured_value, default_favoured());
    _refused = rules_of(refused_value, default_refused());
    // Once set, classify_peer no longer calls load, so lists given here directly are not replaced
    // by the store's.
    _loaded = true;
}

void emule_antidlp::load() { load_rules(get_pei_info(), get_bei_info()); }

int emule_antidlp::classify_peer(std::string_view mod_text, std::string_view nick, std::uint32_t emule_version,
                                 std::string_view /*user_hash_text*/) {
    if (!_loaded) load();
    for (const antidlp_rule& rule : _refused) {
        if (rule_matches(rule, mod_text, nick, emule_version)) return class_refused;
    }
    for (const antidlp_rule& rule : _favoured) {
        if (rule_matches(rule, mod_text, nick, emule_version)) return class_favoured;
    }
    return class_normal;
}

bool emule_antidlp::acquire_primary_slot() {
    // If the limit falls below the number held, present holders keep their slots and new requests
    // fail until enough are released.
    if (_primary_slots >= get_emule_primn()) return false;
    ++_primary_slots;
    return true;
}

bool emule_antidlp::acquire_secondary_slot() {
    if (_secondary_slots >= get_emule_pricbsmn()) return false;
    ++_secondary_slots;
    return true;
}

void emule_antidlp::release_primary_slot() {
    // A surplus release at 0 is ignored, but one made while others hold slots lowers their count
    // and admits an extra peer.
    if (_primary_slots > 0) --_primary_slots;
}

void emule_antidlp::release_secondary_slot() {
    if (_secondary_slots > 0) --_secondary_slots;
}
