// Reading a TOML document into the Python objects tomllib makes: natively with
// toml++ where the document holds only what it takes on, by tomllib otherwise.
#pragma once

#include <nanobind/nanobind.h>

namespace kirto::config {

namespace nb = nanobind;

// What tomllib.load(file) returns for the open binary file `file`, read once
// from its current position: tables as dicts in document order, arrays as
// lists, texts, integers, floats and booleans. A document the native reader
// does not take on (an error of any kind, a byte-order mark, dates and times,
// NaN, a carriage return without its line feed, bytes that are not UTF-8, some
// letters outside ASCII that toml++ mishandles, keys, headers, arrays or inline
// tables nested deeper than toml++ and the conversion can walk on a small thread
// stack) is read by tomllib itself, so its results and its errors are tomllib's. A file object other than io.BytesIO
// or io.BufferedReader goes to tomllib unread.
nb::object load_toml(nb::handle file);

}  // namespace kirto::config
