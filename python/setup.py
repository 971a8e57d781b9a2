"""Builds the velmor package with its two shared libraries inside it.

The libraries libvelmor.so and libvelmor_engine.so go into velmor/_libs, where the package
looks first, so that an installed copy needs no environment variable and no source tree.
They are taken, in this order, from:
  1. the folder named by VELMOR_LIBRARY_DIR (a build's lib folder, e.g. build/release/lib),
     when it is set: nothing is built;
  2. a fresh CMake build of the targets velmor and velmor_engine (Release, -O2, as the
     release preset) of the repository holding this folder, in a temporary folder that is
     removed afterwards. CMAKE_BUILD_PARALLEL_LEVEL sets its jobs (default: every core).
Each library is copied as one real file under its run-time name (libvelmor.so.0,
libvelmor_engine.so.0), the name its soname gives, symbolic links resolved; a folder that
holds only the plain names (libvelmor.so) gives those.

VELMOR_PYTHON_BUILD_DIR, when set, is the folder of setuptools' own build files (build/ and
the egg-info), so that builds run from a test suite leave the source tree untouched.

The wheel holds native code loaded by ctypes, not a Python extension: it is tagged for the
platform (linux_x86_64, say) and for any Python 3 ("py3-none").
"""

import os
import shutil
import subprocess
import sys
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: pip install still works through setuptools
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(HERE)
LIBRARY_FOLDER = "_libs"
# (plain name, run-time name) of each library the package loads.
LIBRARIES = (("libvelmor.so", "libvelmor.so.0"),
             ("libvelmor_engine.so", "libvelmor_engine.so.0"))
CMAKE_TARGETS = ("velmor", "velmor_engine")
CMAKE_OPTIONS = ("-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG",
                 "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG", "-DVELMOR_BUILD_TESTS=OFF",
                 "-DVELMOR_BUILD_BENCH=OFF", "-DVELMOR_BUILD_CLI=OFF")


class LibraryError(RuntimeError):
    pass


def library_files(folder):
    """(source path, name inside the package) of both libraries in folder, the run-time
    name preferred; LibraryError naming what is missing."""
    found, missing = [], []
    for plain, runtime in LIBRARIES:
        for name in (runtime, plain):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                found.append((os.path.realpath(path), name))
                break
        else:
            missing.append(runtime)
    if missing:
        raise LibraryError("%s holds no %s" % (folder, " or ".join(missing)))
    return found


def run(command):
    print(" ".join(command), flush=True)
    subprocess.check_call(command)


def cmake_build(build_folder):
    """Configures and builds both libraries of the repository in build_folder; returns the
    folder holding them."""
    if not os.path.isfile(os.path.join(SOURCE_ROOT, "engine", "CMakeLists.txt")):
        raise LibraryError("no build of the libraries was given (VELMOR_LIBRARY_DIR is unset) "
                           "and %s is not the velmor repository, so they cannot be built; set "
                           "VELMOR_LIBRARY_DIR to the folder holding libvelmor.so and "
                           "libvelmor_engine.so" % SOURCE_ROOT)
    cmake = shutil.which("cmake")
    if cmake is None:
        raise LibraryError("cmake is needed to build the libraries (or set VELMOR_LIBRARY_DIR "
                           "to the folder of a build)")
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    run([cmake, "-S", SOURCE_ROOT, "-B", build_folder] + list(CMAKE_OPTIONS))
    run([cmake, "--build", build_folder, "--parallel", jobs, "--target"] + list(CMAKE_TARGETS))
    return os.path.join(build_folder, "lib")


class build_with_libraries(build_py):
    """build_py, then both libraries copied into velmor/_libs of the build."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "velmor", LIBRARY_FOLDER)
        os.makedirs(target, exist_ok=True)
        given = os.environ.get("VELMOR_LIBRARY_DIR")
        if given:
            self.copy_libraries(given, target)
            return
        build_folder = tempfile.mkdtemp(prefix="velmor-cmake-")
        try:
            self.copy_libraries(cmake_build(build_folder), target)
        finally:
            shutil.rmtree(build_folder, ignore_errors=True)

    def copy_libraries(self, folder, target):
        try:
            files = library_files(folder)
        except LibraryError as error:
            sys.exit("velmor: %s" % error)
        for source, name in files:
            destination = os.path.join(target, name)
            print("copying %s -> %s" % (source, destination), flush=True)
            shutil.copyfile(source, destination)
            shutil.copymode(source, destination)


class NativeDistribution(Distribution):
    """Holds native libraries: installed to the platform's folder, wheel not pure."""

    def has_ext_modules(self):
        return True


commands = {"build_py": build_with_libraries}
if bdist_wheel is not None:
    class platform_wheel(bdist_wheel):
        """A wheel for any Python 3 on this platform: the libraries are loaded by ctypes,
        so the interpreter's ABI does not matter."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            platform = super().get_tag()[2]
            return "py3", "none", platform

    commands["bdist_wheel"] = platform_wheel

options = {}
build_dir = os.environ.get("VELMOR_PYTHON_BUILD_DIR")
if build_dir:
    options = {"build": {"build_base": os.path.join(build_dir, "build")},
               "egg_info": {"egg_base": build_dir}}
    os.makedirs(build_dir, exist_ok=True)

setup(cmdclass=commands, distclass=NativeDistribution, options=options)
