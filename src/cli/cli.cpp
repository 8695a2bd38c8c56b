// kirto.cli: the command-line parser, main() and the command table.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cli/handlers.hpp"
#include "python/modules.hpp"
#include "python/pyutil.hpp"
#include "python/seams.hpp"
#include "python/termination.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::cli {
namespace {

// How an option takes its value, which decides both how the parser adds it
// and how an everyday command line is read without the parser.
enum class Kind {
    flag,          // store_true: false unless given
    text,          // one value (out of `choices`, when there are any)
    utf8_text,     // one value that has a UTF-8 form (it goes into image names and tags)
    any_number,    // a positional of zero or more values (nargs "*")
    optional_one,  // a positional of zero or one value (nargs "?")
};

struct Option {
    const char* dest;
    Kind kind;
    std::array<const char*, 2> strings;  // the option strings; none for a positional
    const char* dflt;                    // the default, nullptr for none
    const char* help;
    std::span<const char* const> choices = {};
};

constexpr const char* LIBC_CHOICES[] = {"glibc", "musl"};
constexpr const char* WORKFLOW_HELP = "Do a comparison of the workflow and outut the diff";
constexpr const char* COLOUR_HELP = "Force colour output even when not on a tty";

constexpr Option DIRECTORY = {"directory", Kind::text, {"--directory", "-C"}, ".",
                              "Change to DIRECTORY before doing anything"};

constexpr Option REQUIREMENTS_OPTIONS[] = {
    {"extras", Kind::any_number, {}, nullptr, "Optional dependency groups to install (e.g., web test dev)"},
};
constexpr Option TEST_OPTIONS[] = {
    {"wheel", Kind::flag, {"--wheel"}, nullptr, "Test using Docker with a built wheel instead of local code"},
    {"arch", Kind::utf8_text, {"--arch"}, "x86_64", "Target architecture for wheel testing (default: x86_64)"},
    {"libc", Kind::text, {"--libc"}, "glibc", "Target libc for wheel testing (default: glibc)", LIBC_CHOICES},
    {"python", Kind::utf8_text, {"--python"}, "3.11", "Python version for wheel testing (default: 3.11)"},
    {"setup", Kind::text, {"--setup"}, nullptr,
     "Script to run before installing the wheel and running the tests. Only relevant when --wheel is specified"},
    {"path", Kind::optional_one, {}, "tests/", "Path to test file or directory (default: tests/)"},
};
constexpr Option BUILD_OPTIONS[] = {
    {"sdist", Kind::flag, {"--sdist"}, nullptr, "Build source distribution"},
    {"wheel", Kind::flag, {"--wheel"}, nullptr, "Build a pure python wheel"},
    {"native_wheel", Kind::flag, {"--native-wheel"}, nullptr, "Build platform-specific wheel."},
    {"executable", Kind::flag, {"--executable"}, nullptr,
     "Build standalone executable, this assumes module.__main__ exists"},
    {"no_compress", Kind::flag, {"--no-compress"}, nullptr,
     "Do not compress the standalone executable. This reduces memory requirements and build time."},
    {"arch", Kind::utf8_text, {"--arch"}, "x86_64", "Target architecture for manylinux build (default: x86_64)"},
    {"libc", Kind::text, {"--libc"}, "glibc", "Target libc for manylinux build (default: glibc)", LIBC_CHOICES},
    {"python", Kind::utf8_text, {"--python"}, "3.11", "Python version for manylinux build (default: 3.11)"},
    {"setup", Kind::text, {"--setup"}, nullptr, "Script to run before starting the build."},
};
constexpr Option LINT_OPTIONS[] = {
    {"fix", Kind::flag, {"--fix"}, nullptr, "Automatically fix issues where supported"},
    {"workflow", Kind::flag, {"--workflow"}, nullptr, WORKFLOW_HELP},
    {"colour", Kind::flag, {"--colour", "--color"}, nullptr, COLOUR_HELP},
};
constexpr Option CONFIG_DIFF_OPTIONS[] = {
    {"workflow", Kind::flag, {"--workflow"}, nullptr, WORKFLOW_HELP},
    {"colour", Kind::flag, {"--colour", "--color"}, nullptr, COLOUR_HELP},
};
constexpr Option INIT_OPTIONS[] = {
    {"name", Kind::text, {"--name"}, nullptr, "Project name"},
    {"description", Kind::text, {"--description"}, nullptr, "Project description"},
    {"author_name", Kind::text, {"--author-name"}, nullptr, "Author name"},
    {"author_email", Kind::text, {"--author-email"}, nullptr, "Author email"},
    {"license", Kind::text, {"--license"}, nullptr, "License spdx identifier"},
};

// What a handler's Python signature names: (_args, _parser), (args, _parser)
// or (args, parser); the ones with a leading underscore may be None.
enum class Uses { nothing, args, args_and_parser };

struct Command {
    const char* word;
    const char* help;
    const char* handler;  // the handler's name in kirto.cli
    int (*run)(nb::handle args, nb::handle parser);
    Uses uses;
    std::span<const Option> options;
    bool everyday;  // read without the parser when the line is well formed
};

// In the order in which usage and help list them. `init` always goes through the
// parser: its handler prints the parser's usage when a value is missing.
constexpr Command COMMANDS[] = {
    {"requirements", "Create .venv and install dependencies", "cmd_requirements", cmd_requirements, Uses::args,
     REQUIREMENTS_OPTIONS, true},
    {"test", "Run tests (default: all tests in tests/)", "cmd_test", cmd_test, Uses::args, TEST_OPTIONS, true},
    {"build", "Build wheel and source distribution", "cmd_build", cmd_build, Uses::args, BUILD_OPTIONS, true},
    {"clean", "Remove build artifacts", "cmd_clean", cmd_clean, Uses::nothing, {}, true},
    {"lint", "Run linting", "cmd_lint", cmd_lint, Uses::args, LINT_OPTIONS, true},
    {"status", "Output status information", "cmd_status", cmd_status, Uses::nothing, {}, true},
    {"config-diff", "Compare project's pyproject.toml against template", "cmd_config_diff", cmd_config_diff,
     Uses::args, CONFIG_DIFF_OPTIONS, true},
    {"init", "Initialize a new project", "cmd_init", cmd_init, Uses::args_and_parser, INIT_OPTIONS, false},
};

bool is_positional(const Option& option) {
    return option.kind == Kind::any_number || option.kind == Kind::optional_one;
}

// Whether the text has a UTF-8 form, which an undecodable byte of the command
// line (kept as a lone surrogate) has not.
bool has_utf8_form(nb::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
}

// The parser's type of a Kind::utf8_text option: the parser reports a value
// without a UTF-8 form as "invalid UTF-8 value: '...'", a usage error.
nb::object utf8_text_type() {
    return nb::cpp_function(
        [](nb::str value) {
            if (!has_utf8_form(value)) py::raise(PyExc_ValueError, nb::repr(value));
            return value;
        },
        nb::name("UTF-8"));
}

void add_option(nb::handle parser, const Option& option) {
    nb::kwargs kwargs;
    kwargs["help"] = option.help;
    if (is_positional(option)) {
        kwargs["nargs"] = option.kind == Kind::any_number ? "*" : "?";
        if (option.dflt != nullptr) kwargs["default"] = option.dflt;
        parser.attr("add_argument")(option.dest, **kwargs);
        return;
    }
    kwargs["dest"] = option.dest;
    if (option.kind == Kind::flag) kwargs["action"] = "store_true";
    if (option.kind == Kind::utf8_text) kwargs["type"] = utf8_text_type();
    if (option.dflt != nullptr) kwargs["default"] = option.dflt;
    if (!option.choices.empty()) {
        nb::list choices;
        for (const char* choice : option.choices) choices.append(choice);
        kwargs["choices"] = nb::tuple(choices);
    }
    nb::list strings;
    for (const char* string : option.strings)
        if (string != nullptr) strings.append(string);
    parser.attr("add_argument")(*strings, **kwargs);
}

// The text that `--version` prints.
nb::str version_text() { return nb::str("kirto {}").format(seam::version.get()); }

// Writes help, usage or an error message of the parser as argparse does,
// except that a failed write of help or usage to standard output raises its
// error instead of being dropped: on an unbuffered stream nothing is left to
// fail again at the end, and output that cannot be written must still end
// with its error. A usage error stays one when its message cannot be written.
void print_message(nb::handle message, nb::handle file) {
    if (!py::truth(message)) return;
    nb::object sys = nb::module_::import_("sys");
    if (!file.is_none() && file.is(sys.attr("stdout"))) return py::write_stdout(message);
    nb::object stream = file.is_none() ? sys.attr("stderr") : nb::borrow(file);
    if (stream.is_none()) return;
    try {
        stream.attr("write")(message);
    } catch (const nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// argparse's parser with print_message; its sub-parsers are of the same class.
nb::object parser_class(nb::handle argparse) {
    nb::dict members;
    members["_print_message"] = nb::module_::import_("builtins").attr("staticmethod")(
        nb::cpp_function(&print_message, "message"_a, "file"_a = nb::none()));
    nb::object base = argparse.attr("ArgumentParser");
    return nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(base.attr("__name__"), nb::make_tuple(base), members);
}

nb::object build_parser() {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = parser_class(argparse)(
        "prog"_a = "kirto", "description"_a = "A Python module to replace Makefile workflows.");
    parser.attr("add_argument")("--version", "action"_a = "version",
                                "version"_a = version_text());
    add_option(parser, DIRECTORY);
    nb::object commands = parser.attr("add_subparsers")("dest"_a = "command", "required"_a = true);
    for (const auto& command : COMMANDS) {
        nb::object command_parser = commands.attr("add_parser")(command.word, "help"_a = command.help);
        for (const Option& option : command.options) add_option(command_parser, option);
    }
    return parser;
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
nb::list command_line(nb::handle argv) {
    if (argv.is_none()) return nb::list(nb::module_::import_("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())]);
    return nb::list(argv);
}

// An everyday command line, read from the same table as the parser, without it:
// top-level options, the command word, and the command's options and
// positionals, each spelled out exactly, an option's value as the next argument.
// Help, abbreviations, "--opt=value", "--", a value that starts with "-", a
// refused choice, too many positionals, arguments that are not str and anything
// else unusual are left to the parser, which answers them as it always has.
class EverydayReader {
public:
    explicit EverydayReader(nb::handle args) : args_(args), size_(PyList_GET_SIZE(args.ptr())) {}

    // The record the parser would give, with the same values in the same order
    // (the top level's destinations, then the command's in the order they are
    // added), and the command; nothing when the line is left to the parser.
    std::optional<std::pair<const Command*, nb::object>> read() {
        nb::object directory = nb::str(DIRECTORY.dflt);
        std::size_t i = 0;
        for (; i < size_ && find_option({&DIRECTORY, 1}, arg(i)) != nullptr; i += 2) {
            if (!is_value(i + 1)) return std::nullopt;
            directory = nb::borrow(arg(i + 1));
        }
        const Command* command = i < size_ ? find_command(arg(i)) : nullptr;
        if (command == nullptr || !command->everyday) return std::nullopt;
        nb::dict record;
        record["directory"] = directory;
        record["command"] = nb::borrow(arg(i));
        std::optional<std::vector<nb::object>> values = command_values(*command, i + 1);
        if (!values) return std::nullopt;
        for (std::size_t k = 0; k < values->size(); ++k) record[command->options[k].dest] = (*values)[k];
        nb::object namespace_type = nb::borrow(nb::module_::import_("sys").attr("implementation").type());
        return std::pair{command, namespace_type(**record)};
    }

private:
    nb::handle arg(std::size_t i) const { return PyList_GET_ITEM(args_.ptr(), static_cast<Py_ssize_t>(i)); }

    static bool is_text(nb::handle arg, const char* text) {
        return PyUnicode_CheckExact(arg.ptr()) && PyUnicode_CompareWithASCIIString(arg.ptr(), text) == 0;
    }

    // Whether argument `i` exists and is a value to the parser: a str that does
    // not start with "-" (the empty text is one).
    bool is_value(std::size_t i) const {
        if (i >= size_ || !PyUnicode_CheckExact(arg(i).ptr())) return false;
        return PyUnicode_GET_LENGTH(arg(i).ptr()) == 0 || PyUnicode_READ_CHAR(arg(i).ptr(), 0) != '-';
    }

    static const Option* find_option(std::span<const Option> options, nb::handle arg) {
        for (const Option& option : options)
            for (const char* string : option.strings)
                if (string != nullptr && is_text(arg, string)) return &option;
        return nullptr;
    }

    static const Command* find_command(nb::handle arg) {
        for (const Command& command : COMMANDS)
            if (is_text(arg, command.word)) return &command;
        return nullptr;
    }

    static bool accepts(const Option& option, nb::handle value) {
        if (option.kind == Kind::utf8_text) return has_utf8_form(value);
        return option.choices.empty() ||
               std::ranges::any_of(option.choices, [&](const char* choice) { return is_text(value, choice); });
    }

    // The value of each of the command's options, in table order, from the
    // arguments after the command word; the last of repeated options counts.
    std::optional<std::vector<nb::object>> command_values(const Command& command, std::size_t i) const {
        std::vector<nb::object> values(command.options.size());
        nb::list positionals;
        for (; i < size_; ++i) {
            if (is_value(i)) {
                positionals.append(arg(i));
                continue;
            }
            const Option* option = find_option(command.options, arg(i));
            if (option == nullptr) return std::nullopt;
            nb::object& value = values[static_cast<std::size_t>(option - command.options.data())];
            if (option->kind == Kind::flag) {
                value = nb::bool_(true);
            } else if (is_value(i + 1) && accepts(*option, arg(i + 1))) {
                value = nb::borrow(arg(++i));
            } else {
                return std::nullopt;
            }
        }
        bool positionals_taken = nb::len(positionals) == 0;
        for (std::size_t k = 0; k < values.size(); ++k) {
            const Option& option = command.options[k];
            if (option.kind == Kind::any_number) {
                values[k] = positionals;
                positionals_taken = true;
            } else if (option.kind == Kind::optional_one) {
                if (nb::len(positionals) > 1) return std::nullopt;
                values[k] = nb::len(positionals) == 1 ? nb::object(positionals[0]) : nb::str(option.dflt);
                positionals_taken = true;
            } else if (!values[k].is_valid()) {
                values[k] = default_value(option);
            }
        }
        if (!positionals_taken) return std::nullopt;
        return values;
    }

    static nb::object default_value(const Option& option) {
        if (option.kind == Kind::flag) return nb::bool_(false);
        if (option.dflt == nullptr) return nb::none();
        return nb::str(option.dflt);
    }

    nb::handle args_;
    std::size_t size_;
};

// Changes into `directory`, made absolute and normalised lexically. One that
// normalises to "." (the default, an empty text, "./") is the working
// directory itself and is not entered again, so that a working directory that
// has no name (deleted, or deeper than PATH_MAX) still serves.
void change_directory(nb::handle directory) {
    nb::object os_path = py::module_attr("os", "path");
    if (os_path.attr("normpath")(directory).equal(nb::str("."))) return;
    py::module_attr("os", "chdir")(os_path.attr("abspath")(directory));
}

// The handler of a command word, looked up in kirto.cli when it is called, so
// the module's attribute is the handler that runs.
nb::object find_handler(const Command& command) { return seam::command_handler(command.handler); }

const Command& command_of(nb::handle word) {
    for (const auto& command : COMMANDS)
        if (word.equal(nb::str(command.word))) return command;
    py::raise(PyExc_KeyError, word);  // the parser's choices rule this out
}

// Reads the arguments and runs the command's handler. `native_handlers`: the
// handlers as kirto.cli binds them, by command word. An
// everyday line is read without the parser only while the module's handler for
// its command is still that one, which ignores the parser; a handler put in its
// place gets the parser's record and the parser, as always.
nb::object run_command(nb::handle args_given, nb::handle native_handlers) {
    if (auto everyday = EverydayReader(args_given).read()) {
        const auto& [command, args] = *everyday;
        nb::object handler = find_handler(*command);
        if (handler.is(native_handlers[command->word])) {
            change_directory(args.attr("directory"));
            return handler(args, nb::none());
        }
    }
    nb::object parser = build_parser();
    nb::object args = parser.attr("parse_args")(args_given);
    change_directory(args.attr("directory"));
    return find_handler(command_of(args.attr("command")))(args, parser);
}

// Registers the command's handler in the module under its name.
void bind_handler(nb::module_& m, const Command& command) {
    switch (command.uses) {
        case Uses::nothing: m.def(command.handler, command.run, "_args"_a.none(), "_parser"_a.none()); return;
        case Uses::args: m.def(command.handler, command.run, "args"_a, "_parser"_a.none()); return;
        case Uses::args_and_parser: m.def(command.handler, command.run, "args"_a, "parser"_a); return;
    }
}

nb::object main(nb::handle argv, nb::handle native_handlers) {
    nb::list args_given = command_line(argv);
    return py::checking_output([&] {
        if (asks_version_first(args_given)) {
            py::write_stdout(nb::cast<std::string>(version_text()) + "\n");
            py::raise(PyExc_SystemExit, nb::int_(0));
        }
        return py::run_interruptible([&] { return run_command(args_given, native_handlers); });
    });
}

}  // namespace
}  // namespace kirto::cli

namespace kirto {

void bind_cli(nb::module_& m) {
    for (const char* name : {"kirto.config", "kirto.venv", "kirto.build", "kirto.lint", "kirto.wheel",
                             "kirto.executable"})
        nb::module_::import_(name);
    cli::bind_env_commands(m);
    cli::bind_init(m);
    for (const auto& command : cli::COMMANDS) cli::bind_handler(m, command);
    nb::dict native_handlers;
    for (const auto& command : cli::COMMANDS) native_handlers[command.word] = m.attr(command.handler);
    m.def(
        "main", [native_handlers](nb::handle argv) { return cli::main(argv, native_handlers); },
        "argv"_a = nb::none());
    // The record main gives the handler for an everyday command line without the
    // parser, or None when the line goes to the parser.
    m.def(
        "_parse_everyday",
        [](nb::handle args) -> nb::object {
            auto everyday = cli::EverydayReader(nb::list(args)).read();
            return everyday ? everyday->second : nb::none();
        },
        "args"_a);
}

void bind_main(nb::module_& m) { m.attr("main") = nb::module_::import_("kirto.cli").attr("main"); }

}  // namespace kirto
