"""The pieces of a sweep study checked on their own: random starts written
as icpbench's z-x-z angles, their seeds, and the success summary of a
hand-made sweep.csv."""

import csv
import math
import os
import random
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import icpbench_study as study  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
