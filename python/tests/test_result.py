"""What align() reports beside the motion, in Open3D's terms: fitness, inlier
RMSE, correspondences and the information matrix against brute force and
Open3D itself; the motions and the stop reason; the clouds by keyword; and
the program's --information against the module."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

import icpbench

SOURCE = pathlib.Path(os.environ.get("ICPBENCH_SOURCE", pathlib.Path(__file__).resolve().parents[2]))
BUNNY = SOURCE / "examples" / "bunny" / "data"


@pytest.fixture(scope="module")
def pair():
    """A small model, and 40 of its points displaced a little plus 6 far away."""
    rng = np.random.default_rng(7)
    model = rng.uniform(-1, 1, size=(60, 3))
    angle = 0.02
    c, s = np.cos(angle), np.sin(angle)
    R = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    moving = model[:40] @ R.T + [0.01, -0.02, 0.015] + rng.normal(scale=0.005, size=(40, 3))
    far = np.array([[3.0 + k, -3.0, 2.5] for k in range(6)])
    return model, np.vstack([moving, far])


def brute_force(model, moving, motion):
    """Nearest model row of every moving row at the motion, and the distance."""
    moved = moving @ motion[:3, :3].T + motion[:3, 3]
    d = np.linalg.norm(moved[:, None, :] - model[None, :, :], axis=2)
    nearest = d.argmin(axis=1)
    return nearest, d[np.arange(len(moving)), nearest]


@pytest.mark.parametrize("max_distance", [None, 0.1])
def test_final_pairs_against_brute_force(pair, max_distance):
    model, moving = pair
    r = icpbench.align(model, moving, "p2", passes=4, max_distance=max_distance)
    nearest, distance = brute_force(model, moving, r.motion)
    inside = distance <= (max_distance or np.inf)
    assert inside.sum() == (40 if max_distance else 46)
    np.testing.assert_array_equal(r.correspondences,
                                  np.column_stack([np.flatnonzero(inside), nearest[inside]]))
    np.testing.assert_allclose(r.correspondence_distances, distance[inside], rtol=0, atol=1e-9)
    assert r.fitness == inside.sum() / len(moving)
    assert r.inlier_rmse == pytest.approx(np.sqrt(np.mean(distance[inside] ** 2)), abs=1e-12)


@pytest.mark.parametrize("max_distance", [None, 0.1])
def test_information_is_open3d_s(pair, max_distance):
    o3d = pytest.importorskip("open3d")
    model, moving = pair
    model = model + [1000.0, -500.0, 200.0]  # far off: the loop works in a shifted frame
    moving = moving + [1000.0, -500.0, 200.0]
    r = icpbench.align(target=model, source=moving, method="p2", passes=4, max_distance=max_distance)

    def cloud(x):
        c = o3d.geometry.PointCloud()
        c.points = o3d.utility.Vector3dVector(x)
        return c

    theirs = o3d.pipelines.registration.get_information_matrix_from_point_clouds(
        cloud(moving), cloud(model), max_distance or 1e9, r.motion)
    np.testing.assert_allclose(r.information, theirs, rtol=0, atol=1e-9 * np.abs(theirs).max())
    # Open3D's own fitness and inlier RMSE at that motion.
    evaluation = o3d.pipelines.registration.evaluate_registration(
        cloud(moving), cloud(model), max_distance or 1e9, r.motion)
    assert r.fitness == pytest.approx(evaluation.fitness, abs=1e-15)
    assert r.inlier_rmse == pytest.approx(evaluation.inlier_rmse, rel=1e-9)
    theirs_pairs = np.asarray(evaluation.correspondence_set)  # in the order its threads found them
    np.testing.assert_array_equal(r.correspondences, theirs_pairs[np.argsort(theirs_pairs[:, 0])])


def test_motions_and_stop_reason(pair):
    model, moving = pair
    plain = icpbench.align(model, moving, "p2", passes=5)
    ruled = icpbench.align(model, moving, "p2", passes=5, stop_translation=100.0)
    assert (plain.stop_reason, plain.converged, plain.motions.shape) == ("passes", False, (6, 4, 4))
    # Every step moves less than 100: the rule ends the loop after the first.
    assert (ruled.stop_reason, ruled.converged, ruled.motions.shape) == ("rules", True, (2, 4, 4))
    for r in (plain, ruled):
        np.testing.assert_array_equal(r.motions[-1], r.motion)
        np.testing.assert_array_equal(r.motions[0], np.eye(4))


def test_clouds_by_keyword(pair):
    model, moving = pair
    expected = icpbench.align(model, moving, "p2", passes=2).motion
    for kwargs in ({"model": model, "moving": moving}, {"moving": moving, "model": model},
                   {"target": model, "source": moving}, {"source": moving, "target": model}):
        np.testing.assert_array_equal(icpbench.align(method="p2", passes=2, **kwargs).motion, expected)
    np.testing.assert_array_equal(icpbench.align(model, moving=moving, method="p2", passes=2).motion,
                                  expected)
    # The other parameters by position still follow the clouds.
    np.testing.assert_array_equal(icpbench.align(model, moving, "p2", None, 2).motion, expected)


@pytest.mark.parametrize("call,message", [
    (lambda m, p: icpbench.align(m, p, model=m), "model twice"),
    (lambda m, p: icpbench.align(m, p, moving=p), "moving cloud twice"),
    (lambda m, p: icpbench.align(m, source=p), "not a mixture"),
    (lambda m, p: icpbench.align(m, p, target=m), "not a mixture"),
    (lambda m, p: icpbench.align(model=m, source=p), "not a mixture"),
    (lambda m, p: icpbench.align(moving=p, target=m), "not a mixture"),
    (lambda m, p: icpbench.align(source=p), "needs target"),
    (lambda m, p: icpbench.align(target=m), "needs source"),
    (lambda m, p: icpbench.align(m), "missing the moving cloud"),
    (lambda m, p: icpbench.align(moving=p), "missing the model"),
])
def test_clouds_given_twice_or_mixed_raise_type_error(pair, call, message):
    model, moving = pair
    with pytest.raises(TypeError, match=message):
        call(model, moving)


def test_plgicp_needs_no_model_normals(pair):
    model, moving = pair
    normals = np.tile([0.0, 0.0, 1.0], (len(model), 1))
    without = icpbench.align(model, moving[:40], "plgicp", passes=3, gicp_neighbours=8)
    with_normals = icpbench.align(model, moving[:40], "plgicp", passes=3, gicp_neighbours=8,
                                  model_normals=normals)
    np.testing.assert_array_equal(without.motion, with_normals.motion)  # they are not read
    assert without.rms[-1] < without.rms[0]
    with pytest.raises(ValueError, match="model_normals"):
        icpbench.align(model, moving, "pl2")


def test_program_information_is_the_module_s():
    records = np.loadtxt(BUNNY / "points.xyz")
    points, normals = records[:, :3], records[:, 3:6]
    init = icpbench.transform_motion(*np.loadtxt(BUNNY / "transform.txt"))
    with tempfile.TemporaryDirectory() as work:
        shutil.copytree(BUNNY, pathlib.Path(work) / "data")
        subprocess.run([os.environ["ICPBENCH_EXE"], "--max-distance", "0.3", "--information",
                        "information.txt", "2", "pl2"], cwd=work, check=True, capture_output=True)
        text = (pathlib.Path(work) / "information.txt").read_text()
    rows = [line.split() for line in text.splitlines()]
    assert [len(row) for row in rows] == [6] * 6
    program = np.array(rows, dtype=float)
    np.testing.assert_array_equal(program, program.T)
    assert np.linalg.eigvalsh(program).min() >= -1e-9 * np.abs(program).max()
    r = icpbench.align(points, points, "pl2", passes=2, init=init, model_normals=normals,
                       max_distance=0.3)
    assert 0 < r.fitness < 1  # the distance rejects some pairs
    np.testing.assert_allclose(program, r.information, rtol=0, atol=1e-9 * np.abs(program).max())
