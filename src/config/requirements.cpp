// Requirement coverage on top of the `packaging` library, which is imported
// only when a requirement needs it: plain requirements such as "pytest" or
// "setuptools>=77" are read here, as the library would read them.

#include "config/requirements.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "python/pyutil.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_name_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// Whether `text` is a plain release number such as "3" or "1.10.2".
bool is_release(std::string_view text) {
    bool segment_has_digits = false;
    for (char c : text) {
        if (c == '.') {
            if (!segment_has_digits) return false;
            segment_has_digits = false;
        } else if (is_digit(c)) {
            segment_has_digits = true;
        } else {
            return false;
        }
    }
    return segment_has_digits;
}

std::string_view next_segment(std::string_view& rest) {
    size_t dot = rest.find('.');
    std::string_view segment = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    return segment;
}

int compare_numbers(std::string_view a, std::string_view b) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int order = a.compare(b);
    return (order > 0) - (order < 0);
}

// Release numbers compared segment by segment, a missing segment counting as
// zero ("1" equals "1.0"), as PEP 440 orders them.
int compare_releases(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        int order = compare_numbers(next_segment(a), next_segment(b));
        if (order != 0) return order;
    }
    return 0;
}

// Version(a) >= Version(b): InvalidVersion for a text that is not a version.
bool version_at_least(const std::string& a, const std::string& b) {
    if (is_release(a) && is_release(b)) return compare_releases(a, b) >= 0;
    nb::object version = py::module_attr("packaging.version", "Version");
    nb::object first = version(a);
    nb::object second = version(b);
    int result = PyObject_RichCompareBool(first.ptr(), second.ptr(), Py_GE);
    if (result < 0) py::raise_current();
    return result != 0;
}

std::optional<std::string> first_clause(const Clauses& spec, std::string_view op) {
    for (const Clause& clause : spec)
        if (clause.op == op) return clause.version;
    return std::nullopt;
}

// A packaging Specifier as a clause.
Clause clause_of(nb::handle specifier) {
    return {nb::cast<std::string>(specifier.attr("operator")), nb::cast<std::string>(specifier.attr("version"))};
}

// The clauses of a specifier set text in the order they are written, each
// comma-separated piece parsed on its own, as SpecifierSet splits it.
Clauses written_clauses(nb::handle text) {
    nb::object specifier = py::module_attr("packaging.specifiers", "Specifier");
    Clauses clauses;
    for (nb::handle piece : text.attr("split")(",")) {
        nb::object stripped = piece.attr("strip")();
        if (nb::len(stripped) == 0) continue;
        clauses.push_back(clause_of(specifier(stripped)));
    }
    return clauses;
}

size_t name_length(std::string_view text) {
    size_t length = 0;
    while (length < text.size() && is_name_char(text[length])) ++length;
    return length;
}

// The UTF-8 bytes of a str, which lives as long as the str does.
std::string_view utf8_of(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) py::raise_current();
    return {data, static_cast<size_t>(size)};
}

std::string_view skip_blanks(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    return text;
}

// The version specifiers of a requirement that the library has accepted, as
// written: what follows the name and the extras, inside parentheses or up to
// the marker; nothing for a requirement given by URL.
std::string_view written_specifier(std::string_view text) {
    text = skip_blanks(text);
    text.remove_prefix(name_length(text));
    text = skip_blanks(text);
    if (text.starts_with('[')) text.remove_prefix(std::min(text.find(']') + 1, text.size()));
    text = skip_blanks(text);
    if (text.starts_with('@')) return {};
    if (text.starts_with('(')) return text.substr(1, text.find(')') - 1);
    return text.substr(0, text.find(';'));
}

struct Requirement {
    nb::object text;  // the library's normalised text form
    std::string name;  // canonical (PEP 503) name
    std::vector<std::string> extras;
    Clauses clauses;  // in written order
    nb::object marker;  // a packaging Marker, or None
};

// PEP 503: lower case, every run of "-", "_" and "." one "-".
std::string canonical_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '-' || c == '_' || c == '.') {
            if (!out.ends_with('-')) out += '-';
        } else {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return out;
}

// A cursor over the ASCII text of a requirement, taking the pieces of its
// everyday forms.
class Scanner {
public:
    explicit Scanner(std::string_view text) : rest_(text) {}

    bool at_end() const { return rest_.empty(); }

    void skip_blanks() { rest_ = config::skip_blanks(rest_); }

    bool take(char c) {
        if (!rest_.starts_with(c)) return false;
        rest_.remove_prefix(1);
        return true;
    }

    // A name (of a project or an extra): letters and digits, with ".", "_" and
    // "-" inside; empty when the text does not start with one.
    std::string_view take_name() {
        std::string_view name = rest_.substr(0, name_length(rest_));
        if (name.empty() || !is_alnum(name.front()) || !is_alnum(name.back())) return {};
        rest_.remove_prefix(name.size());
        return name;
    }

