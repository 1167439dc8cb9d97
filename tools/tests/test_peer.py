"""icpbench-sweep --peer: Open3D's rows beside icpbench's, on the same cloud,
corruptions and start, checked against the known misalignment and against
icpbench's own first evaluation; a peer that is not installed is reported;
a bad peer name is refused before --out is emptied."""

import contextlib
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from helpers import BUNNY, ICPBENCH, ToolTest, diagonal, read_csv, read_numbers
from test_sweep import have, misplacement, zxz

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import icpbench_peer as peer  # noqa: E402
import icpbench_tools as tools  # noqa: E402


def open3d_python():
    """An interpreter that imports numpy and Open3D: this one, or the
    system's, for which Debian installs python3-open3d."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.access(python, os.X_OK) and subprocess.run(
                [python, "-c", "import numpy, open3d"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            return python
    return None


NO_OPEN3D = "Open3D is not importable here (Debian package python3-open3d)"
MISALIGN = [0.1, 0.15, -0.05, 0.2, -0.1, 0.15]


def angle_deg(R):
    axis = math.sqrt((R[2][1] - R[1][2]) ** 2 + (R[0][2] - R[2][0]) ** 2 + (R[1][0] - R[0][1]) ** 2)
    return math.degrees(math.atan2(axis / 2, (R[0][0] + R[1][1] + R[2][2] - 1) / 2))


def compose(A, B):
    """4x4 times 4x4, lists of rows."""
    return [[sum(A[i][k] * B[k][j] for k in range(4)) for j in range(4)] for i in range(4)]


def apply(T, p):
    return [sum(T[i][k] * p[k] for k in range(3)) + T[i][3] for i in range(3)]


def model_points(path):
    flat = [v for row in read_numbers(path) for v in row]
    return [flat[i:i + 3] for i in range(0, len(flat) - 5, 6)]


@unittest.skipUnless(have("parallel"), "GNU parallel is not installed")
class PeerRows(ToolTest):
    def sweep(self, args, env=None):
        return self.run_tool("icpbench-sweep", ["--no-plots"] + args, env=env)

    def out(self, *parts):
        return os.path.join(self.tmp, "sweep-out", *parts)

    def check_files(self, run, passes):
        """The run's files parse as icpbench's: one result and pose line per
        evaluation, three numbers each, a 4x4 rigid motion."""
        result, pose = read_numbers(os.path.join(run, "result.txt")), read_numbers(
            os.path.join(run, "pose.txt"))
        motion = read_numbers(os.path.join(run, "motion.txt"))
        self.assertEqual([len(r) for r in result], [3] * (passes + 1))
        self.assertEqual([len(r) for r in pose], [3] * (passes + 1))
        self.assertEqual([len(r) for r in motion], [4] * 4)
        self.assertEqual(motion[3], [0, 0, 0, 1])
        return result, pose, motion

    @unittest.skipUnless(open3d_python(), NO_OPEN3D)
    def test_peer_rows_register_a_known_misalignment_beside_icpbench(self):
        proc = self.sweep(["--methods", "pl2", "--peer", "pl2,p2", "--peer", "plcauchy,gicp",
                           "--misalign"] + [repr(v) for v in MISALIGN] + ["3", BUNNY])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = {r["method"]: r for r in read_csv(self.out("sweep.csv"))}
        # Cauchy's default scale: 5 % of the diagonal, as icpbench's own Cauchy kernel.
        scale = "%.3g" % (0.05 * diagonal(os.path.join(BUNNY, "points.xyz")))
        peers = ["open3d:pl2", "open3d:p2", "open3d:plcauchy:" + scale, "open3d:gicp"]
        self.assertEqual(sorted(rows), sorted(["pl2"] + peers))
        T0 = [zxz(*MISALIGN[:3])[i] + [MISALIGN[3 + i]] for i in range(3)] + [[0, 0, 0, 1]]
        ours = read_numbers(self.out(rows["pl2"]["run_dir"], "result.txt"))
        for label in peers:
            with self.subTest(peer=label):
                r = rows[label]
                self.assertEqual((r["family"], r["status"], r["passes"]), ("peer", "ok", "3"), r)
                result, pose, motion = self.check_files(self.out(r["run_dir"]), 3)
                # The same cloud and start as icpbench's row.
                self.assertEqual(result[0], ours[0])
                self.assertAlmostEqual(pose[0][0], angle_deg(T0), delta=1e-5 * pose[0][0])
                self.assertAlmostEqual(pose[0][1], math.sqrt(sum(t * t for t in MISALIGN[3:])),
                                       delta=1e-5 * pose[0][1])
        # Point-to-plane on a clean copy: the pose error falls by orders of
        # magnitude, and the motion undoes the misalignment as the pose file says.
        run = self.out(rows["open3d:pl2"]["run_dir"])
        result, pose, motion = self.check_files(run, 3)
        self.assertLess(pose[-1][0], 1e-2 * pose[0][0])
        self.assertLess(pose[-1][1], 1e-2 * pose[0][1])
        E = compose(motion, T0)
        self.assertAlmostEqual(pose[-1][0], angle_deg(E), delta=1e-4 * pose[-1][0] + 1e-12)
        self.assertAlmostEqual(pose[-1][1], math.sqrt(sum(E[i][3] ** 2 for i in range(3))),
                               delta=1e-4 * pose[-1][1] + 1e-12)
        points = model_points(os.path.join(BUNNY, "points.xyz"))
        c = [sum(p[k] for p in points) / len(points) for k in range(3)]
        scale_free = sum(math.dist(apply(E, p), p) / math.dist(p, c) for p in points) / len(points)
        self.assertAlmostEqual(pose[-1][2], scale_free, delta=1e-4 * scale_free + 1e-12)
        # --times, icpbench's and the peers' alike: matching and method are
        # disjoint parts of the run, and method is the sum of the "Time:" lines.
        # A peer's matching happens inside Open3D's call: not reported, left empty.
        for label, r in rows.items():
            with self.subTest(times=label):
                wall, method = float(r["wall_time_s"]), float(r["method_time_s"])
                matching = 0.0 if label in peers else float(r["matching_time_s"])
                self.assertEqual(r["matching_time_s"] == "", label in peers)
                self.assertTrue(all(math.isfinite(v) and v >= 0 for v in (wall, matching, method)))
                self.assertLessEqual(matching + method, wall)
                self.assertAlmostEqual(method, float(r["total_time_s"]),
                                       delta=1e-4 * method + 1e-9)

    @unittest.skipUnless(open3d_python(), NO_OPEN3D)
    def test_the_peer_registers_the_cloud_icpbench_corrupts(self):
        # icpbench's first evaluation is over the moving cloud it made: the
        # peer's must be the same, corruption for corruption.
        proc = self.sweep(["--methods", "p2", "--peer", "p2", "--misalign"] +
                          [repr(v) for v in MISALIGN] + ["0", BUNNY, "--", "--subsample", "1500",
                                                         "--overlap", "0.6", "--outliers", "0.2",
                                                         "--noise", "0.01"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = {r["method"]: r for r in read_csv(self.out("sweep.csv"))}
        with open(self.out(rows["p2"]["run_dir"], "result.txt")) as f:
            ours = f.read()
        with open(self.out(rows["open3d:p2"]["run_dir"], "result.txt")) as f:
            theirs = f.read()
        self.assertEqual(theirs, ours)

    def test_a_peer_that_is_not_installed_is_reported(self):
        shadow = os.path.join(self.tmp, "shadow")
        os.makedirs(shadow)
        with open(os.path.join(shadow, "open3d.py"), "w") as f:
            f.write("raise ImportError(\"No module named 'open3d'\")\n")
        proc = self.sweep(["--methods", "pl2", "--peer", "pl2", "2", BUNNY],
                          env={"PYTHONPATH": shadow})
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("open3d:pl2 FAILED (exit status 1: Open3D is not installed", proc.stderr)
        rows = {r["method"]: r for r in read_csv(self.out("sweep.csv"))}
        self.assertEqual(rows["pl2"]["status"], "ok")
        self.assertEqual(rows["open3d:pl2"]["status"], "failed")
        self.assertIn("Open3D is not installed (Debian package python3-open3d)",
                      rows["open3d:pl2"]["note"])
        with open(self.out("summary.md")) as f:
            self.assertIn("Open3D point-to-plane (open3d:pl2) | 0 % (0/1)", f.read())

    def test_a_bad_peer_is_refused_before_the_output_is_emptied(self):
        out = os.path.join(self.tmp, "sw")
        os.makedirs(out)
        for f in (".icpbench-sweep", "sweep.csv"):
            with open(os.path.join(out, f), "w") as g:
                g.write("earlier\n")
        cases = [("nothing", "unknown peer method 'nothing' (valid: p2 pl2 plhuber"),
                 ("pl2:0.5", "peer method pl2 takes no parameter"),
                 ("gicp:", "peer method gicp takes no parameter"),
                 ("plcauchy:-1", "the kernel scale of plcauchy must be a finite number > 0"),
                 ("pltukey:inf", "the kernel scale of pltukey must be a finite number > 0"),
                 ("plhuber:1;ls", "the kernel scale of plhuber must be a finite number > 0")]
        for name, message in cases:
            with self.subTest(peer=name):
                proc = self.sweep(["--out", out, "--peer", "pl2," + name, "2", BUNNY])
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn("--peer: " + message, proc.stderr)
                self.assertEqual(sorted(os.listdir(out)), [".icpbench-sweep", "sweep.csv"])

    @unittest.skipUnless(open3d_python(), NO_OPEN3D)
    def test_peer_rows_of_a_problem_file(self):
        bench = os.path.join(self.tmp, "bench")
        os.makedirs(bench)
        shutil.copyfile(os.path.join(BUNNY, "points.xyz"), os.path.join(bench, "bunny.xyz"))
        with open(os.path.join(bench, "problems.txt"), "w") as f:
            f.write(" ".join(["a", "bunny.xyz", "bunny.xyz", "0.9"] + [
                repr(v) for v in misplacement((1, 2, 3), 8, (0.05, -0.02, 0.03))]) + "\n")
        # The fake reads --model and --init for an icpbench that does not yet.
        proc = self.sweep(["--icpbench", self.fake_icpbench(), "--methods", "pl2",
                           "--peer", "pl2,plhuber", "--problems", "bench/problems.txt", "3"],
                          env={"REAL_ICPBENCH": ICPBENCH, "FAKE_PAIRS": "1"})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("3 runs in 1 jobs", proc.stderr)
        rows = {r["method"]: r for r in read_csv(self.out("sweep.csv"))}
        # A kernel scale taken from the cloud is labelled by the name alone.
        self.assertEqual(sorted(rows), ["open3d:pl2", "open3d:plhuber", "pl2"])
        ours = read_numbers(self.out(rows["pl2"]["run_dir"], "result.txt"))
        for label in ("open3d:pl2", "open3d:plhuber"):
            r = rows[label]
            self.assertEqual((r["status"], r["family"], r["problem"]), ("ok", "peer", "a"), r)
            result, pose, _ = self.check_files(self.out(r["run_dir"]), 3)
            self.assertEqual(result[0], ours[0])
            self.assertAlmostEqual(pose[0][0], 8, delta=1e-5)
            self.assertLess(pose[-1][0], 1e-2 * pose[0][0])


    def test_a_pcd_target_is_read_as_icpbench_reads_it(self):
        # A header that starts with FIELDS (no VERSION line), which icpbench reads.
        bench = os.path.join(self.tmp, "bench")
        os.makedirs(bench)
        records = read_numbers(os.path.join(BUNNY, "points.xyz"))
        with open(os.path.join(bench, "bunny.pcd"), "w") as f:
            f.write("FIELDS x y z normal_x normal_y normal_z\nSIZE 8 8 8 8 8 8\nTYPE F F F F F F\n"
                    "COUNT 1 1 1 1 1 1\nWIDTH %d\nHEIGHT 1\nPOINTS %d\nDATA ascii\n"
                    % (len(records), len(records)))
            f.write("".join(" ".join(repr(v) for v in r) + "\n" for r in records))
        with open(os.path.join(bench, "problems.txt"), "w") as f:
            f.write(" ".join(["a", "bunny.pcd", "bunny.pcd", "1"] + [
                repr(v) for v in misplacement((1, 2, 3), 8, (0.05, -0.02, 0.03))]) + "\n")
        peers = ["--peer", "pl2"] if open3d_python() else []
        proc = self.sweep(["--methods", "pl2"] + peers + ["--problems", "bench/problems.txt", "2"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = read_csv(self.out("sweep.csv"))
        self.assertEqual(len(rows), 1 + len(peers) // 2)
        for r in rows:
            self.assertEqual(r["status"], "ok", r)
            self.assertAlmostEqual(float(r["diagonal"]), diagonal(os.path.join(BUNNY, "points.xyz")),
                                   delta=1e-9)

def in_process_libraries():
    """(open3d, numpy, icpbench's module), or None where this interpreter
    lacks one of them."""
    try:
        import numpy
        import open3d
    except ImportError:
        return None
    module = tools.program_module()
    return (open3d, numpy, module) if module is not None else None


NO_LIBRARIES = "Open3D, numpy or icpbench's Python module is not importable here"


@contextlib.contextmanager
def working_directory(path):
    old = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(old)


def write_pcd(path, points, size):
    """A binary PCD of the points, x y z of `size` bytes (4: float, 8: double)."""
    header = ("# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE {s} {s} {s}\nTYPE F F F\n"
              "COUNT 1 1 1\nWIDTH {n}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {n}\nDATA binary\n"
              ).format(s=size, n=len(points))
    kind = "<ddd" if size == 8 else "<fff"
    with open(path, "wb") as f:
        f.write(header.encode() + b"".join(struct.pack(kind, *p) for p in points))


@unittest.skipUnless(in_process_libraries(), NO_LIBRARIES)
class PeerCalls(unittest.TestCase):
    """The peer runs in this process on a copy of the bunny; its rows are
    checked against Open3D's own functions called here."""

    PASSES = 4
    SCALE = 0.02

    def setUp(self):
        self.o3d, self.np, self.module = in_process_libraries()
        self.tmp = tempfile.mkdtemp(prefix="icpbench-peer-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        shutil.copytree(BUNNY, os.path.join(self.tmp, "data"))

    def peer(self, args):
        """(exit status, standard output lines, standard error lines)."""
        out, err = [], []
        with working_directory(self.tmp):
            status = peer.run(args, out.append, err.append)
        return status, out, err

    def direct(self, name, passes, moving):
        """Open3D's registration as a user calls it for row NAME: the bunny
        (the model with its normals) and `moving` (points only) from the
        bunny's transform.txt, one call of `passes` iterations."""
        np, o3d = self.np, self.o3d
        reg = o3d.pipelines.registration
        records = np.loadtxt(os.path.join(BUNNY, "points.xyz"))
        angles = np.loadtxt(os.path.join(BUNNY, "transform.txt"))
        target = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(records[:, :3]))
        target.normals = o3d.utility.Vector3dVector(records[:, 3:6])
        source = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(moving))
        init = np.eye(4)
        init[:3, :3] = (rotation([0, 0, 1], angles[0]) @ rotation([1, 0, 0], angles[1]) @
                        rotation([0, 0, 1], angles[2]))
        init[:3, 3] = angles[3:6]
        criteria = reg.ICPConvergenceCriteria(relative_fitness=0, relative_rmse=0,
                                              max_iteration=passes)
        k = self.SCALE
        estimations = {
            "p2": reg.TransformationEstimationPointToPoint(),
            "pl2": reg.TransformationEstimationPointToPlane(),
            "plhuber": reg.TransformationEstimationPointToPlane(reg.HuberLoss(k)),
            "plcauchy": reg.TransformationEstimationPointToPlane(reg.CauchyLoss(k)),
            "plgm": reg.TransformationEstimationPointToPlane(reg.GMLoss(k * k)),
            "pltukey": reg.TransformationEstimationPointToPlane(reg.TukeyLoss(k)),
        }
        if name == "gicp":
            return reg.registration_generalized_icp(
                source, target, 1e100, init, reg.TransformationEstimationForGeneralizedICP(),
                criteria).transformation, init
        return reg.registration_icp(source, target, 1e100, init, estimations[name],
                                    criteria).transformation, init

    def test_every_row_ends_where_open3d_s_own_call_does(self):
        # A noisy half of the bunny, so that no method reaches an exact fit
        # and every row's own answer shows.
        np = self.np
        records = np.loadtxt(os.path.join(BUNNY, "points.xyz"))
        moving = records[::2, :3] + np.random.default_rng(4).normal(0, 0.01, (len(records[::2]), 3))
        np.savetxt(os.path.join(self.tmp, "moving.xyz"), moving, fmt="%.17g")
        for name in peer.PEERS:
            with self.subTest(row=name):
                param = [str(self.SCALE)] if peer.PEERS[name][3] else []
                status, out, err = self.peer(["--moving", "moving.xyz", "--motion", "motion.txt",
                                              str(self.PASSES), name] + param)
                self.assertEqual(status, 0, err)
                self.assertEqual(len([l for l in out if l.startswith("Time:")]), self.PASSES)
                expected, init = self.direct(name, self.PASSES, moving)
                got = np.loadtxt(os.path.join(self.tmp, "motion.txt")) @ init
                # The row moved the cloud, and as Open3D's single call does.
                self.assertGreater(np.abs(expected - init).max(), 1e-3)
                self.assertLessEqual(np.abs(got - expected).max(), 1e-9 * np.abs(expected).max(),
                                     "\n%s\n%s" % (got, expected))

    def test_a_double_precision_pcd_gives_the_peer_icpbench_s_points(self):
        # Coordinates a float cannot hold, so that a reader that narrows them
        # or zeroes them (Open3D 0.16's PCD reader) shows.
        np = self.np
        records = np.loadtxt(os.path.join(BUNNY, "points.xyz"))
        points = records[:, :3] + np.array([1000.123456789, 0, 0])
        np.savetxt(os.path.join(self.tmp, "model.xyz"),
                   np.hstack([points, records[:, 3:6]]), fmt="%.17g")
        write_pcd(os.path.join(self.tmp, "moving.pcd"), points, 8)
        args = ["--model", "model.xyz", "--moving", "moving.pcd", "--init", "identity.txt", "0"]
        with open(os.path.join(self.tmp, "identity.txt"), "w") as f:
            f.write("1 0 0 0\n0 1 0 0\n0 0 1 0\n")
        subprocess.run([ICPBENCH] + args + ["p2"], cwd=self.tmp, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(self.tmp, "result.txt")) as f:
            ours = f.read()
        status, _, err = self.peer(args + ["p2"])
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.tmp, "result.txt")) as f:
            self.assertEqual(f.read(), ours)
        # The very points: the moving cloud sits on the model.
        self.assertEqual(ours.split()[:3], ["0", "0", "0"])

    def test_a_kernel_that_cannot_act_is_a_failed_row_with_the_reason(self):
        for name, scale in (("plcauchy", "1e-320"), ("pltukey", "1e-320"), ("plhuber", "1e-320"),
                            ("plgm", "1e-200")):
            with self.subTest(row=name):
                status, _, err = self.peer(["--pose", "pose.txt", "2", name, scale])
                self.assertEqual(status, 1, err)
                self.assertIn("never moved the cloud", err[0])
                self.assertEqual(err[1:], ["Optimization failed!"] * 2)
                for f in ("result.txt", "pose.txt"):
                    with open(os.path.join(self.tmp, f)) as g:
                        self.assertNotIn("nan", g.read())

    def test_a_number_that_is_not_finite_fails_the_row(self):
        # Every moving point in one place: the scale-free error is 0 / 0.
        with open(os.path.join(self.tmp, "moving.xyz"), "w") as f:
            f.write("0.1 0.1 0.1\n" * 5)
        status, _, err = self.peer(["--moving", "moving.xyz", "--pose", "pose.txt", "2", "p2"])
        self.assertEqual(status, 1, err)
        self.assertIn("not finite", err[-1])
        for f in ("result.txt", "pose.txt"):
            with open(os.path.join(self.tmp, f)) as g:
                text = g.read()
            self.assertNotIn("nan", text)
            self.assertNotIn("inf", text)

    def test_trimming_has_no_open3d_counterpart(self):
        status, _, err = self.peer(["--trim", "0.8", "2", "pl2"])
        self.assertEqual(status, 2)
        self.assertIn("--trim has no counterpart", err[0])


