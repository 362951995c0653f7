/*
 * Turns argv into host_options in one pass, then checks the address once all options are known.
 * Each --set value goes through parse_setting_assignment, which splits it, looks up the rule of
 * the key and checks the value against the rule's type and range. The first mistake ends the parse
 * with a reason in `error`; fields filled before it keep their values, so the caller should use
 * the options only after true. Text from the user is mostly quoted through shown or shown_name in
 * the --set messages, which keeps those on one line.
 */
#include "host/command_line.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "host/host_settings.h"

namespace {

bool is_loopback(std::uint32_t ipv4_network_order) { return (ntohl(ipv4_network_order) >> 24) == 127; }

// "--name=value" or "--name value": true when `argument` is option `name`;
// `value` then holds its value, and `index` moves past a separate value.
// `missing` is set when the value is absent.
bool option_with_value(const char* name, int argc, char** argv, int& index, std::string& value, bool& missing) {
    const char* argument = argv[index];
    const std::size_t length = std::strlen(name);
    // A matching prefix is not enough: "--output" starts with "--out", but the next character is
    // neither '=' nor the end, so it is not that option. "--out=" matches with an empty value and
    // leaves `missing` false; callers that need a value must test for both.
    if (std::strncmp(argument, name, length) != 0) return false;
    if (argument[length] == '=') {
        value = argument + length + 1;
        return true;
    }
    if (argument[length] != '\0') return false;
    if (index + 1 >= argc) {
        missing = true;
        return true;
    }
    value = argv[++index];
    return true;
}

// `text` in quotes for a message of one line: control bytes show as '?', and
// a long text is cut.
std::string shown(std::string_view text) {
    constexpr std::size_t longest = 80;
    std::string out = "'";
    // The limit counts bytes, not characters. Bytes from 0x80 up pass unchanged, so UTF-8 names
    // stay readable.
    for (const char c : text.substr(0, longest)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    if (text.size() > longest) out += "...";
    return out + "'";
}

// A section or key name as given, without quotes, shown as `shown` does.
std::string shown_name(std::string_view name) {
    const std::string quoted = shown(name);
    // Only the outer quotes go; the "..." of a cut name stands inside them and stays.
    return quoted.substr(1, quoted.size() - 2);
}

// "debug, emule, ...": the sections of the host's and the kernel's keys.
std::string known_sections() {
    // The set both sorts the names and drops repeats, since many keys can share a section and both
    // tables can name the same one.
    std::set<std::string_view> sections;
    for (const host_setting_key& entry : host_setting_keys) sections.insert(entry.section);
    for (const kernel_setting_name& entry : kernel_setting_names) sections.insert(entry.section);
    std::string out;
    for (const std::string_view section : sections) out += (out.empty() ? "" : ", ") + std::string(section);
    return out;
}

// True for Base64 text: groups of four characters of the Base64 alphabet,
// the last one padded with at most two '='.
bool is_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    // Only the padding found here is skipped by the loop, so a '=' anywhere else fails as a
    // foreign character. "QQ==" has two characters checked and passes; "A===" also counts two as
    // padding and fails at its second character. Empty text passes.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '+' && c != '/') return false;
    }
    return true;
}

}  // namespace

bool parse_setting_assignment(const std::string& text, setting_assignment& out, std::string& error) {
    // The first '=' ends the name, so a value may hold more of them: "a.b=c=d" gives the value
    // "c=d". The dot is looked for in the name alone, so "ab=1.5" is refused, and the first dot
    // splits it, so later dots belong to the key.
    const std::size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    const std::size_t dot = name.find('.');
    if (equals == std::string::npos || dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        error = "--set needs SECTION.KEY=VALUE, not " + shown(text);
        return false;
    }
    out.section = name.substr(0, dot);
    out.key = name.substr(dot + 1);
    out.text = text.substr(equals + 1);
    const std::string named = "--set " + shown_name(name) + ": ";

    const std::optional<setting_rule> rule = find_setting(out.section, out.key, host_setting_store::settings);
    // The lookup covers the settings store only. The checks below go from section to key to store,
    // so that the message names the first part that is wrong.
    if (!rule) {
        if (!setting_known(out.section))
            error = named + "unknown section " + shown(out.section) + "; the sections are " + known_sections();
        else if (!setting_known(out.section, out.key))
            error = named + "unknown key " + shown(out.key) + " in section " + shown_name(out.section) +
                    "; docs/settings.md lists the keys";
        else
            error = named + "the key is kept in the statistics store, which --set does not write";
        return false;
    }

    switch (rule->type) {
    case host_setting_type::string:
        out.type = setting_assignment::kind::text;
        return true;
    case host_setting_type::base64:
        out.type = setting_assignment::kind::text;
        if (is_base64(out.text)) return true;
        error = named + shown(out.text) + " is not Base64 text";
        return false;
    case host_setting_type::boolean:
        out.type = setting_assignment::kind::boolean;
        // The match is exact, so "True" or "yes" is refused.
        if (out.text == "true" || out.text == "1") {
            out.number = 1;
            return true;
        }
        if (out.text == "false" || out.text == "0") {
            out.number = 0;
            return true;
        }
        error = named + shown(out.text) + " is not true, false, 1 or 0";
        return false;
    case host_setting_type::int32:
    case host_setting_type::uint16: {
        out.type = setting_assignment::kind::integer;
        const char* first = out.text.data();
        const char* last = first + out.text.size();
        // from_chars takes no leading space or '+' and stops at the first character that does not
        // fit, so `end` must reach `last`: "12x" parses as 12 but is refused. The number is 64
        // bits wide, so a value too large for the key's type still reaches the range check, whose
        // two limits are both allowed.
        const auto [end, ec] = std::from_chars(first, last, out.number);
        if (first != last && ec == std::errc() && end == last && out.number >= rule->minimum &&
            out.number <= rule->maximum)
            return true;
        error = named + shown(out.text) + " is not an integer from " + std::to_string(rule->minimum) + " to " +
                std::to_string(rule->maximum);
        return false;
    }
    }
    // Reached only when the type matches none of the cases, as each of them returns.
    error = named + "a key of unknown type";
    return false;
}

