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
#include <cstdlib>
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
// toml++ 3.3 breaks its own internal checks on some malformed documents ("[\n",
// "k = [}"), then reports the fault all the same; but a build with NDEBUG hands
// those checks to the optimiser as assumptions (with clang: __builtin_assume),
// which makes such a document undefined behaviour, and a build without NDEBUG
// aborts on it. Its header of macros defines them unconditionally and is read
// once, so it is read first and they are replaced before the rest: a check is
// neither an assumption nor an abort, and code marked unreachable (which the
// stand-ins below keep the parser out of) stops the process, not run on.
#include <toml++/impl/preprocessor.h>
#undef TOML_ASSERT
#undef TOML_ASSUME
#undef TOML_ASSERT_ASSUME
#undef TOML_UNREACHABLE
#define TOML_ASSERT(...) static_assert(true)
#define TOML_ASSUME(...) static_assert(true)
#define TOML_ASSERT_ASSUME(...) static_assert(true)
#define TOML_UNREACHABLE std::abort()
#include <toml++/toml.h>
#endif

namespace kirto::config {
namespace {

nb::object tomllib_load(nb::handle file) { return py::module_attr("tomllib", "load")(file); }

#if KIRTO_NATIVE_TOML

// Code points outside ASCII that toml++ 3.3 reads otherwise than tomllib: the
// blanks and line ends of Unicode, which it trims after the line-ending
// backslash of a multi-line string; and letters for which its test for a blank
// (asked between tokens, after a value, after that backslash) reaches code it
// marks unreachable, which is undefined behaviour. toml++ is given each of them
// as a stand-in from the private use area, a character without a meaning of its
// own there, as the original is to tomllib; the texts made from the document
// turn the stand-ins back.
constexpr std::pair<char32_t, char32_t> MISREAD[] = {
    {0x85, 0x85},     {0xA0, 0x499},    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200B},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x2060}, {0x2C8E, 0x3087}, {0xFB66, 0xFEFF},
};
constexpr char32_t FIRST_STAND_IN = 0xE000;
constexpr char32_t END_OF_STAND_INS = [] {
    char32_t end = FIRST_STAND_IN;
    for (const auto& [first, last] : MISREAD) end += last - first + 1;
    return end;
}();
static_assert(END_OF_STAND_INS <= 0xF900, "the stand-ins fit in the private use area");

char32_t stand_in_for(char32_t c) {
    char32_t stand_in = FIRST_STAND_IN;
    for (const auto& [first, last] : MISREAD) {
        if (c < first) break;
        if (c <= last) return stand_in + (c - first);
        stand_in += last - first + 1;
    }
    return c;
}

