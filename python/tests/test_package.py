"""The package as installed: the copy imported is the installed one (CTest installs it with
pip into a folder of the build, VELMOR_INSTALLED_TARGET) and it loads the two libraries it
carries in velmor/_libs, also in a fresh interpreter with no velmor variable and no source
tree in reach; its metadata; the wheel pip builds (VELMOR_WHEEL_DIR): tagged for the
platform, holding both libraries; the library search order and its errors. The checks of
an installed copy or a wheel are skipped when the tests run from the source tree."""

import importlib.metadata
import os
import platform
import subprocess
import sys
import zipfile

import pytest

import velmor
from velmor import _engine, _library

INSTALLED_TARGET = os.environ.get("VELMOR_INSTALLED_TARGET")
WHEEL_DIR = os.environ.get("VELMOR_WHEEL_DIR")
PACKAGE_DIR = os.path.dirname(os.path.abspath(velmor.__file__))
BUNDLED = ("libvelmor.so.0", "libvelmor_engine.so.0")
VARIABLES = ("VELMOR_LIBRARY", "VELMOR_LIBRARY_DIR", "VELMOR_SOURCE_DIR", "LD_LIBRARY_PATH")

needs_installed = pytest.mark.skipif(not INSTALLED_TARGET,
                                     reason="not an installed copy (VELMOR_INSTALLED_TARGET unset)")
needs_wheel = pytest.mark.skipif(not WHEEL_DIR, reason="no wheel built (VELMOR_WHEEL_DIR unset)")


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return os.path.commonpath([path, folder]) == folder


@needs_installed
def test_the_installed_copy_is_imported_with_its_own_libraries():
    assert inside(velmor.__file__, INSTALLED_TARGET), velmor.__file__
    for which, path in velmor.library_paths().items():
        assert inside(path, os.path.join(PACKAGE_DIR, "_libs")), (which, path)


# (expression run in a fresh interpreter, its printed value, tolerance)
FRESH_ROWS = [
    ("velmor.mvn_cdf([-1e300] * 2, [0, 0], 0.5).value", 1 / 3, 1e-14),  # 1/4 + asin(r)/(2 pi)
    ("velmor.mvn_cdf([-1e300] * 3, [0, 0, 0], 0.5).value", 1 / 4, 1e-14),  # 1/(n + 1)
    ("velmor.probability([0, 0], [1e300, 1e300], 0.0).value", 1 / 4, 1e-9),
]


@needs_installed
@pytest.mark.parametrize("expression, reference, tolerance", FRESH_ROWS)
def test_an_installed_copy_needs_no_variable_and_no_source_tree(tmp_path, expression,
                                                                 reference, tolerance):
    env = {key: value for key, value in os.environ.items() if key not in VARIABLES}
    env["PYTHONPATH"] = INSTALLED_TARGET
    code = ("import velmor\nprint(repr(%s))\nprint(velmor.library_paths()['engine'])\n"
            % expression)
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    value, engine = out.stdout.split("\n")[:2]
    assert abs(float(value) - reference) <= tolerance, expression
    assert inside(engine, INSTALLED_TARGET), engine


@needs_installed
def test_the_metadata_names_the_package_and_its_version():
    metadata = importlib.metadata.metadata("velmor")
    assert metadata["Name"] == "velmor"
    assert metadata["Version"] == velmor.__version__
    assert metadata["Requires-Python"] == ">=3.9"
    assert importlib.metadata.requires("velmor") is None or all(
        "extra ==" in requirement for requirement in importlib.metadata.requires("velmor"))


def test_the_package_and_its_libraries_have_one_version():
    assert velmor.engine_version() == velmor.__version__


