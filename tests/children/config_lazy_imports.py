"""kirto.config imports tomllib and packaging only when a function needs them: prints which are
loaded before and after a requirement check, and the modules its names come from."""

import sys

import kirto.config as c

print('tomllib' in sys.modules, 'packaging' in sys.modules)
print(c.requirements_not_satisfied_by(['pytest', 'setuptools>=77', 'coverage [toml] >= 7.2 , < 8'],
                                      ['PyTest >= 7', 'setuptools>=80', ' Coverage[toml,yaml]>=7.3,~=7.3',
                                       'Foo_Bar[b, a] != 1.0'], '>=3'))
print('packaging' in sys.modules)
print(c.TOMLDecodeError.__module__, c.load.__module__, c.SpecifierSet.__module__, c.Version('1'))
