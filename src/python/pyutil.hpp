// Helpers every module shares: raising named Python exceptions from C++,
// writing through sys.stdout / sys.stderr, and terminal tests.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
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
// The same for optional text (a `--setup` script): none stays none.
std::optional<std::string> fs_bytes(const std::optional<nb::str>& text);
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
// Runs `work` (a command) and flushes sys.stdout and sys.stderr after it, also
// when it ends by SystemExit (help and version output wait in the buffer).
// When writing to either stream failed (a closed pipe, a full device), ends
// it as the interpreter's own command-line tools do, without a report: the
// failed stream goes to /dev/null (so that the interpreter's last flush stays
// quiet) and the result is the error number, a non-zero exit status.
nb::object checking_output(const std::function<nb::object()>& work);
// Whether sys.<name> (stdin, stdout or stderr) is a terminal.
bool is_terminal(const char* name);

// The number of characters (code points) of UTF-8 text.
std::size_t characters(std::string_view text);
// A live line (one that is redrawn and erased) that fits on one line of the
// terminal of sys.stdout, so that it never wraps: `head` followed by `tail`,
// `head` cut short when the line would reach the terminal's last column, and
// the whole line cut when even `tail` does not fit. Unchanged when the width
// is not known. UTF-8 text in and out.
std::string fit_to_terminal(std::string_view head, std::string_view tail);
// Whether the encoding of sys.stdout can write the UTF-8 text (the encoding
// of a terminal's locale may not).
bool stdout_can_show(std::string_view text);

}  // namespace kirto::py
