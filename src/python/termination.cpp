#include "python/termination.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "core/descendants.hpp"
#include "core/errors.hpp"

namespace kirto::py {
namespace {

constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGHUP};

// What the handlers share with the command: the termination signal that came
// (0 when none did), and the tree of processes that an interrupt ends.
struct Interruption {
    bool handling = true;  // cleared when the command's handlers are taken down
    int received = 0;
    process::Descendants tree;
};

// The handlers of SIGINT and the termination signals while a command runs.
// Each, before it raises KeyboardInterrupt, has what the command's children
// leave behind from then on adopted, so that it can be ended with them.
class InterruptHandlers {
public:
    InterruptHandlers()
        : signal_(nb::module_::import_("_signal")), state_(std::make_shared<Interruption>()) {
        nb::object handler = nb::cpp_function([state = state_](int signal, nb::handle) {
            if (state->handling) {
                state->tree.adopt();
                if (signal != SIGINT) state->received = signal;
            }
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw nb::python_error();
        });
        // Ctrl-C keeps the interpreter's meaning; a handler of the program's own stays.
        if (!take(SIGINT, signal_.attr("default_int_handler"), handler)) return;  // not the main thread
        for (int signal : TERMINATION_SIGNALS) take(signal, signal_.attr("SIG_DFL"), handler);
    }
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;
    ~InterruptHandlers() { restore(); }

    bool received() const { return state_->received != 0; }

    // After an interrupt on the main thread: ends what the command's children
    // left behind. Memory running out then leaves it: the interrupt is what goes on.
    void end_left_behind() {
        if (!on_main_thread()) return;
        nb::gil_scoped_release nogil;
        try {
            state_->tree.end_all();
        } catch (const std::exception&) {
        }
    }

    // Puts the handlers found back; then, when a termination signal came, ends
    // this process by it.
    void finish() {
        restore();
        if (state_->received != 0) end_by(state_->received);
    }

private:
    // Installs `handler` for `signal` when its handler is `expected`; false
    // off the main thread, where no handler can be set.
    bool take(int signal, nb::handle expected, nb::handle handler) {
        nb::object current = signal_.attr("getsignal")(signal);
        if (!current.is(expected) && !(nb::isinstance<nb::int_>(current) && current.equal(expected))) return true;
        try {
            signal_.attr("signal")(signal, handler);
        } catch (const nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return false;
        }
        taken_.emplace_back(signal, nb::borrow(expected));
        return true;
    }

    void restore() noexcept {
        state_->handling = false;
        for (const auto& [signal, handler] : taken_) {
            PyObject* done = PyObject_CallMethod(signal_.ptr(), "signal", "iO", signal, handler.ptr());
            if (done == nullptr) PyErr_Clear();
            Py_XDECREF(done);
        }
        taken_.clear();
    }

    // What the signal's default action does, once the output written so far
    // is out. As the first process of a PID namespace this process ignores
    // its own signal: it then exits with the status a shell gives a process
    // ended by it.
    static void end_by(int signal) {
        for (const char* name : {"stdout", "stderr"}) {
            PyObject* stream = PySys_GetObject(name);  // borrowed
            if (stream == nullptr || stream == Py_None) continue;
            PyObject* done = PyObject_CallMethod(stream, "flush", nullptr);
            if (done == nullptr) PyErr_Clear();
            Py_XDECREF(done);
        }
        ::signal(signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }

    static bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

    nb::object signal_;
    std::shared_ptr<Interruption> state_;
    std::vector<std::pair<int, nb::object>> taken_;
};

// While a command runs, the ends of its children wait for it to collect their
// statuses: a SIGCHLD that the parent left ignored (inherited through exec)
// would have the kernel discard them.
class ChildStatusesKept {
public:
    ChildStatusesKept() {
        if (::sigaction(SIGCHLD, nullptr, &found_) != 0 || found_.sa_handler != SIG_IGN) return;
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        sigemptyset(&by_default.sa_mask);
        changed_ = ::sigaction(SIGCHLD, &by_default, nullptr) == 0;
    }
    ChildStatusesKept(const ChildStatusesKept&) = delete;
    ChildStatusesKept& operator=(const ChildStatusesKept&) = delete;
    ~ChildStatusesKept() {
        if (changed_) ::sigaction(SIGCHLD, &found_, nullptr);
    }

private:
    struct sigaction found_ {};
    bool changed_ = false;
};

// Whether the exception being handled interrupts the command: KeyboardInterrupt
// (Ctrl-C, or SIGTERM or SIGHUP through the handlers) or the core's Interrupted.
bool is_interrupt() {
    try {
        throw;
    } catch (const nb::python_error& e) {
        return e.matches(PyExc_KeyboardInterrupt);
    } catch (const Interrupted&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

nb::object run_interruptible(const std::function<nb::object()>& work) {
    ChildStatusesKept statuses;
    InterruptHandlers handlers;
    nb::object result;
    try {
        result = work();
    } catch (...) {
        if (handlers.received() || is_interrupt()) handlers.end_left_behind();
        handlers.finish();
        throw;
    }
    handlers.finish();
    return result;
}

}  // namespace kirto::py
