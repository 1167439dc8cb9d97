"""The Python module against the program, itself in threads, and bad input."""
import concurrent.futures
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import icpbench

SOURCE = pathlib.Path(os.environ.get("ICPBENCH_SOURCE", pathlib.Path(__file__).resolve().parents[2]))
BUNNY = SOURCE / "examples" / "bunny" / "data"


@pytest.fixture(scope="module")
def bunny():
    records = np.loadtxt(BUNNY / "points.xyz")
    init = icpbench.transform_motion(*np.loadtxt(BUNNY / "transform.txt"))
    return records[:, :3], records[:, 3:6], init


@pytest.fixture(scope="module")
def sparse(bunny):
    points, normals, init = bunny
    return points[::5].copy(), normals[::5].copy(), init


def run_program(args):
    """The program on a copy of the bunny: its standard output and --motion."""
    exe = os.environ["ICPBENCH_EXE"]
    with tempfile.TemporaryDirectory() as work:
        shutil.copytree(BUNNY, pathlib.Path(work) / "data")
        out = subprocess.run([exe, "--motion", "motion.txt", *args], cwd=work, check=True,
                             capture_output=True, text=True).stdout
        motion = np.loadtxt(pathlib.Path(work) / "motion.txt")
    return out, motion


@pytest.mark.parametrize("args,solver", [(["4", "pl2"], "external"), (["3", "p1h", "0.02"], "external"),
                                         (["--solver", "ipm", "3", "pli"], "ipm"),
                                         (["--trim", "0.7", "3", "p2t"], "external"),
                                         (["--stop-rotation", "0.5", "--stop-rms-change", "0.5", "30", "pl2"],
                                          "external"),
                                         (["3", "plcauchy", "0.01"], "external"),
                                         (["--gicp-neighbours", "12", "3", "plgicp"], "external"),
                                         (["3", "plsym"], "external")])
def test_same_numbers_as_the_program(bunny, args, solver):
    points, normals, init = bunny
    out, program_motion = run_program(args)
    method_at = args.index(next(a for a in args if a in {m["code"] for m in icpbench.methods()}))
    code, passes = args[method_at], int(args[method_at - 1])
    param = float(args[method_at + 1]) if method_at + 1 < len(args) else None
    trim = float(args[args.index("--trim") + 1]) if "--trim" in args else 1.0
    stop = {name.replace("-", "_")[2:]: float(args[args.index(name) + 1])
            for name in ("--stop-rotation", "--stop-translation", "--stop-rms-change") if name in args}
    neighbours = int(args[args.index("--gicp-neighbours") + 1]) if "--gicp-neighbours" in args else 20
    # The program's moving copy carries the model's normals.
    r = icpbench.align(points, points, code, param=param, passes=passes, init=init, solver=solver,
                       model_normals=normals, trim=trim, moving_normals=normals,
                       gicp_neighbours=neighbours, **stop)
    assert r.converged == bool(stop) and (len(r.rms) < passes + 1) == bool(stop)
    printed = re.findall(r"^RMS:(.*)$", out, re.M)
    # The program prints with six significant digits (C++'s default format).
    assert printed == [f"{x:g}" for x in r.rms]
    # The program's motion is the steps' part; ours includes the misalignment.
    np.testing.assert_allclose(r.motion, program_motion @ init, rtol=0, atol=1e-12)


@pytest.mark.parametrize("method", [m["code"] for m in icpbench.methods()])
def test_every_method_runs(sparse, method):
    points, normals, init = sparse
    # Kernels: the tools' default scale, 5 % of the bounding-box diagonal.
    scale = 0.05 * np.linalg.norm(points.max(axis=0) - points.min(axis=0))
    param = {"huber": 0.01, "reweighted": 1.5, "kernel": scale}.get(
        next(m["family"] for m in icpbench.methods() if m["code"] == method))
    r = icpbench.align(points, points, method, param=param, passes=3, init=init, model_normals=normals,
                       moving_normals=normals)
    assert r.rms.shape == (4,) and r.step_seconds.shape == (3,) and len(r.statuses) == 3
    assert np.isfinite(r.motion).all()
    assert r.rms[-1] < r.rms[0]
    assert r.statuses[0] == "ok"


