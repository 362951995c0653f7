/*
 * Builds the assertion text and passes it to one process-wide handler, held in an atomic so that
 * installing and raising can happen on different threads.
 */
#include "platform/assertion.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

void print_and_abort(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

// Initialized at compile time, so assertions work even in static constructors; it never holds
// null.
std::atomic<assertion_handler> current_handler{&print_and_abort};

}  // namespace

assertion_handler set_assertion_handler(assertion_handler handler) {
    // One atomic swap, so concurrent installers each get the handler they really replaced.
    return current_handler.exchange(handler != nullptr ? handler : &print_and_abort);
}

void raise_assertion(std::string_view expression, std::string_view detail, std::string_view source_file, int line) {
    std::string text;
    text.append(expression);
    text.append(" not true, detail: ");
    text.append(detail);
    text.append(" file: ");
    text.append(source_file);
    text.append(" line: ");
    text.append(std::to_string(line));
    current_handler.load()(text);
    // A handler that returns breaks the contract: the caller cannot go on.
    std::abort();
}
