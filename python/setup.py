"""Builds the varnel package: libvarnel.so and the varnel command come from a CMake build of the
C++ sources, those of the enclosing repository or, in a source distribution, the copy in csrc/
(or are copied from the files named by VARNEL_LIBRARY and VARNEL_COMMAND), and are shipped
inside the package."""
import os
import re
import shutil
import subprocess
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
# A source distribution carries the C++ sources in csrc/; in the repository they are its root.
BUNDLED = os.path.join(HERE, "csrc")
ROOT = BUNDLED if os.path.exists(os.path.join(BUNDLED, "CMakeLists.txt")) else os.path.dirname(HERE)

# What of the repository a source distribution needs to build the library and the command:
# the CMake project, the library's modules (each a varnel_module() of CMakeLists.txt), the
# command's sources and the C example the project always builds.
SOURCE_FILES = ["CMakeLists.txt", "examples/compress.c"]
SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".map", ".txt", ".cmake", ".in")


def source_dirs():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        modules = re.findall(r"^varnel_module\(\s*\w+\s+([\w/]+)\s*\)", f.read(), re.M)
    if not modules:
        raise RuntimeError("no varnel_module() in CMakeLists.txt")
    return ["cmake", "tools"] + modules


def project_version():
    # One definition of the version: the public header's VARNEL_VERSION_* lines, which the
    # CMake project reads too.
    with open(os.path.join(ROOT, "varnel", "varnel.h"), encoding="utf-8") as f:
        text = f.read()
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        m = re.search(r"^#define VARNEL_VERSION_%s ([0-9]+)$" % part, text, re.M)
        if not m:
            raise RuntimeError("no VARNEL_VERSION_%s in varnel/varnel.h" % part)
        parts.append(m.group(1))
    return ".".join(parts)


def build_native(lib_dest, command_dest):
    given = os.environ.get("VARNEL_LIBRARY")
    if given:
        shutil.copyfile(given, lib_dest)
        command = os.environ.get("VARNEL_COMMAND") or os.path.join(os.path.dirname(given),
                                                                   "varnel")
        if os.path.isfile(command):
            shutil.copy2(command, command_dest)
        return
    if not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")):
        raise RuntimeError("set VARNEL_LIBRARY to a built libvarnel.so: no sources at " + ROOT)
    # CMAKE_BUILD_PARALLEL_LEVEL, CMake's own variable, bounds the jobs on a shared machine.
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
    with tempfile.TemporaryDirectory(prefix="varnel-build-") as tmp:
        subprocess.check_call(["cmake", "-S", ROOT, "-B", tmp, "-DCMAKE_BUILD_TYPE=Release",
                               "-DVARNEL_TESTS=OFF", "-DVARNEL_BENCH=OFF", "-DVARNEL_INSTALL=OFF"],
                              stdout=subprocess.DEVNULL)
        subprocess.check_call(["cmake", "--build", tmp, "--target", "varnel_shared",
                               "varnel_cli", "-j", jobs], stdout=subprocess.DEVNULL)
        shutil.copyfile(os.path.join(tmp, "libvarnel.so"), lib_dest)
        shutil.copy2(os.path.join(tmp, "varnel"), command_dest)


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "varnel")
        os.makedirs(os.path.join(target, "bin"), exist_ok=True)
        build_native(os.path.join(target, "libvarnel.so"), os.path.join(target, "bin", "varnel"))


class SdistWithSources(sdist):
    """Adds the C++ sources under csrc/, so that the archive builds outside the repository."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        dest = os.path.join(base_dir, "csrc")
        for name in SOURCE_FILES:
            src = os.path.join(ROOT, name)
            if os.path.exists(src):
                os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
                shutil.copy2(src, os.path.join(dest, name))
        for top in source_dirs():
            for folder, dirs, names in os.walk(os.path.join(ROOT, top)):
                dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
                for name in sorted(names):
                    if name.endswith(SOURCE_SUFFIXES):
                        rel = os.path.relpath(os.path.join(folder, name), ROOT)
                        os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
                        shutil.copy2(os.path.join(folder, name), os.path.join(dest, rel))


class BinaryDistribution(Distribution):
    # The package holds a native library, so its wheel is tied to the platform.
    def has_ext_modules(self):
        return True


setup(version=project_version(),
      cmdclass={"build_py": BuildWithLibrary, "sdist": SdistWithSources},
      distclass=BinaryDistribution)