    // A comparison operator; empty when the text does not start with one.
    std::string_view take_operator() {
        for (std::string_view op : {"~=", "==", "!=", "<=", ">=", "<", ">"}) {
            if (rest_.starts_with(op)) {
                rest_.remove_prefix(op.size());
                return op;
            }
        }
        return {};
    }

    // A plain release number such as "3" or "1.10.2"; empty when the text does
    // not start with one that ends there.
    std::string_view take_release() {
        std::size_t length = 0;
        while (length < rest_.size() && (is_digit(rest_[length]) || rest_[length] == '.')) ++length;
        std::string_view release = rest_.substr(0, length);
        if (!is_release(release)) return {};
        rest_.remove_prefix(length);
        return release;
    }

private:
    std::string_view rest_;
};

std::string joined(std::vector<std::string> texts, std::string_view separator) {
    std::ranges::sort(texts);
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    std::string out;
    for (const std::string& text : texts) out += (out.empty() ? "" : std::string(separator)) + text;
    return out;
}

// The extras of a requirement, after its "[": names separated by commas, up to
// the closing "]"; nothing when they are written otherwise.
std::optional<std::vector<std::string>> take_extras(Scanner& scanner) {
    std::vector<std::string> extras;
    do {
        scanner.skip_blanks();
        std::string_view extra = scanner.take_name();
        if (extra.empty()) return std::nullopt;
        extras.emplace_back(extra);
        scanner.skip_blanks();
    } while (scanner.take(','));
    if (!scanner.take(']')) return std::nullopt;
    return extras;
}

// Comma-separated clauses, each a comparison operator and a plain release, up
// to the end of the text; nothing when they are written otherwise, or when an
// operator comes twice (the library would keep only one of two clauses it
// counts equal).
std::optional<Clauses> take_clauses(Scanner& scanner) {
    Clauses clauses;
    do {
        scanner.skip_blanks();
        std::string_view op = scanner.take_operator();
        scanner.skip_blanks();
        std::string_view release = scanner.take_release();
        if (op.empty() || release.empty()) return std::nullopt;
        if (op == "~=" && release.find('.') == std::string_view::npos) return std::nullopt;  // the library refuses it
        if (std::ranges::count(clauses, op, &Clause::op) > 0) return std::nullopt;
        clauses.push_back({std::string(op), std::string(release)});
        scanner.skip_blanks();
    } while (scanner.take(','));
    if (!scanner.at_end()) return std::nullopt;
    return clauses;
}

// A requirement of an everyday form: a name, extras in brackets, and clauses
// that compare with plain release numbers, blanks between them allowed (no
// marker, URL, parentheses or pre-release): its fields and its text form are
// read here, equal to the library's.
std::optional<Requirement> parse_plain(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return std::nullopt;
    Scanner scanner(utf8_of(text));
    scanner.skip_blanks();
    std::string_view name = scanner.take_name();
    if (name.empty()) return std::nullopt;
    scanner.skip_blanks();
    Requirement req{nb::none(), canonical_name(name), {}, {}, nb::none()};
    if (scanner.take('[')) {
        std::optional<std::vector<std::string>> extras = take_extras(scanner);
        if (!extras) return std::nullopt;
        req.extras = std::move(*extras);
        scanner.skip_blanks();
    }
    if (!scanner.at_end()) {
        std::optional<Clauses> clauses = take_clauses(scanner);
        if (!clauses) return std::nullopt;
        req.clauses = std::move(*clauses);
    }
    // The library's text form: the name as written, the extras and then the
    // clauses each sorted and without repeats.
    std::string form(name);
    if (!req.extras.empty()) form += "[" + joined(req.extras, ",") + "]";
    std::vector<std::string> clause_texts;
    for (const Clause& clause : req.clauses) clause_texts.push_back(clause.op + clause.version);
    form += joined(std::move(clause_texts), ",");
    req.text = nb::str(form.data(), form.size());
    return req;
}

Requirement parse_with_library(nb::handle text) {
    nb::object parsed = py::module_attr("packaging.requirements", "Requirement")(text);
    Requirement req;
    req.text = nb::str(parsed);
    nb::object canonical = py::module_attr("packaging.utils", "canonicalize_name")(parsed.attr("name"));
    req.name = nb::cast<std::string>(canonical);
    for (nb::handle extra : parsed.attr("extras")) req.extras.push_back(nb::cast<std::string>(extra));
    std::string_view specifier = written_specifier(utf8_of(text));
    req.clauses = written_clauses(nb::str(specifier.data(), specifier.size()));
    req.marker = parsed.attr("marker");
    return req;
}

std::vector<Requirement> parse_all(nb::handle texts) {
    std::vector<Requirement> parsed;
    for (nb::handle text : texts) {
        std::optional<Requirement> plain = parse_plain(text);
        parsed.push_back(plain ? std::move(*plain) : parse_with_library(text));
    }
    return parsed;
}

