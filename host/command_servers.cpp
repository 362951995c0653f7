/*
 * Carries out one server-list action per run. parse_request checks the words of the command line
 * before a kernel is started; then a kernel session is opened, one function per action talks to
 * the kernel through ITravik and returns the exit code, and the session is closed. Addresses stay
 * in network byte order from parsing to the kernel call, and address 0 is kept free to mean that
 * the kernel picks a server. The actions that change a listed server look it up first and read it
 * back afterwards, so the printed result tells what the kernel now holds.
 */
#include "host/command_servers.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel_session.h"
#include "host/services/connect_info_imp.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Applies when give_up_seconds is 0, which counts as not set.
constexpr std::uint32_t default_connect_wait_s = 10;

// Hands the code back so that a caller can print the reason and return in one statement.
int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: servers: %s\n", reason.c_str());
    return code;
}

// A dotted IPv4 address ("10.0.0.1") in network byte order.
bool parse_address(const std::string& text, std::uint32_t& ip) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1 || address.s_addr == 0) return false;
    ip = address.s_addr;
    return true;
}

std::string address_text(std::uint32_t ip) {
    in_addr address{};
    address.s_addr = ip;
    // INET_ADDRSTRLEN has room for the longest dotted address and its terminator; the return
    // copies the text into a string before the array goes away.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// State 2 is the one connect_server waits for; a number outside 0 to 2 still gets a printable
// word.
const char* link_state_text(std::uint32_t state) {
    switch (state) {
    case 0:
        return "disconnected";
    case 1:
        return "connecting";
    case 2:
        return "connected";
    default:
        return "unknown";
    }
}

// The call's result is not looked at: if it writes nothing, the state stays 0 and reads as
// disconnected.
std::uint32_t server_link_state(ITravik* travik) {
    std::uint32_t server = 0;
    std::uint32_t kad = 0;
    travik->GetNetworkState(&server, &kad, 0);
    return server;
}

// The record is meaningful only after true.
bool find_server(ITravik* travik, std::uint32_t ip, emule_server_record& record) {
    return travik->GetServer(ip, &record) == S_OK;
}

int list_servers(ITravik* travik) {
    std::uint32_t count = 0;
    travik->GetServerCount(&count);
    std::vector<emule_server_record> records(count);
    // Goes in as the room in records and is read back as the number filled in. The list can change
    // between the two calls, so the smaller number wins: with a count of 5, an answer of 3 leaves
    // 3 rows and an answer of 7 leaves 5.
    std::uint32_t copied = count;
    if (count != 0 && travik->GetServers(records.data(), &copied) != S_OK)
        return fail("the kernel did not hand out its server list", exit_failure);
    records.resize(copied < count ? copied : count);

    std::printf("server link: %s\n", link_state_text(server_link_state(travik)));
    const host_server_link_view seen = last_server_link_view();
    std::printf("%-24s %-21s %10s %10s %8s  %s\n", "NAME", "ADDRESS", "USERS", "FILES", "PRIORITY", "STATE");
    for (const emule_server_record& r : records) {
        const std::string name = record_field_text(r.name, sizeof(r.name));
        const std::string address = record_field_text(r.address, sizeof(r.address));
        const bool attached = seen.state != 0 && address == seen.address + ":" + std::to_string(seen.port);
        std::printf("%-24s %-21s %10u %10u %8u  %s\n", name.empty() ? "-" : name.c_str(), address.c_str(), r.users,
                    r.files, r.priority, attached ? link_state_text(seen.state) : "-");
    }
    std::printf("%zu server%s\n", records.size(), records.size() == 1 ? "" : "s");
    return exit_ok;
}

// The link is parsed before it is added, so that a malformed one ends with the usage code and a
// refused one with the failure code. The port printed comes from the parse, the address from the
// add.
int add_server(ITravik* travik, const std::string& link) {
    std::uint16_t port = 0;
    if (link.empty() || link.size() > 10240 ||
        travik->ParseServerLink(static_cast<std::uint32_t>(link.size()), link.c_str(), nullptr, &port) != S_OK)
        return fail("not an ed2k server link: '" + link + "' (ed2k://|server|A.B.C.D|PORT|/)", exit_usage);
    std::uint32_t ip = 0;
    if (travik->AddServerByLink(static_cast<std::uint32_t>(link.size()), link.c_str(), &ip) != S_OK)
        return fail("the server of '" + link + "' is listed already", exit_failure);
    std::printf("added %s:%u\n", address_text(ip).c_str(), port);
    return exit_ok;
}

// The first lookup tells a server that was never listed from one the kernel would not let go.
int remove_server(ITravik* travik, std::uint32_t ip, const std::string& text) {
    emule_server_record record{};
    if (!find_server(travik, ip, record)) return fail(text + " is not listed", exit_failure);
    travik->RemoveServer(ip);
    // The snapshot job runs after the posted removal.
    if (find_server(travik, ip, record))
        return fail("the kernel kept " + text + ": the server link is attached to it", exit_failure);
    std::printf("removed %s\n", text.c_str());
    return exit_ok;
}

int set_priority(ITravik* travik, std::uint32_t ip, const std::string& text, std::uint32_t priority) {
    emule_server_record record{};
    if (!find_server(travik, ip, record)) return fail(text + " is not listed", exit_failure);
    travik->SetServerPriority(ip, priority);
    // The record is read again and its priority compared, since SetServerPriority's own answer is
    // not used.
    if (!find_server(travik, ip, record) || record.priority != priority)
        return fail("the kernel did not take priority " + std::to_string(priority) + " for " + text, exit_failure);
    std::printf("%s priority %u\n", text.c_str(), priority);
    return exit_ok;
}

// The answer of ConnectServer is printed but decides nothing; success is the link reaching state 2
// in time.
int connect_server(ITravik* travik, std::uint32_t ip, const std::string& text, std::uint32_t wait_s) {
    if (ip != 0) {
        emule_server_record record{};
        if (!find_server(travik, ip, record)) return fail(text + " is not listed", exit_failure);
    }
    const HRESULT hr = travik->ConnectServer(ip);
    std::printf("ConnectServer(%s) answered %d\n", ip == 0 ? "automatic" : text.c_str(), static_cast<int>(hr));
    // Shows the answer before the wait begins, even when stdout is a pipe.
    std::fflush(stdout);
    // A steady clock keeps the wait right when the system time is changed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    std::uint32_t state = server_link_state(travik);
    while (state != 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state = server_link_state(travik);
    }
    std::printf("server link: %s\n", link_state_text(state));
    if (state != 2) return fail("no server login within " + std::to_string(wait_s) + " s", exit_failure);
    return exit_ok;
}

// The arguments after "servers", checked before the kernel starts.
struct servers_request {
    std::string action;
    std::string link;
    std::string address_text;
    // Stays 0 when connect is given no address.
    std::uint32_t ip = 0;
    std::uint32_t priority = 0;
};

bool parse_request(const std::vector<std::string>& args, servers_request& out, std::string& error) {
    if (args.empty()) {
        error = "name an action: list, add LINK, remove ADDRESS, priority ADDRESS N or connect [ADDRESS]";
        return false;
    }
    out.action = args[0];
    const auto count_is = [&](std::size_t low, std::size_t high) {
        if (args.size() - 1 >= low && args.size() - 1 <= high) return true;
        error = out.action + " takes " +
                (low == high ? std::to_string(low) : std::to_string(low) + " or " + std::to_string(high)) +
                " argument" + (high == 1 ? "" : "s");
        return false;
    };
    // Indexes args unchecked, so count_is has to succeed first; the && chains below keep that
    // order.
    const auto address_at = [&](std::size_t i) {
        out.address_text = args[i];
        if (parse_address(args[i], out.ip)) return true;
        error = "not a dotted IPv4 address: '" + args[i] + "'";
        return false;
    };
    if (out.action == "list") return count_is(0, 0);
    if (out.action == "add") {
        if (!count_is(1, 1)) return false;
        out.link = args[1];
        return true;
    }
    if (out.action == "remove") return count_is(1, 1) && address_at(1);
    if (out.action == "priority") {
        if (!count_is(2, 2) || !address_at(1)) return false;
        // Whole words are compared, so "01" and "1x" fail and the digit subtraction below sees
        // exactly one digit.
        if (args[2] != "0" && args[2] != "1" && args[2] != "2") {
            error = "a priority is 0, 1 or 2, not '" + args[2] + "'";
            return false;
        }
        out.priority = static_cast<std::uint32_t>(args[2][0] - '0');
        return true;
    }
    if (out.action == "connect") return count_is(0, 1) && (args.size() == 1 || address_at(1));
    error = "unknown action '" + out.action + "'";
    return false;
}

}  // namespace

int servers_command(const host_options& options) {
    servers_request request;
    std::string error;
    if (!parse_request(options.arguments, request, error)) return fail(error, exit_usage);

    kernel_session session(options);
    if (!session.open(error)) return fail(error, exit_failure);
    ITravik* travik = session.travik();
    int code = exit_ok;
    if (request.action == "list") {
        code = list_servers(travik);
    } else if (request.action == "add") {
        code = add_server(travik, request.link);
    } else if (request.action == "remove") {
        code = remove_server(travik, request.ip, request.address_text);
    } else if (request.action == "priority") {
        code = set_priority(travik, request.ip, request.address_text, request.priority);
    } else {
        // Only connect is left here, as parse_request lets no other action through.
        const std::uint32_t wait_s = options.give_up_seconds != 0 ? options.give_up_seconds : default_connect_wait_s;
        code = connect_server(travik, request.ip, request.address_text, wait_s);
    }
    std::fflush(stdout);
    // A failed close replaces the action's own code, even when the action succeeded.
    if (!session.close(error)) return fail(error, exit_failure);
    return code;
}
