// The package module `kirto`: its version and the finder that builds the
// submodules on their first import.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "python/errors.hpp"
#include "python/modules.hpp"
#include "python/pyutil.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto {
namespace {

struct Submodule {
    const char* name;
    void (*bind)(nb::module_&);
};

constexpr Submodule SUBMODULES[] = {
    {"kirto.cli", bind_cli},         {"kirto.__main__", bind_main},
    {"kirto.config", bind_config},   {"kirto.venv", bind_venv},
    {"kirto.build", bind_build},     {"kirto.lint", bind_lint},
    {"kirto.wheel", bind_wheel},     {"kirto.executable", bind_executable},
};

const Submodule* find_submodule(std::string_view name) {
    for (const auto& sub : SUBMODULES)
        if (name == sub.name) return &sub;
    return nullptr;
}

// The code that `python -m kirto` and `python -m kirto.cli` run as __main__.
constexpr const char* RUN_MAIN = "import sys\nfrom kirto.cli import main\nsys.exit(main())\n";

// Serves the submodules of the package to the import system: it is both the
// meta path finder and the loader of the specs it returns.
class SubmoduleFinder {
public:
    // Asked about every import of the process: a name that is not one of ours
    // (text without UTF-8 form included) is left to the other finders.
    nb::object find_spec(nb::handle fullname, nb::handle, nb::handle) {
        Py_ssize_t size = 0;
        const char* name = PyUnicode_Check(fullname.ptr()) ? PyUnicode_AsUTF8AndSize(fullname.ptr(), &size) : nullptr;
        if (name == nullptr) {
            PyErr_Clear();
            return nb::none();
        }
        if (find_submodule(std::string_view(name, static_cast<std::size_t>(size))) == nullptr) return nb::none();
        nb::object spec_type = nb::module_::import_("_frozen_importlib").attr("ModuleSpec");
        return spec_type(fullname, nb::find(this), "origin"_a = origin());
    }

    nb::object create_module(nb::handle spec) {
        std::string name = nb::cast<std::string>(spec.attr("name"));
        if (built_.contains(name.c_str())) return built_[name.c_str()];
        const Submodule* sub = find_submodule(name);
        if (sub == nullptr) return nb::none();
        auto module = nb::steal<nb::module_>(PyModule_New(name.c_str()));
        if (!module.is_valid()) throw nb::python_error();
        sub->bind(module);
        built_[name.c_str()] = module;
        return module;
    }

    void exec_module(nb::handle) {}

    nb::object get_code(const std::string& fullname) {
        if (fullname != "kirto.__main__" && fullname != "kirto.cli") return nb::none();
        std::string file = origin();
        return nb::steal(Py_CompileString(RUN_MAIN, file.c_str(), Py_file_input));
    }

    bool is_package(const std::string&) { return false; }

private:
    // The native file of the package, known once the package has loaded.
    static std::string origin() {
        return nb::cast<std::string>(nb::module_::import_("kirto").attr("__file__"));
    }

    nb::dict built_;  // modules already built, so a re-import never binds twice
};

// The Version header of a dist-info's METADATA, or "" when there is none.
std::string metadata_version(const std::filesystem::path& dist_info) {
    std::ifstream metadata(dist_info / "METADATA");
    std::string line;
    while (std::getline(metadata, line)) {
        if (line.empty() || line == "\r") break;  // end of the headers
        if (line.starts_with("Version:")) {
            std::string version = line.substr(8);
            auto first = version.find_first_not_of(" \t");
            auto last = version.find_last_not_of(" \t\r");
            return first == std::string::npos ? "" : version.substr(first, last - first + 1);
        }
    }
    return "";
}

// The version of the installed distribution `kirto`: the first kirto-*.dist-info
// along sys.path, as the interpreter's metadata lookup finds it; "dev" when none.
std::string installed_version() {
    nb::object path = nb::module_::import_("sys").attr("path");
    for (nb::handle entry : path) {
        if (!nb::isinstance<nb::str>(entry)) continue;
        std::string dir;
        try {
            dir = py::fs_bytes(entry);
        } catch (const nb::python_error&) {
            continue;  // no file-system form: the metadata lookup cannot search it either
        }
        std::error_code ec;
        std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec);
        if (ec) continue;
        for (const auto& child : it) {
            std::string name = child.path().filename().string();
            std::string lower;
            for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!lower.starts_with("kirto-") || !lower.ends_with(".dist-info")) continue;
            std::string version = metadata_version(child.path());
            if (!version.empty()) return version;
        }
    }
    return "dev";
}

}  // namespace
}  // namespace kirto

NB_MODULE(kirto, m) {
    using kirto::SubmoduleFinder;
    kirto::py::register_error_translation();
    m.attr("__version__") = kirto::installed_version();
    nb::class_<SubmoduleFinder>(m, "_SubmoduleFinder")
        .def("find_spec", &SubmoduleFinder::find_spec, "fullname"_a, "path"_a = nb::none(),
             "target"_a = nb::none())
        .def("create_module", &SubmoduleFinder::create_module, "spec"_a)
        .def("exec_module", &SubmoduleFinder::exec_module, "module"_a)
        .def("get_code", &SubmoduleFinder::get_code, "fullname"_a)
        .def("is_package", &SubmoduleFinder::is_package, "fullname"_a);
    nb::object finder = nb::cast(SubmoduleFinder());
    nb::module_::import_("sys").attr("meta_path").attr("insert")(0, finder);
}
