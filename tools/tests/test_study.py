"""The pieces of a sweep study checked on their own: random starts written
as icpbench's z-x-z angles, their seeds, the success summary and the
percentiles of a hand-made sweep.csv, and the bounding boxes read from
point-cloud files."""

import csv
import math
import os
import random
import struct
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import icpbench_study as study  # noqa: E402
import icpbench_tools as tools  # noqa: E402

from helpers import ToolTest, read_csv  # noqa: E402


def hamilton(p, q):
    w1, x1, y1, z1 = p
    w2, x2, y2, z2 = q
    return (w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2, w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
            w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2, w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2)


def icpbench_rotation(a0, a1, a2):
    """The misalignment rotation as icpbench builds it: unit quaternions
    qz(a0) qx(a1) qz(a2), multiplied left to right, then the matrix."""
    qz0 = (math.cos(a0 / 2), 0, 0, math.sin(a0 / 2))
    qx1 = (math.cos(a1 / 2), math.sin(a1 / 2), 0, 0)
    qz2 = (math.cos(a2 / 2), 0, 0, math.sin(a2 / 2))
    w, x, y, z = hamilton(hamilton(qz0, qx1), qz2)
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]


def rotate(axis, angle, v):
    """Rodrigues' formula applied to a vector."""
    c, s = math.cos(angle), math.sin(angle)
    k_dot_v = sum(a * b for a, b in zip(axis, v))
    cross = [axis[1] * v[2] - axis[2] * v[1], axis[2] * v[0] - axis[0] * v[2],
             axis[0] * v[1] - axis[1] * v[0]]
    return [v[i] * c + cross[i] * s + axis[i] * k_dot_v * (1 - c) for i in range(3)]


def normalised(v):
    n = math.sqrt(sum(c * c for c in v))
    return [c / n for c in v]


class ZxzAngles(unittest.TestCase):
    def test_axis_angle_starts_become_icpbench_angles_exactly(self):
        rng = random.Random(5)
        cases = [([0, 0, 1], 0.3), ([0, 0, -1], 2.0), ([1, 0, 0], 0.7), ([0, 1, 0], math.pi),
                 ([0, 0, 1], math.pi), ([1, 1, 0], math.pi), ([1e-13, 0, 1], 1.0),
                 ([0, 1e-13, -1], math.pi - 1e-9), ([1, 2, 3], 0.0), ([1, 2, 3], 1e-12),
                 ([3, -1, 2], math.radians(179.999999))]
        cases += [([rng.gauss(0, 1) for _ in range(3)], rng.uniform(0, math.pi))
                  for _ in range(300)]
        for axis, angle in cases:
            axis = normalised(axis)
            a = study.rotation_to_zxz(study.axis_angle_matrix(axis, angle))
            R = icpbench_rotation(*a)
            for e in ([1, 0, 0], [0, 1, 0], [0, 0, 1]):
                expected = rotate(axis, angle, e)
                got = [R[i][0] * e[0] + R[i][1] * e[1] + R[i][2] * e[2] for i in range(3)]
                self.assertLess(max(abs(g - x) for g, x in zip(got, expected)), 4e-15,
                                (axis, angle, a))

    def test_random_start_rotates_about_the_centre_and_shifts_it_by_the_length(self):
        centre = [-0.5, 3.8, 0.6]
        for seed in (1, 2, 3):
            numbers, axis, shift = study.random_start(seed, 40.0, 0.8, centre)
            R = icpbench_rotation(*numbers[:3])
            moved = [sum(R[i][k] * centre[k] for k in range(3)) + numbers[3 + i] for i in range(3)]
            self.assertAlmostEqual(math.dist(moved, centre), 0.8, delta=1e-12)
            self.assertAlmostEqual(math.acos(max(-1, min(1, (R[0][0] + R[1][1] + R[2][2] - 1) / 2))),
                                   math.radians(40), delta=1e-12)

    def test_start_directions_are_uniform_on_the_sphere(self):
        vectors = [study.unit_vector(*study.uniforms(seed, 2)) for seed in range(4000)]
        for k in range(3):
            # Mean 0 and mean square 1/3 per coordinate; 5 standard errors.
            self.assertLess(abs(sum(v[k] for v in vectors) / 4000), 5 * math.sqrt(1 / 3 / 4000))
            self.assertLess(abs(sum(v[k] ** 2 for v in vectors) / 4000 - 1 / 3),
                            5 * math.sqrt(4 / 45 / 4000))

    def test_seeds_depend_on_master_seed_data_set_and_start_only(self):
        self.assertEqual(study.derive_seed(1, "bunny", 3), study.derive_seed(1, "bunny", 3))
        seeds = {study.derive_seed(m, d, k) for m in (1, 2) for d in ("bunny", "dragon")
                 for k in range(1, 6)}
        self.assertEqual(len(seeds), 20)
        self.assertTrue(all(0 <= s < 2 ** 31 for s in seeds))


