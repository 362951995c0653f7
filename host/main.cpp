// kp_host: the stand-in host download manager and its command line.
//
// Exit codes: 0 success, 1 a failure while running (one line on stderr says
// what), 2 a bad command line (one line on stderr).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/command_get.h"
#include "host/command_kad.h"
#include "host/command_line.h"
#include "host/command_link.h"
#include "host/command_list.h"
#include "host/command_servers.h"
#include "host/command_share.h"
#include "host/command_tasks.h"
#include "host/host_instance.h"
#include "host/services/host_log.h"
#include "host/stop_signals.h"
#include "platform/host_api/travik.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Returns `code` unchanged, so that a caller can report and leave in one statement: return
// fail(...). The reason goes to stderr and keeps stdout for the command's own output.
int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: %s\n", reason.c_str());
    return code;
}

const char* kad_state_name(std::uint32_t state) {
    switch (state) {
    case 1:
        return "started";
    case 2:
        return "stopped";
    case 3:
        return "connected";
    // Covers 0 as well, the value the caller starts with before the kernel has filled in a state.
    default:
        return "off";
    }
}

// Until SIGINT or SIGTERM; meanwhile, a line each time the Kad node's
// state or contact count changes (looked at every second).
const char* wait_for_kad_or_stop(host_instance& instance, const sigset_t& signals) {
    // The pointer is released on the way out below, so it counts as a reference held by this
    // function for the whole wait.
    ITravik* travik = instance.travik();
    // Starting from 0 and 0 means nothing is printed until the node first reports a state or a
    // contact.
    std::uint32_t shown_state = 0;
    std::uint32_t shown_contacts = 0;
    const timespec second{1, 0};
    for (;;) {
        // The signals in the set must already be blocked, or they could take their default action
        // instead of being returned here. A timeout returns -1, which matches neither signal and
        // leads on to the look at the Kad state.
        const int signal = ::sigtimedwait(&signals, nullptr, &second);
        if (signal == SIGINT || signal == SIGTERM) {
            // Must happen before the return: the caller stops the instance next, and the module
            // should hold no object in use by then.
            if (travik != nullptr) travik->Release();
            return signal == SIGINT ? "SIGINT" : "SIGTERM";
        }
        // Without ITravik there is nothing to show, but the loop goes on, so the signals still end
        // the wait.
        if (travik == nullptr) continue;
        std::uint32_t state = 0;
        std::uint32_t contacts = 0;
        // The contact count comes back through an address passed as an integer. Both variables are
        // reset to 0 on each pass, so a call that fills in nothing reads as "off" with 0 contacts.
        travik->GetNetworkState(nullptr, &state, reinterpret_cast<std::uintptr_t>(&contacts));
        // Either value alone is enough for a new line: going from 10 to 12 contacts in state 3
        // prints "Kad connected, 12 contacts".
        if (state == shown_state && contacts == shown_contacts) continue;
        shown_state = state;
        shown_contacts = contacts;
        std::printf("kp_host: Kad %s, %u contacts\n", kad_state_name(state), static_cast<unsigned>(contacts));
        // A stdout that is a pipe or a file is fully buffered; without the flush a reader would
        // see the line much later.
        std::fflush(stdout);
    }
}

// run: starts the kernel and keeps it running until SIGINT or SIGTERM.
int run_command(const host_options& options) {
    if (!options.arguments.empty())
        return fail("run takes no arguments, not '" + options.arguments[0] + "'", exit_usage);

    // Comes before the instance is made because a new thread inherits the signal mask of the
    // thread that creates it. A thread started earlier could receive SIGINT or SIGTERM itself, and
    // sigtimedwait would not see it.
    const sigset_t signals = block_stop_signals();

    host_instance instance(options);
    std::string error;
    // start() runs only after a successful open(), and `error` holds the reason of whichever
    // failed.
    if (!instance.open(error) || !instance.start(error)) return fail(error, exit_failure);

    // The port is asked of the running instance, not of the options, since with host.listen_port=0
    // it is known only after the start.
    std::printf("kp_host: running at %s:%u, home %s; stop with Ctrl-C\n", options.address.c_str(),
                static_cast<unsigned>(instance.listen_port()), instance.home().folder().c_str());
    std::fflush(stdout);

    // The wait is part of the argument, so this line blocks until a signal arrives and the log
    // entry is written after it.
    host_log::write(std::string("stopping on ") + wait_for_kad_or_stop(instance, signals));

    // Stopped explicitly so that a failed stop becomes exit code 1 with a reason.
    if (!instance.stop(error)) return fail(error, exit_failure);
    host_log::write("stopped; module unloaded");
    return exit_ok;
}

