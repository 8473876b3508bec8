"""Finding a C++ bench driver built with the tests, for the bench scripts beside this file."""

import os
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent


def add_tools_dir_argument(parser, name):
    parser.add_argument("--tools-dir", type=pathlib.Path, help=f"folder holding {name}")


def find_driver(name, tools_dir):
    """`name` in `tools_dir`, else in $RODAD_TEST_TOOLS_DIR, else in build/ci/tools; exits when missing."""
    tools = tools_dir or pathlib.Path(os.environ.get("RODAD_TEST_TOOLS_DIR", REPO / "build" / "ci" / "tools"))
    driver = tools / name
    if not driver.is_file():
        sys.exit(f"{name} not found at {driver}: build it (-DRODAD_BUILD_TESTS=ON) or pass --tools-dir")
    return driver
