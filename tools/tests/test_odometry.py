"""icpbench-odometry: the drift metrics against hand-computed values on
synthetic trajectories, and a short sequence of a synthetic scene chained
with pl2 (and Open3D's point-to-plane when installed) back to its poses."""

import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from helpers import BIN_DIR

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import icpbench_odometry as odometry  # noqa: E402

try:
    import numpy as np
except ImportError:  # the whole file needs it
    np = None

TOOL = os.path.join(BIN_DIR, "icpbench-odometry")


def rz(degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]])


def pose(R, t):
    T = np.eye(4)
    T[:3, :3], T[:3, 3] = R, t
    return T


def straight(frames, step=1.0):
    return [pose(np.eye(3), (step * k, 0, 0)) for k in range(frames)]


@unittest.skipIf(np is None, "numpy is not importable")
class DriftMetrics(unittest.TestCase):
    def test_relative_errors_of_a_known_drift(self):
        truth = straight(11)  # length 10, segments of 1 to 5
        lengths = [1, 2, 3, 4, 5]
        cases = [
            # Every step 2 % long: 2 % on every segment, no rotation.
            ("scale", odometry.chain(truth[0], [pose(np.eye(3), (1.02, 0, 0))] * 10), 2.0, 0.0),
            # Every unit a turn of 0.5 degrees: 0.5 degrees per unit on every segment.
            ("turn", odometry.chain(truth[0], [pose(rz(0.5), (1, 0, 0))] * 10), None, 0.5),
        ]
        for what, estimate, t_expected, r_expected in cases:
            with self.subTest(what):
                errors = odometry.relative_errors(estimate, truth, lengths)
                for L in lengths:
                    n, t, r = errors[L]
                    self.assertEqual(n, 11 - L)  # first frames 0 .. 10 - L
                    if t_expected is not None:
                        self.assertAlmostEqual(t, t_expected, places=9)
                    self.assertAlmostEqual(r, r_expected, places=9)
                t_mean, r_mean = odometry.mean_relative_errors(errors)
                self.assertAlmostEqual(r_mean, r_expected, places=9)
        # No segment reaches beyond the path.
        self.assertEqual(odometry.relative_errors(truth, truth, [10.5])[10.5], (0, None, None))
        self.assertEqual(odometry.mean_relative_errors({10.5: (0, None, None)}), (None, None))

    def test_absolute_trajectory_error(self):
        rng = np.random.default_rng(3)
        truth = [pose(rz(10 * k), (math.cos(k), math.sin(k), 0.1 * k)) for k in range(8)]
        G = pose(rz(37) @ np.array([[1, 0, 0], [0, 0, -1], [0, 1, 0.0]]), rng.normal(size=3))
        moved = [G @ T for T in truth]
        self.assertLess(odometry.absolute_trajectory_error(moved, truth), 1e-12)
        for L, (n, t, r) in odometry.relative_errors(moved, truth, [1, 2]).items():
            self.assertGreater(n, 0)
            self.assertLess(t, 1e-10)
            self.assertLess(r, 1e-6)  # the angle of a rotation 1e-16 off the identity
        # The corners of a square and of one 10 % larger about the same
        # centre: no rigid motion brings them closer than 0.1 sqrt(2) each.
        corners = [(1, 1), (-1, 1), (-1, -1), (1, -1)]
        square = [pose(np.eye(3), (x, y, 0)) for x, y in corners]
        larger = [pose(np.eye(3), (1.1 * x, 1.1 * y, 0)) for x, y in corners]
        self.assertAlmostEqual(odometry.absolute_trajectory_error(larger, square),
                               0.1 * math.sqrt(2), places=12)
        # The middle of three points on a line off it by d: the best shift
        # moves all three by d / 3 (no turn about the line helps), leaving
        # residuals d / 3, 2 d / 3, d / 3: an RMSE of sqrt(2 / 9) d.
        line = [pose(np.eye(3), (x, 0, 0)) for x in (-1, 0, 1)]
        off = [pose(np.eye(3), (x, 0, 0.3 if x == 0 else 0)) for x in (-1, 0, 1)]
        self.assertAlmostEqual(odometry.absolute_trajectory_error(off, line),
                               0.3 * math.sqrt(2 / 9), places=12)

    def test_poses_round_trip_and_refusals(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        truth = [pose(rz(10 * k), (k, 0.5 * k, 0)) for k in range(3)]
        path = os.path.join(d, "poses.txt")
        odometry.write_kitti_poses(path, truth)
        back = odometry.read_kitti_poses(path)
        self.assertEqual(len(back), 3)
        for a, b in zip(back, truth):
            self.assertTrue(np.array_equal(a, b))
        for text, message in [("1 2 3\n", "line 1 has 3 numbers"), ("", "no pose"),
                              ("1 0 0 0 0 1 0 0 0 0 1 x\n", "not a number")]:
            with open(path, "w") as f:
                f.write(text)
            with self.assertRaises(ValueError) as e:
                odometry.read_kitti_poses(path)
            self.assertIn(message, str(e.exception))


def scene(rng):
    """Points with normals on a floor, two walls, a box's side and a ball:
    every motion is pinned by some surface."""
    parts = []
    n = 700
    u, v = rng.uniform(-3, 3, n), rng.uniform(-3, 3, n)
    parts.append((np.c_[u, v, np.zeros(n)], np.tile([0, 0, 1.0], (n, 1))))
    h = rng.uniform(0, 2, n)
    parts.append((np.c_[np.full(n, 3.0), u, h], np.tile([-1.0, 0, 0], (n, 1))))
    parts.append((np.c_[v, np.full(n, 3.0), h], np.tile([0, -1.0, 0], (n, 1))))
    parts.append((np.c_[np.full(n // 2, -1.0), u[:n // 2] / 6 - 1, h[:n // 2] / 2],
                  np.tile([-1.0, 0, 0], (n // 2, 1))))
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    parts.append((np.array([1.0, -1.5, 1.0]) + 0.7 * d, d))
    return np.vstack([p for p, _ in parts]), np.vstack([q for _, q in parts])


def write_sequence(directory, frames, sigma, rng):
    """Scans of the scene in the frames of sensors moving along a bend,
    with range-like noise of sd `sigma` on each coordinate; poses.txt."""
    points, normals = scene(rng)
    truth = [pose(rz(4 * k), (0.25 * k - 1, 0.04 * k * k - 1, 0.5)) for k in range(frames)]
    os.makedirs(directory)
    for k, T in enumerate(truth):
        R, t = T[:3, :3], T[:3, 3]
        local = (points - t) @ R + rng.normal(scale=sigma, size=points.shape)
        np.savetxt(os.path.join(directory, "scan-%02d.xyz" % k), np.c_[local, normals @ R],
                   fmt="%.9g")
    odometry.write_kitti_poses(os.path.join(directory, "poses.txt"), truth)
    return truth


def open3d_importable():
    try:
        import open3d  # noqa: F401
        return True
    except ImportError:
        return False


@unittest.skipIf(np is None, "numpy is not importable")
@unittest.skipUnless(os.path.exists(TOOL), "icpbench-odometry is not built (ICPBENCH_BIN_DIR)")
class Sequence(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.sequence = os.path.join(self.dir, "seq")
        self.truth = write_sequence(self.sequence, 6, 1e-3, np.random.default_rng(7))

    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL] + list(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)

    def test_chains_the_poses_back(self):
        methods = ["pl2"] + (["open3d:pl2"] if open3d_importable() else [])
        for guess in ("identity", "constant-velocity"):
            with self.subTest(guess):
                out = os.path.join(self.dir, "out-" + guess)
                r = self.run_tool(self.sequence, "--out", out, "--methods", ",".join(methods),
                                  "--guess", guess, "--max-distance", "0.5")
                self.assertEqual(r.returncode, 0, r.stderr)
                for method in methods:
                    name = method.replace(":", "_")
                    estimate = odometry.read_kitti_poses(
                        os.path.join(out, "trajectories", name + ".txt"))
                    self.assertEqual(len(estimate), 6)
                    for k, (E, T) in enumerate(zip(estimate, self.truth)):
                        # Noise of 1e-3 on ~3000 points: far below these bounds.
                        self.assertLess(np.linalg.norm(E[:3, 3] - T[:3, 3]), 5e-3, (method, k))
                        self.assertLess(odometry.rotation_deg(E[:3, :3].T @ T[:3, :3]), 0.1,
                                        (method, k))
                with open(os.path.join(out, "odometry.csv")) as f:
                    rows = list(csv.DictReader(f))
                self.assertEqual([row["method"] for row in rows], methods)
                for row in rows:
                    self.assertEqual(row["failed"], "0")
                    self.assertLess(float(row["ate_rmse"]), 5e-3)
                    self.assertLess(float(row["translation_error_pct"]), 1)
                self.assertTrue(os.path.exists(os.path.join(out, "odometry.md")))
                self.assertTrue(os.path.exists(os.path.join(out, "segments.csv")))
                if shutil.which("gnuplot"):
                    self.assertTrue(os.path.exists(os.path.join(out, "trajectories.png")), r.stderr)

    def test_refusals_leave_out_alone(self):
        out = os.path.join(self.dir, "out")
        cases = [
            (["--methods", "nosuch"], 2, "unknown method 'nosuch'"),
            (["--methods", "pl2:3"], 2, "takes no parameter"),
            (["--methods", "plcauchy:-1"], 2, "must be > 0"),
            (["--methods", "pl2,pl2"], 2, "names a method twice"),
            (["--guess", "zero"], 2, "invalid choice"),
            (["--segments", "0.1,2"], 2, "at most 1"),
            (["--methods", "pl2"], 2, "holds 5 scans and 6 poses"),  # scan 5 removed
        ]
        for args, status, message in cases:
            with self.subTest(args):
                if "pl2" in args:
                    os.remove(os.path.join(self.sequence, "scan-05.xyz"))
                r = self.run_tool(self.sequence, "--out", out, *args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))
        # An output directory this program did not make is never emptied.
        os.makedirs(out)
        with open(os.path.join(out, "mine.txt"), "w") as f:
            f.write("keep\n")
        odometry.write_kitti_poses(os.path.join(self.sequence, "poses.txt"), self.truth[:5])
        r = self.run_tool(self.sequence, "--out", out)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(out, "mine.txt")))


if __name__ == "__main__":
    unittest.main()
