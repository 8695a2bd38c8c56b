/*
 * Each seam fetches its module's attribute anew per call, so Python replacements apply.
 */
#include "python/seams.hpp"

#include "python/pyutil.hpp"

namespace kirto::seam {

nanobind::object Seam::get() const { return py::module_attr(module, name); }

nanobind::object command_handler(const char* name) { return Seam{"kirto.cli", name}.get(); }

}  // namespace kirto::seam
