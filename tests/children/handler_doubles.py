"""kirto.cli.main(ARGV as JSON) with doubles for what its handlers call, each call printed."""

import json
import sys

import kirto.build, kirto.cli, kirto.config, kirto.lint, kirto.venv

def record(*call):
    print(*call)

class Environment:
    def install(self, *extras):
        record("install", extras)

class Config:
    extras = {"test": [], "web": []}

def get_venv():
    record("get_venv")
    return Environment()

def project_config():
    record("ProjectConfig")
    return Config()

real_validate = kirto.cli.validate_extras

def validate_extras(config, extras):
    record("validate_extras", type(config).__name__, extras)
    return real_validate(config, extras)

kirto.venv.get_venv = get_venv
kirto.config.ProjectConfig = project_config
kirto.cli.validate_extras = validate_extras
kirto.lint.run_lint = lambda *args: record("run_lint", *(type(a).__name__ if i < 2 else a for i, a in enumerate(args))) or 4
kirto.build.clean = lambda: record("clean")
kirto.config.diff = lambda *args: record("diff", *args) or 3
record("status", kirto.cli.main(json.loads(sys.argv[1])))
