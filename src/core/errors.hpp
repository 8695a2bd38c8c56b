// The errors the core throws, all std::exceptions. The bindings turn them into
// Python exceptions in one place (python/errors.hpp): an OsError becomes the
// OSError subclass of its errno, carrying the path as its file name.
#pragma once

#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace kirto {

// A system call that failed: its errno and the path it concerned (empty when
// it concerned none).
class OsError : public std::system_error {
public:
    explicit OsError(int error, std::string path = {})
        : std::system_error(error, std::generic_category(), path), path_(std::move(path)) {}
    int error() const noexcept { return code().value(); }
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// The work stopped because its caller's poll asked it to (a pending signal).
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace kirto