def test_step_recovers_a_known_motion(sparse):
    points, normals, _ = sparse
    angle, axis = 1e-3, np.array([1.0, 2.0, 2.0]) / 3
    K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    R = np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K
    t = np.array([1e-3, -2e-3, 5e-4])
    moving = (points - t) @ R  # R^T (q - t) per row: the step must be (R, t)
    extras = {"moving_normals": normals @ R,  # R^T n per row, turned with the moving points
              "model_covariances": icpbench.covariances(points),
              "moving_covariances": icpbench.covariances(moving)}
    for method in ("p2", "pl1", "pi", "pcauchy", "plwelsch", "plgicp", "plsym"):
        param = 0.05 if method in ("pcauchy", "plwelsch") else None
        s = icpbench.step(points, moving, method, param=param, normals=normals, **extras)
        assert s.status == "ok"
        expected = np.eye(4)
        expected[:3, :3], expected[:3, 3] = R, t
        exact = method in ("p2", "pcauchy")  # closed forms; the others are linearised
        np.testing.assert_allclose(s.motion, expected, atol=1e-12 if exact else 1e-5)


def test_covariances_from_the_nearest_points(sparse):
    points = sparse[0][:200]
    k = 7
    C = icpbench.covariances(points, k)
    assert C.shape == (200, 3, 3)
    for i in range(0, 200, 13):
        # The k nearest by sorting every distance, their covariance, regularised to a plane.
        near = points[np.argsort(((points - points[i]) ** 2).sum(axis=1))[:k]]
        values, vectors = np.linalg.eigh(np.cov(near.T, bias=True))
        e1, s = vectors[:, 0], (values[1] + values[2]) / 2
        np.testing.assert_allclose(C[i], s * (np.eye(3) - (1 - 1e-3) * np.outer(e1, e1)),
                                   rtol=0, atol=1e-9 * s)