// Requirements grouped by canonical name, names and requirements in input
// order, with an index from each name to its group, so that grouping and
// finding a group take the same time however many names there are.
struct Groups {
    std::vector<std::pair<std::string_view, std::vector<const Requirement*>>> in_order;
    std::unordered_map<std::string_view, std::size_t> index;

    const std::vector<const Requirement*>* find(std::string_view name) const {
        auto found = index.find(name);
        return found == index.end() ? nullptr : &in_order[found->second].second;
    }
};

// The groups refer to the names of `requirements`, which must outlive them.
Groups group_by_name(const std::vector<Requirement>& requirements) {
    Groups groups;
    for (const Requirement& req : requirements) {
        auto [slot, added] = groups.index.try_emplace(req.name, groups.in_order.size());
        if (added) groups.in_order.push_back({req.name, {}});
        groups.in_order[slot->second].second.push_back(&req);
    }
    return groups;
}

bool offers_extras(const Requirement& actual, const Requirement& expected) {
    return std::ranges::all_of(expected.extras,
                               [&](const std::string& extra) { return std::ranges::count(actual.extras, extra) > 0; });
}

bool covers(const Requirement& actual, const Requirement& expected, nb::handle requires_python) {
    return marker_covers(expected.marker, actual.marker, requires_python) && offers_extras(actual, expected) &&
           specifier_covers(expected.clauses, actual.clauses);
}

}  // namespace

Clauses clauses_of_set(nb::handle specifier_set) {
    Clauses clauses;
    for (nb::handle specifier : specifier_set) clauses.push_back(clause_of(specifier));
    return clauses;
}

std::optional<std::string> min_version(const Clauses& spec) {
    for (const Clause& clause : spec)
        if (clause.op == ">=" || clause.op == "==") return clause.version;
    return std::nullopt;
}

bool specifier_covers(const Clauses& expected, const Clauses& actual) {
    std::optional<std::string> expected_exact = first_clause(expected, "==");
    std::optional<std::string> actual_exact = first_clause(actual, "==");
    if (expected_exact) {
        if (actual_exact) return *actual_exact == *expected_exact;
        std::optional<std::string> actual_min = min_version(actual);
        return actual_min && version_at_least(*actual_min, *expected_exact);
    }
    std::optional<std::string> expected_min = min_version(expected);
    std::optional<std::string> actual_min = min_version(actual);
    if (!expected_min) return true;
    return actual_min && version_at_least(*actual_min, *expected_min);
}

nb::list marker_environments(nb::handle requires_python) {
    py::module_attr("packaging.specifiers", "SpecifierSet")(requires_python);
    if (!nb::isinstance<nb::str>(requires_python)) py::raise(PyExc_TypeError, "requires-python must be a string");
    std::optional<std::string> min = first_clause(written_clauses(requires_python), ">=");
    nb::object version = min ? nb::str(min->data(), min->size()) : nb::borrow(requires_python);
    nb::object full_version = nb::steal(PyUnicode_Concat(version.ptr(), nb::str(".0").ptr()));
    if (!full_version.is_valid()) py::raise_current();
    constexpr std::pair<const char*, const char*> PLATFORMS[] = {
        {"linux", "Linux"}, {"darwin", "Darwin"}, {"win32", "Win32"}};
    nb::list environments;
    for (const auto& [platform, system] : PLATFORMS) {
        nb::dict env;
        env["python_version"] = version;
        env["python_full_version"] = full_version;
        env["sys_platform"] = platform;
        env["platform_system"] = system;
        environments.append(env);
    }
    return environments;
}

bool marker_covers(nb::handle expected, nb::handle actual, nb::handle requires_python) {
    int equal = PyObject_RichCompareBool(expected.ptr(), actual.ptr(), Py_EQ);
    if (equal < 0) py::raise_current();
    if (equal || actual.is_none()) return true;
    for (nb::handle env : marker_environments(requires_python)) {
        try {
            bool expected_holds = expected.is_none() || py::truth(expected.attr("evaluate")("environment"_a = env));
            bool actual_holds = py::truth(actual.attr("evaluate")("environment"_a = env));
            if (expected_holds && !actual_holds) return false;
        } catch (nb::python_error& error) {
            // A marker that cannot be evaluated in this environment passes it.
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
    return true;
}

nb::list requirements_not_satisfied_by(nb::handle expected, nb::handle actual, nb::handle requires_python) {
    std::vector<Requirement> expected_reqs = parse_all(expected);
    std::vector<Requirement> actual_reqs = parse_all(actual);
    Groups actual_groups = group_by_name(actual_reqs);
    nb::list not_covered;
    for (const auto& [name, wanted] : group_by_name(expected_reqs).in_order) {
        const std::vector<const Requirement*>* offered = actual_groups.find(name);
        for (const Requirement* req : wanted) {
            bool covered = offered != nullptr && std::ranges::any_of(*offered, [&](const Requirement* candidate) {
                               return covers(*candidate, *req, requires_python);
                           });
            if (!covered) not_covered.append(req->text);
        }
    }
    return not_covered;
}

}  // namespace kirto::config
