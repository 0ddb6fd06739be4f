"""Builds quorbel's Python module straight from the digest library's sources in this tree.

No CMake is needed: the engines, and for the file digests Generic7 and the platform layer they read
through, are compiled into the module, the files several at a time (QUORBEL_BUILD_JOBS, one per
processor by default). QUORBEL_WERROR=1 makes every warning an error, as in the project's builds.
"""
import os
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

here = Path(__file__).resolve().parent
root = here.parent

# setuptools takes only paths relative to this folder.
sources = ["QuorbelModule.cpp"]
for folder in ("digest", "util", "platform"):
    sources += sorted(f"../{folder}/{path.name}" for path in (root / folder).glob("*.cpp"))

flags = ["-O3", "-Wall", "-Wextra", "-Wpedantic"]
# Nothing in the module is meant to be interposed; without this, position-independent code keeps
# the compiler from inlining the engines' calls into one another.
flags.append("-fno-semantic-interposition")
if os.environ.get("QUORBEL_WERROR") == "1":
    flags.append("-Werror")

ParallelCompile("QUORBEL_BUILD_JOBS", default=0).install()

setup(
    ext_modules=[
        Pybind11Extension(
            "quorbel._native",
            sources,
            include_dirs=[".."],
            cxx_std=20,
            extra_compile_args=flags,
        )
    ],
    cmdclass={"build_ext": build_ext},
)
