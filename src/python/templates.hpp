// The package's templates: reading them from the package data and rendering
// their named fields.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kirto::templates {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The whole text of a template file installed beside the package module,
// read afresh in the platform's default text encoding. Raises the OSError of
// the failed read (FileNotFoundError naming the file when it is missing).
std::string read(const std::string& filename);

// The whole text of the file at `path` (a str or path object), read in the
// platform's default text encoding with every line end read as "\n".
// Raises the OSError or UnicodeDecodeError of the failed read; anything but a
// regular file (a FIFO, a device) is refused with OSError, unread.
std::string read_text(nanobind::handle path);

// Replaces every {field} by its value and every doubled brace by one brace,
// in one pass. Raises KeyError for an unknown field, IndexError for "{}" and
// ValueError for a single brace.
std::string render(std::string_view text, const Fields& fields);

// The value written so that it reads back unchanged from inside a TOML basic
// (double-quoted) string.
std::string toml_escape(std::string_view value);

}  // namespace kirto::templates
