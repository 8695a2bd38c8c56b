/*
 * Quotes values so the shell reads each back as one literal word, and fills the container script
 * templates; values made only of safe characters pass through unchanged.
 */
#include "containers/scripts.hpp"

namespace kirto::scripts {
namespace {

bool shell_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_.,+:@%/-=").find(c) != std::string_view::npos;
}

bool needs_quoting(std::string_view value) {
    // An empty value is quoted so that it stays an argument ('') instead of vanishing.
    if (value.empty()) return true;
    for (char c : value)
        if (!shell_safe(c)) return true;
    return false;
}

}  // namespace

std::string shell_quote(std::string_view value) {
    if (!needs_quoting(value)) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        // A quote ends the single-quoted run, is written inside double quotes, and the run
        // reopens: it's becomes 'it'"'"'s'.
        if (c == '\'') quoted += "'\"'\"'";
        else quoted += c;
    }
    return quoted + "'";
}

std::string shell_quote_in_double_quotes(std::string_view value) {
    if (!needs_quoting(value)) return std::string(value);
    // The leading quote closes the template's own double quote and the trailing one reopens it.
    return "\"" + shell_quote(value) + "\"";
}

std::string render(const char* name, const templates::Fields& fields) {
    return templates::render(templates::read(name), fields);
}

}  // namespace kirto::scripts
