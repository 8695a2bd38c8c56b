// kirto.lint: the concurrent linter run.
//
// Each tool runs as one child process on a worker thread of its own. The
// workers touch no Python object: they hand back the child's status and raw
// output, or the exception that stopped them, through futures. The main thread
// alone touches Python: it installs the tools, polls the futures every tick,
// draws the status lines and writes the report.

#include "tools/lint.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/process.hpp"
#include "python/child.hpp"
#include "python/modules.hpp"
#include "python/pyutil.hpp"
#include "python/seams.hpp"
#include "tools/venv.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::lint {
namespace {

// One check: the tool's name, then its arguments.
struct Tool {
    std::string name;
    std::vector<std::string> args;
};

// The config-diff check runs the kirto command itself; every other tool runs
// as a module of the environment's interpreter.
bool is_config_diff(const std::string& tool) { return tool == "kirto"; }

// The five checks, in the order in which they start, are drawn and are reported.
std::vector<Tool> lint_tools(bool fix, bool workflow, bool colour) {
    Tool ruff{"ruff", {"check"}};
    if (fix) ruff.args.emplace_back("--fix");
    Tool kirto{"kirto", {"config-diff"}};
    if (workflow) kirto.args.emplace_back("--workflow");
    if (colour) kirto.args.emplace_back("--colour");
    return {std::move(ruff),
            {"basedpyright", {"--project=pyproject.toml"}},
            {"dodgy", {"--zero-exit"}},
            {"pyroma", {"."}},
            std::move(kirto)};
}

std::vector<std::string> joined(std::initializer_list<std::string_view> head, const std::vector<std::string>& tail) {
    std::vector<std::string> all(head.begin(), head.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

// PYTHONPATH of the config-diff child: the directory that holds this package in
// front of the inherited value, which may be absent or empty.
std::string child_pythonpath(std::string_view module_path, const std::optional<std::string>& inherited) {
    std::string value(module_path);
    value += ':';
    value += inherited.value_or("");
    return value;
}

// The program of the config-diff check: the installed `kirto` command when
// PATH has one, else this interpreter running the package (`-m kirto`), so
// that a kirto started by its full path still runs its own check.
std::vector<std::string> config_diff_program() {
    nb::object python = py::module_attr("sys", "executable");
    // An interpreter that does not know its own program (embedded) has none to offer.
    if (process::on_search_path("kirto") || !nb::isinstance<nb::str>(python) || nb::len(python) == 0) return {"kirto"};
    return {py::fs_bytes(python), "-m", "kirto"};
}

// The config-diff check with its arguments, with this package first on its
// PYTHONPATH and the rest of the environment as ours.
process::Command config_diff_command(const std::string& module_path, const std::vector<std::string>& args) {
    std::vector<std::string> argv = config_diff_program();
    argv.insert(argv.end(), args.begin(), args.end());
    process::Command command(std::move(argv));
    command.env = process::Environment::current();
    command.env->set("PYTHONPATH", child_pythonpath(module_path, command.env->get("PYTHONPATH")));
    return command;
}

// Runs a tool's child to its end on the calling thread, touching no Python
// object. A stop request ends the child.
process::Result run_tool(const process::Command& command, const std::stop_token& stop) {
    process::Watch watch;
    watch.check = [&stop] {
        if (stop.stop_requested()) throw process::Cancelled();
    };
    return process::run(command, watch);
}

// The worker threads, one per tool. Closing waits until every worker has
// ended, letting their children run to their end; `cancel` ends the children.
class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { close(); }

    std::shared_future<process::Result> submit(process::Command command) {
        std::packaged_task<process::Result(std::stop_token)> task(
            [command = std::move(command)](std::stop_token stop) { return run_tool(command, stop); });
        std::shared_future<process::Result> result = task.get_future().share();
        threads_.emplace_back(std::move(task));
        return result;
    }

    void cancel() {
        for (auto& thread : threads_) thread.request_stop();
    }

    // Joins the workers with the GIL released. Needs the GIL.
    void close() {
        nb::gil_scoped_release release;
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    std::vector<std::jthread> threads_;
};

// A tool's pending result.
struct Pending {
    std::string name;
    std::shared_future<process::Result> result;
};

bool is_done(const Pending& pending) {
    return pending.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool all_done(const std::vector<Pending>& pending) {
    for (const auto& tool : pending)
        if (!is_done(tool)) return false;
    return true;
}

// The worker's result; the exception that stopped a worker is thrown here.
const process::Result& read_result(const Pending& pending) { return pending.result.get(); }

// What follows the tool's name on its status line.
std::string status_of(int returncode) {
    return returncode == 0 ? ": PASS" : ": FAIL (" + std::to_string(returncode) + ")";
}

std::string status_line(const std::string& name, int returncode) { return name + status_of(returncode); }

// Sleeps one tick with the GIL released, cut short once every tool has ended;
// then raises a pending KeyboardInterrupt.
void wait_tick(const std::vector<Pending>& pending) {
    {
        nb::gil_scoped_release release;
        const auto deadline = std::chrono::steady_clock::now() + process::TICK;
        for (const auto& tool : pending)
            if (tool.result.wait_until(deadline) == std::future_status::timeout) break;
    }
    py::check_signals();
}

// One frame of the live display: a line per tool, each begun with "\r", the
// spinner frame while the tool runs and its status once it has ended, each
// within the terminal's width so that the erase reaches all of them.
void draw(const std::vector<Pending>& pending, std::string_view frame) {
    for (const auto& tool : pending) {
        py::write_stdout("\r");
        std::string state = is_done(tool) ? status_of(read_result(tool).returncode) : ": [" + std::string(frame) + "]";
        py::write_stdout(py::fit_to_terminal(tool.name, state) + "\n");
    }
    py::flush_std_streams();
}

// Erases the line below the status block and the block's last lines, leaving
// the cursor on its first line: one erase pair per tool.
std::string erase_block(std::size_t lines) {
    std::string erase;
    for (std::size_t i = 0; i < lines; ++i) erase += "\x1b[2K\x1b[1A";
    return erase;
}

// Waits until every tool has ended, redrawing the status lines every tick
// while standard output is a terminal.
void wait_for_tools(const std::vector<Pending>& pending) {
    const std::string erase = erase_block(pending.size());
    std::size_t frame = 0;
    while (!all_done(pending)) {
        if (!py::is_terminal("stdout")) {
            wait_tick(pending);
            continue;
        }
        const auto frames = venv::shown_frames();
        frame = (frame + 1) % frames.size();
        draw(pending, frames[frame]);
        wait_tick(pending);
        py::write_stdout(erase);
    }
}

// wait_for_tools; an interrupt, wherever in the loop it comes (a write to the
// terminal takes signals too), first tells the workers to end their children.
void wait_for_tools(const std::vector<Pending>& pending, Workers& workers) {
    try {
        wait_for_tools(pending);
    } catch (const nb::python_error& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) workers.cancel();
        throw;
    }
}

// The final report: every tool's status line, the captured output of the
// failed ones, and their count when any failed. Returns that count.
int report(const std::vector<Pending>& pending) {
    int failed = 0;
    for (const auto& tool : pending) {
        const process::Result& result = read_result(tool);
        py::write_stdout(status_line(tool.name, result.returncode) + "\n");
        if (result.returncode == 0) continue;
        py::write_stdout(py::decode_output(result.out));
        py::write_stdout("\n");
        py::write_stderr(py::decode_output(result.err));
        py::write_stderr("\n");
        ++failed;
    }
    if (failed != 0) py::write_stdout(std::to_string(failed) + " failed\n");
    return failed;
}

bool is_lint_group(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    for (const char* group : {"test", "dev", "lint"})
        if (PyUnicode_CompareWithASCIIString(name.ptr(), group) == 0) return true;
    return false;
}

// Installs the lint tools with every group of the project, then the project
// with those of its groups that linting needs, in the project file's order.
void install_for_lint(nb::handle venv, nb::handle config) {
    nb::list groups = config::group_names(config.attr("extras"));
    venv.attr("ensure_lint_tools")(groups);
    nb::list linting;
    for (nb::handle name : groups)
        if (is_lint_group(name)) linting.append(name);
    venv.attr("install")(*linting);
}

const venv::VirtualEnvironment& native_venv(nb::handle venv) {
    if (!nb::isinstance<venv::VirtualEnvironment>(venv))
        py::raise(PyExc_TypeError, "venv must be a VirtualEnvironment");
    return nb::cast<const venv::VirtualEnvironment&>(venv);
}

// MODULE_PATH as the module holds it: callers may have changed it.
std::string module_path() { return nb::cast<std::string>(seam::lint_module_path.get()); }

// The directory from which the package `kirto` is imported.
std::string package_parent() {
    std::filesystem::path file = nb::cast<std::string>(seam::package_file.get());
    return std::filesystem::absolute(file).lexically_normal().parent_path().parent_path().string();
}

// The child that runs a tool, made on the main thread (it reads MODULE_PATH).
process::Command tool_command(const venv::VirtualEnvironment& venv, const Tool& tool) {
    if (is_config_diff(tool.name)) return config_diff_command(module_path(), tool.args);
    return venv.interpreter_command(joined({"-um", tool.name}, tool.args));
}

// run_lint_async(venv, tool, *args): one tool to its end on the calling thread,
// a linter through the environment's own `run` (any environment object will do).
nb::tuple run_lint_async(nb::handle venv, const std::string& tool, nb::args args) {
    if (is_config_diff(tool)) {
        const process::Result result = py::run_child(config_diff_command(module_path(), py::strings_from(args)));
        return nb::make_tuple(result.returncode, py::decode_output(result.out), py::decode_output(result.err));
    }
    nb::object done = venv.attr("run")("-um", tool, *args, "capture_output"_a = true);
    return nb::make_tuple(done.attr("returncode"), done.attr("stdout"), done.attr("stderr"));
}

}  // namespace

int run_lint(nb::handle venv, nb::handle config, bool fix, bool workflow, bool colour) {
    install_for_lint(venv, config);
    std::vector<Pending> pending;
    std::vector<Tool> tools = lint_tools(fix, workflow, colour);
    const venv::VirtualEnvironment& environment = native_venv(venv);
    Workers workers;
    for (const Tool& tool : tools) pending.push_back({tool.name, workers.submit(tool_command(environment, tool))});
    if (!py::is_terminal("stdout")) py::write_stdout("Running linters...\n");
    wait_for_tools(pending, workers);
    workers.close();
    return report(pending);
}

}  // namespace kirto::lint

namespace kirto {

void bind_lint(nb::module_& m) {
    nb::module_ venv = nb::module_::import_("kirto.venv");
    m.attr("SPINNER_FRAMES") = venv.attr("SPINNER_FRAMES");
    m.attr("VirtualEnvironment") = venv.attr("VirtualEnvironment");
    m.attr("ProjectConfig") = nb::module_::import_("kirto.config").attr("ProjectConfig");
    m.attr("MODULE_PATH") = lint::package_parent();
    m.def("run_lint_async", &lint::run_lint_async, "venv"_a, "tool"_a, "args"_a);
    m.def(
        "run_lint",
        [](nb::handle environment, nb::handle config, nb::handle fix, nb::handle workflow, nb::handle colour) {
            return lint::run_lint(environment, config, py::truth(fix), py::truth(workflow), py::truth(colour));
        },
        "venv"_a, "config"_a, "fix"_a, "workflow"_a, "colour"_a);
}

}  // namespace kirto
