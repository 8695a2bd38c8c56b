#include "python/pyutil.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/fd.hpp"

namespace kirto::py {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise(PyObject* type, nb::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw nb::python_error();
}

void raise_os_error(int error, const std::string& filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    throw nb::python_error();
}

void raise_current() { throw nb::python_error(); }

nb::object with_file(nb::handle file, const std::function<nb::object(nb::handle)>& use) {
    nb::object result;
    try {
        result = use(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

namespace {

[[noreturn]] void raise_os_error_for(int error, nb::handle filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

// Refuses what `status` describes unless it is a regular file.
void check_regular(const struct stat& status, nb::handle filename) {
    if (S_ISREG(status.st_mode)) return;
    if (S_ISDIR(status.st_mode)) raise_os_error_for(EISDIR, filename);
    PyErr_Format(PyExc_OSError, "Not a regular file: %R", filename.ptr());
    throw nb::python_error();
}

}  // namespace

nb::object open_regular_file(nb::handle path, const char* mode) {
    nb::object os = nb::module_::import_("os");
    nb::object filename = os.attr("fspath")(path);
    nb::bytes encoded = nb::cast<nb::bytes>(os.attr("fsencode")(filename));
    if (std::strlen(encoded.c_str()) != encoded.size()) raise(PyExc_ValueError, "embedded null byte");
    // Looked at before it is opened, so that no device is opened; looked at
    // again once open, in case something else took its place in between.
    struct stat status;
    if (::stat(encoded.c_str(), &status) != 0) raise_os_error_for(errno, filename);
    check_regular(status, filename);
    Fd fd(::open(encoded.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) raise_os_error_for(errno, filename);
    if (::fstat(fd.get(), &status) != 0) raise_os_error_for(errno, filename);
    check_regular(status, filename);
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) raise_os_error_for(errno, filename);
    nb::object file = module_attr("io", "open")(fd.get(), mode);
    fd.release();
    return file;
}

nb::object module_attr(const char* module, const char* name) { return nb::module_::import_(module).attr(name); }

bool truth(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) raise_current();
    return result != 0;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) raise_current();
    return std::string(data, static_cast<std::size_t>(size));
}

std::string fs_bytes(nb::handle text) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
    if (encoded == nullptr) raise_current();
    auto bytes = nb::steal<nb::bytes>(encoded);
    return std::string(bytes.c_str(), bytes.size());
}

std::optional<std::string> fs_bytes(const std::optional<nb::str>& text) {
    if (!text) return std::nullopt;
    return fs_bytes(*text);
}

nb::str fs_text(std::string_view bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (text == nullptr) raise_current();
    return nb::steal<nb::str>(text);
}

namespace {

nb::object std_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) return nb::none();
    return nb::borrow(stream);
}

// The attribute that marks an error of writing a standard stream with the
// stream's name: an unbuffered stream loses what failed, so that a flush
// afterwards no longer shows the failure.
constexpr const char* FAILED_STREAM = "_kirto_failed_stream";

void write_to(const char* name, nb::handle text) {
    nb::object stream = std_stream(name);
    if (stream.is_none()) return;
    try {
        stream.attr("write")(text);
    } catch (const nb::python_error& e) {
        if (e.matches(PyExc_OSError)) nb::setattr(e.value(), FAILED_STREAM, nb::str(name));
        throw;
    }
}

}  // namespace

void write_stdout(std::string_view text) { write_to("stdout", nb::str(text.data(), text.size())); }
void write_stderr(std::string_view text) { write_to("stderr", nb::str(text.data(), text.size())); }
void write_stdout(nb::handle text) { write_to("stdout", text); }
void write_stderr(nb::handle text) { write_to("stderr", text); }

void flush_std_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        nb::object stream = std_stream(name);
        if (!stream.is_none()) stream.attr("flush")();
    }
}