def test_bad_input_raises_value_error(sparse):
    points, normals, _ = sparse
    bad = points.copy()
    bad[3, 1] = np.nan
    cases = [
        (lambda: icpbench.align(points[:, :2], points), "N x 3"),
        (lambda: icpbench.align(points, bad, "p2"), "finite"),
        (lambda: icpbench.align(points, points, "pl1"), "normals"),
        (lambda: icpbench.align(points, points, "p3"), "unknown method"),
        (lambda: icpbench.align(points, points, "prw"), "needs param"),
        (lambda: icpbench.align(points, points, "p1h", param=-1), "Huber"),
        (lambda: icpbench.align(points, points, "p2", solver="cplex"), "solver"),
        (lambda: icpbench.align(points, points, "p2", init=np.eye(3)), "4 x 4"),
        (lambda: icpbench.align(points, points, "p2", trim=0), "trim"),
        (lambda: icpbench.align(points, np.zeros((0, 3)), "p2"), "at least one"),
        (lambda: icpbench.step(points, points[1:], "p2"), "as many rows"),
        (lambda: icpbench.step(points, points, "pl2"), "normals"),
        (lambda: icpbench.align(points, points, "plsym", model_normals=normals), "moving_normals"),
        (lambda: icpbench.step(points, points, "plgicp", normals=normals), "covariances"),
        (lambda: icpbench.align(points, points, "ptukey", param=0), "kernel scale"),
        (lambda: icpbench.covariances(points, 0), "neighbours"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


def test_motions_the_program_refuses_raise_value_error(sparse):
    points, normals, init = sparse
    shear = np.eye(4)
    shear[0, 1] = 1e-3
    reflection = np.diag([1.0, 1.0, -1.0, 1.0])
    scaled = np.diag([2.0, 2.0, 2.0, 1.0])
    flat = np.zeros((4, 4))
    flat[3, 3] = 1
    cases = [(scaled, "det R is 8|R\\^T R differs from the identity by 3"),
             (shear, "R\\^T R differs from the identity by 0.001"),
             (reflection, "det R is -1, off 1 by 2 .*: a reflection"),
             (flat, "R\\^T R differs from the identity by 1")]
    for matrix, deviation in cases:
        with pytest.raises(ValueError, match="init is not a rigid motion: (%s)" % deviation):
            icpbench.align(points, points, "p2", passes=1, init=matrix)
    # Off by rounding only, as a matrix printed with 7 digits is: accepted.
    rounded = init.copy()
    rounded[:3, :3] *= 1 + 3e-7
    assert icpbench.align(points, points, "p2", passes=1, init=rounded).statuses == ["ok"]
    for bad in (np.nan, np.inf):
        with pytest.raises(ValueError, match="finite"):
            icpbench.transform_motion(bad, 0, 0, 0, 0, 0)
        with pytest.raises(ValueError, match="finite"):
            icpbench.transform_motion(0, 0, 0, 0, 0, bad)
    # A subnormal kernel scale: Huber's weights k / |r| changed with it.
    for k in (1e-320, 5e-324):
        with pytest.raises(ValueError, match="kernel scale .*normal number"):
            icpbench.align(points, points, "phuber", param=k, passes=1)
        with pytest.raises(ValueError, match="kernel scale .*normal number"):
            icpbench.step(points, points, "plhuber", param=k, normals=normals)


def test_steps_that_cannot_be_computed_fail(sparse):
    """A pure translation t of the model: every linearised step below gives
    exactly t where it can be computed at all; where the numbers overflow or
    the covariances are no covariances, the status says failed (it used to be
    the identity with status ok)."""
    points, normals, _ = sparse
    t = np.array([1e-3, -2e-3, 5e-4])
    moving = points - t
    expected = np.eye(4)
    expected[:3, 3] = t
    eye = np.broadcast_to(np.eye(3), (len(points), 3, 3))

    def gicp(c):
        return icpbench.step(points, moving, "plgicp", normals=normals, model_covariances=c * eye,
                             moving_covariances=c * eye)

    def plane(method, scale):
        return icpbench.step(points, moving, method, normals=normals * scale, moving_normals=normals * scale)

    computed = [gicp(1.0), gicp(1e-150), gicp(1e150), plane("pl2", 1e100), plane("plsym", 1e100)]
    for s in computed:
        assert s.status == "ok"
        np.testing.assert_allclose(s.motion, expected, rtol=0, atol=1e-12)
    failed = [(gicp(0.0), "positive definite"), (gicp(-1.0), "positive definite"),
              (plane("pl2", 1e300), "not finite"), (plane("plsym", 1e200), "not finite")]
    for s, why in failed:
        assert s.status.startswith("failed: ") and why in s.status, s.status
        assert np.array_equal(s.motion, np.eye(4))
    # A plane leaves directions free: the step moves along its normal only, as before.
    grid = np.array([[x, y, 0.0] for x in range(5) for y in range(5)])
    up = np.tile([0.0, 0.0, 1.0], (len(grid), 1))
    s = icpbench.step(grid, grid - [0, 0, 0.01], "pl2", normals=up)
    assert s.status == "ok"
    np.testing.assert_allclose(s.motion[:3, 3], [0, 0, 0.01], rtol=0, atol=1e-14)
    np.testing.assert_allclose(s.motion[:3, :3], np.eye(3), rtol=0, atol=1e-14)


def test_threads_give_the_sequential_results(sparse, bunny):
    points, normals, init = sparse
    jobs = [("p2", None, points, normals), ("pl1", None, points, normals), ("p1h", 0.01, points, normals),
            ("pli", None, points, normals), ("pl2", None, bunny[0], bunny[1])] * 2

    def run(job):
        code, param, p, n = job
        r = icpbench.align(p, p, code, param=param, passes=5, init=init, model_normals=n)
        return r.motion, r.rms

    sequential = [run(job) for job in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        concurrent_results = list(pool.map(run, jobs))
    for (m1, r1), (m2, r2) in zip(sequential, concurrent_results):
        assert np.array_equal(m1, m2) and np.array_equal(r1, r2)


INTERRUPTED_SCRIPT = """
import sys
import numpy as np
import icpbench
records = np.loadtxt(sys.argv[1])
init = icpbench.transform_motion(0.1, 0.05, 0, 0.01, 0, 0)
print("started", flush=True)
try:
    icpbench.align(records[:, :3], records[:, :3], sys.argv[2], passes=4294967295, init=init,
                   solver=sys.argv[3])
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
finally:
    print("finally", flush=True)
"""


@pytest.mark.parametrize("method,solver,group", [("p2", "ipm", False), ("p1", "external", False),
                                                 ("p1", "external", True)])
def test_ctrl_c_raises_keyboard_interrupt(tmp_path, method, solver, group):
    """SIGINT to the interpreter (or, as a terminal's Ctrl-C, to its process
    group) while align runs: KeyboardInterrupt, finally runs, csdp's scratch
    folder is gone. Built-in methods used to raise only when align returned
    (here: never); with csdp the interpreter died of the signal, exit 130."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_SCRIPT, str(BUNNY / "points.xyz"),
                              method, solver], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env, start_new_session=True)
    try:
        assert child.stdout.readline() == "started\n"
        # With csdp: once its problem is written, i.e. while it runs.
        for _ in range(600):
            if solver == "ipm" or list(scratch.glob("icpbench-*/prob.dat-s")):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        if group:
            os.killpg(child.pid, signal.SIGINT)
        else:
            os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=60)  # a bound, not a measure: it used to never end
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out == "KeyboardInterrupt\nfinally\n"
    assert list(scratch.iterdir()) == []


def test_methods_table():
    table = icpbench.methods()
    assert [m["code"] for m in table] == ["p2", "p2t", "p1", "pi", "prw", "prwt", "p1h",
                                          "pl2", "pl1", "pli", "plrw", "pl1h",
                                          "pcauchy", "pgm", "ptukey", "pwelsch", "phuber",
                                          "plcauchy", "plgm", "pltukey", "plwelsch", "plhuber",
                                          "plgicp", "plsym"]
    assert {m["residual"] for m in table} == {"point", "plane"}


def test_example_script_runs():
    out = subprocess.run([sys.executable, str(SOURCE / "examples" / "python" / "register_pair.py")],
                         check=True, capture_output=True, text=True).stdout
    assert "icpbench pl1" in out


def readme_python_blocks():
    text = (SOURCE / "README.md").read_text()
    section = text.split("## From Python", 1)[1].split("\n## ", 1)[0] if "## From Python" in text else ""
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.mark.parametrize("block", range(len(readme_python_blocks())))
def test_readme_examples_run(block, monkeypatch):
    monkeypatch.chdir(SOURCE)
    exec(compile(readme_python_blocks()[block], f"README block {block}", "exec"), {})


def test_matcher_choice(sparse):
    points, normals, init = sparse

    def run(**choice):
        r = icpbench.align(points, points, "pl2", passes=4, init=init, model_normals=normals, **choice)
        return r.motion, r.rms

    # No two model points are equally near a moving point here: the same pairs, the same numbers.
    ann = run(matcher="ann")
    for choice in ({}, {"matcher": "nanoflann", "threads": 3}):
        motion, rms = run(**choice)
        assert np.array_equal(motion, ann[0]) and np.array_equal(rms, ann[1])
    for choice, message in (({"matcher": "flann"}, "matcher"), ({"threads": 0}, "thread"),
                            ({"matcher": "ann", "threads": 2}, "nanoflann")):
        with pytest.raises(ValueError, match=message):
            run(**choice)
