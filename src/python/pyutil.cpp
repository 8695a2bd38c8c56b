#include "python/pyutil.hpp"

#include <cerrno>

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
