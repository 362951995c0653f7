/*
 * Turns argv into host_options in one pass and stops at the first error, with its reason in
 * `error`; `options` may then be partly filled. Options with a value go through option_with_value,
 * which can move the loop's index past a separate value, and --set hands its value on to
 * parse_setting_assignment. The address is judged after the loop, so --network may stand before or
 * after --address.
 */
#include "host/command_line.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace {

bool is_loopback(std::uint32_t ipv4_network_order) { return (ntohl(ipv4_network_order) >> 24) == 127; }

// "--name=value" or "--name value": true when `argument` is option `name`;
// `value` then holds its value, and `index` moves past a separate value.
// `missing` is set when the value is absent.
bool option_with_value(const char* name, int argc, char** argv, int& index, std::string& value, bool& missing) {
    const char* argument = argv[index];
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0) return false;
    if (argument[length] == '=') {
        value = argument + length + 1;
        return true;
    }
    // A longer name that merely starts the same is no match: "--outer" passes the prefix test for
    // "--out", but an 'e' follows. The order in which the options are tried therefore does not
    // matter.
    if (argument[length] != '\0') return false;
    // Still returns true, since the option itself was recognised; the caller words the error.
    if (index + 1 >= argc) {
        missing = true;
        return true;
    }
    // The next argument is taken as it stands, even if it begins with a dash.
    value = argv[++index];
    return true;
}

}  // namespace

// Splits at the first '=' and, left of it, at the first dot: "a.b.c=1=2" gives section "a", key
// "b.c" and text "1=2". Section and key must not be empty, but the value may be. `out` is written
// only once the name has passed.
bool parse_setting_assignment(const std::string& text, setting_assignment& out) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = text.substr(0, equals);
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    out.section = name.substr(0, dot);
    out.key = name.substr(dot + 1);
    out.text = text.substr(equals + 1);
    if (out.text == "true" || out.text == "false") {
        out.type = setting_assignment::kind::boolean;
        out.number = out.text == "true" ? 1 : 0;
        return true;
    }
    const char* first = out.text.data();
    const char* last = first + out.text.size();
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(first, last, number);
    // The number must use up the whole text and fit 64 bits. "-5" is an integer, while "12x", "+5"
    // and an empty value stay text.
    if (first != last && ec == std::errc() && end == last) {
        out.type = setting_assignment::kind::integer;
        out.number = number;
    } else {
        // `number` is left untouched for a text value.
        out.type = setting_assignment::kind::text;
    }
    return true;
}

bool parse_command_line(int argc, char** argv, host_options& options, std::string& error) {
    bool address_given = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A lone "-" is a plain argument, and so is everything after "--".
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
        if (argument == "--help" || argument == "-h") {
            // Parsing goes on, so a later bad option still makes the whole call fail.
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
            // An empty value passes here and is refused by inet_pton below.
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
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            // from_chars takes no minus sign for an unsigned type and reports a value too large
            // for 32 bits, so both are refused. 0 is refused too, because get_command reads it as
            // "not given".
            if (missing || value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds == 0) {
                error = "--give-up needs a number of seconds above 0" + (missing ? std::string() : ", not '" + value + "'");
                return false;
            }
            options.give_up_seconds = seconds;
        } else if (option_with_value("--set", argc, argv, i, value, missing)) {
            setting_assignment assignment;
            if (missing || !parse_setting_assignment(value, assignment)) {
                error = "--set needs SECTION.KEY=VALUE" + (missing ? std::string() : ", not '" + value + "'");
                return false;
            }
            // Repeated --set options add up in the order given, whereas the other options with a
            // value keep the last one.
            options.settings.push_back(std::move(assignment));
        } else {
            error = "unknown option '" + argument + "'; try 'kp_host --help'";
            return false;
        }
    }

    in_addr parsed{};
    // Runs for the default address as well, so that too must be in dotted IPv4 form.
    if (inet_pton(AF_INET, options.address.c_str(), &parsed) != 1) {
        error = "--address '" + options.address + "' is not an IPv4 address";
        return false;
    }
    options.address_ipv4 = parsed.s_addr;
    // The loopback rule binds only an address given on the command line; the default is not tested
    // against it.
    if (address_given && !options.network && !is_loopback(options.address_ipv4)) {
        error = "--address " + options.address + " is not a loopback address (127.0.0.0/8); add --network to use it";
        return false;
    }
    return true;
}
