"""Installs the Python package quorbel into a virtual environment of the build tree, as the README
says: a venv that sees this interpreter's site packages (Debian's pybind11 and NumPy), and pip
without build isolation or an index. pip builds from a copy of the sources that setup.py reads,
so that setuptools' build folders stay out of the source tree. Every warning is an error here.

Usage: python3 install_package.py SOURCE_DIR BUILD_DIR   (the venv is BUILD_DIR/venv)
"""
import os
import shutil
import subprocess
import sys
import time

source, build = sys.argv[1:3]
copy = os.path.join(build, "source")
venv = os.path.join(build, "venv")
started = time.monotonic()

# What setup.py compiles: the package, the engines, and what the file digests read through.
shutil.rmtree(copy, ignore_errors=True)
ignore = shutil.ignore_patterns("build", "*.egg-info", "__pycache__")
for folder in ("python", "digest", "util", "platform", os.path.join("sql", "common")):
    shutil.copytree(os.path.join(source, folder), os.path.join(copy, folder), ignore=ignore)

if not os.path.exists(os.path.join(venv, "bin", "python")):
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
environment = dict(os.environ, QUORBEL_WERROR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--quiet", "--no-build-isolation",
                "--no-deps", "--no-index", "--force-reinstall", os.path.join(copy, "python")],
               check=True, env=environment)
shutil.rmtree(copy)
with open(os.path.join(venv, "quorbel.stamp"), "w") as stamp:
    stamp.write(f"installed in {time.monotonic() - started:.0f} s\n")
print(f"quorbel installed into {venv} in {time.monotonic() - started:.0f} s")
