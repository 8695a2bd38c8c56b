// Requirement coverage: which expected requirements a list of actual ones does
// not cover, over names, markers, extras and lower version bounds.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

namespace kirto::config {

namespace nb = nanobind;

// One clause of a specifier set: its operator (">=", "==", ...) and version text.
struct Clause {
    std::string op;
    std::string version;
};
using Clauses = std::vector<Clause>;

// The clauses of a packaging SpecifierSet, in the order the set yields them.
Clauses clauses_of_set(nb::handle specifier_set);

// The version text of the first ">=" or "==" clause, if any.
std::optional<std::string> min_version(const Clauses& spec);

// Whether the actual clauses pin or bound the version at least as high as the
// expected ones. Raises packaging's InvalidVersion for a version it must
// compare and cannot parse (a wildcard pin against a lower bound).
bool specifier_covers(const Clauses& expected, const Clauses& actual);

// The three marker environments (linux, darwin, win32) for a requires-python
// text. Raises packaging's InvalidSpecifier when the text is not a specifier set.
nb::list marker_environments(nb::handle requires_python);

// Whether the actual marker (a packaging Marker or None) holds wherever the
// expected one holds, over the three environments.
bool marker_covers(nb::handle expected, nb::handle actual, nb::handle requires_python);

// The normalised texts of the expected requirement strings that no actual one
// covers, by first appearance of each name in `expected`.
nb::list requirements_not_satisfied_by(nb::handle expected, nb::handle actual, nb::handle requires_python);

}  // namespace kirto::config
