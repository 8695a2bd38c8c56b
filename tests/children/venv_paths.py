"""The resolved path of VirtualEnvironment for a link, a path with . and .. steps, and ""."""

from kirto.venv import VirtualEnvironment

print(VirtualEnvironment(".venv").path)
print(VirtualEnvironment("sub/../other/./env/").path)
print(VirtualEnvironment("").path)
