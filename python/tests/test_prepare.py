"""Preparation (downsampling, normals, covariances) against Open3D and by
hand, and icpbench.Target against align() on the arrays, alone and shared by
threads."""
import concurrent.futures
import os
import pathlib

import numpy as np
import pytest

import icpbench

SOURCE = pathlib.Path(os.environ.get("ICPBENCH_SOURCE", pathlib.Path(__file__).resolve().parents[2]))
BUNNY = SOURCE / "examples" / "bunny" / "data"


@pytest.fixture(scope="module")
def bunny():
    records = np.loadtxt(BUNNY / "points.xyz")
    init = icpbench.transform_motion(*np.loadtxt(BUNNY / "transform.txt"))
    return records[:, :3].copy(), records[:, 3:6].copy(), init


@pytest.fixture(scope="module")
def o3d():
    return pytest.importorskip("open3d")


def o3d_cloud(o3d, points, normals=None):
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    if normals is not None:
        cloud.normals = o3d.utility.Vector3dVector(normals)
    return cloud


def rows_as_set(a):
    """Rows sorted lexicographically, for comparing sets of points."""
    return a[np.lexsort(a.T[::-1])]


@pytest.mark.parametrize("voxel", [0.1, 0.3, 0.77])
def test_voxel_centroids_are_open3ds(o3d, bunny, voxel):
    points, normals, _ = bunny
    # Far from the origin too: the grid starts at the cloud's corner either way.
    for offset in (0.0, 1000.0):
        p = points + offset
        ours, our_normals = icpbench.voxel_down_sample(p, voxel, normals=normals)
        theirs = o3d_cloud(o3d, p, normals).voxel_down_sample(voxel)
        their_points, their_normals = np.asarray(theirs.points), np.asarray(theirs.normals)
        assert ours.shape == their_points.shape
        a, b = np.lexsort(ours.T[::-1]), np.lexsort(their_points.T[::-1])
        np.testing.assert_allclose(ours[a], their_points[b], rtol=0, atol=1e-12 * max(1, offset))
        # Open3D averages the normals without rescaling them.
        expected = their_normals[b] / np.linalg.norm(their_normals[b], axis=1, keepdims=True)
        np.testing.assert_allclose(our_normals[a], expected, rtol=0, atol=1e-12)
    assert icpbench.voxel_down_sample(points, voxel).shape == ours.shape


def angles_up_to_sign(a, b):
    """Degrees between the rows' lines, accurate near 0."""
    return np.degrees(np.arctan2(np.linalg.norm(np.cross(a, b), axis=1), np.abs(np.sum(a * b, axis=1))))


def test_normals_are_open3ds(o3d, bunny):
    points = bunny[0]
    viewpoint = np.array([0.3, 0.4, 1.0])
    cloud = o3d_cloud(o3d, points)
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(knn=20))
    theirs = np.asarray(cloud.normals).copy()
    ours = icpbench.estimate_normals(points, neighbours=20)
    np.testing.assert_allclose(np.linalg.norm(ours, axis=1), 1, atol=1e-12)
    assert np.max(angles_up_to_sign(ours, theirs)) < 1e-6
    cloud.orient_normals_towards_camera_location(viewpoint)
    oriented = icpbench.estimate_normals(points, neighbours=20, toward=viewpoint)
    np.testing.assert_allclose(oriented, np.asarray(cloud.normals), rtol=0, atol=1e-9)
    assert np.all(np.sum(oriented * (viewpoint - points), axis=1) >= 0)


def test_farthest_points_are_open3ds(o3d, bunny):
    points = bunny[0][::7]
    ours = icpbench.farthest_point_down_sample(points, 50)
    # The same points; Open3D returns them in cloud order, icpbench in the order chosen.
    theirs = np.asarray(o3d_cloud(o3d, points).farthest_point_down_sample(50).points)
    np.testing.assert_array_equal(rows_as_set(ours), rows_as_set(theirs))
    np.testing.assert_array_equal(ours[0], points[0])


def test_down_samplers_keep_rows_and_normals(bunny):
    points, normals, _ = bunny
    picked, picked_normals = icpbench.random_down_sample(points, 100, seed=3, normals=normals)
    rows = {tuple(r): i for i, r in enumerate(points)}
    index = [rows[tuple(r)] for r in picked]
    assert index == sorted(set(index)) and len(index) == 100
    np.testing.assert_array_equal(picked_normals, normals[index])
    np.testing.assert_array_equal(icpbench.random_down_sample(points, 100, seed=3), picked)
    assert not np.array_equal(icpbench.random_down_sample(points, 100, seed=4), picked)
    far, far_normals = icpbench.farthest_point_down_sample(points, 10, start=5, normals=normals)
    np.testing.assert_array_equal(far[0], points[5])
    np.testing.assert_array_equal(far_normals, normals[[rows[tuple(r)] for r in far]])


def test_normals_of_a_plane_and_orientations():
    rng = np.random.default_rng(4)
    uv = rng.uniform(-1, 1, (400, 2))
    normal = np.array([2.0, -1.0, 2.0]) / 3
    u = np.array([1.0, 2.0, 0.0]) / np.sqrt(5)
    v = np.cross(normal, u)
    plane = uv[:, :1] * u + uv[:, 1:] * v + [10, 20, 30]
    for kwargs in ({}, {"neighbours": 8}, {"radius": 0.3}):
        assert np.max(angles_up_to_sign(icpbench.estimate_normals(plane, **kwargs),
                                        np.tile(normal, (400, 1)))) < 1e-6
    along = icpbench.estimate_normals(plane, direction=-normal)
    np.testing.assert_allclose(along, np.tile(-normal, (400, 1)), atol=1e-9)
    flipped = icpbench.orient_normals(plane, -along, direction=-normal)
    np.testing.assert_array_equal(flipped, along)


