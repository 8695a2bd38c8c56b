name: build

on:
  push:
  pull_request:

jobs:
  lint:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - uses: actions/setup-python@v5
        with:
          python-version: "3.11"
      - run: pip install kirto
      - run: kirto lint --workflow

  test:
    runs-on: ubuntu-latest
    strategy:
      matrix:
        python: ["3.11", "3.12", "3.13"]
    steps:
      - uses: actions/checkout@v4
      - uses: actions/setup-python@v5
        with:
          python-version: ${{{{ matrix.python }}}}
      - run: pip install kirto
      - run: kirto requirements test
      - run: kirto test

  wheels:
    needs: [lint, test]
    runs-on: ubuntu-latest
    strategy:
      matrix:
        arch: [x86_64, aarch64]
    steps:
      - uses: actions/checkout@v4
      - uses: actions/setup-python@v5
        with:
          python-version: "3.11"
      - run: pip install kirto
      - run: kirto build --sdist --wheel --arch ${{{{ matrix.arch }}}}
      - run: kirto test --wheel --arch ${{{{ matrix.arch }}}}
      - uses: actions/upload-artifact@v4
        with:
          name: {project_name}-${{{{ matrix.arch }}}}
          path: dist/