// One row of the command table, which serves both the help text and the dispatch in main(). A null
// `summary` only hides the command from the help: "tasks" can still be run. The value `run`
// returns becomes the exit code of the process.
struct host_command {
    const char* name;
    const char* usage;    // the command and its arguments
    const char* summary;  // one line for --help; null: not listed
    int (*run)(const host_options& options);
};

// The commands, in the order --help lists them.
constexpr host_command commands[] = {
    {"run", "run", "start the kernel and keep it running until SIGINT or SIGTERM", run_command},
    {"get", "get LINK", "download the file of an ed2k link, verify it and exit", get_command},
    {"link", "link FILE", "print the ed2k link of a local file, with part hashes and AICH root", link_command},
    {"share", "share FILE...", "share local files with eMule peers until SIGINT or SIGTERM", share_command},
    {"list", "list", "list the downloads in the home and the files the kernel shares", list_command},
    {"remove", "remove LINK|HASH", "delete a download's data and configuration files", remove_command},
    {"unshare", "unshare FILE", "stop sharing a file and forget it", unshare_command},
    {"servers", "servers ACTION", "list, add, remove, prioritise or connect to eD2k servers", servers_command},
    {"kad", "kad bootstrap ADDR:PORT", "add a first Kad contact to HOME/module/nodes.dat", kad_command},
    {"tasks", "tasks", nullptr, tasks_command},
};

void print_usage(std::FILE* out) {
    // The text is printed in two parts around the loop over the table, so a new row shows up in
    // the help without a change here.
    std::fputs(
        "usage: kp_host [options] COMMAND [ARGS]\n"
        "\n"
        "The stand-in host for the eD2k/eMule network kernel module (libkp_plugin.so).\n"
        "\n"
        "commands:\n",
        out);
    // %-20s pads but never cuts: "get LINK" is filled up to 20 columns, while the 23 characters of
    // "kad bootstrap ADDR:PORT" push their summary to the right.
    for (const host_command& command : commands)
        if (command.summary != nullptr) std::fprintf(out, "  %-20s %s\n", command.usage, command.summary);
    std::fputs(
        "\n"
        "options:\n"
        "  --home DIR           the instance's home folder (default $XDG_DATA_HOME/kp_host\n"
        "                       or ~/.local/share/kp_host)\n"
        "  --address A          the loopback address of this instance (default 127.0.0.1)\n"
        "  --set SECTION.KEY=VALUE\n"
        "                       write a setting before the start: a key of the host's or\n"
        "                       the kernel's table (docs/settings.md) and a value of its\n"
        "                       type (a string is kept as given); the value is stored in\n"
        "                       HOME/settings.sqlite for later runs, except\n"
        "                       host.listen_port=0, any free port for this run only; may\n"
        "                       be repeated\n"
        "  --plugin PATH        the module to link into HOME/module/ for this run (default,\n"
        "                       and on later runs without it: the module built with kp_host)\n"
        "  --out DIR            get: the folder of the downloaded file (default: the\n"
        "                       current folder)\n"
        "  --give-up SECONDS    get: give up when no source delivers anything for this\n"
        "                       long (default 120)\n"
        "  --network            allow addresses and connections beyond 127.0.0.0/8\n"
        "  -v                   log what the host does on stderr\n"
        "  --help               show this text\n"
        "\n"
        "exit codes: 0 success, 1 a failure while running, 2 a bad command line\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    host_options options;
    std::string error;
    if (!parse_command_line(argc, argv, options, error)) return fail(error, exit_usage);
    // Checked before the command, so that --help works without one and wins over a command given
    // with it.
    if (options.help) {
        print_usage(stdout);
        return exit_ok;
    }
    // Set before the dispatch, so that it applies to whatever the command logs from its start.
    host_log::set_verbose(options.verbose);
    if (options.command.empty()) return fail("no command given; try 'kp_host --help'", exit_usage);
    // Names must match exactly, with no abbreviations; a command checks its own arguments.
    for (const host_command& command : commands)
        if (options.command == command.name) return command.run(options);
    return fail("unknown command '" + options.command + "'; try 'kp_host --help'", exit_usage);
}