def test_covariances_are_the_step_ones(bunny):
    points = bunny[0][::10]
    c = icpbench.estimate_covariances(points, neighbours=9)
    assert c.shape == (len(points), 3, 3)
    np.testing.assert_array_equal(c, icpbench.covariances(points, 9))


def test_bad_arguments_raise_value_error(bunny):
    points, normals, _ = bunny
    bad = points[:50].copy()
    bad[3, 2] = np.inf
    cases = [
        (lambda: icpbench.voxel_down_sample(points, 0), "voxel"),
        (lambda: icpbench.voxel_down_sample(points, -0.1), "voxel"),
        (lambda: icpbench.voxel_down_sample(points, np.nan), "voxel"),
        (lambda: icpbench.voxel_down_sample(bad, 0.1), "finite"),
        (lambda: icpbench.voxel_down_sample(points, 0.1, normals=normals[:5]), "normals"),
        (lambda: icpbench.random_down_sample(points, len(points) + 1), "count"),
        (lambda: icpbench.farthest_point_down_sample(points, 3, start=len(points)), "start"),
        (lambda: icpbench.farthest_point_down_sample(bad, 3), "finite"),
        (lambda: icpbench.estimate_normals(points, neighbours=2), "neighbours"),
        (lambda: icpbench.estimate_normals(points, radius=0), "radius"),
        (lambda: icpbench.estimate_normals(points, neighbours=5, radius=0.1), "not both"),
        (lambda: icpbench.estimate_normals(bad), "finite"),
        (lambda: icpbench.estimate_normals(points, toward=[0, np.nan, 0]), "finite"),
        (lambda: icpbench.estimate_normals(points, direction=[0, 0, 0]), "direction"),
        (lambda: icpbench.estimate_normals(points, toward=[0, 0, 1], away_from_centroid=True), "at most one"),
        (lambda: icpbench.estimate_covariances(points, 0), "neighbours"),
        (lambda: icpbench.Target(bad), "finite"),
        (lambda: icpbench.Target(points, normals=normals[:5]), "normals"),
        (lambda: icpbench.Target(points, covariances=np.zeros((3, 3, 3))), "one per point"),
        (lambda: icpbench.align(icpbench.Target(points), points, "pl2"), "normals"),
        (lambda: icpbench.align(icpbench.Target(points, normals), points, "pl2", model_normals=normals),
         "model_normals"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
    with pytest.raises(TypeError, match="Target"):
        icpbench.align("bunny", points)


def test_target_gives_the_arrays_results(bunny):
    points, normals, init = bunny
    model, moving, moving_normals = points[::2], points[1::4], normals[1::4]
    target = icpbench.Target(model, normals=normals[::2])
    assert len(target) == len(model) and target.has_normals and not target.has_covariances
    for method, param in (("p2", None), ("pl1", None), ("plwelsch", 0.01), ("plgicp", None), ("plsym", None)):
        kwargs = dict(param=param, passes=4, init=init, moving_normals=moving_normals)
        a = icpbench.align(target, moving, method, **kwargs)
        b = icpbench.align(model, moving, method, model_normals=normals[::2], **kwargs)
        assert np.array_equal(a.motion, b.motion) and np.array_equal(a.rms, b.rms), method
    # Given covariances stand for the computed ones, whatever gicp_neighbours says of the model's.
    given = icpbench.Target(model, normals[::2], covariances=icpbench.covariances(model, 12))
    assert given.has_covariances
    kwargs = dict(passes=4, init=init)
    a = icpbench.align(given, moving, "plgicp", gicp_neighbours=12, **kwargs)
    b = icpbench.align(model, moving, "plgicp", gicp_neighbours=12, model_normals=normals[::2], **kwargs)
    assert np.array_equal(a.motion, b.motion) and np.array_equal(a.rms, b.rms)
    other = icpbench.Target(model, normals[::2], covariances=icpbench.covariances(model, 30))
    c = icpbench.align(other, moving, "plgicp", gicp_neighbours=12, **kwargs)
    assert not np.array_equal(c.rms, b.rms)


def test_target_shared_by_threads(bunny):
    points, normals, init = bunny
    target = icpbench.Target(points[::3], normals=normals[::3])
    moving = points[1::3]
    jobs = [("plgicp", 0.0), ("pl2", 0.0), ("plgicp", 0.001), ("p2", 0.002), ("plgicp", 0.003)] * 2

    def start(dx):
        s = init.copy()
        s[0, 3] += dx
        return s

    def run(job):
        method, dx = job
        r = icpbench.align(target, moving, method, passes=4, init=start(dx))
        return r.motion, r.rms

    # Sequential on a Target of its own, whose covariances are computed here.
    own = icpbench.Target(points[::3], normals=normals[::3])
    sequential = [icpbench.align(own, moving, m, passes=4, init=start(dx)) for m, dx in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        shared = list(pool.map(run, jobs))
    for s, (motion, rms) in zip(sequential, shared):
        assert np.array_equal(s.motion, motion) and np.array_equal(s.rms, rms)
