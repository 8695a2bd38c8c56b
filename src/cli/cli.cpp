// kirto.cli: the command-line parser, main() and the command table.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string_view>

#include "cli/handlers.hpp"
#include "cli/modules.hpp"
#include "python/pyutil.hpp"
#include "python/termination.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::cli {
namespace {

struct Command {
    const char* word;
    const char* help;
    const char* handler;  // the handler's name in kirto.cli
};

// In the order in which usage and help list them.
constexpr Command COMMANDS[] = {
    {"requirements", "Create .venv and install dependencies", "cmd_requirements"},
    {"test", "Run tests (default: all tests in tests/)", "cmd_test"},
    {"build", "Build wheel and source distribution", "cmd_build"},
    {"clean", "Remove build artifacts", "cmd_clean"},
    {"lint", "Run linting", "cmd_lint"},
    {"status", "Output status information", "cmd_status"},
    {"config-diff", "Compare project's pyproject.toml against template", "cmd_config_diff"},
    {"init", "Initialize a new project", "cmd_init"},
};

constexpr const char* WORKFLOW_HELP = "Do a comparison of the workflow and outut the diff";
constexpr const char* COLOUR_HELP = "Force colour output even when not on a tty";

void add_flag(nb::handle parser, const char* option, const char* help) {
    parser.attr("add_argument")(option, "action"_a = "store_true", "help"_a = help);
}

void add_text(nb::handle parser, const char* option, const char* help) {
    parser.attr("add_argument")(option, "help"_a = help);
}

// An option whose value goes into image names and tags: text with a UTF-8
// form, which an undecodable byte of the command line has not. The parser
// reports anything else as "invalid UTF-8 value: '...'", a usage error.
void add_utf8_text(nb::handle parser, const char* option, const char* dflt, const char* help) {
    nb::object utf8_text = nb::cpp_function(
        [](nb::str value) {
            if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr) == nullptr) {
                PyErr_Clear();
                py::raise(PyExc_ValueError, nb::repr(value));
            }
            return value;
        },
        nb::name("UTF-8"));
    parser.attr("add_argument")(option, "default"_a = dflt, "type"_a = utf8_text, "help"_a = help);
}

void add_libc(nb::handle parser, const char* help) {
    parser.attr("add_argument")("--libc", "default"_a = "glibc",
                                "choices"_a = nb::make_tuple("glibc", "musl"), "help"_a = help);
}

void add_colour_options(nb::handle parser) {
    add_flag(parser, "--workflow", WORKFLOW_HELP);
    parser.attr("add_argument")("--colour", "--color", "action"_a = "store_true",
                                "help"_a = COLOUR_HELP);
}

void add_command_options(std::string_view word, nb::handle p) {
    if (word == "requirements") {
        p.attr("add_argument")("extras", "nargs"_a = "*",
                               "help"_a = "Optional dependency groups to install (e.g., web test dev)");
    } else if (word == "test") {
        add_flag(p, "--wheel", "Test using Docker with a built wheel instead of local code");
        add_utf8_text(p, "--arch", "x86_64", "Target architecture for wheel testing (default: x86_64)");
        add_libc(p, "Target libc for wheel testing (default: glibc)");
        add_utf8_text(p, "--python", "3.11", "Python version for wheel testing (default: 3.11)");
        add_text(p, "--setup",
                 "Script to run before installing the wheel and running the tests. "
                 "Only relevant when --wheel is specified");
        p.attr("add_argument")("path", "nargs"_a = "?", "default"_a = "tests/",
                               "help"_a = "Path to test file or directory (default: tests/)");
    } else if (word == "build") {
        add_flag(p, "--sdist", "Build source distribution");
        add_flag(p, "--wheel", "Build a pure python wheel");
        add_flag(p, "--native-wheel", "Build platform-specific wheel.");
        add_flag(p, "--executable", "Build standalone executable, this assumes module.__main__ exists");
        add_flag(p, "--no-compress",
                 "Do not compress the standalone executable. "
                 "This reduces memory requirements and build time.");
        add_utf8_text(p, "--arch", "x86_64", "Target architecture for manylinux build (default: x86_64)");
        add_libc(p, "Target libc for manylinux build (default: glibc)");
        add_utf8_text(p, "--python", "3.11", "Python version for manylinux build (default: 3.11)");
        add_text(p, "--setup", "Script to run before starting the build.");
    } else if (word == "lint") {
        add_flag(p, "--fix", "Automatically fix issues where supported");
        add_colour_options(p);
    } else if (word == "config-diff") {
        add_colour_options(p);
    } else if (word == "init") {
        add_text(p, "--name", "Project name");
        add_text(p, "--description", "Project description");
        add_text(p, "--author-name", "Author name");
        add_text(p, "--author-email", "Author email");
        add_text(p, "--license", "License spdx identifier");
    }
}