@needs_wheel
def test_the_wheel_is_for_the_platform_and_holds_both_libraries():
    wheels = [name for name in os.listdir(WHEEL_DIR) if name.endswith(".whl")]
    assert len(wheels) == 1, wheels
    name = wheels[0]
    assert name == "velmor-%s-py3-none-linux_%s.whl" % (velmor.__version__, platform.machine())
    with zipfile.ZipFile(os.path.join(WHEEL_DIR, name)) as wheel:
        members = set(wheel.namelist())
        info = wheel.read("velmor-%s.dist-info/WHEEL" % velmor.__version__).decode()
        libraries = {library: wheel.read("velmor/_libs/" + library) for library in BUNDLED
                     if "velmor/_libs/" + library in members}
    assert "Root-Is-Purelib: false" in info
    assert "velmor/__init__.py" in members
    assert sorted(libraries) == sorted(BUNDLED), sorted(members)
    for library, content in libraries.items():
        assert content[:4] == b"\x7fELF", library
        if INSTALLED_TARGET:  # the same files the installed copy loads
            with open(os.path.join(PACKAGE_DIR, "_libs", library), "rb") as installed:
                assert installed.read() == content, library


def places(function, monkeypatch, settings):
    for variable in ("VELMOR_LIBRARY", "VELMOR_LIBRARY_DIR"):
        monkeypatch.delenv(variable, raising=False)
    for variable, value in settings.items():
        monkeypatch.setenv(variable, value)
    return [path for _, path in function()]


BUNDLED_DIR = os.path.join(PACKAGE_DIR, "_libs")
PARENT_DIR = os.path.dirname(PACKAGE_DIR)
# (row, places function, environment, the first places tried in order, only those)
ORDER_ROWS = [
    ("velmor by default", _library._candidates, {},
     [os.path.join(folder, name) for folder in (BUNDLED_DIR, PACKAGE_DIR, PARENT_DIR)
      for name in _library._NAMES], False),
    ("engine by default", _engine._places, {},
     [os.path.join(folder, name) for folder in (BUNDLED_DIR, PACKAGE_DIR, PARENT_DIR)
      for name in _engine._NAMES], False),
    ("velmor from a file", _library._candidates, {"VELMOR_LIBRARY": "/some/libvelmor.so"},
     ["/some/libvelmor.so"], True),
    ("velmor from a folder", _library._candidates, {"VELMOR_LIBRARY_DIR": "/lib/here"},
     ["/lib/here/libvelmor.so", "/lib/here/libvelmor.so.0"], True),
    ("engine from a folder", _engine._places, {"VELMOR_LIBRARY_DIR": "/lib/here"},
     ["/lib/here/libvelmor_engine.so", "/lib/here/libvelmor_engine.so.0"], True),
    ("engine beside the velmor file", _engine._places, {"VELMOR_LIBRARY": "/some/libvelmor.so"},
     ["/some/libvelmor_engine.so", "/some/libvelmor_engine.so.0",
      os.path.join(BUNDLED_DIR, "libvelmor_engine.so")], False),
]


@pytest.mark.parametrize("row, function, settings, first, only", ORDER_ROWS,
                         ids=[row[0] for row in ORDER_ROWS])
def test_the_library_search_order(monkeypatch, row, function, settings, first, only):
    tried = places(function, monkeypatch, settings)
    assert tried[:len(first)] == first, row
    if only:
        assert tried == first, row
    else:  # the system library path comes last
        assert tried[-1] in _library._NAMES + _engine._NAMES, row


def test_a_missing_file_is_named_in_the_error():
    missing = os.path.join(os.sep, "nonexistent", "libvelmor.so")
    with pytest.raises(velmor.VelmorError, match="/nonexistent/libvelmor.so"):
        velmor.load_library(missing)


@pytest.mark.parametrize("function, name", [("load_library", "libvelmor.so"),
                                            ("load_engine", "libvelmor_engine.so")])
def test_a_library_folder_is_the_only_place_tried(function, name):
    folder = os.path.join(os.sep, "nonexistent")
    env = dict(os.environ, VELMOR_LIBRARY_DIR=folder)
    env.pop("VELMOR_LIBRARY", None)
    code = ("import velmor\ntry:\n    velmor.%s()\n    print('LOADED')\n"
            "except velmor.VelmorError as e:\n    print(e)\n" % function)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                         text=True, timeout=60).stdout
    assert os.path.join(folder, name) + " (VELMOR_LIBRARY_DIR=" in out, out
    assert "system library path" not in out, out
