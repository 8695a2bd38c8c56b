// SIGTERM and SIGHUP during a command: the path of Ctrl-C, then the signal's end.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace kirto::py {

namespace nb = nanobind;

// Runs `work` with SIGTERM and SIGHUP raising KeyboardInterrupt, as Ctrl-C
// does, so that one path ends every child (and container) of the command.
// When either signal came, this process then ends by it, as it would have at
// once without the handler. A signal that this process ignores or handles
// itself is left so; off the main thread nothing is installed. A normal run
// leaves the children's process world as it is; on the main thread, an
// interrupt (Ctrl-C, SIGTERM, SIGHUP) first has what the command's children
// leave behind adopted, and once the runner has ended them, that is ended as
// well: no process of the command's tree outlives it. Children's statuses are
// kept for the runner even when this process was started with SIGCHLD ignored.
nb::object run_interruptible(const std::function<nb::object()>& work);

}  // namespace kirto::py
