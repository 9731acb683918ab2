"""pip installs the package with no package index, and it imports and runs from where it went.

Run with NORVANE_QUIC_LIBRARY naming the built library. No index is reachable to pip here
(PIP_INDEX_URL names a closed local port), so an install that needed anything from one fails.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PACKAGE_DIR = pathlib.Path(__file__).resolve().parent.parent  # bindings/python
HEADER = PACKAGE_DIR.parent.parent / "include" / "norvane_quic.h"
PIP_TIMEOUT = 120  # seconds; an install takes about one
SMOKE = ("import norvane_quic as nq, norvane_quic.aio; seed = nq.generate_seed(); "
         "print(nq.__file__); print(nq.peer_id_from_seed(seed)[0].hex())")


def offline_environment(**extra):
    env = {name: value for name, value in os.environ.items() if not name.startswith("PIP_")}
    env.update(PIP_INDEX_URL="http://127.0.0.1:9/simple", PIP_RETRIES="0", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    env.update(extra)
    return env


def package_files(root):
    """Paths of the package's files under `root`, relative to it, byte-code caches left out."""
    return {path.relative_to(root).as_posix() for path in (root / "norvane_quic").rglob("*")
            if path.is_file() and "__pycache__" not in path.parts}


class Install(unittest.TestCase):
    def setUp(self):
        if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
            self.skipTest(f"pip is not installed for {sys.executable}")
        self.library = os.environ["NORVANE_QUIC_LIBRARY"]
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="norvane-quic-install-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        # A copy of the source, so the build leaves nothing in the tree.
        self.source = self.tmp / "source"
        shutil.copytree(PACKAGE_DIR, self.source, ignore=shutil.ignore_patterns("__pycache__", "tests"))

    def run_checked(self, command, **kwargs):
        done = subprocess.run(command, capture_output=True, text=True, timeout=PIP_TIMEOUT, **kwargs)
        self.assertEqual(done.returncode, 0, f"{command}\n{done.stdout}\n{done.stderr}")
        return done.stdout

    def test_target_install(self):
        site = self.tmp / "site"
        self.run_checked([sys.executable, "-m", "pip", "install", "--target", str(site), str(self.source)],
                         env=offline_environment())
        self.assertEqual(package_files(site), package_files(PACKAGE_DIR))
        self.assertIn("norvane_quic/py.typed", package_files(site))

        (dist_info,) = site.glob("norvane_quic-*.dist-info")
        metadata = (dist_info / "METADATA").read_text()
        header_version = re.search(r'#define NORVANE_QUIC_VERSION_STRING "([^"]+)"', HEADER.read_text()).group(1)
        self.assertIn(f"\nVersion: {header_version}\n", metadata)
        self.assertIn("\nRequires-Python: >=3.11\n", metadata)

        # Imported from the target directory (run elsewhere, so the source tree is not on the path),
        # with the library named by NORVANE_QUIC_LIBRARY, then as a copy beside the package.
        lines = self.run_checked([sys.executable, "-c", SMOKE], cwd=self.tmp,
                                 env=offline_environment(PYTHONPATH=str(site),
                                                         NORVANE_QUIC_LIBRARY=self.library)).split()
        self.assertEqual(pathlib.Path(lines[0]).parent, site / "norvane_quic")
        self.assertRegex(lines[1], "^[0-9a-f]{64}$")
        shutil.copy(self.library, site / "norvane_quic" / "libnorvane_quic.so.0")
        beside = offline_environment(PYTHONPATH=str(site))
        beside.pop("NORVANE_QUIC_LIBRARY", None)
        beside.pop("LD_LIBRARY_PATH", None)
        self.run_checked([sys.executable, "-c", SMOKE], cwd=self.tmp, env=beside)

    def test_source_archive_builds_the_same_package(self):
        build = ("import sys; sys.path.insert(0, 'build_backend'); import norvane_quic_build as backend; "
                 "print(backend.build_sdist(sys.argv[1]))")
        (self.tmp / "dist").mkdir()
        name = self.run_checked([sys.executable, "-c", build, str(self.tmp / "dist")], cwd=self.source,
                                env=offline_environment()).strip()
        site = self.tmp / "site"
        self.run_checked([sys.executable, "-m", "pip", "install", "--target", str(site),
                          str(self.tmp / "dist" / name)], env=offline_environment())
        self.assertEqual(package_files(site), package_files(PACKAGE_DIR))


if __name__ == "__main__":
    unittest.main()
