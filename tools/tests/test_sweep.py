"""icpbench-sweep through GNU parallel on this machine: the grid, hostile
paths, random starts checked against icpbench's own pose error, axes handed
to icpbench, seeds that repeat a run, plots, failures and errors, and a
benchmark problem file with its refusals. The machines of --sshloginfile
are tested against a real sshd in test_ssh."""

import glob
import json
import math
import os
import shlex
import shutil
import signal
import subprocess
import sys
import unittest

from helpers import (BIN_DIR, BUNNY, ICPBENCH, ToolTest, diagonal, group_members, method_table,
                     read_csv, read_numbers, wait_for)


def have(program):
    return shutil.which(program) is not None


def zxz(a0, a1, a2):
    """Rz(a0) Rx(a1) Rz(a2), written out."""
    def rz(a):
        return [[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]]

    def rx(a):
        return [[1, 0, 0], [0, math.cos(a), -math.sin(a)], [0, math.sin(a), math.cos(a)]]

    def mul(A, B):
        return [[sum(A[i][k] * B[k][j] for k in range(3)) for j in range(3)] for i in range(3)]
    return mul(mul(rz(a0), rx(a1)), rz(a2))


def centroid(points_file):
    values = read_numbers(points_file)
    flat = [v for row in values for v in row]
    pts = [flat[i:i + 3] for i in range(0, len(flat) - 5, 6)]
    return [sum(p[k] for p in pts) / len(pts) for k in range(3)]


def start_of(row):
    return [float(row[k]) for k in ("a0", "a1", "a2", "tx", "ty", "tz")]


# A build that offers the options of a later icpbench: the fake drops them
# before the real program runs.
LATER_OPTIONS = {
    "FAKE_HELP": "  --outliers FRACTION  --noise SIGMA  --seed N  --moving FILE  --motion FILE",
    "FAKE_STRIP": "--outliers --noise --seed --moving --motion",
    "FAKE_HIDE_SOLVER": "1",
}


