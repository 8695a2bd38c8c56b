#include "python/termination.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/descendants.hpp"
#include "core/errors.hpp"

namespace kirto::py {
namespace {

constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGHUP};

// The handlers of the termination signals while a command runs.
class TerminationHandlers {
public:
    TerminationHandlers()
        : signal_(nb::module_::import_("_signal")),
          by_default_(signal_.attr("SIG_DFL")),
          received_(std::make_shared<int>(0)) {
        nb::object handler = nb::cpp_function([received = received_](int signal, nb::handle) {
            *received = signal;
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw nb::python_error();
        });
        for (int signal : TERMINATION_SIGNALS) {
            nb::object current = signal_.attr("getsignal")(signal);
            if (!nb::isinstance<nb::int_>(current) || !current.equal(by_default_)) continue;
            try {
                signal_.attr("signal")(signal, handler);
            } catch (const nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                return;  // not the main thread
            }
            installed_.push_back(signal);
        }
    }
    TerminationHandlers(const TerminationHandlers&) = delete;
    TerminationHandlers& operator=(const TerminationHandlers&) = delete;
    ~TerminationHandlers() { restore(); }

    bool received() const { return *received_ != 0; }

    // Puts the default dispositions back; then, when a termination signal
    // came, ends this process by it.
    void finish() {
        restore();
        if (*received_ != 0) end_by(*received_);
    }

private:
    void restore() noexcept {
        for (int signal : installed_) {
            PyObject* done = PyObject_CallMethod(signal_.ptr(), "signal", "iO", signal, by_default_.ptr());
            if (done == nullptr) PyErr_Clear();
            Py_XDECREF(done);
        }
        installed_.clear();
    }

    // What the signal's default action does, once the output written so far is out.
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
    }

    nb::object signal_;
    nb::object by_default_;
    std::shared_ptr<int> received_;
    std::vector<int> installed_;
};

// Whether this is the process's first thread, where the interpreter handles signals.
bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// After an interrupt, the processes that the command's children left behind
// (their own children, orphaned when the runner ended them) are ended too.
// Memory running out then leaves them: the interrupt is what goes on.
void end_left_behind(const std::optional<process::Descendants>& descendants) {
    if (!descendants) return;
    nb::gil_scoped_release nogil;
    try {
        descendants->end_all();
    } catch (const std::exception&) {
    }
}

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
    TerminationHandlers handlers;
    std::optional<process::Descendants> descendants;
    if (on_main_thread()) descendants.emplace();
    nb::object result;
    try {
        result = work();
    } catch (...) {
        if (handlers.received() || is_interrupt()) end_left_behind(descendants);
        handlers.finish();
        throw;
    }
    handlers.finish();
    return result;
}

}  // namespace kirto::py
