// kp_host's command line: kp_host [options] COMMAND [ARGS]. Options may come
// before or after the command; "--" ends them. A bad command line gives one
// line that says what is wrong (the caller prints it and exits with 2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One --set SECTION.KEY=VALUE of a key that the settings store holds for
// the host or the kernel (host/host_settings.h): the value is written in the
// kind of the key's type, an integer for int32 and uint16, a boolean for
// bool, else the text exactly as given (possibly empty).
struct setting_assignment {
    enum class kind { integer, boolean, text };
    std::string section;
    std::string key;
    kind type = kind::text;
    std::int64_t number = 0;  // integer, or 0/1 for a boolean
    std::string text;         // the value as given
};

struct host_options {
    std::string home;    // --home DIR; empty: the default home
    std::string plugin;  // --plugin PATH; empty: the module built with kp_host
    std::string address = "127.0.0.1";
    std::uint32_t address_ipv4 = 0;  // network byte order
    std::vector<setting_assignment> settings;
    // get: --out DIR, the folder of the finished file (empty: the current
    // folder); --give-up SECONDS, how long get waits while no source
    // delivers anything (0: the default).
    std::string out;
    std::uint32_t give_up_seconds = 0;
    bool network = false;
    bool verbose = false;
    bool help = false;
    std::string command;
    std::vector<std::string> arguments;
};

// Parses argv[1..argc). False with a one-line reason in `error` (no
// "kp_host: " prefix, no newline).
bool parse_command_line(int argc, char** argv, host_options& options, std::string& error);

// Parses one SECTION.KEY=VALUE. False with a one-line reason in `error` for
// a text that is not of that form, an unknown section or key, a key that
// only the statistics store holds, or a value that the key's type does not
// take.
bool parse_setting_assignment(const std::string& text, setting_assignment& out, std::string& error);
