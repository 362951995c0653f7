// The exceptions of the file layer. Owners of files catch file_exception and
// turn it into their own error codes.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

// A failed input or output operation; what() is its message.
class io_exception : public std::exception {
public:
    explicit io_exception(std::string message) : _message(std::move(message)) {}
    ~io_exception() override = default;
    const char* what() const noexcept override { return _message.c_str(); }
    const std::string& message() const { return _message; }

private:
    std::string _message;
};

// A failed file operation with the Win32 error code it reported (0 when none
// was given). what() is the detail: the message, ", error code: " and the
// code in unsigned decimal, as in "read file error, error code: 5".
class file_exception : public io_exception {
public:
    explicit file_exception(const std::string& message, std::uint32_t error_code = 0);
    file_exception(const file_exception&) = default;
    ~file_exception() override = default;

    const char* what() const noexcept override { return _detail.c_str(); }
    std::uint32_t error_code() const { return _error_code; }
    const std::string& detail() const { return _detail; }

private:
    std::uint32_t _error_code;
    std::string _detail;
};
