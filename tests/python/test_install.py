"""`cmake --install` puts the module where Debian's python3 finds modules
under the prefix; imported from there, it converts."""
import os
import subprocess
import sys

import tactrel
from conftest import midi_files


def test_the_installed_module_imports_from_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["TACTREL_BUILD_DIR"], "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=300)
    site = prefix / os.environ["TACTREL_PYTHON_DIR"]
    assert any(name.startswith("tactrel.") and name.endswith(".so") for name in os.listdir(site))
    path = midi_files("midi")[0]
    env = dict(os.environ, PYTHONPATH=str(site))
    run = subprocess.run([sys.executable, "-c", "import sys, tactrel; print(tactrel.__file__); "
                          "print(len(tactrel.read(sys.argv[1]).note))", path],
                         capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    where, notes = run.stdout.split()
    assert where.startswith(str(site)) and int(notes) == len(tactrel.read(path).note)