namespace {

// Flushes sys.<name>; false when that fails with an error of the operating system.
bool flushes(const char* name) {
    nb::object stream = std_stream(name);
    if (stream.is_none()) return true;
    try {
        stream.attr("flush")();
        return true;
    } catch (const nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// Points the file descriptor of sys.<name> to /dev/null.
void silence(const char* name) {
    PyObject* fileno = PyObject_CallMethod(std_stream(name).ptr(), "fileno", nullptr);
    if (fileno == nullptr) return PyErr_Clear();
    long fd = PyLong_AsLong(fileno);
    Py_DECREF(fileno);
    if (fd == -1 && PyErr_Occurred()) return PyErr_Clear();
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null) ::dup2(null.get(), static_cast<int>(fd));
}

// The exit status for an error of writing the standard streams, after
// silencing the failed ones; none when `error` is no such error.
std::optional<int> output_failure(const nb::python_error& error) {
    if (!error.matches(PyExc_OSError)) return std::nullopt;
    nb::object marked = nb::getattr(error.value(), FAILED_STREAM, nb::none());
    bool failed = false;
    for (const char* name : {"stdout", "stderr"}) {
        if (flushes(name) && !marked.equal(nb::str(name))) continue;
        silence(name);
        failed = true;
    }
    // A broken pipe can only be an output stream's, even one whose buffer held nothing more.
    if (!failed) {
        if (!error.matches(PyExc_BrokenPipeError)) return std::nullopt;
        silence("stdout");
    }
    nb::object number = error.value().attr("errno");
    return nb::isinstance<nb::int_>(number) && nb::cast<int>(number) > 0 ? nb::cast<int>(number) : 1;
}

}  // namespace

nb::object checking_output(const std::function<nb::object()>& work) {
    try {
        nb::object result = work();
        flush_std_streams();
        return result;
    } catch (const nb::python_error& error) {
        if (error.matches(PyExc_SystemExit)) {
            // The parser's help or version text may still wait in the buffer.
            try {
                flush_std_streams();
            } catch (const nb::python_error& flush_error) {
                if (std::optional<int> status = output_failure(flush_error)) return nb::int_(*status);
                throw;
            }
            throw;
        }
        if (std::optional<int> status = output_failure(error)) return nb::int_(*status);
        throw;
    }
}

bool is_terminal(const char* name) {
    nb::object stream = std_stream(name);
    if (stream.is_none()) return false;
    return nb::cast<bool>(stream.attr("isatty")());
}

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

namespace {

// The number of columns of the terminal of sys.stdout; none when unknown.
std::optional<std::size_t> terminal_columns() {
    nb::object stream = std_stream("stdout");
    if (stream.is_none()) return std::nullopt;
    PyObject* fd = PyObject_CallMethod(stream.ptr(), "fileno", nullptr);
    if (fd == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    long number = PyLong_AsLong(fd);
    Py_DECREF(fd);
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    winsize size{};
    if (::ioctl(static_cast<int>(number), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return size.ws_col;
}

// The first `count` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
        if (seen++ == count) break;
    }
    return text.substr(0, end);
}

}  // namespace

std::string fit_to_terminal(std::string_view head, std::string_view tail) {
    std::optional<std::size_t> columns = terminal_columns();
    // The last column stays free: a line that fills it leaves some terminals at the next line's start.
    std::size_t room = columns ? *columns - 1 : std::string::npos;
    std::size_t tail_length = characters(tail);
    if (characters(head) + tail_length <= room) return std::string(head) + std::string(tail);
    if (tail_length <= room) return std::string(first_characters(head, room - tail_length)) + std::string(tail);
    return std::string(first_characters(std::string(head) + std::string(tail), room));
}

bool stdout_can_show(std::string_view text) {
    nb::object stream = std_stream("stdout");
    if (stream.is_none()) return true;
    nb::object encoding = nb::getattr(stream, "encoding", nb::none());
    if (!nb::isinstance<nb::str>(encoding)) return true;
    nb::str decoded(text.data(), text.size());
    PyObject* shown = PyUnicode_AsEncodedString(decoded.ptr(), nb::cast<std::string>(encoding).c_str(), "strict");
    if (shown == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(shown);
    return true;
}

}  // namespace kirto::py
