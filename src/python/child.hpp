// Child processes run from Python code on the thread that holds the GIL:
// the Python side of core/process.hpp, shared by the modules that start tools.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace kirto::py {

namespace nb = nanobind;

// Runs the command with the GIL released while it waits. Flushes sys.stdout and
// sys.stderr first when the child inherits them. Every wake of the wait checks
// for signals, so Ctrl-C raises KeyboardInterrupt at once (the child ended
// first); `on_tick` runs with the GIL held after each 0.1 s the child still runs,
// `on_end` once as soon as the child has ended, before its pipes are drained.
// A program that cannot be started throws process::SpawnError, which becomes
// its OSError (FileNotFoundError ...) at the module boundary.
process::Result run_child(const process::Command& command, const std::function<void()>& on_tick = {},
                          const std::function<void()>& on_end = {});

// Captured bytes as text: the locale's preferred encoding with undecodable
// bytes replaced, every CRLF and lone CR turned into LF.
nb::str decode_output(std::string_view bytes);

// A list or tuple of str as C++ strings; raises TypeError or ValueError for
// anything the operating system could not be given (no str, a null byte).
std::vector<std::string> strings_from(nb::handle items);
// An argument list: as strings_from, and not empty.
std::vector<std::string> argv_from(nb::handle args);
// An argument list as Python sees it (os.fsdecode of each argument); raises
// ValueError for an argument that no program could be given.
nb::list argument_list(const std::vector<std::string>& argv);
// `base` with the variables of `env` (a mapping of str to str, or none) set
// over it; raises TypeError or ValueError for names and values that no
// environment can hold.
process::Environment with_variables(process::Environment base, nb::handle env);

// subprocess.CompletedProcess(args, returncode, stdout, stderr).
nb::object completed_process(nb::handle args, int returncode, nb::handle out, nb::handle err);
// The result's captured streams decoded as text.
nb::object completed_process(nb::handle args, const process::Result& result);
// Raises subprocess.CalledProcessError(returncode, cmd, output, stderr).
[[noreturn]] void raise_called_process_error(int returncode, nb::handle cmd, nb::handle output, nb::handle err);

}  // namespace kirto::py
