#include "config/toml_reader.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/pyutil.hpp"

#if KIRTO_NATIVE_TOML
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>
#endif

namespace kirto::config {
namespace {

nb::object tomllib_load(nb::handle file) { return py::module_attr("tomllib", "load")(file); }

#if KIRTO_NATIVE_TOML

// Thrown while a document is turned into Python objects when it holds a value
// that tomllib is left to read (a date or time, NaN, a text that is no
// Unicode); the objects made so far are dropped.
struct NotTaken {};

nb::object text(std::string_view utf8) {
    PyObject* str = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
    if (str == nullptr) {
        PyErr_Clear();
        throw NotTaken{};
    }
    return nb::steal(str);
}

// A new reference from the C API; its error (out of memory) when there is none.
nb::object owned(PyObject* object) {
    if (object == nullptr) py::raise_current();
    return nb::steal(object);
}

nb::object value_of(const toml::node& node);

// A table's keys in the order the document first names them, as tomllib's
// dicts keep them: toml++ keeps its tables sorted, but every key remembers
// where it was first written.
nb::object table_of(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
    std::ranges::sort(entries, {}, [](const auto& entry) { return entry.first->source().begin; });
    nb::dict dict;
    for (const auto& [key, node] : entries)
        if (PyDict_SetItem(dict.ptr(), text(key->str()).ptr(), value_of(*node).ptr()) != 0) py::raise_current();
    return dict;
}

nb::object array_of(const toml::array& array) {
    nb::list list;
    for (const toml::node& element : array) list.append(value_of(element));
    return list;
}

nb::object number_of(double value) {
    if (std::isnan(value)) throw NotTaken{};  // tomllib keeps the sign of -nan
    return owned(PyFloat_FromDouble(value));
}

nb::object value_of(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return table_of(*node.as_table());
        case toml::node_type::array: return array_of(*node.as_array());
        case toml::node_type::string: return text(node.as_string()->get());
        case toml::node_type::integer: return owned(PyLong_FromLongLong(node.as_integer()->get()));
        case toml::node_type::floating_point: return number_of(node.as_floating_point()->get());
        case toml::node_type::boolean: return nb::bool_(node.as_boolean()->get());
        default: throw NotTaken{};  // dates and times
    }
}

// Code points outside ASCII that toml++ 3.3 reads otherwise than tomllib: the
// blanks and line ends of Unicode, which it trims after the line-ending
// backslash of a multi-line string; and letters for which its test for a blank
// (asked between tokens, after a value, after that backslash) reaches code it
// marks unreachable, which is undefined behaviour.
bool misread_by_tomlplusplus(Py_UCS4 c) {
    constexpr std::pair<Py_UCS4, Py_UCS4> RANGES[] = {
        {0x85, 0x85},     {0xA0, 0x499},    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200B},
        {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x2060}, {0x2C8E, 0x3087}, {0xFB66, 0xFEFF},
    };
    return std::ranges::any_of(RANGES, [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// Whether the bytes are UTF-8 that the interpreter decodes, without a code
// point of the kinds above.
bool is_readable_text(std::string_view bytes) {
    if (std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return true;
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (decoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    nb::object text = nb::steal(decoded);
    const int kind = PyUnicode_KIND(decoded);
    const void* data = PyUnicode_DATA(decoded);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(decoded); ++i)
        if (misread_by_tomlplusplus(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// The document with every CRLF read as LF, as tomllib reads it; nothing when
// a carriage return stands without its line feed.
std::optional<std::string> with_line_feeds(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            text += bytes[i];
        } else if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            text += '\n';
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return text;
}

// The document as Python objects, or nothing when it goes to tomllib.
std::optional<nb::object> read_natively(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF") || !is_readable_text(bytes)) return std::nullopt;
    std::optional<std::string> text = with_line_feeds(bytes);
    if (!text) return std::nullopt;
    toml::parse_result document = toml::parse(*text);
    if (!document) return std::nullopt;
    try {
        return table_of(document.table());
    } catch (const NotTaken&) {
        return std::nullopt;
    }
}

// io.BytesIO and io.BufferedReader themselves: their read() gives bytes.
bool reads_bytes(nb::handle file) {
    nb::object io = nb::module_::import_("io");
    return file.type().is(io.attr("BytesIO")) || file.type().is(io.attr("BufferedReader"));
}

#endif

}  // namespace

nb::object load_toml(nb::handle file) {
#if KIRTO_NATIVE_TOML
    if (!reads_bytes(file)) return tomllib_load(file);
    nb::object data = file.attr("read")();
    if (PyBytes_CheckExact(data.ptr())) {
        std::string_view bytes(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
        if (std::optional<nb::object> document = read_natively(bytes)) return *document;
    }
    return tomllib_load(py::module_attr("io", "BytesIO")(data));
#else
    return tomllib_load(file);
#endif
}

}  // namespace kirto::config