def rotation(axis, angle):
    """Rodrigues' rotation about a unit axis (numpy)."""
    import numpy as np
    K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]], float)
    return np.eye(3) + math.sin(angle) * K + (1 - math.cos(angle)) * K @ K


class PeerDefaults(unittest.TestCase):
    def test_a_kernel_without_a_scale_gets_icpbench_s_default_for_that_kernel(self):
        # icpbench's defaults: Huber 1 % of the bounding-box diagonal, the
        # kernels that give far residuals little or no weight 5 %.
        for name, scale in (("plhuber", "0.02"), ("plcauchy", "0.1"), ("plgm", "0.1"),
                            ("pltukey", "0.1"), ("open3d:pltukey", "0.1")):
            with self.subTest(name=name):
                self.assertEqual(peer.parse_peer_spec(name, 2.0).param, scale)
        # A scale given is kept as written; without a diagonal it stays open.
        self.assertEqual(peer.parse_peer_spec("plgm:0.25", 2.0).param, "0.25")
        self.assertIsNone(peer.parse_peer_spec("plgm").param)


class PeerKernels(unittest.TestCase):
    def test_open3d_weights_are_icpbench_s_kernels_at_the_same_scale(self):
        try:
            import open3d
        except ImportError:
            self.skipTest("Open3D is not installed")
        # icpbench's weights with u = r / k (README): the peer's must be
        # these up to one constant factor per kernel.
        weights = {
            "plhuber": lambda r, k: 1.0 if abs(r) <= k else k / abs(r),
            "plcauchy": lambda r, k: 1 / (1 + (r / k) ** 2),
            "plgm": lambda r, k: 1 / (1 + (r / k) ** 2) ** 2,
            "pltukey": lambda r, k: (1 - (r / k) ** 2) ** 2 if abs(r) < k else 0.0,
        }
        for name, w in weights.items():
            for k in (0.013, 0.8):
                with self.subTest(name=name, k=k):
                    kernel = peer.open3d_kernel(open3d.pipelines.registration, name, str(k))
                    factor = kernel.weight(0.0) / w(0.0, k)
                    for u in (0.1, 0.5, 0.9, 1.5, 4.0):
                        self.assertAlmostEqual(kernel.weight(u * k), factor * w(u * k, k),
                                               delta=1e-12 * factor)


if __name__ == "__main__":
    unittest.main()