char32_t original_of(char32_t c) {
    if (c < FIRST_STAND_IN || c >= END_OF_STAND_INS) return c;
    char32_t offset = c - FIRST_STAND_IN;
    for (const auto& [first, last] : MISREAD) {
        if (offset <= last - first) return first + offset;
        offset -= last - first + 1;
    }
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The document as toml++ is given it: every CRLF read as LF, as tomllib reads
// it, and the code points above replaced by their stand-ins. Nothing when the
// bytes are not UTF-8 that the interpreter decodes, when a carriage return
// stands without its line feed, when the document holds a stand-in itself, or
// when it needs stand-ins and has a "\\u" or "\\U" escape (which could spell a
// code point that stands in, or one that is stood in for).
struct Prepared {
    std::string text;
    bool stands_in = false;  // whether any stand-in was put in
};

std::optional<Prepared> prepare(std::string_view bytes) {
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (decoded == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object keep = nb::steal(decoded);
    const int kind = PyUnicode_KIND(decoded);
    const void* data = PyUnicode_DATA(decoded);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(decoded);
    Prepared prepared;
    prepared.text.reserve(bytes.size());
    for (Py_ssize_t i = 0; i < length; ++i) {
        char32_t c = PyUnicode_READ(kind, data, i);
        if (c == '\r') {
            if (i + 1 == length || PyUnicode_READ(kind, data, i + 1) != '\n') return std::nullopt;
            continue;  // the line feed follows
        }
        if (c >= FIRST_STAND_IN && c < END_OF_STAND_INS) return std::nullopt;
        char32_t given = stand_in_for(c);
        prepared.stands_in = prepared.stands_in || given != c;
        append_utf8(prepared.text, given);
    }
    if (prepared.stands_in && (prepared.text.find("\\u") != std::string::npos ||
                               prepared.text.find("\\U") != std::string::npos))
        return std::nullopt;
    return prepared;
}

// Thrown while a document is turned into Python objects when it holds a value
// that tomllib is left to read (a date or time, NaN, a text that is no
// Unicode); the objects made so far are dropped.
struct NotTaken {};

// A new reference from the C API; its error (out of memory) when there is none.
nb::object owned(PyObject* object) {
    if (object == nullptr) py::raise_current();
    return nb::steal(object);
}

// Turns a document that toml++ has read into the objects tomllib makes.
class Converter {
public:
    explicit Converter(const Prepared& document) : stands_in_(document.stands_in) {
        std::string_view text = document.text;
        for (std::size_t start = 0; start <= text.size();) {
            line_starts_.push_back(text.data() + start);
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        text_end_ = text.data() + text.size();
    }

    // A table's keys in the order the document first names them, as tomllib's
    // dicts keep them: toml++ keeps its tables sorted, but every key remembers
    // where it was first written.
    nb::object table_of(const toml::table& table) const {
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        entries.reserve(table.size());
        for (auto&& [key, node] : table) {
            if (extended_before_its_header(table, key)) throw NotTaken{};
            entries.emplace_back(&key, &node);
        }
        std::ranges::sort(entries, {}, [](const auto& entry) { return entry.first->source().begin; });
        nb::dict dict;
        for (const auto& [key, node] : entries)
            if (PyDict_SetItem(dict.ptr(), text(key->str()).ptr(), value_of(*node).ptr()) != 0) py::raise_current();
        return dict;
    }

private:
    nb::object value_of(const toml::node& node) const {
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

    nb::object array_of(const toml::array& array) const {
        nb::list list;
        for (const toml::node& element : array) list.append(value_of(element));
        return list;
    }

    static nb::object number_of(double value) {
        if (std::isnan(value)) throw NotTaken{};  // tomllib keeps the sign of -nan
        return owned(PyFloat_FromDouble(value));
    }

    // A text of the document, with its stand-ins turned back.
    nb::object text(std::string_view utf8) const {
        PyObject* str = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
        if (str == nullptr) {
            PyErr_Clear();
            throw NotTaken{};
        }
        nb::object decoded = nb::steal(str);
        if (!stands_in_ || PyUnicode_MAX_CHAR_VALUE(str) < FIRST_STAND_IN) return decoded;
        std::u32string original;
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(str); ++i)
            original += original_of(PyUnicode_READ_CHAR(str, i));
        return owned(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, original.data(),
                                               static_cast<Py_ssize_t>(original.size())));
    }

    // toml++ lets a [table] header take up a table that an earlier header made
    // on the way to another (a table it has not defined yet) even after dotted
    // keys under an enclosing table have put keys into it; to tomllib the header
    // then defines that table a second time. Such a table begins at its header
    // and holds a key written before it on a line that is not a header.
    bool extended_before_its_header(const toml::table& table, const toml::key& key) const {
        const toml::source_position& key_at = key.source().begin;
        return key_at < table.source().begin && !is_header_line(key_at.line);
    }

    bool is_header_line(toml::source_index line) const {
        if (line == 0 || line > line_starts_.size()) return false;
        const char* at = line_starts_[line - 1];
        while (at < text_end_ && (*at == ' ' || *at == '\t')) ++at;
        return at < text_end_ && *at == '[';
    }

    bool stands_in_;
    std::vector<const char*> line_starts_;  // of each line of the document toml++ read
    const char* text_end_;
};

// How deep a document may nest for toml++ to read it. toml++ builds, walks and
// frees its tree recursively, once per level, and so does the Converter; its
// parse recurses through several functions with large frames once per nested
// array or inline table, each of which therefore counts NESTED_VALUE_LEVELS.
// Within MAX_LEVELS all of that fits well in a thread stack of 256 KiB, also in
// a build with AddressSanitizer; natural files nest a few levels.
constexpr int MAX_LEVELS = 64;
constexpr int NESTED_VALUE_LEVELS = 4;

// Where the string whose opening quote is at `at` ends: after its closing
// quotes, or where a line end or the end of the text leaves it open (and toml++
// stops reading).
std::size_t string_end(std::string_view text, std::size_t at) {
    const char quote = text[at];
    const bool escapes = quote == '"';
    if (text.substr(at, 3) != (escapes ? R"(""")" : "'''")) {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\n') return i;
            if (text[i] == quote) return i + 1;
            if (escapes && text[i] == '\\') ++i;
        }
        return text.size();
    }
    for (std::size_t i = at + 3; i < text.size();) {
        if (escapes && text[i] == '\\') {
            i += 2;
        } else if (text[i] == quote) {
            // The closing quotes and up to two of the text: a longer run is not
            // looked at further, so that a run of quotes is read once.
            const std::string_view closing = text.substr(i, 5);
            const std::size_t run = std::min(closing.find_first_not_of(quote), closing.size());
            if (run >= 3) return i + run;
            i += run;
        } else {
            ++i;
        }
    }
    return text.size();
}

// Whether the tree toml++ builds from the document, and its parse, stay within
// MAX_LEVELS: a linear look at the text that counts high, outside strings and
// comments. Each part of a header counts two levels (a table, or an array of
// tables and its last table), each part of a key one, and an array or inline
// table NESTED_VALUE_LEVELS for the values or key parts in it. Where the text
// is no TOML, toml++ stops at the first fault, and what it has built by then
// was counted here.
bool nests_shallowly(std::string_view text) {
    enum class Place { line_start, header, after_header, key, value };
    struct Open {
        bool table;
        int outer;  // the levels of the value that this array or inline table is
    };
    std::vector<Open> open;
    Place place = Place::line_start;
    int header_levels = 0;  // of the table that the last header names
    int levels = 0;         // of the key part or the value being read
    for (std::size_t i = 0; i < text.size() && levels <= MAX_LEVELS; ++i) {
        const char c = text[i];
        if (c == '#' || (place == Place::after_header && c != '\n')) {
            i = std::min(text.find('\n', i), text.size()) - 1;  // a comment, or blanks before one
            continue;
        }
        if (place == Place::line_start && c == '[') {
            place = Place::header;
            levels = 2;
            if (text.substr(i, 2) == "[[") ++i;
            continue;
        }
        if (place == Place::line_start && c != ' ' && c != '\t' && c != '\n') {
            place = Place::key;  // read from its first character on
            levels = header_levels + 1;
        }
        if (c == '"' || c == '\'') {
            i = string_end(text, i) - 1;
            continue;
        }
        switch (place) {
            case Place::line_start: break;  // a blank
            case Place::header:
                if (c == '.') levels += 2;
                if (c == ']') {
                    place = Place::after_header;
                    header_levels = levels;
                }
                break;
            case Place::after_header: place = Place::line_start; break;  // at its line end
            case Place::key:
            case Place::value:
                if (place == Place::key && c == '.') {
                    ++levels;
                } else if (place == Place::key && c == '=') {
                    place = Place::value;
                } else if (place == Place::value && (c == '[' || c == '{')) {
                    open.push_back({c == '{', levels});
                    levels += NESTED_VALUE_LEVELS;
                    if (c == '{') place = Place::key;
                } else if (c == ',' && !open.empty()) {
                    levels = open.back().outer + NESTED_VALUE_LEVELS;
                    place = open.back().table ? Place::key : Place::value;
                } else if ((c == ']' || c == '}') && !open.empty()) {
                    levels = open.back().outer;
                    open.pop_back();
                    place = Place::value;
                } else if (c == '\n' && open.empty()) {
                    place = Place::line_start;
                }
                break;
        }
    }
    return levels <= MAX_LEVELS;
}

// The document as Python objects, or nothing when it goes to tomllib.
std::optional<nb::object> read_natively(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    std::optional<Prepared> prepared = prepare(bytes);
    if (!prepared || !nests_shallowly(prepared->text)) return std::nullopt;
    toml::parse_result document = toml::parse(prepared->text);
    if (!document) return std::nullopt;
    try {
        return Converter(*prepared).table_of(document.table());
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