// The text that `--version` prints.
nb::str version_text() { return nb::str("kirto {}").format(py::module_attr("kirto", "__version__")); }

nb::object build_parser() {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")(
        "prog"_a = "kirto", "description"_a = "A Python module to replace Makefile workflows.");
    parser.attr("add_argument")("--version", "action"_a = "version",
                                "version"_a = version_text());
    parser.attr("add_argument")("--directory", "-C", "dest"_a = "directory", "metavar"_a = "DIRECTORY",
                                "default"_a = ".",
                                "help"_a = "Change to DIRECTORY before doing anything");
    nb::object commands = parser.attr("add_subparsers")("dest"_a = "command", "required"_a = true);
    for (const auto& command : COMMANDS)
        add_command_options(command.word, commands.attr("add_parser")(command.word, "help"_a = command.help));
    return parser;
}

// The handler of a command word, looked up in kirto.cli when it is called, so
// the module's attribute is the handler that runs.
nb::object find_handler(std::string_view word) {
    for (const auto& command : COMMANDS)
        if (word == command.word) return py::module_attr("kirto.cli", command.handler);
    py::raise(PyExc_KeyError, nb::str(word.data(), word.size()));  // the parser's choices rule this out
}

// True when the first argument is `--version` or a prefix of it that the parser
// would take for it: the parser then prints the version and exits before it looks
// at anything else, so the answer needs no parser at all (building one costs
// more than the rest of start-up). `args` are the arguments after the program.
bool asks_version_first(nb::handle args) {
    if (nb::len(args) == 0) return false;
    nb::object first_arg = args[0];
    if (!nb::isinstance<nb::str>(first_arg) || nb::len(first_arg) < 3) return false;
    return nb::cast<bool>(nb::str("--version").attr("startswith")(first_arg));
}

// The arguments to parse as a list, taken once (an iterator given as `argv` can
// be read only once): `argv`, or the process arguments after the program name.
nb::object command_line(nb::handle argv) {
    if (argv.is_none()) return nb::module_::import_("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())];
    return nb::module_::import_("builtins").attr("list")(argv);
}

// Parses the arguments and runs the command's handler.
nb::object run_command(nb::handle args_given) {
    nb::object parser = build_parser();
    nb::object args = parser.attr("parse_args")(args_given);
    nb::object os = nb::module_::import_("os");
    os.attr("chdir")(os.attr("path").attr("abspath")(args.attr("directory")));
    std::string word = nb::cast<std::string>(args.attr("command"));
    return find_handler(word)(args, parser);
}

nb::object main(nb::handle argv) {
    nb::object args_given = command_line(argv);
    return py::checking_output([&] {
        if (asks_version_first(args_given)) {
            py::write_stdout(nb::cast<std::string>(version_text()) + "\n");
            py::raise(PyExc_SystemExit, nb::int_(0));
        }
        return py::run_interruptible([&] { return run_command(args_given); });
    });
}

}  // namespace
}  // namespace kirto::cli

namespace kirto {

void bind_cli(nb::module_& m) {
    for (const char* name : {"kirto.config", "kirto.venv", "kirto.build", "kirto.lint", "kirto.wheel",
                             "kirto.executable"})
        nb::module_::import_(name);
    m.def("main", &cli::main, "argv"_a = nb::none());
    cli::bind_env_commands(m);
    cli::bind_build_commands(m);
    cli::bind_init(m);
}

void bind_main(nb::module_& m) { m.attr("main") = nb::module_::import_("kirto.cli").attr("main"); }

}  // namespace kirto
