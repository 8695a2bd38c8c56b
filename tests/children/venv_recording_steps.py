"""`get_venv().install("test")` with a subclass of VirtualEnvironment in the module's place that
prints each call of ensure, ensure_pip, _spinner and _chronic before it goes on."""

import kirto.venv
from kirto.venv import VirtualEnvironment


class Recording(VirtualEnvironment):
    def ensure(self):
        print("ensure")
        super().ensure()

    def ensure_pip(self):
        print("ensure_pip")
        super().ensure_pip()

    def _spinner(self, action, args, *, chronic=False):
        print("spinner", action, chronic)
        return super()._spinner(action, args, chronic=chronic)

    def _chronic(self, args, **options):
        print("chronic", args[1:], options)
        return super()._chronic(args, **options)


kirto.venv.VirtualEnvironment = Recording
kirto.venv.get_venv().install("test")
