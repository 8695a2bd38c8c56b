/*
 * Reads template text through open_regular_file and with_file, closing the file even when reading
 * raises, and renders fields in one left-to-right scan that copies plain bytes, folds doubled
 * braces and substitutes named fields, raising Python exceptions for malformed text.
 */
#include "python/templates.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdio>

#include "python/pyutil.hpp"
#include "python/seams.hpp"

namespace nb = nanobind;

namespace kirto::templates {

std::string read(const std::string& filename) {
    nb::object os_path = nb::module_::import_("os.path");
    // Taken from the seam on each call, so a replaced kirto.__file__ changes the directory
    // templates are read from.
    nb::object package_file = seam::package_file.get();
    return read_text(os_path.attr("join")(os_path.attr("dirname")(package_file), filename));
}

std::string read_text(nb::handle path) {
    nb::object file = py::open_regular_file(path, "r");
    return nb::cast<std::string>(py::with_file(file, [](nb::handle f) { return f.attr("read")(); }));
}

namespace {

const std::string* find_field(const Fields& fields, std::string_view name) {
    // Linear search; with duplicate names the first pair wins.
    for (const auto& [key, value] : fields)
        if (key == name) return &value;
    return nullptr;
}

}  // namespace

std::string render(std::string_view text, const Fields& fields) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '}' is literal only when doubled: "a}}b" renders as "a}b", while "a}b" raises.
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            py::raise(PyExc_ValueError, "Single '}' encountered in format string");
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        // The name runs to the next brace of either kind; finding '{' first means a nested field,
        // which is refused.
        size_t close = text.find_first_of("{}", i + 1);
        if (close == std::string_view::npos) {
            // A '{' as the very last character gets a different message than an unclosed name such
            // as "{x".
            py::raise(PyExc_ValueError, i + 1 == text.size() ? "Single '{' encountered in format string"
                                                             : "expected '}' before end of string");
        }
        if (text[close] == '{') py::raise(PyExc_ValueError, "unexpected '{' in field name");
        std::string_view name = text.substr(i + 1, close - i - 1);
        if (name.empty())
            py::raise(PyExc_IndexError, "Replacement index 0 out of range for positional args tuple");
        const std::string* value = find_field(fields, name);
        if (value == nullptr) py::raise(PyExc_KeyError, nb::str(name.data(), name.size()));
        out += *value;
        // Jumps to the closing brace; the loop's ++i then steps past it.
        i = close;
    }
    return out;
}

std::string toml_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", byte);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace kirto::templates
