"""The README's function table, the type stubs and the README's code against
the module; the quickstart's output."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

import trakelo
import trakelo._core as core

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import gen_api  # noqa: E402

README = (ROOT / "README.md").read_text(encoding="utf-8")
STUB = ROOT / "python" / "trakelo" / "_core.pyi"


def test_every_name_has_a_summary_and_every_parameter_a_type():
    assert gen_api.problems(core) == []


def test_readme_table_lists_exactly_all():
    table = README.split(gen_api.BEGIN)[1].split(gen_api.END)[0]
    assert re.findall(r"^\| `([A-Za-z0-9_]+)` \|", table, re.M) == [
        n for names in gen_api._families(core, gen_api.load_summaries()).values() for n in names
    ]
    assert sorted(re.findall(r"^\| `([A-Za-z0-9_]+)` \|", table, re.M)) == sorted(core.__all__)


def test_stubs_list_exactly_all():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    defined = [n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    helpers = {"ArrowArrayExportable", "Array"}
    assert [n for n in defined if n not in helpers] == list(core.__all__)
    (declared,) = [n.value for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert ast.literal_eval(declared) == list(core.__all__)
    assert (STUB.parent / "py.typed").exists()


def test_table_and_stubs_are_up_to_date():
    assert gen_api.readme_with_table(README, gen_api.render_table(core)) == README, "run python3 tools/gen_api.py"
    assert gen_api.render_stub(core) == STUB.read_text(encoding="utf-8"), "run python3 tools/gen_api.py"


def test_stub_signatures_match_the_module():
    import inspect

    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert [a.arg for a in node.args.args] == list(inspect.signature(getattr(core, node.name)).parameters)


def test_none_defaults_are_typed_optional():
    # mypy --strict refuses `x: int = None`; every None default admits None.
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    wrong = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.FunctionDef):
            continue
        args = node.args.posonlyargs + node.args.args
        pairs = list(zip(args[len(args) - len(node.args.defaults):], node.args.defaults))
        pairs += [(a, d) for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults) if d is not None]
        for arg, default in pairs:
            if isinstance(default, ast.Constant) and default.value is None:
                if not ast.unparse(arg.annotation).endswith("| None"):
                    wrong.append(f"{node.name}({arg.arg}: {ast.unparse(arg.annotation)} = None)")
    assert wrong == []


MYPY_SNIPPET = """
import numpy as np
import trakelo._core as core

lat = np.array([45.0, 45.1])
starts, neighbours = np.array([0, 0]), np.array([], dtype=np.int64)
out = core.model_geosim_simulate_agents(lat, lat + 2, starts, neighbours, 0.6, 0.21, 0.2, 0.8, 17.0, 1.0, 0, 3600,
                                        60, 600, 1, master_seed=None)
"""


def test_mypy_strict_accepts_a_seedless_model_call(tmp_path):
    pytest.importorskip("mypy")
    exec(MYPY_SNIPPET, {})
    (tmp_path / "snippet.py").write_text(MYPY_SNIPPET, encoding="utf-8")
    env = {**os.environ, "MYPYPATH": str(ROOT / "python")}
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "snippet.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", trakelo.__version__)
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    assert 'dynamic = ["version"]' in pyproject


def readme_blocks():
    return re.findall(r"^```python\n(.*?)^```", README, re.M | re.S)


def test_readme_code_runs(capsys):
    pytest.importorskip("pandas")
    blocks = readme_blocks()
    assert len(blocks) >= 5
    namespace: dict = {"__name__": "readme"}
    for block in blocks:
        if "import polars" in block and not _have("polars"):
            continue
        exec(compile(block, "README.md", "exec"), namespace)
    per_user = namespace["per_user"]
    assert len(per_user) == 2
    out = capsys.readouterr().out
    assert "ana" in out and "bo" in out
    # Two people commuting between home and work: two long stays a day each at least.
    stays = namespace["stays"]
    assert set(stays["user"]) == {"ana", "bo"} and len(stays) >= 4
    # Homes from snapped fixes: within a cell of the true homes (raw fixes give
    # the most extreme night fix, 34 and 42 m off).
    for g, user in enumerate(namespace["users"]):
        true_home = {"ana": (45.070, 7.680), "bo": (45.100, 7.700)}[user]
        lat, lon = namespace["home_lat"][g], namespace["home_lon"][g]
        assert 1000 * trakelo.haversine_km(lat, lon, *true_home) < 25
    # Rows kept after factorizing: the one group left is bo's, with bo's distance
    # (bo commutes about 25 km, ana about 9).
    kept_km = namespace["kept_km"]
    assert list(kept_km.index) == ["bo"] and 20 < kept_km["bo"] < 30
    # The walk-through's user column is one a plain pa.array hands back chunked.
    import pandas as pd
    import pyarrow as pa

    if int(pd.__version__.split(".")[0]) >= 3:
        assert isinstance(pa.array(namespace["df"]["user"]), pa.ChunkedArray)


def _have(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def test_quickstart_output_is_plausible():
    out = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "quickstart.py")], capture_output=True, text=True, check=True
    ).stdout
    kept = float(re.search(r"keeps ([\d.]+)%", out).group(1))
    assert kept > 99.0
    rows = [line.split() for line in out.splitlines() if line.startswith("user-")]
    assert len(rows) == 8
    for row in rows:
        km_per_day, gyration_km, stays, off_by_m = float(row[2]), float(row[3]), int(row[4]), float(row[-2])
        assert 1 < km_per_day < 60 and 0.1 < gyration_km < 15 and stays >= 3 and off_by_m < 30
