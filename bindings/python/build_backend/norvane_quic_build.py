"""Builds the norvane-quic wheel and source archive with the standard library alone.

The hooks pip calls (PEP 517, and PEP 660 for editable installs). Metadata comes from the
[project] table of pyproject.toml; the wheel holds the norvane_quic package as it is in the tree
(every file but byte-code caches) and is pure Python (py3-none-any).
"""
import base64
import hashlib
import io
import os
import re
import tarfile
import tomllib
import zipfile
from typing import Any, Optional

Project = dict[str, Any]
Settings = Optional[dict[str, Any]]

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "norvane_quic"
_WHEEL_TAG = "py3-none-any"
# A fixed time for every archive member, so the same tree always gives the same wheel.
_ZIP_TIME = (2024, 1, 1, 0, 0, 0)


def _project() -> Project:
    with open(os.path.join(_ROOT, "pyproject.toml"), "rb") as file:
        project: Project = tomllib.load(file)["project"]
    return project


def _distribution(project: Project) -> str:
    """The distribution name as wheel file names spell it: runs of -_. become one underscore."""
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


def _metadata_text(project: Project) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Classifier: {classifier}" for classifier in project.get("classifiers", [])]
    return "\n".join(lines) + "\n"


def _dist_info_files(project: Project) -> tuple[str, dict[str, bytes]]:
    """The name of the .dist-info directory and its files except RECORD."""
    dist_info = f"{_distribution(project)}-{project['version']}.dist-info"
    wheel = f"Wheel-Version: 1.0\nGenerator: norvane_quic_build\nRoot-Is-Purelib: true\nTag: {_WHEEL_TAG}\n"
    files = {
        f"{dist_info}/METADATA": _metadata_text(project).encode(),
        f"{dist_info}/WHEEL": wheel.encode(),
        f"{dist_info}/top_level.txt": f"{_PACKAGE}\n".encode(),
    }
    return dist_info, files


def _package_files() -> list[tuple[str, str]]:
    """(path inside the archive, path on disk) for every file of the package, in a stable order."""
    found = []
    for directory, subdirectories, names in os.walk(os.path.join(_ROOT, _PACKAGE)):
        subdirectories[:] = sorted(d for d in subdirectories if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(directory, name)
            found.append((os.path.relpath(path, _ROOT).replace(os.sep, "/"), path))
    return found


def _read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def _write_wheel(wheel_directory: str, contents: dict[str, bytes]) -> str:
    """Writes the wheel with `contents` (archive path -> bytes) plus the dist-info; returns its name."""
    project = _project()
    dist_info, meta = _dist_info_files(project)
    contents = {**contents, **meta}
    record_lines = []
    for name, data in contents.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record_lines.append(f"{name},sha256={digest},{len(data)}")
    record_lines.append(f"{dist_info}/RECORD,,")
    contents[f"{dist_info}/RECORD"] = ("\n".join(record_lines) + "\n").encode()

    filename = f"{_distribution(project)}-{project['version']}-{_WHEEL_TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in contents.items():
            member = zipfile.ZipInfo(name, _ZIP_TIME)
            member.external_attr = 0o644 << 16
            member.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(member, data)
    return filename


def _write_metadata(metadata_directory: str) -> str:
    dist_info, files = _dist_info_files(_project())
    for name, data in files.items():
        path = os.path.join(metadata_directory, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(data)
    return dist_info


def get_requires_for_build_wheel(config_settings: Settings = None) -> list[str]:
    return []


def get_requires_for_build_editable(config_settings: Settings = None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings: Settings = None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Settings = None) -> str:
    return _write_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory: str, config_settings: Settings = None) -> str:
    return _write_metadata(metadata_directory)


def build_wheel(wheel_directory: str, config_settings: Settings = None,
                metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, {name: _read(path) for name, path in _package_files()})


def build_editable(wheel_directory: str, config_settings: Settings = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel holding only a .pth file that puts this tree on sys.path."""
    return _write_wheel(wheel_directory, {f"{_PACKAGE}_editable.pth": (_ROOT + "\n").encode()})


def build_sdist(sdist_directory: str, config_settings: Settings = None) -> str:
    project = _project()
    base = f"{_distribution(project)}-{project['version']}"
    filename = f"{base}.tar.gz"
    members = [("pyproject.toml", os.path.join(_ROOT, "pyproject.toml")),
               ("build_backend/norvane_quic_build.py", os.path.abspath(__file__))] + _package_files()
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        def add(name: str, data: bytes) -> None:
            member = tarfile.TarInfo(f"{base}/{name}")
            member.size, member.mode, member.mtime = len(data), 0o644, 0
            archive.addfile(member, io.BytesIO(data))

        add("PKG-INFO", _metadata_text(project).encode())
        for name, path in members:
            add(name, _read(path))
    return filename