# A sweep of two methods, two angles and two outlier fractions, diagonal 10:
# success means rotation error < 1 degree and translation error < 0.1.
COLUMNS = ["dataset", "diagonal", "outliers", "start", "angle_deg", "method", "name", "code",
           "residual", "status", "rotation_error_deg", "translation_error", "total_time_s",
           "passes_asked", "options"]
ROWS = [
    # outliers 0, 10 degrees: pl2 2 of 3 (a rotation error of exactly 1 is not below 1),
    # p2 1 of 3 (a failed run counts, a skipped one does not)
    ("bunny", 10, 0, "a10", 10, "pl2", "PlaneL2", "pl2", "plane", "ok", 1e-12, 1e-13, 0.5),
    ("bunny", 10, 0, "a10", 10, "pl2", "PlaneL2", "pl2", "plane", "ok", 0.5, 0.05, 0.25),
    ("bunny", 10, 0, "a10", 10, "pl2", "PlaneL2", "pl2", "plane", "ok", 1.0, 0.0, 0.75),
    ("bunny", 10, 0, "a10", 10, "p2", "PointL2", "p2", "point", "ok", 0.0, 0.1, 1.0),
    ("bunny", 10, 0, "a10", 10, "p2", "PointL2", "p2", "point", "failed", "", "", ""),
    ("bunny", 10, 0, "a10", 10, "p2", "PointL2", "p2", "point", "ok", 0.2, 0.0999, 3.0),
    ("bunny", 10, 0, "", "", "p1", "PointL1", "p1", "point", "skipped", "", "", ""),
    # outliers 0, 60 degrees: nobody
    ("bunny", 10, 0, "a60", 60, "pl2", "PlaneL2", "pl2", "plane", "ok", 30.0, 2.0, 0.5),
    ("bunny", 10, 0, "a60", 60, "p2", "PointL2", "p2", "point", "ok", 50.0, 4.0, 0.5),
    # outliers 0.2, 10 degrees only
    ("bunny", 10, 0.2, "a10", 10, "pl2", "PlaneL2", "pl2", "plane", "ok", 0.9, 0.09, 2.0),
    ("bunny", 10, 0.2, "a10", 10, "p2", "PointL2", "p2", "point", "ok", 3.0, 0.5, 1.0),
]


