/*
 * Builds the detail text once, so what() can return a stored string without allocating.
 */
#include "runtime/file_exception.h"

file_exception::file_exception(const std::string& message, std::uint32_t error_code)
    : io_exception(message),
      _error_code(error_code),
      _detail(message + ", error code: " + std::to_string(error_code)) {}
