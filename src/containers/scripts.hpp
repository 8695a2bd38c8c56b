// The container scripts are template files installed beside the package
// (wheel_build.sh.tpl, wheel_test.sh.tpl, executable.sh.tpl), filled by the
// template renderer that also serves the project templates. The user's
// --setup text and command-line values go in as they are (running the setup
// is the job); a value that comes from a file or the disk goes through
// shell_quote, so an ordinary name gives the same script as written plainly.
#pragma once

#include <string>
#include <string_view>

#include "python/templates.hpp"

namespace kirto::scripts {

// `value` as the shell reads it back as one literal word: unchanged when it
// holds only letters, digits and _ . , + : @ % / - =, otherwise between single quotes.
std::string shell_quote(std::string_view value);
// The same for a field that its template puts between double quotes: a value
// that needs quoting closes them around its single-quoted form.
std::string shell_quote_in_double_quotes(std::string_view value);

// The script of the template file `name` with its fields filled.
std::string render(const char* name, const templates::Fields& fields);

}  // namespace kirto::scripts
