"""Builds the varnel package: libvarnel.so comes from a CMake build of the enclosing repository,
or from the file named by VARNEL_LIBRARY, and is shipped inside the package."""
import os
import re
import shutil
import subprocess
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    # The one definition of the version is the CMake project's.
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(varnel VERSION ([0-9.]+)", f.read())
    if not m:
        raise RuntimeError("no project version in CMakeLists.txt")
    return m.group(1)


def build_library(dest):
    given = os.environ.get("VARNEL_LIBRARY")
    if given:
        shutil.copyfile(given, dest)
        return
    if not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")):
        raise RuntimeError("set VARNEL_LIBRARY to a built libvarnel.so: no source tree at " + ROOT)
    jobs = str(os.cpu_count() or 2)
    with tempfile.TemporaryDirectory(prefix="varnel-build-") as tmp:
        subprocess.check_call(["cmake", "-S", ROOT, "-B", tmp, "-DCMAKE_BUILD_TYPE=Release",
                               "-DVARNEL_TESTS=OFF", "-DVARNEL_BENCH=OFF", "-DVARNEL_INSTALL=OFF"],
                              stdout=subprocess.DEVNULL)
        subprocess.check_call(["cmake", "--build", tmp, "--target", "varnel_shared", "-j", jobs],
                              stdout=subprocess.DEVNULL)
        shutil.copyfile(os.path.join(tmp, "libvarnel.so"), dest)


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "varnel")
        os.makedirs(target, exist_ok=True)
        build_library(os.path.join(target, "libvarnel.so"))


class BinaryDistribution(Distribution):
    # The package holds a native library, so its wheel is tied to the platform.
    def has_ext_modules(self):
        return True


setup(version=project_version(), cmdclass={"build_py": BuildWithLibrary},
      distclass=BinaryDistribution)