class SweepSummary(ToolTest):
    def write_sweep(self):
        out = os.path.join(self.tmp, "study")
        os.makedirs(out)
        with open(os.path.join(out, "sweep.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(COLUMNS)
            for r in ROWS:
                w.writerow(list(r) + [8, "--simplex dual"])
        return out

    def summary(self, out):
        return {(r["outliers"], r["angle_deg"], r["method"]): r
                for r in read_csv(os.path.join(out, "summary.csv"))}

    def test_success_rates_and_medians_per_method_and_level(self):
        out = self.write_sweep()
        proc = self.run_tool("icpbench-sweep", ["--summarize", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        s = self.summary(out)
        expected = {  # runs, successes, failed, median rotation, translation, time
            ("0", "10", "pl2"): (3, 2, 0, 0.5, 1e-13, 0.5),
            ("0", "10", "p2"): (3, 1, 1, 0.1, 0.09995, 2.0),
            ("0", "60", "pl2"): (1, 0, 0, 30.0, 2.0, 0.5),
            ("0", "60", "p2"): (1, 0, 0, 50.0, 4.0, 0.5),
            ("0.2", "10", "pl2"): (1, 1, 0, 0.9, 0.09, 2.0),
            ("0.2", "10", "p2"): (1, 0, 0, 3.0, 0.5, 1.0),
        }
        self.assertEqual(set(s), set(expected))
        for key, (runs, successes, failed, rotation, translation, time) in expected.items():
            r = s[key]
            with self.subTest(level=key):
                self.assertEqual((int(r["runs"]), int(r["successes"]), int(r["failed"])),
                                 (runs, successes, failed))
                self.assertAlmostEqual(float(r["success_rate"]), successes / runs, places=5)
                self.assertAlmostEqual(float(r["median_rotation_error_deg"]), rotation, places=5)
                self.assertAlmostEqual(float(r["median_translation_error"]), translation, places=5)
                self.assertAlmostEqual(float(r["median_time_s"]), time, places=5)
        with open(os.path.join(out, "summary.md")) as f:
            md = f.read()
        for text in ("## bunny, outliers 0\n", "## bunny, outliers 0.2\n",
                     "| PlaneL2 (pl2) | 67 % (2/3) | 0 % (0/1) |", "| PointL2 (p2) | 33 % (1/3) |",
                     "8 passes", "GLPK dual simplex", "rotation error < 1 deg",
                     "translation error < 0.01 x bounding-box diagonal"):
            self.assertIn(text, md)
        # One success plot and two distributions per outlier fraction.
        for png in ("success-bunny-outliers_0.png", "success-bunny-outliers_0.2.png",
                    "cdf-rotation-bunny-outliers_0.png", "cdf-translation-bunny-outliers_0.2.png"):
            with open(os.path.join(out, png), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", png)

    def test_the_criterion_is_an_option(self):
        out = self.write_sweep()
        proc = self.run_tool("icpbench-sweep", ["--summarize", "--no-plots", "--success-angle", "40",
                                                "--success-translation", "0.3", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        s = self.summary(out)
        self.assertEqual(s[("0", "60", "pl2")]["successes"], "1")
        self.assertEqual(s[("0", "10", "p2")]["successes"], "2")
        self.assertEqual(s[("0.2", "10", "p2")]["successes"], "1")
        self.assertFalse(os.path.exists(os.path.join(out, "success-bunny-outliers_0.png")))


def rotation_3x4(axis, degrees):
    """t1 ... t12 of a rotation by `degrees` about `axis` (Rodrigues, column
    by column) and a shift of (1, 2, 3)."""
    axis = normalised(axis)
    columns = [rotate(axis, math.radians(degrees), e) for e in ([1, 0, 0], [0, 1, 0], [0, 0, 1])]
    return [v for i in range(3) for v in [columns[0][i], columns[1][i], columns[2][i], i + 1.0]]


class ProblemSummary(ToolTest):
    """A problem file's summary per overlap band and per initial rotation,
    on a hand-made sweep.csv: diagonal 10, so success is a rotation error
    below 1 degree and a translation error below 0.1."""
    LOW, HIGH = "overlap 0.25-0.5", "overlap 0.75-1"
    # problem: band, rotation axis and angle; then (rotation, translation) of
    # pl1 and of the peer, None for a failed run.
    PROBLEMS = {
        "P1": (LOW, (0, 0, 1), 5, (0.2, 0.01), (2.0, 0.01)),
        "P2": (LOW, (1, 0, 0), 30, (5.0, 0.01), (40.0, 3.0)),
        "P3": (HIGH, (1, 2, 2), 5, (0.1, 0.01), (0.5, 0.01)),
        "P4": (HIGH, (0, 1, 0), 30, None, (0.4, 0.01)),
        "P5": (HIGH, (1, 1, 1), 30, (0.3, 0.01), (0.6, 0.2)),
    }
    METHODS = (("pl1", "PlaneL1", "plane", "lp"),
               ("open3d:plcauchy", "Open3D point-to-plane, Cauchy kernel", "plane", "peer"))

    def write_sweep(self):
        out = os.path.join(self.tmp, "bench")
        os.makedirs(out)
        columns = (["dataset", "diagonal", "problem", "overlap_band", "overlap_band_low", "start"] +
                   ["t%d" % k for k in range(1, 13)] +
                   ["method", "name", "code", "residual", "family", "status",
                    "rotation_error_deg", "translation_error", "total_time_s"])
        with open(os.path.join(out, "sweep.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(columns)
            for pid, (band, axis, degrees, *results) in self.PROBLEMS.items():
                low = 0.25 if band == self.LOW else 0.75
                for (method, name, residual, family), result in zip(self.METHODS, results):
                    errors = ["ok"] + list(result) if result else ["failed", "", ""]
                    w.writerow(["problems", 10, pid, band, low, band] +
                               [repr(v) for v in rotation_3x4(axis, degrees)] +
                               [method, name, method, residual, family] + errors + [0.5])
        return out

    def test_success_and_errors_per_band_and_per_initial_rotation(self):
        out = self.write_sweep()
        proc = self.run_tool("icpbench-sweep", ["--summarize", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        s = {(r["overlap_band"], r["rotation_level_deg"], r["method"]): r
             for r in read_csv(os.path.join(out, "summary.csv"))}
        pl1, peer = "pl1", "open3d:plcauchy"
        expected = {  # (band, rotation, method): successes, runs, failed, median rotation error
            (self.LOW, "", pl1): (1, 2, 0, 2.6), (self.HIGH, "", pl1): (2, 3, 1, 0.2),
            (self.LOW, "", peer): (0, 2, 0, 21.0), (self.HIGH, "", peer): (2, 3, 0, 0.5),
            ("", "5", pl1): (2, 2, 0, 0.15), ("", "30", pl1): (1, 3, 1, 2.65),
            ("", "5", peer): (1, 2, 0, 1.25), ("", "30", peer): (1, 3, 0, 0.6),
            ("", "", pl1): (3, 5, 1, 0.25), ("", "", peer): (2, 5, 0, 0.6),
            (self.LOW, "5", pl1): (1, 1, 0, 0.2), (self.LOW, "30", pl1): (0, 1, 0, 5.0),
            (self.HIGH, "5", pl1): (1, 1, 0, 0.1), (self.HIGH, "30", pl1): (1, 2, 1, 0.3),
            (self.LOW, "5", peer): (0, 1, 0, 2.0), (self.LOW, "30", peer): (0, 1, 0, 40.0),
            (self.HIGH, "5", peer): (1, 1, 0, 0.5), (self.HIGH, "30", peer): (1, 2, 0, 0.5),
        }
        self.assertEqual(set(s), set(expected))
        for key, (successes, runs, failed, median) in expected.items():
            r = s[key]
            with self.subTest(group=key):
                self.assertEqual((int(r["successes"]), int(r["runs"]), int(r["failed"])),
                                 (successes, runs, failed))
                self.assertAlmostEqual(float(r["median_rotation_error_deg"]), median, places=9)
        with open(os.path.join(out, "summary.md")) as f:
            md = f.read()
        for text in ("| method | overlap 0.25-0.5 | overlap 0.75-1 |",
                     "| method | 5 deg | 30 deg | all |",
                     "| PlaneL1 (pl1) | 100 % (2/2) | 33 % (1/3) | 60 % (3/5) |",
                     "| Open3D point-to-plane, Cauchy kernel (open3d:plcauchy) | 50 % (1/2) | "
                     "33 % (1/3) | 40 % (2/5) |",
                     "| pl1 | 30 deg | 3 | 1 | 2.65 / ",
                     "| method | 0.25-0.5, 5 deg | 0.25-0.5, 30 deg | 0.75-1, 5 deg | "
                     "0.75-1, 30 deg |",
                     "| open3d:plcauchy | 0 % (0/1) | 0 % (0/1) | 100 % (1/1) | 50 % (1/2) |"):
            self.assertIn(text, md)
        # Against the initial rotation too, the peer's panel named as Open3D's.
        with open(os.path.join(out, "plot", "plots.gp")) as f:
            script = f.read()
        rotation = script[script.index("set output 'success-rotation.png'"):]
        self.assertIn("initial rotation angle (degrees)", rotation[:rotation.index("unset multiplot")])
        self.assertIn("set title 'Open3D point-to-plane, Cauchy kernel (open3d:plcauchy)'", rotation)
        with open(os.path.join(out, "success-rotation.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")



def wilson_by_quadratic(successes, runs, z=1.959963984540054):
    """The Wilson interval as the roots p of (p_hat - p)^2 = z^2 p (1 - p) / n,
    i.e. (1 + z^2/n) p^2 - (2 p_hat + z^2/n) p + p_hat^2 = 0."""
    p_hat, c = successes / runs, z * z / runs
    a, b, q = 1 + c, -(2 * p_hat + c), p_hat * p_hat
    root = math.sqrt(b * b - 4 * a * q)
    return (-b - root) / (2 * a), (-b + root) / (2 * a)


class Intervals(unittest.TestCase):
    def test_wilson_interval_is_the_score_test_s_acceptance_region(self):
        z = 1.959963984540054
        for successes, runs in ((9, 10), (1, 3), (5, 6), (20, 22)):
            with self.subTest(successes=successes, runs=runs):
                low, high = study.wilson_interval(successes, runs)
                expected = wilson_by_quadratic(successes, runs)
                self.assertAlmostEqual(low, expected[0], places=12)
                self.assertAlmostEqual(high, expected[1], places=12)
        # 9 / 10: the textbook (0.596, 0.982).
        self.assertEqual(["%.3f" % v for v in study.wilson_interval(9, 10)], ["0.596", "0.982"])
        # All or nothing: one end exact, the other n / (n + z^2) from it.
        for successes, exact, other, far in ((0, 0, 1, z * z / (10 + z * z)),
                                             (10, 1, 0, 10 / (10 + z * z))):
            interval = study.wilson_interval(successes, 10)
            self.assertEqual(interval[exact], float(exact))
            self.assertAlmostEqual(interval[other], far, places=12)
        self.assertEqual(study.wilson_interval(0, 0), (None, None))

    def test_exact_mcnemar_is_the_binomial_tail_on_the_discordant_pairs(self):
        cases = {  # (wins, losses): 2 sum_{k <= min} C(n, k) / 2^n, at most 1
            (1, 6): 2 * (1 + 7) / 2 ** 7,  # 0.125
            (6, 1): 0.125, (0, 6): 2 / 2 ** 6, (0, 5): 2 / 2 ** 5,
            (2, 8): 2 * (1 + 10 + 45) / 2 ** 10, (3, 3): 1.0, (0, 0): 1.0, (0, 1): 1.0}
        for (wins, losses), p in cases.items():
            with self.subTest(wins=wins, losses=losses):
                self.assertAlmostEqual(study.mcnemar_exact(wins, losses), p, places=15)
        self.assertEqual(study.verdict("A", "B", 6, 0, 2 / 2 ** 6), "A beats B at 5 %")
        self.assertEqual(study.verdict("A", "B", 0, 6, 2 / 2 ** 6), "B beats A at 5 %")
        self.assertEqual(study.verdict("A", "B", 1, 6, 0.125), "")
        self.assertEqual(study.verdict("A", "B", 0, 5, 0.0625), "")

    def test_the_basin_ends_at_the_first_level_that_misses(self):
        levels = {5: (2, 2), 15: (1, 2), 30: (2, 2)}  # not monotone
        self.assertEqual(study.basin(levels, 0.9), 5)
        self.assertEqual(study.basin(levels, 0.5), 30)
        self.assertIsNone(study.basin({5: (0, 2), 15: (2, 2)}, 0.5))
        self.assertEqual(study.basin({5: (9, 10), 15: (8, 10)}, 0.9), 5)  # 90 % is enough


class StudyStatistics(ToolTest):
    """Basins, intervals, pairs and times on a hand-made problem sweep:
    diagonal 10, so success is a rotation error below 1 degree and a
    translation error below 0.1. 'x' marks a success, '.' a failure, 'F' a
    failed run, '-' a run skipped."""
    HIGH, LOW = "overlap 0.75-1", "overlap 0.25-0.5"
    # id: band, rotation, outcome of pl1, p2, pi
    PROBLEMS = {
        "H1-r5-t0.05": (HIGH, 5, "xx-"), "H2-r5-t0.1": (HIGH, 5, "x.-"),
        "H3-r15-t0.05": (HIGH, 15, "x.-"), "H4-r15-t0.1": (HIGH, 15, "..-"),
        "H5-r30-t0.05": (HIGH, 30, "x.-"), "H6-r30-t0.1": (HIGH, 30, "x.-"),
        "L1-r5-t0.05": (LOW, 5, "x.x"), "L2-r15-t0.05": (LOW, 15, "x.x"),
        "L3-r30-t0.05": (LOW, 30, ".F."),
    }
    METHODS = ("pl1", "p2", "pi")

    def write_sweep(self):
        out = os.path.join(self.tmp, "stats")
        os.makedirs(out)
        columns = (["dataset", "diagonal", "problem", "overlap_band", "overlap_band_low", "start"] +
                   ["t%d" % k for k in range(1, 13)] +
                   ["method", "name", "code", "residual", "family", "status",
                    "rotation_error_deg", "translation_error", "total_time_s", "wall_time_s",
                    "matching_time_s", "method_time_s"])
        with open(os.path.join(out, "sweep.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(columns)
            for k, (pid, (band, degrees, outcomes)) in enumerate(self.PROBLEMS.items(), 1):
                low = 0.75 if band == self.HIGH else 0.25
                for method, outcome in zip(self.METHODS, outcomes):
                    status = {"-": "skipped", "F": "failed"}.get(outcome, "ok")
                    errors = {"x": [0.5, 0.01], ".": [5.0, 0.01]}.get(outcome, ["", ""])
                    # pl1's wall time is the problem's number; p2 reports no matching time.
                    times = [k, 0.25, 0.5] if method == "pl1" else [2.0, "", 1.0]
                    w.writerow(["problems", 10, pid, band, low, band] +
                               [repr(v) for v in rotation_3x4((1, 2, 3), degrees)] +
                               [method, method.upper(), method, "plane", "lp", status] + errors +
                               [0.5] + times)
        return out

    def test_basins_intervals_pairs_and_times(self):
        out = self.write_sweep()
        proc = self.run_tool("icpbench-sweep", ["--summarize", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # Basins by hand from the table above: pl1 in the high band succeeds
        # 2/2, 1/2, 2/2 at 5, 15, 30 degrees, so 90 % holds up to 5 only and
        # 50 % up to 30; by shift 3/3 at 0.05, 2/3 at 0.1.
        basins = {(r["band"], r["method"]): r for r in read_csv(os.path.join(out, "basins.csv"))}
        expected = {  # rotation 90 %, rotation 50 %, shift 90 %, shift 50 %
            (self.HIGH, "pl1"): ("5", "30", "0.05", "0.1"),
            (self.HIGH, "p2"): ("none", "5", "none", "none"),
            (self.LOW, "pl1"): ("15", "15", "none", "0.05"),  # 2/3 at 0.05
            (self.LOW, "p2"): ("none", "none", "none", "none"),
            (self.LOW, "pi"): ("15", "15", "none", "0.05"),
            ("all", "pl1"): ("5", "30", "none", "0.1"),  # 5/6 at shift 0.05, 2/3 at 0.1
            ("all", "p2"): ("none", "none", "none", "none"),  # 1/3 at 5 degrees
            ("all", "pi"): ("15", "15", "none", "0.05"),
        }
        self.assertEqual(set(basins), set(expected))
        for key, values in expected.items():
            r = basins[key]
            self.assertEqual((r["rotation_basin_90"], r["rotation_basin_50"], r["shift_basin_90"],
                              r["shift_basin_50"]), values, key)
        # Pairs over the problems both ran; the failed run counts as a miss.
        pairs = {(r["method_a"], r["method_b"]): r for r in read_csv(os.path.join(out, "paired.csv"))}
        expected = {  # problems, wins, losses, ties, p, verdict
            ("pl1", "p2"): (9, 6, 0, 3, 2 / 2 ** 6, "pl1 beats p2 at 5 %"),
            ("pl1", "pi"): (3, 0, 0, 3, 1.0, ""),
            ("p2", "pi"): (3, 0, 2, 1, 2 / 2 ** 2, ""),
        }
        self.assertEqual(set(pairs), set(expected))
        for key, (problems, wins, losses, ties, p, verdict) in expected.items():
            r = pairs[key]
            self.assertEqual((int(r["problems"]), int(r["wins"]), int(r["losses"]), int(r["ties"]),
                              r["verdict"]), (problems, wins, losses, ties, verdict), key)
            self.assertAlmostEqual(float(r["p_value"]), p, places=6)
        # Intervals and median times per band; p2 gave no matching time.
        s = {(r["overlap_band"], r["rotation_level_deg"], r["method"]): r
             for r in read_csv(os.path.join(out, "summary.csv"))}
        high = s[(self.HIGH, "", "pl1")]
        self.assertEqual((high["successes"], high["runs"]), ("5", "6"))
        for column, value in zip(("success_low", "success_high"), wilson_by_quadratic(5, 6)):
            self.assertAlmostEqual(float(high[column]), value, places=5)
        self.assertAlmostEqual(float(high["median_wall_time_s"]), 3.5, places=9)  # of 1 ... 6
        self.assertEqual(s[("", "", "p2")]["median_matching_time_s"], "")
        self.assertAlmostEqual(float(s[("", "", "p2")]["median_method_time_s"]), 1.0, places=9)
        with open(os.path.join(out, "summary.md")) as f:
            md = f.read()
        for text in ("| time (s) | wall (s) | matching (s) | method (s) | success (95 % interval) |",
                     "| pl1 | 0.75-1 | 5 deg | 30 deg | 0.05 | 0.1 |",
                     "| pl1 | p2 | 9 | 6 | 0 | 3 | 0.0312 | pl1 beats p2 at 5 % |",
                     "| pl1 | overlap 0.75-1 | 6 | 0 | ",
                     " | 83 % (44-97 %) |"):
            self.assertIn(text, md)
        # Error bars: the interval in the plotted data, drawn as yerrorbars.
        with open(os.path.join(out, "plot", "plots.gp")) as f:
            self.assertIn("using 1:2:3:4 with yerrorbars", f.read())
        with open(os.path.join(out, "plot", "success-0.dat")) as f:
            data = [line.split() for line in f if not line.startswith("#")]
        low, high = wilson_by_quadratic(5, 6)
        self.assertEqual(len(data), 2)
        self.assertAlmostEqual(float(data[1][2]), 100 * low, places=9)
        self.assertAlmostEqual(float(data[1][3]), 100 * high, places=9)

class Percentiles(ToolTest):
    def test_quantiles_are_the_ranks_picked_by_hand(self):
        values = [0.5 * k for k in range(21)]  # 0, 0.5, ..., 10: the k-th smallest is k / 2
        shuffled = values[:]
        random.Random(3).shuffle(shuffled)
        # n = 21: the median is the 11th smallest, the 75th percentile the 16th,
        # the 95th the 20th.
        self.assertEqual([study.percentile(shuffled, q) for q in (0.5, 0.75, 0.95)],
                         [5.0, 7.5, 9.5])
        # n = 5, sorted 1 2 3 4 10: rank 0.95 x 4 = 3.8 lies 0.8 of the way from 4 to 10.
        self.assertEqual(study.percentile([10, 3, 1, 4, 2], 0.5), 3)
        self.assertEqual(study.percentile([10, 3, 1, 4, 2], 0.75), 4)
        self.assertAlmostEqual(study.percentile([10, 3, 1, 4, 2], 0.95), 8.8, places=12)
        self.assertEqual(study.percentile([7.0], 0.95), 7.0)
        self.assertIsNone(study.percentile([], 0.5))

    def test_summary_gives_median_75th_and_95th_of_each_error_and_keeps_methods_apart(self):
        # Two methods with the same success rate everywhere; 21 finished runs of
        # pl2 with rotation errors 0, 0.05, ..., 1 in shuffled order, a failed one
        # (not among the errors); p2 without a scale-free error (an icpbench
        # without the pose file's third column).
        rng = random.Random(8)
        rotation = [0.05 * k for k in range(21)]
        rng.shuffle(rotation)
        columns = ["dataset", "diagonal", "start", "angle_deg", "method", "name", "code",
                   "residual", "family", "status", "rotation_error_deg", "translation_error",
                   "scale_free_error", "total_time_s"]
        rows = [("pair", 10, "a10", 10, "pl2", "PlaneL2", "pl2", "plane", "least-squares", "ok",
                 r, r / 100, 3 * r, 1.0) for r in rotation]
        rows.append(("pair", 10, "a10", 10, "pl2", "PlaneL2", "pl2", "plane", "least-squares",
                     "failed", "", "", "", ""))
        rows += [("pair", 10, "a10", 10, "p2", "PointL2", "p2", "point", "least-squares", "ok",
                  r, r / 100, "", 1.0) for r in rotation]
        rows.append(("pair", 10, "a10", 10, "p2", "PointL2", "p2", "point", "least-squares",
                     "failed", "", "", "", ""))
        out = os.path.join(self.tmp, "study")
        os.makedirs(out)
        with open(os.path.join(out, "sweep.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(columns)
            w.writerows(rows)
        proc = self.run_tool("icpbench-sweep", ["--summarize", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        s = {r["method"]: r for r in read_csv(os.path.join(out, "summary.csv"))}
        # Sorted, the errors are 0.05 k: the 11th, 16th and 20th smallest.
        for method in ("pl2", "p2"):
            r = s[method]
            self.assertEqual((r["runs"], r["failed"]), ("22", "1"))
            # Success: rotation < 1 degree and translation < 0.1, all but the 1.0 and the failed.
            self.assertEqual(r["successes"], "20")
            for prefix, k in (("median", 10), ("p75", 15), ("p95", 19)):
                self.assertAlmostEqual(float(r["%s_rotation_error_deg" % prefix]), 0.05 * k,
                                       places=12)
                self.assertAlmostEqual(float(r["%s_translation_error" % prefix]), 0.0005 * k,
                                       places=12)
        self.assertAlmostEqual(float(s["pl2"]["p95_scale_free_error"]), 0.15 * 19, places=12)
        self.assertEqual(s["p2"]["p95_scale_free_error"], "")
        with open(os.path.join(out, "summary.md")) as f:
            md = f.read()
        self.assertIn("| pl2 | 10 deg | 22 | 1 | 0.5 / 0.75 / 0.95 | 0.005 / 0.0075 / 0.0095 | "
                      "1.5 / 2.25 / 2.85 | 1 |", md)
        self.assertIn("| p2 | 10 deg | 22 | 1 | 0.5 / 0.75 / 0.95 | 0.005 / 0.0075 / 0.0095 |  | 1 |",
                      md)
        # Equal rates: each method is drawn in a panel of its own, the other in grey.
        with open(os.path.join(out, "plot", "plots.gp")) as f:
            script = f.read()
        success = script[script.index("set output 'success.png'"):script.index("unset multiplot")]
        self.assertIn("set multiplot layout 1,2 ", success)
        plots = [p for p in success.split("\nplot ")[1:]]
        self.assertEqual(len(plots), 2)
        for k, plot in enumerate(plots):
            curves = plot.split(", \\\n")
            # The panel's own method last, in colour; the other before it, in grey.
            self.assertIn("'plot/success-%d.dat'" % k, curves[-1])
            self.assertNotIn("c8c8c8", curves[-1])
            self.assertIn("'plot/success-%d.dat'" % (1 - k), curves[0])
            self.assertIn("c8c8c8", curves[0])
        with open(os.path.join(out, "success.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


def lzf_literals_and_one_copy(data, literal, distance):
    """An LZF stream: the first `literal` bytes as they are (runs of at most
    32), then the rest as one back reference `distance` bytes back, which
    overlaps what it writes when the rest is longer than the distance."""
    rest = len(data) - literal
    assert all(data[k] == data[k - distance] for k in range(literal, len(data)))
    assert 3 <= rest <= 264 and 1 <= distance <= 8192
    out = b""
    for k in range(0, literal, 32):
        run = data[k:min(k + 32, literal)]
        out += bytes([len(run) - 1]) + run
    length, offset = rest - 2, distance - 1
    if length < 7:
        return out + bytes([(length << 5) | (offset >> 8), offset & 0xff])
    return out + bytes([(7 << 5) | (offset >> 8), length - 7, offset & 0xff])


@unittest.skipUnless(tools.program_module(), "icpbench's Python module is not built")
class CloudBounds(unittest.TestCase):
    POINTS = [(1.0, -2.0, 0.5), (3.0, 4.0, -1.5), (-0.25, 0.0, 2.0)]

    def write(self, name, data):
        import tempfile
        d = tempfile.mkdtemp(prefix="icpbench-bounds-")
        self.addCleanup(lambda: __import__("shutil").rmtree(d))
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def cases(self):
        P = self.POINTS
        text3 = "".join("%r %r %r\n" % p for p in P).encode()
        text6 = "".join("%r %r %r 0 0 1\n" % p for p in P).encode()
        header = ("ply\nformat %s 1.0\ncomment made by the test\nelement vertex 3\n"
                  "property float x\nproperty float y\nproperty uchar k\nproperty double z\n"
                  "element face 1\nproperty list uchar int vertex_indices\nend_header\n")
        ply_ascii = (header % "ascii").encode() + "".join(
            "%r %r 7 %r\n" % p for p in P).encode() + b"3 0 1 2\n"

        def ply_binary(order, name):
            body = b"".join(struct.pack(order + "ffBd", x, y, 7, z) for x, y, z in P)
            return (header % name).encode() + body + struct.pack(order + "B3i", 3, 0, 1, 2)
        nan = float("nan")
        # PCD with a "no return" point, which does not count.
        pcd_points = P + [(nan, nan, nan)]
        pcd_header = ("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n"
                      "FIELDS x y z rgb\nSIZE 4 4 8 4\nTYPE F F F U\nCOUNT 1 1 1 1\n"
                      "WIDTH 4\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 4\nDATA %s\n")
        pcd_ascii = (pcd_header % "ascii").encode() + "".join(
            "%r %r %r 255\n" % p for p in pcd_points).encode()
        pcd_binary = (pcd_header % "binary").encode() + b"".join(
            struct.pack("<ffdI", x, y, z, 255) for x, y, z in pcd_points)
        # binary_compressed: the values field by field; the rgb column of four
        # equal values is one literal and an overlapping copy.
        columns = (struct.pack("<4f", *[p[0] for p in pcd_points]) +
                   struct.pack("<4f", *[p[1] for p in pcd_points]) +
                   struct.pack("<4d", *[p[2] for p in pcd_points]) + struct.pack("<4I", *[255] * 4))
        packed = lzf_literals_and_one_copy(columns, len(columns) - 12, 4)
        pcd_compressed = ((pcd_header % "binary_compressed").encode() +
                          struct.pack("<II", len(packed), len(columns)) + packed)
        return [("xyz", text3), ("nxyz", text6), ("ascii.ply", ply_ascii),
                ("le.ply", ply_binary("<", "binary_little_endian")),
                ("be.ply", ply_binary(">", "binary_big_endian")),
                ("ascii.pcd", pcd_ascii), ("binary.pcd", pcd_binary),
                # A header that starts with FIELDS, as icpbench accepts.
                ("fields-first.pcd", pcd_binary[pcd_binary.index(b"FIELDS"):]),
                ("compressed.pcd", pcd_compressed),
                # Told by content, not by the name.
                ("ply-named.xyz", ply_binary("<", "binary_little_endian")),
                ("pcd-named.ply", pcd_binary)]

    def test_count_and_box_of_every_format(self):
        lo = [min(p[k] for p in self.POINTS) for k in range(3)]
        hi = [max(p[k] for p in self.POINTS) for k in range(3)]
        for name, data in self.cases():
            with self.subTest(file=name):
                count, got_lo, got_hi = tools.read_cloud_bounds(self.write(name, data))
                self.assertEqual((count, got_lo, got_hi), (3, lo, hi))
                self.assertAlmostEqual(tools.cloud_diagonal(self.write(name, data)),
                                       math.sqrt(3.25 ** 2 + 6 ** 2 + 3.5 ** 2), places=12)

    def test_unreadable_clouds_are_refused_with_their_name(self):
        for name, data, message in (
                ("short.ply", b"ply\nformat binary_little_endian 1.0\nelement vertex 9\n"
                              b"property float x\nproperty float y\nproperty float z\n"
                              b"end_header\n" + b"\0" * 12, "element vertex: 9 declared"),
                ("noz.pcd", b"VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nCOUNT 1 1\n"
                            b"WIDTH 1\nHEIGHT 1\nPOINTS 1\nDATA ascii\n1 2\n", "no field z"),
                ("words.xyz", b"x y z\n1 2 3\n", "cannot read the points"),
                ("empty.xyz", b"", "holds no point")):
            with self.subTest(file=name):
                path = self.write(name, data)
                with self.assertRaises(tools.UsageError) as caught:
                    tools.read_cloud_bounds(path)
                self.assertIn(path, str(caught.exception))
                self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
