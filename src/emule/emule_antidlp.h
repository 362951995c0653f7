// emule_antidlp: the anti-leech classifier. It sorts remote clients by what
// their hello says (mod text, nick, eMule version) into refused (0), normal
// (10) and favoured (100), from two rule lists, and counts the peers that
// hold the two kinds of priority slot favoured clients may get.
//
// The favoured list comes from the statistics store's "pei_info", the refused
// list from "bei_info" (section "emule"). Each value is Base32 text of bytes
// scrambled with a fixed 16-byte key (byte i XOR key byte i mod 16); the
// plain text is rules separated by "|", each rule up to four fields
// separated by ";": mod pattern, nick pattern, version (decimal, 0 matches
// any) and user-hash pattern (kept, not matched). Missing fields are "*"
// (the version 0). A list whose value is empty takes its built-in rules; a
// value that does not decode gives an empty list.
//
// A pattern "*" matches every text, an empty pattern only the empty text,
// and any other pattern a non-empty text that contains it (case-sensitive).
//
// The object lives on the kernel thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kp_common/common/singleton.h"

struct antidlp_rule {
    std::string mod_pattern = "*";
    std::string nick_pattern = "*";
    std::uint32_t version = 0;
    std::string user_hash_pattern = "*";
};

class emule_antidlp : public singleton2<emule_antidlp> {
public:
    static constexpr int class_refused = 0;
    static constexpr int class_normal = 10;
    static constexpr int class_favoured = 100;

    static constexpr std::size_t key_size = 16;
    // The longest store value read: the rule lists are a few dozen short
    // rules; anything far longer is not rule data and gives an empty list.
    static constexpr std::size_t max_rule_text_size = 65536;
    // The most rules one list keeps; later rules are ignored.
    static constexpr std::size_t max_rules = 1024;

    emule_antidlp() = default;
    ~emule_antidlp() = default;

    emule_antidlp(const emule_antidlp&) = delete;
    emule_antidlp& operator=(const emule_antidlp&) = delete;

    // Fills both lists from the statistics store and sets the loaded flag.
    void load();
    // Fills both lists from the two store values given.
    void load_rules(std::string_view favoured_value, std::string_view refused_value);
    bool is_loaded() const { return _loaded; }

    // The class of a client: 0 when a refused rule matches, else 100 when a
    // favoured rule matches, else 10. Loads the lists on first use.
    int classify_peer(std::string_view mod_text, std::string_view nick, std::uint32_t emule_version,
                      std::string_view user_hash_text);

    // Takes a slot while fewer than the statistics store's emule_primn
    // (primary) or emule_pricbsmn (secondary) are held, read on every call.
    bool acquire_primary_slot();
    bool acquire_secondary_slot();
    // Gives a slot back; the counts never go below 0.
    void release_primary_slot();
    void release_secondary_slot();
    int primary_slots() const { return _primary_slots; }
    int secondary_slots() const { return _secondary_slots; }

    // List A (favoured) and list B (refused).
    const std::vector<antidlp_rule>& favoured_rules() const { return _favoured; }
    const std::vector<antidlp_rule>& refused_rules() const { return _refused; }

    // The plain text of a store value; false when the Base32 does not decode
    // or the value is longer than max_rule_text_size.
    static bool unscramble(std::string_view value, std::string& text);
    // The store value of a plain rule text (the inverse of unscramble).
    static std::string scramble(std::string_view text);
    // The rules of a plain text, at most max_rules. Empty pieces and rules
    // whose version is not a decimal u32 are skipped.
    static std::vector<antidlp_rule> parse_rules(std::string_view text);
    static bool matches(std::string_view pattern, std::string_view text);

private:
    static std::vector<antidlp_rule> rules_of(std::string_view value, const std::vector<antidlp_rule>& defaults);

    int _primary_slots = 0;
    int _secondary_slots = 0;
    bool _loaded = false;
    std::vector<antidlp_rule> _favoured;
    std::vector<antidlp_rule> _refused;
};
