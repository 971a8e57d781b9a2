"""Shared fixtures of the Python tests: the repository's data folders.

The tests run against velmor as installed (CTest installs it with pip into a folder of the
build and puts only that folder on PYTHONPATH); the data they read stay in the repository,
found from VELMOR_SOURCE_DIR (set by CTest) or, without it, from this file's location
(python/tests of the repository).
"""

import os

import pytest

SOURCE_ENV = "VELMOR_SOURCE_DIR"


def source_dir():
    """The repository's top folder."""
    given = os.environ.get(SOURCE_ENV)
    if given:
        return os.path.abspath(given)
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.dirname(os.path.dirname(here))


def examples_data_dir():
    """examples/data: the Ohio and Koch data sets."""
    return os.path.join(source_dir(), "examples", "data")


def tests_data_dir():
    """tests/data: simulated data sets and the command line's inputs."""
    return os.path.join(source_dir(), "tests", "data")


@pytest.fixture(scope="session")
def repository():
    return source_dir()


@pytest.fixture(scope="session")
def examples_data():
    return examples_data_dir()


@pytest.fixture(scope="session")
def tests_data():
    return tests_data_dir()


@pytest.fixture(scope="session")
def ohio_csv(examples_data):
    return os.path.join(examples_data, "ohio.csv")
