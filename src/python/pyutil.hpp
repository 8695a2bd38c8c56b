// Helpers every module shares: raising named Python exceptions from C++,
// writing through sys.stdout / sys.stderr, and terminal tests.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <string_view>

namespace kirto::py {

namespace nb = nanobind;

// Sets the Python error and throws nb::python_error, which nanobind hands back
// to the interpreter unchanged when it reaches the binding layer.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise(PyObject* type, nb::handle value);
// An OSError subclass picked from errno, carrying strerror and the file name.
[[noreturn]] void raise_os_error(int error, const std::string& filename);
// Re-raises the Python error already set (after a failed C API call).
[[noreturn]] void raise_current();
// Whether the value counts as true, as an `if` on it decides (its __bool__ or
// __len__ may raise).
bool truth(nb::handle value);
// Raises the pending KeyboardInterrupt (or other signal handler error), if any.
void check_signals();

// The UTF-8 bytes of a str; raises UnicodeEncodeError for text that has none
// (lone surrogates, as undecodable bytes of the command line come in).
std::string utf8(nb::handle text);
// A str as the operating system gets it (os.fsencode): undecodable bytes that
// came in as surrogates go back out as those bytes.
std::string fs_bytes(nb::handle text);
// Bytes from the operating system as a str (os.fsdecode), the inverse of
// fs_bytes: undecodable bytes are kept as surrogates.
nb::str fs_text(std::string_view bytes);

// Calls `use` with the open file object `file` and closes the file afterwards,
// also when the call raises, as a `with` block on the file does. Returns what
// the call returned.
nb::object with_file(nb::handle file, const std::function<nb::object(nb::handle)>& use);

// io.open(path, mode) for reading ("r" or "rb") a regular file only, refusing anything else before a
// byte is read: a directory raises IsADirectoryError as opening it would, and a
// FIFO, device or socket raises OSError "Not a regular file" at once instead of
// blocking on it or reading without end. `path` is a str, bytes or path object.
nb::object open_regular_file(nb::handle path, const char* mode);

// The attribute `name` of the module `module`, imported when it is not yet.
nb::object module_attr(const char* module, const char* name);

// Writes text to sys.stdout / sys.stderr (never cut, respects redirection).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
void write_stdout(nb::handle text);  // a str object, written as it is
void write_stderr(nb::handle text);
void flush_std_streams();
// Whether sys.<name> (stdin, stdout or stderr) is a terminal.
bool is_terminal(const char* name);

}  // namespace kirto::py
