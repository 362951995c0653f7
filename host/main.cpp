// kp_host: the stand-in host download manager and its command line.
#include <cstdio>
#include <cstring>

namespace {

void print_usage(std::FILE* out) {
    std::fputs(
        "usage: kp_host [--home DIR] COMMAND [ARGS]\n"
        "\n"
        "The stand-in host for the eD2k/eMule network kernel module (libkp_plugin.so).\n"
        "\n"
        "options:\n"
        "  --help       show this text\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_usage(stdout);
        return 0;
    }
    print_usage(stderr);
    return 2;
}
