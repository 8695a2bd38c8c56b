/*
 * Bridges Python values and the process layer for the modules that start tools. run_child releases
 * the GIL for the whole wait and hands the process layer hooks that take the GIL back before they
 * touch Python. The other functions check Python lists, tuples and mappings before they become
 * argv and environments, decode captured output as text, and build or raise the subprocess result
 * and error objects.
 */
#include "python/child.hpp"

#include <nanobind/stl/string.h>

#include "python/pyutil.hpp"

namespace kirto::py {

namespace {

// `hook` as a hook of the wait, which runs without the GIL.
std::function<void()> with_gil(const std::function<void()>& hook) {
    // An empty hook stays empty, so the wait has no hook to call at all.
    if (!hook) return {};
    // The lambda holds `hook` by reference, so it must not outlive the caller's function;
    // run_child keeps both alive for the whole of process::run.
    return [&hook] {
        nb::gil_scoped_acquire gil;
        hook();
    };
}

}  // namespace

process::Result run_child(const process::Command& command, const std::function<void()>& on_tick,
                          const std::function<void()>& on_end) {
    // Flushing first makes Python's buffered output come out before anything the child writes to
    // the same streams.
    if (command.output == process::Output::inherit) flush_std_streams();
    process::Watch watch;
    // The wait runs with the GIL released, so the signal check takes the GIL back each time it
    // runs.
    watch.check = [] {
        nb::gil_scoped_acquire gil;
        check_signals();
    };
    watch.tick = with_gil(on_tick);
    watch.ended = with_gil(on_end);
    nb::gil_scoped_release nogil;
    return process::run(command, watch);
}

nb::str decode_output(std::string_view bytes) {
    // The encoding is looked up on each call; passing false only reads the locale setting and does
    // not change it.
    nb::object encoding = nb::module_::import_("locale").attr("getpreferredencoding")(false);
    PyObject* decoded =
        PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nb::cast<std::string>(encoding).c_str(),
                         "replace");
    if (decoded == nullptr) raise_current();
    auto text = nb::steal<nb::str>(decoded);
    // With no CR in the text the replace calls are skipped. Otherwise "a\r\nb\rc" becomes
    // "a\nb\nc": CRLF is replaced first so that each pair turns into one LF rather than two.
    if (PyUnicode_FindChar(decoded, '\r', 0, PyUnicode_GET_LENGTH(decoded), 1) < 0) return text;
    return nb::str(text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n"));
}

namespace {

std::string os_string(nb::handle value, const char* what) {
    if (!nb::isinstance<nb::str>(value))
        raise(PyExc_TypeError, std::string(what) + " must be str, not " +
                                   nb::cast<std::string>(nb::type_name(value.type())));
    // The null check runs on the converted bytes, because a C string passed to the system would
    // end at the first null.
    std::string text = fs_bytes(value);
    if (text.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    return text;
}

}  // namespace

std::vector<std::string> strings_from(nb::handle items) {
    if (!nb::isinstance<nb::list>(items) && !nb::isinstance<nb::tuple>(items))
        raise(PyExc_TypeError, "expected a list or tuple of str, not " +
                                   nb::cast<std::string>(nb::type_name(items.type())));
    std::vector<std::string> strings;
    for (nb::handle item : items) strings.push_back(os_string(item, "each argument"));
    return strings;
}

std::vector<std::string> argv_from(nb::handle args) {
    std::vector<std::string> argv = strings_from(args);
    // A program needs at least its own name, so an empty list is refused here.
    if (argv.empty()) raise(PyExc_ValueError, "the argument list is empty");
    return argv;
}

nb::list argument_list(const std::vector<std::string>& argv) {
    nb::list list;
    for (const auto& arg : argv) {
        // The check comes before fs_text, so an argument holding a null byte never reaches Python.
        if (arg.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
        list.append(fs_text(arg));
    }
    return list;
}

process::Environment with_variables(process::Environment base, nb::handle env) {
    if (env.is_none()) return base;
    nb::object items = env.attr("items")();
    for (nb::handle item : items) {
        std::string name = os_string(item[0], "an environment variable name");
        // An environment entry has the form NAME=value, so a name that is empty or holds '=' could
        // not be read back as the same variable.
        if (name.empty() || name.find('=') != std::string::npos)
            raise(PyExc_ValueError, "illegal environment variable name");
        base.set(name, os_string(item[1], "an environment variable value"));
    }
    return base;
}

nb::object completed_process(nb::handle args, int returncode, nb::handle out, nb::handle err) {
    nb::object type = nb::module_::import_("subprocess").attr("CompletedProcess");
    return type(args, returncode, out, err);
}

nb::object completed_process(nb::handle args, const process::Result& result) {
    // Both captured streams are decoded, so stdout and stderr reach Python as str.
    return completed_process(args, result.returncode, decode_output(result.out), decode_output(result.err));
}

void raise_called_process_error(int returncode, nb::handle cmd, nb::handle output, nb::handle err) {
    nb::object type = nb::module_::import_("subprocess").attr("CalledProcessError");
    raise(type.ptr(), type(returncode, cmd, output, err));
}

}  // namespace kirto::py
