// Child processes run to their end from an argument list, without Python.
//
// `run` starts the program from its argument list (no shell), looked up on the
// PATH of the environment the child gets, as the interpreter's `subprocess`
// does; the child is killed when the thread that started it ends (also by
// SIGKILL), so it cannot outlive this process. `run` drains both output
// pipes all the time (a child writing megabytes never blocks) and waits for it
// in ticks of 0.1 s on a pidfd, or, where the kernel refuses pidfds (before
// 5.3, or under a seccomp profile), on a descriptor that a thread waiting for
// the child sets. It touches no Python object and needs no GIL,
// so it is safe on any thread and from several threads at once. The caller
// watches the wait through its hooks; whatever a hook throws ends the child
// (asked to terminate, then killed) before it propagates, so no child outlives
// a failed or interrupted run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kirto::process {

// Interval of the waiting loop.
inline constexpr std::chrono::milliseconds TICK{100};

// A process environment as "NAME=value" entries, in order.
class Environment {
public:
    // A copy of this process's environment.
    static Environment current();

    // The value of `name`, or none when it is not set.
    std::optional<std::string> get(std::string_view name) const;
    // Replaces the value of `name`, or appends the variable when it is not set.
    void set(std::string_view name, std::string_view value);
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

// Where the child's standard output and standard error go.
enum class Output {
    capture,  // each to a pipe of its own, read into Result::out / Result::err
    inherit,  // to this process's own standard output and standard error
};

struct Command {
    explicit Command(std::vector<std::string> program, Output where = Output::capture)
        : argv(std::move(program)), output(where) {}

    std::vector<std::string> argv;    // the program, then its arguments; no slash: looked up on PATH
    std::optional<Environment> env;   // the child's whole environment; none: this process's
    Output output = Output::capture;
};

struct Result {
    int returncode = 0;  // the exit status, or -N for a child ended by signal N
    std::string out;     // captured standard output bytes (empty when inherited)
    std::string err;     // captured standard error bytes (empty when inherited)
};

// Hooks called on the waiting thread. Either may throw to cancel the run.
struct Watch {
    // After each TICK of waiting that ran out while the child still runs.
    std::function<void()> tick;
    // After every wake of the wait that is not output (a tick, or a signal
    // that interrupted it), also while the pipes are read to their ends.
    std::function<void()> check;
    // Once, as soon as the child has ended, before the pipes are read to their
    // ends (a process the child left behind may hold them open much longer).
    std::function<void()> ended;
};

// The program could not be started: the errno of its exec, and the program as the path.
class SpawnError : public OsError {
public:
    using OsError::OsError;
};

// Thrown by a `Watch::check` that wants the run to stop (on a worker thread,
// for example, when the main thread has been interrupted).
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "child process run cancelled"; }
};

// Whether a program of this name (no slash) would be found on PATH, as
// starting it looks it up: an executable regular file in one of its
// directories (an empty entry is the working directory; without PATH, the
// system's default search path).
bool on_search_path(const std::string& program);

// Runs the command to its end and returns its status and captured bytes.
// Throws SpawnError when the program cannot be started, OsError when a pipe or
// the wait fails, std::invalid_argument for an empty argument list, and
// whatever a hook throws.
Result run(const Command& command, const Watch& watch = {});

}  // namespace kirto::process