bool parse_command_line(int argc, char** argv, host_options& options, std::string& error) {
    bool address_given = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A lone "-" counts as a plain argument, and so does everything after "--", even text that
        // starts with a dash.
        const bool is_option = !options_done && argument.size() > 1 && argument[0] == '-';
        if (!is_option) {
            if (options.command.empty())
                options.command = argument;
            else
                options.arguments.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_done = true;
            continue;
        }
        // Parsing goes on, so a bad option after --help still gives an error.
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            continue;
        }
        if (argument == "-v" || argument == "--verbose") {
            options.verbose = true;
            continue;
        }
        if (argument == "--network") {
            options.network = true;
            continue;
        }
        std::string value;
        bool missing = false;
        // For the form with a separate value, option_with_value moves `i` onto that value, and the
        // loop's own step then passes it. The value is taken even when it starts with a dash.
        if (option_with_value("--home", argc, argv, i, value, missing)) {
            if (missing || value.empty()) {
                error = "--home needs a folder";
                return false;
            }
            options.home = value;
        } else if (option_with_value("--plugin", argc, argv, i, value, missing)) {
            if (missing || value.empty()) {
                error = "--plugin needs the path of libkp_plugin.so";
                return false;
            }
            options.plugin = value;
        } else if (option_with_value("--address", argc, argv, i, value, missing)) {
            if (missing) {
                error = "--address needs an IPv4 address";
                return false;
            }
            options.address = value;
            address_given = true;
        } else if (option_with_value("--out", argc, argv, i, value, missing)) {
            if (missing || value.empty()) {
                error = "--out needs a folder";
                return false;
            }
            options.out = value;
        } else if (option_with_value("--give-up", argc, argv, i, value, missing)) {
            std::uint32_t seconds = 0;
            // Parsing as unsigned refuses a minus sign, and 4294967296 fails as out of range
            // instead of wrapping to 0. Zero is refused because it stands for the default in the
            // options.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (missing || value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds == 0) {
                error =
                    "--give-up needs a number of seconds above 0" + (missing ? std::string() : ", not '" + value + "'");
                return false;
            }
            options.give_up_seconds = seconds;
        } else if (option_with_value("--set", argc, argv, i, value, missing)) {
            setting_assignment assignment;
            if (missing) {
                error = "--set needs SECTION.KEY=VALUE";
                return false;
            }
            if (!parse_setting_assignment(value, assignment, error)) return false;
            // Repeated --set options are all kept, in the order given.
            options.settings.push_back(std::move(assignment));
        } else {
            error = "unknown option '" + argument + "'; try 'kp_host --help'";
            return false;
        }
    }

    // This waits for the end of the loop because --network may come after --address. The default
    // address passes through here too, which is how address_ipv4 gets filled when no --address is
    // given.
    in_addr parsed{};
    if (inet_pton(AF_INET, options.address.c_str(), &parsed) != 1) {
        error = "--address '" + options.address + "' is not an IPv4 address";
        return false;
    }
    options.address_ipv4 = parsed.s_addr;
    if (address_given && !options.network && !is_loopback(options.address_ipv4)) {
        error = "--address " + options.address + " is not a loopback address (127.0.0.0/8); add --network to use it";
        return false;
    }
    return true;
}
