#include "python/pyutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tools/fd.hpp"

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

void write_to(const char* name, nb::handle text) {
    nb::object stream = std_stream(name);
    if (stream.is_none()) return;
    stream.attr("write")(text);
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

bool is_terminal(const char* name) {
    nb::object stream = std_stream(name);
    if (stream.is_none()) return false;
    return nb::cast<bool>(stream.attr("isatty")());
}

}  // namespace kirto::py