@unittest.skipUnless(have("parallel"), "GNU parallel is not installed")
class Sweep(ToolTest):
    def copy_bunny(self, parent, name):
        target = os.path.join(parent, name)
        shutil.copytree(BUNNY, target)
        return target

    def test_grid_with_hostile_paths(self):
        # Paths with a space and a ';' everywhere a user could put them: the
        # data, the output and the installed programs.
        hostile = os.path.join(self.tmp, "a b;touch INJECTED")
        os.makedirs(hostile)
        data1 = self.copy_bunny(hostile, "scan one; touch INJECTED")
        data2 = self.copy_bunny(self.tmp, "plain")
        bindir = os.path.join(hostile, "bin dir;touch INJECTED")
        os.makedirs(bindir)
        for name in ("icpbench", "icpbench-sweep", "icpbench_tools.py", "icpbench_study.py",
                     "icpbench_peer.py"):
            shutil.copy2(os.path.join(BIN_DIR, name), bindir)
        out = os.path.join(hostile, "out;touch INJECTED")
        proc = self.run_tool("icpbench-sweep",
                             ["--out", out, "--methods", "p2,pl2",
                              "--misalign", "0.1", "0", "0", "0.2", "0", "0",
                              "--angles", "20", "--starts", "1", "--translation", "0.02",
                              "--jobs", "2", "4", data1, data2],
                             tool_path=os.path.join(bindir, "icpbench-sweep"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for root, dirs, files in os.walk(self.tmp):
            self.assertNotIn("INJECTED", files, root)
        self.assertEqual(len([l for l in proc.stderr.splitlines() if "/8] " in l]), 8, proc.stderr)

        rows = read_csv(os.path.join(out, "sweep.csv"))
        self.assertEqual(len(rows), 8)
        self.assertEqual({r["dataset"] for r in rows}, {"scan_one__touch_INJECTED", "plain"})
        self.assertEqual({(r["start"], r["code"]) for r in rows},
                         {(m, c) for m in ("m1", "a20") for c in ("p2", "pl2")})
        diag = diagonal(os.path.join(BUNNY, "points.xyz"))
        centre = centroid(os.path.join(BUNNY, "points.xyz"))
        for r in rows:
            self.assertEqual(r["status"], "ok", r)
            self.assertEqual(int(r["passes"]), 4)
            self.assertAlmostEqual(float(r["diagonal"]), diag, delta=1e-9 * diag)
            self.assertTrue(os.path.isfile(os.path.join(out, r["run_dir"], "result.txt")))
            # icpbench's own pose error before the first pass is the start asked for.
            if r["start"] == "m1":
                self.assertAlmostEqual(float(r["initial_rotation_deg"]), math.degrees(0.1),
                                       delta=1e-4)
                self.assertAlmostEqual(float(r["initial_translation"]), 0.2, delta=1e-6)
            else:
                self.assertAlmostEqual(float(r["initial_rotation_deg"]), 20, delta=1e-4)
                # The rotation is about the centroid, which moves by 0.02 x diagonal.
                a = start_of(r)
                R = zxz(*a[:3])
                moved = [sum(R[i][k] * centre[k] for k in range(3)) + a[3 + i] for i in range(3)]
                self.assertAlmostEqual(math.dist(moved, centre), 0.02 * diag, delta=1e-9 * diag)
            if r["code"] == "pl2" and r["start"] == "m1":
                self.assertLess(float(r["rotation_error_deg"]), 1e-3)
        for png in ("success-plain.png", "cdf-rotation-scan_one__touch_INJECTED.png"):
            self.assertTrue(os.path.isfile(os.path.join(out, png)), png)

    def test_axes_seeds_and_plots_per_axis_value(self):
        # A backquote in a gnuplot title would run a command.
        moving = os.path.join(self.tmp, "scan two `touch INJECTED`.xyz")
        with open(moving, "w") as f:
            f.write("0 0 0\n1 1 1\n")
        fake = self.fake_icpbench()
        proc = self.run_tool("icpbench-sweep",
                             ["--icpbench", fake, "--methods", "p2,pl2", "--angles", "10",
                              "--starts", "2", "--outliers", "0,0.2", "--moving", moving,
                              "--seed", "7", "3", BUNNY],
                             env=dict(LATER_OPTIONS, REAL_ICPBENCH=ICPBENCH))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = os.path.join(self.tmp, "sweep-out")
        rows = read_csv(os.path.join(out, "sweep.csv"))
        self.assertEqual(len(rows), 2 * 2 * 2)
        seeds = {}
        for r in rows:
            run = os.path.join(out, r["run_dir"])
            with open(os.path.join(run, "args.txt")) as f:
                args = f.read().splitlines()
            self.assertEqual(args, ["--pose", "pose.txt", "--motion", "motion.txt", "--times",
                                    "times.txt", "--seed", r["seed"], "--simplex", "dual",
                                    "--moving", "data/moving.xyz", "--outliers", r["outliers"],
                                    "3", r["code"]])
            self.assertEqual(shlex.split(r["command"]), args)
            # The run's times.txt, read into its row: parts of its wall time.
            wall, matching, method = (float(r[c]) for c in ("wall_time_s", "matching_time_s",
                                                            "method_time_s"))
            self.assertTrue(0 < matching and 0 <= method and matching + method <= wall, r)
            self.assertEqual(r["moving"], moving)
            with open(os.path.join(run, "data", "moving.xyz")) as f:
                self.assertEqual(f.read(), "0 0 0\n1 1 1\n")
            with open(os.path.join(run, "job.json")) as f:
                self.assertEqual(json.load(f)["seed"], int(r["seed"]))
            # Every method and outlier fraction meets the same draws.
            seeds.setdefault(r["start_index"], set()).add(r["seed"])
        self.assertEqual(len(seeds["1"]), 1)
        self.assertEqual(len(seeds["2"]), 1)
        self.assertNotEqual(seeds["1"], seeds["2"])
        summary = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual(len(summary), 2 * 2)
        self.assertEqual({int(s["runs"]) for s in summary}, {2})
        for value in ("0", "0.2"):
            for kind in ("success", "cdf-rotation", "cdf-translation"):
                png = "%s-bunny-moving_scan_two__touch_INJECTED_.xyz-outliers_%s.png" % (kind, value)
                self.assertTrue(os.path.isfile(os.path.join(out, png)), os.listdir(out))
        for root, dirs, files in os.walk(self.tmp):
            self.assertNotIn("INJECTED", files, root)

    def test_a_run_is_repeated_from_its_sweep_row_and_the_seed_fixes_the_starts(self):
        def planned(seed, out):
            proc = self.run_tool("icpbench-sweep", ["--list", "--out", out, "--seed", seed,
                                                    "--methods", "pl2", "--angles", "30",
                                                    "--starts", "3", "5", BUNNY])
            self.assertEqual(proc.returncode, 0, proc.stderr)
            jobs = []
            for path in sorted(glob.glob(os.path.join(self.tmp, out, "jobs", "*", "*", "*",
                                                      "job.json"))):
                with open(path) as f:
                    job = json.load(f)
                jobs.append((job["seed"], start_of(job)))
            return jobs
        first, again, other = planned("3", "a"), planned("3", "b"), planned("4", "c")
        self.assertEqual(len(first), 3)
        self.assertEqual(first, again)
        self.assertEqual(len({s for s, _ in first + other}), 6)

        proc = self.run_tool("icpbench-sweep", ["--no-plots", "--seed", "3", "--methods", "pl2",
                                                "--angles", "30", "--starts", "1", "5", BUNNY])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        row = read_csv(os.path.join(self.tmp, "sweep-out", "sweep.csv"))[0]
        self.assertEqual((int(row["seed"]), start_of(row)), first[0])
        repeat = os.path.join(self.tmp, "repeat")
        os.makedirs(os.path.join(repeat, "data"))
        shutil.copyfile(os.path.join(row["data_dir"], "points.xyz"),
                        os.path.join(repeat, "data", "points.xyz"))
        with open(os.path.join(repeat, "data", "transform.txt"), "w") as f:
            f.write(" ".join(row[k] for k in ("a0", "a1", "a2", "tx", "ty", "tz")) + "\n")
        subprocess.run([ICPBENCH] + shlex.split(row["command"]), cwd=repeat, check=True,
                       stdout=subprocess.DEVNULL)
        for name in ("result.txt", "pose.txt"):
            with open(os.path.join(repeat, name)) as f, \
                    open(os.path.join(self.tmp, "sweep-out", row["run_dir"], name)) as g:
                self.assertEqual(f.read(), g.read(), name)

    def test_starts_from_small_to_half_a_turn_are_what_icpbench_measures(self):
        proc = self.run_tool("icpbench-sweep", ["--no-plots", "--methods", "p2", "--angles",
                                                "0.5,90,179.5,179.5000001", "--starts", "2", "0",
                                                BUNNY])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = read_csv(os.path.join(self.tmp, "sweep-out", "sweep.csv"))
        self.assertEqual(len(rows), 8)
        # Angles that print alike at six digits keep apart.
        self.assertEqual({r["start"] for r in rows}, {"a0.5", "a90", "a179.5", "a179.5000001"})
        for r in rows:
            angle = float(r["angle_deg"])
            self.assertAlmostEqual(float(r["initial_rotation_deg"]), angle, delta=1e-5 * angle)

    def test_default_misalignment_methods_and_a_failing_run(self):
        fake = self.fake_icpbench()
        proc = self.run_tool("icpbench-sweep",
                             ["--icpbench", fake, "--p1-max-points", "100", "2", BUNNY],
                             env={"REAL_ICPBENCH": ICPBENCH, "FAKE_FAIL": "pl2",
                                  "FAKE_HIDE_SOLVER": "1"})
        self.assertEqual(proc.returncode, 1, proc.stderr)
        rows = read_csv(os.path.join(self.tmp, "sweep-out", "sweep.csv"))
        by_code = {r["code"]: r for r in rows}
        self.assertEqual(len(rows), len(method_table()))
        self.assertEqual(by_code["p1"]["status"], "skipped")
        self.assertIn("1839 points > 100", by_code["p1"]["note"])
        self.assertEqual(by_code["pl2"]["status"], "failed")
        self.assertIn("Method pl2 is not available", by_code["pl2"]["note"])
        self.assertEqual(by_code["p2"]["status"], "ok")
        with open(os.path.join(BUNNY, "transform.txt")) as f:
            own = [float(v) for v in f.read().split()]
        self.assertEqual(start_of(by_code["p2"]), own)
        self.assertEqual({r["start"] for r in rows if r["status"] != "skipped"}, {"own"})

    def earlier_output(self, name):
        """An output directory as an earlier sweep left it; returns the path
        and a listing of what it holds, to be found unchanged."""
        out = os.path.join(self.tmp, name)
        os.makedirs(out)
        for f, text in ((".icpbench-sweep", ""), ("sweep.csv", "earlier\n")):
            with open(os.path.join(out, f), "w") as g:
                g.write(text)
        return out

    def test_errors_run_nothing_and_keep_the_earlier_output(self):
        fake = self.fake_icpbench()
        out = self.earlier_output("sw")
        cases = [
            (["2", os.path.join(self.tmp, "nowhere")], "does not exist", {}),
            (["--methods", "p2,prw:1;ls", "2", BUNNY], "not a finite number", {}),
            (["--misalign", "1", "2", "3", "4", "5", "x", "2", BUNNY], "six finite numbers", {}),
            (["2", BUNNY], "GNU parallel not found", {"PATH": "/nonexistent"}),
            (["--icpbench", fake, "--outliers", "0.1", "2", BUNNY],
             "--outliers: this icpbench (%s, icpbench " % fake,
             {"FAKE_HIDE_OPTION": "--outliers", "REAL_ICPBENCH": ICPBENCH}),
            (["--angles", "10,x", "2", BUNNY], "--angles takes degrees", {}),
            (["--random-misalign", "3", "20", "0.1", "2", BUNNY], "is now --angles DEGREES", {}),
            ([BUNNY, "2"], "PASSES comes first now", {}),
            (["2", BUNNY, "--", "--pose", "x"], "--pose after '--'", {}),
            # Checked before the earlier output is removed, not after.
            (["--angles", "5,5", "2", BUNNY], "--angles: 5 is given twice", {}),
            (["--angles", "5,5.0", "2", BUNNY], "--angles: 5.0 is given twice", {}),
            (["--angles", "720,-30", "2", BUNNY], "--angles: 720 is not from 0 to 180", {}),
            (["--angles", "-30", "2", BUNNY], "--angles: -30 is not from 0 to 180", {}),
            (["--methods", "p2", "--jobs", "abc", "2", BUNNY], "--jobs takes", {}),
            (["--methods", "p2", "--success-angle", "inf", "2", BUNNY],
             "--success-angle must be a finite number > 0", {}),
            (["--methods", "p2", "--success-translation", "1e999", "2", BUNNY],
             "--success-translation must be a finite number > 0", {}),
            (["--methods", "p2", "--threshold", "inf", "2", BUNNY],
             "--threshold must be a finite number > 0", {}),
            # Would be icpbench's PASSES and METHOD, ahead of the sweep's own.
            (["--methods", "p2", "2", BUNNY, "--", "7", "p2t"],
             "'7' after '--' is not an icpbench option", {}),
            (["--methods", "p2", "2", BUNNY, "--", "--trim", "0.5", "p2t"],
             "'p2t' after '--' is not an icpbench option", {}),
            # The start written for a run would not be the start it ran from.
            (["--icpbench", fake, "--methods", "p2", "2", BUNNY, "--", "--init", "i.txt"],
             "--init after '--': the sweep gives every run its start",
             {"FAKE_PAIRS": "1", "REAL_ICPBENCH": ICPBENCH}),
        ]
        for args, message, env in cases:
            with self.subTest(args=args):
                proc = self.run_tool("icpbench-sweep", ["--out", "sw"] + args, env=env)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertEqual(sorted(os.listdir(out)), [".icpbench-sweep", "sweep.csv"])
                with open(os.path.join(out, "sweep.csv")) as f:
                    self.assertEqual(f.read(), "earlier\n")

    def test_inputs_inside_the_output_and_an_output_inside_an_input_are_refused(self):
        out = self.earlier_output("sw")
        inside = self.copy_bunny(os.path.join(out, "work"), "data")
        for name, text in (("t.txt", "0.1 0 0 0 0 0\n"), ("m.xyz", "0 0 0\n1 1 1\n"),
                           ("logins", ":\n")):
            with open(os.path.join(out, name), "w") as f:
                f.write(text)
        before = sorted(os.path.relpath(os.path.join(d, f), out)
                        for d, _, files in os.walk(out) for f in files)
        data = self.copy_bunny(self.tmp, "bun")
        cases = [
            (["--out", "sw", "1", data, "sw/work/data"],
             "the data directory '%s' lies in --out" % inside),
            # A working directory with data/ inside.
            (["--out", "sw", "1", "sw/work"], "the data directory '%s' lies in --out" % inside),
            (["--out", "sw", "--transform", "sw/t.txt", "1", data],
             "--transform 'sw/t.txt' lies in --out"),
            (["--out", "sw", "--moving", "sw/m.xyz", "1", data],
             "--moving 'sw/m.xyz' lies in --out"),
            (["--out", "sw", "--sshloginfile", "sw/logins", "1", data],
             "--sshloginfile 'sw/logins' lies in --out"),
            (["--out", os.path.join(data, "sw"), "1", data],
             "--out '%s' lies in the data directory '%s'" % (os.path.join(data, "sw"), data)),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.run_tool("icpbench-sweep", ["--methods", "p2", "--no-plots"] + args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertEqual(sorted(os.path.relpath(os.path.join(d, f), out)
                                        for d, _, files in os.walk(out) for f in files), before)
                self.assertFalse(os.path.exists(os.path.join(data, "sw")))

    def test_transforms_that_are_not_six_finite_numbers_are_refused(self):
        # icpbench stops reading at such a value and takes 0 for the rest, so
        # the start recorded and the start run would differ.
        for k, value in enumerate(("inf", "1e999", "nan", "abc", "1,2,3", "1_0")):
            own = self.copy_bunny(self.tmp, "own-%d" % k)
            with open(os.path.join(own, "transform.txt"), "w") as f:
                f.write("0.05 0.1\n%s 0.25 -0.3 0.2\n" % value)
            given = os.path.join(self.tmp, "given-%d.txt" % k)
            shutil.copyfile(os.path.join(own, "transform.txt"), given)
            for args, path in (([own], os.path.join(own, "transform.txt")),
                               (["--transform", given, BUNNY], given)):
                with self.subTest(value=value, file=path):
                    proc = self.run_tool("icpbench-sweep", ["--out", "sw", "--methods", "p2",
                                                            "--no-plots", "1"] + args)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertIn("%s: '%s' is not a finite number" % (path, value), proc.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.tmp, "sw")))
        # Fewer than six numbers: the rest 0, as icpbench reads them.
        short = os.path.join(self.tmp, "short.txt")
        with open(short, "w") as f:
            f.write("0.1 0 0\n0.2\n")
        proc = self.run_tool("icpbench-sweep", ["--out", "sw", "--methods", "p2", "--no-plots",
                                                "--transform", short, "1", BUNNY])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        row = read_csv(os.path.join(self.tmp, "sw", "sweep.csv"))[0]
        self.assertEqual(start_of(row), [0.1, 0, 0, 0.2, 0, 0])
        self.assertAlmostEqual(float(row["initial_translation"]), 0.2, delta=1e-9)

    def test_a_signal_to_the_sweep_ends_its_running_jobs(self):
        fake = self.fake_icpbench()
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                out = os.path.join(self.tmp, "out-" + sig.name)
                proc = subprocess.Popen(
                    [sys.executable, os.path.join(BIN_DIR, "icpbench-sweep"), "--out", out,
                     "--icpbench", fake, "--methods", "p2", "--no-plots", "1", BUNNY],
                    cwd=self.tmp, env=dict(os.environ, REAL_ICPBENCH=ICPBENCH, FAKE_HANG="p2"),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    universal_newlines=True,
                    # A shell without job control starts its background commands
                    # with SIGINT ignored, and a program keeps that.
                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                pid_file = os.path.join(out, "jobs", "bunny", "own-1", "p2", "hang.pid")
                group = None
                try:
                    # The job's icpbench hangs; the pid is written before it does.
                    self.assertTrue(wait_for(lambda: os.path.isfile(pid_file) and
                                             os.path.getsize(pid_file) > 0, 120),
                                    "the job never started")
                    with open(pid_file) as f:
                        group = int(f.read())
                    self.assertTrue(group_members(group))
                    proc.send_signal(sig)
                    _, err = proc.communicate(timeout=120)
                    self.assertEqual(proc.returncode, 128 + sig, err)
                    left = wait_for(lambda: not group_members(group), 30)
                    self.assertTrue(left, "still running: %s" % group_members(group))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    if group:
                        try:
                            os.killpg(group, signal.SIGKILL)
                        except ProcessLookupError:
                            pass

    def test_summarize_refuses_what_it_cannot_summarize(self):
        good = os.path.join(self.tmp, "good")
        os.makedirs(good)
        with open(os.path.join(good, "sweep.csv"), "w") as f:
            f.write("dataset,diagonal,start,angle_deg,method,name,code,residual,status,"
                    "rotation_error_deg,translation_error,total_time_s\n"
                    "bun,0.2,a10,10,p2,PointL2,p2,point,ok,0.01,0.0001,0.5\n")
        cases = [(["--success-angle", "inf", good], "--success-angle must be a finite number > 0"),
                 (["--success-translation", "inf", good],
                  "--success-translation must be a finite number > 0")]
        for name, text, why in (
                ("columns", "dataset,method,status\nbun,p2,ok\n",
                 "it has no column diagonal, start, rotation_error_deg, translation_error"),
                ("empty", "", "it has no column dataset, diagonal"),
                ("binary", "\udcff\udcfe\x00\n", "")):
            d = os.path.join(self.tmp, name)
            os.makedirs(d)
            with open(os.path.join(d, "sweep.csv"), "w", errors="surrogateescape") as f:
                f.write(text)
            cases.append(([d], "cannot summarize %s: %s" % (os.path.join(d, "sweep.csv"), why)))
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.run_tool("icpbench-sweep", ["--summarize"] + args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertFalse(os.path.exists(os.path.join(args[-1], "summary.csv")))
        proc = self.run_tool("icpbench-sweep", ["--summarize", "--no-plots", good])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(read_csv(os.path.join(good, "summary.csv"))[0]["successes"], "1")


def rotation(axis, degrees):
    """Rodrigues' rotation matrix about `axis` by `degrees`."""
    n = math.sqrt(sum(a * a for a in axis))
    x, y, z = (a / n for a in axis)
    a = math.radians(degrees)
    c, s, C = math.cos(a), math.sin(a), 1 - math.cos(a)
    return [[c + x * x * C, x * y * C - z * s, x * z * C + y * s],
            [y * x * C + z * s, c + y * y * C, y * z * C - x * s],
            [z * x * C - y * s, z * y * C + x * s, c + z * z * C]]


def misplacement(axis, degrees, t):
    """t1 ... t12: the 3x4 [R t] row by row."""
    R = rotation(axis, degrees)
    return [v for i in range(3) for v in R[i] + [t[i]]]


def real_program_reads_pairs():
    if not os.access(ICPBENCH, os.X_OK):
        return False
    return "--init" in subprocess.run([ICPBENCH, "--help"], stdout=subprocess.PIPE,
                                      universal_newlines=True).stdout


@unittest.skipUnless(have("parallel"), "GNU parallel is not installed")
class SweepProblems(ToolTest):
    def make_bench(self):
        """bench/clouds/bunny.xyz (x y z nx ny nz) and part.xyz (its first 600
        points, x y z); returns the bench directory."""
        bench = os.path.join(self.tmp, "bench")
        os.makedirs(os.path.join(bench, "clouds"))
        shutil.copyfile(os.path.join(BUNNY, "points.xyz"), os.path.join(bench, "clouds", "bunny.xyz"))
        with open(os.path.join(BUNNY, "points.xyz")) as f, \
                open(os.path.join(bench, "clouds", "part.xyz"), "w") as g:
            for line in f.readlines()[:600]:
                g.write(" ".join(line.split()[:3]) + "\n")
        return bench

    def test_a_problem_file_through_the_sweep(self):
        bench = self.make_bench()
        # Two problems share both clouds; one is comma-separated; a header first.
        problems = {"a": ("clouds/part.xyz", 0.9, (1, 2, 3), 5, (0.01, -0.02, 0.03)),
                    "b": ("clouds/bunny.xyz", 0.8, (-2, 1, 0.5), 10, (0.0, 0.05, 0.0)),
                    "c": ("clouds/bunny.xyz", 0.3, (0.3, -1, 2), 20, (-0.04, 0.0, 0.02))}
        lines = ["id source target overlap t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12"]
        for pid, (source, overlap, axis, degrees, t) in problems.items():
            fields = [pid, source, "clouds/bunny.xyz", repr(overlap)] + [
                repr(v) for v in misplacement(axis, degrees, t)]
            lines.append((", " if pid == "c" else " ").join(fields))
        with open(os.path.join(bench, "problems.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        proc = self.run_tool("icpbench-sweep",
                             ["--icpbench", self.fake_icpbench(), "--methods", "p2,pl2", "--no-plots",
                              "--problems", "bench/problems.txt", "8"],
                             env={"REAL_ICPBENCH": ICPBENCH, "FAKE_PAIRS": "1"})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("6 runs in 3 jobs", proc.stderr)
        out = os.path.join(self.tmp, "sweep-out")
        rows = read_csv(os.path.join(out, "sweep.csv"))
        self.assertEqual(sorted((r["problem"], r["method"]) for r in rows),
                         [(p, m) for p in "abc" for m in ("p2", "pl2")])
        bunny_copy, = glob.glob(os.path.join(out, "clouds", "*", "bunny.xyz"))
        for r in rows:
            source, overlap, axis, degrees, t = problems[r["problem"]]
            job = os.path.join(out, "jobs", r["problem"])
            run = os.path.join(out, r["run_dir"])
            self.assertEqual(r["status"], "ok", r)
            self.assertEqual(float(r["problem_overlap"]), overlap)
            self.assertEqual(r["start"], "overlap 0.75-1" if overlap > 0.75 else "overlap 0.25-0.5")
            with open(os.path.join(run, "args.txt")) as f:
                args = f.read().splitlines()
            self.assertEqual(args[:12], ["--pose", "pose.txt", "--motion", "motion.txt",
                                         "--times", "times.txt", "--model", "../data/target.xyz",
                                         "--moving", "../data/source.xyz",
                                         "--init", "../data/init.txt"])
            self.assertEqual(args[-2:], ["8", r["code"]])
            # The job's inputs, once for all its methods: the clouds as the file
            # names them, linked to the output's one copy, and the misplacement.
            self.assertEqual(sorted(os.listdir(os.path.join(job, "data"))),
                             ["init.txt", "source.xyz", "target.xyz"])
            self.assertTrue(os.path.samefile(os.path.join(job, "data", "target.xyz"), bunny_copy))
            with open(os.path.join(job, "data", "source.xyz")) as f, \
                    open(os.path.join(bench, source)) as g:
                self.assertEqual(f.read(), g.read())
            self.assertEqual(read_numbers(os.path.join(job, "data", "init.txt")),
                             [misplacement(axis, degrees, t)[4 * i:4 * i + 4] for i in range(3)])
            # The truth is the identity: the error before the first pass is the
            # misplacement itself.
            self.assertAlmostEqual(float(r["initial_rotation_deg"]), degrees, delta=1e-6)
            self.assertAlmostEqual(float(r["initial_translation"]), math.sqrt(sum(v * v for v in t)),
                                   delta=1e-6)
            # The pose file's third column (the fake writes twice the second).
            self.assertAlmostEqual(float(r["scale_free_error"]), 2 * float(r["translation_error"]),
                                   delta=2e-5 * float(r["scale_free_error"]))
            if r["code"] == "pl2":
                self.assertLess(float(r["rotation_error_deg"]), 0.01)
        self.assertEqual(len(os.listdir(os.path.join(out, "clouds"))), 2)
        # The rows per band (those per initial rotation: test_study).
        summary = {(s["start"], s["method"]): s for s in read_csv(os.path.join(out, "summary.csv"))
                   if s["overlap_band"] and not s["rotation_level_deg"]}
        self.assertEqual(set(summary), {(b, m) for b in ("overlap 0.75-1", "overlap 0.25-0.5")
                                        for m in ("p2", "pl2")})
        self.assertEqual(summary[("overlap 0.75-1", "pl2")]["runs"], "2")
        self.assertEqual(summary[("overlap 0.75-1", "pl2")]["success_rate"], "1")
        with open(os.path.join(out, "summary.md")) as f:
            md = f.read()
        self.assertIn("| method | overlap 0.25-0.5 | overlap 0.75-1 |", md)

    def earlier_output(self):
        out = os.path.join(self.tmp, "sw")
        os.makedirs(out)
        with open(os.path.join(out, ".icpbench-sweep"), "w"):
            pass
        return out

    def test_malformed_problem_files_are_refused_before_anything_runs(self):
        bench = self.make_bench()
        out = self.earlier_output()
        good = ["p1", "clouds/part.xyz", "clouds/bunny.xyz", "0.5"] + [
            repr(v) for v in misplacement((1, 1, 0), 30, (0.1, 0, 0))]

        def line(**changes):
            fields = list(good)
            for k, v in changes.items():
                fields[int(k[1:])] = v
            return " ".join(fields)
        scaled = " ".join(good[:4] + ["2", "0", "0", "0", "0", "2", "0", "0", "0", "0", "2", "0"])
        mirrored = " ".join(good[:4] + ["-1", "0", "0", "0", "0", "1", "0", "0", "0", "0", "1", "0"])
        header = "id source target overlap t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12"
        name = os.path.join(bench, "problems.txt")
        cases = [
            # The fault is on line 3, after a header and a good problem.
            (line(f0="p2", f9="inf"), ":3: t6 'inf' is not a finite number"),
            (line(f0="p2", f15="nan"), ":3: t12 'nan' is not a finite number"),
            (line(f0="p2", f4="1e999"), ":3: t1 '1e999' is not a finite number"),
            (line(f0="p2", f3="1.5"), ":3: overlap '1.5' is not a fraction from 0 to 1"),
            (line(f0="p2", f3="-0.1"), ":3: overlap '-0.1' is not a fraction from 0 to 1"),
            (line(f0="p2", f3="most"), ":3: overlap 'most' is not a fraction from 0 to 1"),
            (line(f0="p2", f1="clouds/nowhere.xyz"),
             ":3: source cloud 'clouds/nowhere.xyz' not found (%s)"
             % os.path.join(bench, "clouds", "nowhere.xyz")),
            (line(f0="p2", f2="../bunny.xyz"), ":3: target cloud '../bunny.xyz' not found"),
            (line(), ":3: problem 'p1' again (first on line 2)"),
            (scaled.replace("p1", "p2", 1), ":3: the misplacement is not rigid: det R = 8,"),
            (mirrored.replace("p1", "p2", 1), ":3: the misplacement is not rigid: det R = -1,"),
            (line(f0="p2", f4="0.8660254"), ":3: the misplacement is not rigid"),
            (" ".join(line(f0="p2").split()[:15]), ":3: 15 fields; a problem has 16"),
            (line(f0="p2") + " 7", ":3: 17 fields; a problem has 16"),
            (",".join(line(f0="p2").split()[:3] + [""] + line().split()[4:]), ":3: field 4 is empty"),
        ]
        for bad, message in cases:
            with self.subTest(line=bad):
                with open(name, "w") as f:
                    f.write("%s\n%s\n%s\n" % (header, line(), bad))
                proc = self.run_tool("icpbench-sweep", ["--out", "sw", "--methods", "p2",
                                                        "--problems", name, "2"])
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn("error: " + name + message, proc.stderr)
                self.assertEqual(os.listdir(out), [".icpbench-sweep"])
        with open(name, "w") as f:
            f.write(header + "\n\n")
        for args, message in (
                (["--problems", name, "2"], "%s holds no problem" % name),
                (["--problems", os.path.join(bench, "none.txt"), "2"], "--problems: cannot read"),
                (["--problems", name, "2", BUNNY], "--problems takes the place of DATA_DIR"),
                (["--problems", name, "--angles", "10", "2"], "--angles does not go with --problems"),
                (["--problems", name, "--overlap-bands", "0.5,0.2", "2"],
                 "--overlap-bands takes increasing fractions")):
            with self.subTest(args=args):
                proc = self.run_tool("icpbench-sweep", ["--out", "sw", "--methods", "p2"] + args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertEqual(os.listdir(out), [".icpbench-sweep"])
        # The problem names its clouds and start: the same options after '--' are refused.
        with open(name, "w") as f:
            f.write(line() + "\n")
        for option in ("--model", "--init", "--truth", "--moving"):
            with self.subTest(option=option):
                proc = self.run_tool("icpbench-sweep",
                                     ["--out", "sw", "--icpbench", self.fake_icpbench(), "--methods",
                                      "p2", "--problems", name, "2", "--", option, name],
                                     env={"REAL_ICPBENCH": ICPBENCH, "FAKE_PAIRS": "1"})
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn("%s after '--'" % option, proc.stderr)
                self.assertEqual(os.listdir(out), [".icpbench-sweep"])

    def test_file_options_after_the_separator_are_named_from_the_callers_directory(self):
        with open(os.path.join(self.tmp, "truth.txt"), "w") as f:
            f.write("1 0 0 0 0 1 0 0 0 0 1 0\n")
        proc = self.run_tool("icpbench-sweep",
                             ["--list", "--icpbench", self.fake_icpbench(), "--methods", "p2",
                              "--angles", "10", "--starts", "1", "2", BUNNY, "--", "--truth",
                              "truth.txt"], env={"REAL_ICPBENCH": ICPBENCH, "FAKE_PAIRS": "1"})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        job, = glob.glob(os.path.join(self.tmp, "sweep-out", "jobs", "*", "*", "*", "job.json"))
        with open(job) as f:
            args = json.load(f)["args"]
        self.assertEqual(args[args.index("--truth") + 1], os.path.join(self.tmp, "truth.txt"))

    @unittest.skipUnless(real_program_reads_pairs(),
                         "this icpbench does not read --model, --init and --truth yet "
                         "('icpbench --help' lists no --init)")
    def test_the_real_program_undoes_a_problems_misplacement(self):
        bench = self.make_bench()
        with open(os.path.join(bench, "problems.csv"), "w") as f:
            f.write(",".join(["b", "clouds/bunny.xyz", "clouds/bunny.xyz", "1"] + [
                repr(v) for v in misplacement((1, -2, 0.5), 10, (0.02, 0, -0.01))]) + "\n")
        proc = self.run_tool("icpbench-sweep", ["--methods", "pl2", "--no-plots", "--problems",
                                                os.path.join(bench, "problems.csv"), "10"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        row = read_csv(os.path.join(self.tmp, "sweep-out", "sweep.csv"))[0]
        self.assertAlmostEqual(float(row["initial_rotation_deg"]), 10, delta=1e-6)
        self.assertLess(float(row["rotation_error_deg"]), 1e-6)
        self.assertLess(float(row["scale_free_error"]), 1e-6)
        pose = read_numbers(os.path.join(self.tmp, "sweep-out", row["run_dir"], "pose.txt"))
        self.assertEqual({len(p) for p in pose}, {3})


if __name__ == "__main__":
    unittest.main()
