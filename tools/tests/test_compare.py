"""icpbench-compare on the bundled bunny: tables, plots, raw outputs,
progress, failures, defaults taken from the program, and errors."""

import math
import os
import pty
import shlex
import shutil
import statistics
import subprocess
import sys
import unittest

from helpers import (BIN_DIR, BUNNY, DRAGON, ICPBENCH, ToolTest, diagonal, icpbench_version,
                     method_table, read_csv, read_numbers)


class CompareRuns(ToolTest):
    def test_tables_plots_and_raw_outputs_with_one_failing_method(self):
        fake = self.fake_icpbench()
        proc = self.run_tool("icpbench-compare",
                             ["--out", "cmp", "--icpbench", fake, "8", BUNNY, "p2", "p2t", "pl2",
                              "prw"],
                             env={"REAL_ICPBENCH": ICPBENCH, "FAKE_FAIL": "p2t",
                                  "FAKE_OPTFAIL": "prw", "FAKE_HIDE_SOLVER": "1"})
        self.assertEqual(proc.returncode, 1, proc.stderr)
        out = os.path.join(self.tmp, "cmp")
        # Not a terminal: one line per run, nothing overwritten.
        self.assertNotIn("\r", proc.stderr)
        self.assertNotIn(" of 8,", proc.stderr)
        progress = [l for l in proc.stderr.splitlines() if "] " in l]
        self.assertEqual(len(progress), 4, proc.stderr)
        self.assertIn("[2/4] p2t FAILED (exit status 3: Method p2t is not available in this build.)",
                      progress[1])
        self.assertIn("1 of 4 runs failed", proc.stderr)

        rows = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([r["method"] for r in rows], ["p2", "p2t", "pl2", "prw:1"])
        failed = rows[1]
        self.assertEqual(failed["status"], "failed")
        self.assertIn("Method p2t is not available", failed["note"])
        self.assertEqual(failed["final_rms"], "")

        threshold = 1e-4 * diagonal(os.path.join(BUNNY, "points.xyz"))
        for row in (rows[0], rows[2], rows[3]):
            run = os.path.join(out, "runs", row["method"].replace(":", "_"))
            result = read_numbers(os.path.join(run, "result.txt"))
            pose = read_numbers(os.path.join(run, "pose.txt"))
            with open(os.path.join(run, "stdout.txt")) as f:
                times = [float(l[5:]) for l in f if l.startswith("Time:")]
            self.assertEqual(row["status"], "ok")
            self.assertEqual(int(row["passes"]), 8)
            self.assertEqual(len(result), 9)
            self.assertEqual(len(pose), 9)
            self.assertAlmostEqual(float(row["final_rms"]), result[-1][1], delta=1e-6 * result[-1][1])
            self.assertAlmostEqual(float(row["final_max"]), result[-1][2], delta=1e-6 * result[-1][2])
            self.assertAlmostEqual(float(row["rotation_error_deg"]), pose[-1][0],
                                   delta=1e-5 * pose[-1][0] + 1e-300)
            first = next((k for k, r in enumerate(result) if r[1] < threshold), None)
            self.assertEqual(row["passes_to_threshold"], "" if first is None else str(first))
            self.assertAlmostEqual(float(row["total_time_s"]), sum(times),
                                   delta=1e-5 * sum(times))
            self.assertAlmostEqual(float(row["median_time_s"]), statistics.median(times),
                                   delta=1e-5 * max(times))
        # The bunny's moderate misalignment is undone by point-to-plane.
        self.assertLess(float(rows[2]["rotation_error_deg"]), 1e-6)
        self.assertLess(float(rows[2]["translation_error"]), 1e-6)
        self.assertNotEqual(rows[2]["passes_to_threshold"], "")

        # Without the built-in solver the dual simplex, said in the summary and the titles.
        with open(os.path.join(out, "runs", "prw_1", "args.txt")) as f:
            self.assertEqual(f.read().split(), ["--pose", "pose.txt", "--motion", "motion.txt",
                                                "--simplex", "dual", "8", "prw", "1"])
        with open(os.path.join(out, "summary.md")) as f:
            md = f.read()
        self.assertIn("| method | name | status |", md)
        for name in ("| p2 | PointL2 |", "| p2t | PointL2T | failed |", "| pl2 | PlaneL2 |",
                     "| prw:1 | PointRW |", "1839 points", "GLPK dual simplex (--simplex dual)",
                     "without the nearest-neighbour matching"):
            self.assertIn(name, md)
        # The solver failure note links its explanation, which links the docs.
        self.assertIn("[Optimization failed! in 1 pass](#optimization-failed)", md)
        self.assertIn('<a id="optimization-failed"></a>', md)
        self.assertIn("not finite", md.split('<a id="optimization-failed">')[1])
        with open(os.path.join(out, "plot", "plots.gp")) as f:
            script = f.read()
        for legend in ("'PointL2 (p2)'", "'PlaneL2 (pl2)'", "'PointRW (prw:1)'",
                       "solid: point-to-point", "--simplex dual", "nearest-neighbour matching"):
            self.assertIn(legend, script)
        self.assertEqual(len(read_csv(os.path.join(out, "curves.csv"))), 3 * 9)
        for png in ("convergence.png", "time.png"):
            with open(os.path.join(out, png), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertTrue(os.path.isfile(os.path.join(out, "data", "points.xyz")))

    def test_sdp_runs_get_one_thread_and_options_reach_icpbench(self):
        fake = self.fake_icpbench()
        proc = self.run_tool("icpbench-compare",
                             ["--out", "cmp", "--no-plots", "--icpbench", fake, "1", BUNNY,
                              "p1", "p2", "--", "--fake-option", "x y;z"],
                             env={"REAL_ICPBENCH": ICPBENCH, "OMP_NUM_THREADS": "4",
                                  "FAKE_HIDE_SOLVER": "1"})
        runs = os.path.join(self.tmp, "cmp", "runs")
        with open(os.path.join(runs, "p1", "env.txt")) as f:
            self.assertEqual(f.read().strip(), "OMP_NUM_THREADS=1")
        with open(os.path.join(runs, "p2", "env.txt")) as f:
            self.assertEqual(f.read().strip(), "OMP_NUM_THREADS=4")
        with open(os.path.join(runs, "p2", "args.txt")) as f:
            self.assertEqual(f.read().splitlines(),
                             ["--pose", "pose.txt", "--motion", "motion.txt", "--simplex", "dual",
                              "--fake-option", "x y;z", "1", "p2"])
        self.assertEqual(read_csv(os.path.join(self.tmp, "cmp", "summary.csv"))[1]["status"], "ok",
                         proc.stderr)

    def test_a_hanging_run_is_stopped_by_the_timeout(self):
        fake = self.fake_icpbench()
        proc = self.run_tool("icpbench-compare",
                             ["--out", "cmp", "--no-plots", "--timeout", "1", "--icpbench", fake,
                              "2", BUNNY, "pl2", "p2"],
                             env={"REAL_ICPBENCH": ICPBENCH, "FAKE_HANG": "pl2"})
        self.assertEqual(proc.returncode, 1)
        rows = read_csv(os.path.join(self.tmp, "cmp", "summary.csv"))
        self.assertIn("timed out after 1", rows[0]["note"])
        self.assertEqual(rows[1]["status"], "ok")

    def test_missing_gnuplot_still_writes_the_tables(self):
        proc = self.run_tool("icpbench-compare", ["--out", "cmp", "2", BUNNY, "p2"],
                             env={"PATH": "/nonexistent"})
        self.assertEqual(proc.returncode, 1)
        self.assertIn("gnuplot not found", proc.stderr)
        out = os.path.join(self.tmp, "cmp")
        self.assertEqual(read_csv(os.path.join(out, "summary.csv"))[0]["status"], "ok")
        self.assertTrue(os.path.isfile(os.path.join(out, "plot", "plots.gp")))
        self.assertFalse(os.path.exists(os.path.join(out, "convergence.png")))

    def test_output_directory_is_reused_only_when_ours(self):
        first = self.run_tool("icpbench-compare", ["--no-plots", "1", BUNNY, "p2", "pl2"])
        self.assertEqual(first.returncode, 0)
        self.assertNotIn("replacing", first.stderr)
        again = self.run_tool("icpbench-compare", ["--no-plots", "1", BUNNY, "p2"])
        self.assertEqual(again.returncode, 0)
        self.assertIn("replacing the earlier output in %s" % os.path.join(self.tmp, "compare-out"),
                      again.stderr)
        self.assertEqual(os.listdir(os.path.join(self.tmp, "compare-out", "runs")), ["p2"])
        os.makedirs(os.path.join(self.tmp, "mine"))
        open(os.path.join(self.tmp, "mine", "keep.txt"), "w").close()
        proc = self.run_tool("icpbench-compare", ["--out", "mine", "1", BUNNY, "p2"])
        self.assertEqual(proc.returncode, 2)
        self.assertIn("not made by icpbench-compare", proc.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "mine", "keep.txt")))


class CompareAsUsersMeetIt(ToolTest):
    def test_progress_on_a_terminal_is_overwritten_in_place(self):
        fake = self.fake_icpbench()
        master, slave = pty.openpty()
        env = dict(os.environ, REAL_ICPBENCH=ICPBENCH, FAKE_SLOW="0.8")
        proc = subprocess.Popen([sys.executable, os.path.join(BIN_DIR, "icpbench-compare"),
                                 "--no-plots", "--icpbench", fake, "2", BUNNY, "p2"],
                                cwd=self.tmp, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        self.assertEqual(proc.wait(), 0, seen)
        text = seen.decode()
        self.assertIn("\r\x1b[Kicpbench-compare: [1/1] p2: pass 1 of 2, ", text)
        self.assertIn("[1/1] p2: pass 2 of 2, ", text)
        # The run's own line replaces the status line.
        self.assertIn("\r\x1b[Kicpbench-compare: [1/1] p2 ok: 2 passes", text)

    def test_the_built_in_solver_is_the_default_exact_path_when_offered(self):
        fake = self.fake_icpbench()
        env = {"REAL_ICPBENCH": ICPBENCH, "FAKE_STRIP": "--solver",
               "FAKE_HELP": "  --solver external|ipm  built-in solver for p1, pi, pl1, pli"}
        proc = self.run_tool("icpbench-compare", ["--out", "cmp", "--icpbench", fake, "1", BUNNY,
                                                  "p2"], env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = os.path.join(self.tmp, "cmp")
        with open(os.path.join(out, "runs", "p2", "args.txt")) as f:
            self.assertEqual(f.read().split(), ["--pose", "pose.txt", "--motion", "motion.txt",
                                                "--solver", "ipm", "1", "p2"])
        with open(os.path.join(out, "summary.md")) as f:
            self.assertIn("built-in solver (--solver ipm)", f.read())
        with open(os.path.join(out, "plot", "plots.gp")) as f:
            self.assertIn("built-in solver (--solver ipm)", f.read())
        # A choice of the user's is left alone.
        proc = self.run_tool("icpbench-compare", ["--out", "cmp", "--no-plots", "--icpbench", fake,
                                                  "1", BUNNY, "p2", "--", "--simplex", "primal"],
                             env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(out, "runs", "p2", "args.txt")) as f:
            self.assertEqual(f.read().split(), ["--pose", "pose.txt", "--motion", "motion.txt",
                                                "--simplex", "primal", "1", "p2"])

    def test_the_default_methods_are_the_programs_table(self):
        table = os.path.join(self.tmp, "methods.txt")
        with open(table, "w") as f:
            f.write("pl2\tPlaneL2\tplane\tleast-squares\t-\n"
                    "prw\tPointRW\tpoint\treweighted\texponent p\n")
        proc = self.run_tool("icpbench-compare", ["--list", "--icpbench", self.fake_icpbench(),
                                                  "3", BUNNY],
                             env={"REAL_ICPBENCH": ICPBENCH, "FAKE_METHODS": table})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # icpbench --pose pose.txt --motion motion.txt EXACT-PATH-OPTION VALUE PASSES CODE [PARAM]
        self.assertEqual([shlex.split(l)[7:] for l in proc.stdout.splitlines()],
                         [["3", "pl2"], ["3", "prw", "1"]])

    def test_every_tool_prints_its_version(self):
        expected = icpbench_version()
        for tool in ("icpbench-compare", "icpbench-sweep"):
            with self.subTest(tool=tool):
                proc = self.run_tool(tool, ["--version"])
                self.assertEqual((proc.returncode, proc.stdout), (0, "%s %s\n" % (tool, expected)))
        proc = subprocess.run([os.path.join(BIN_DIR, "icpbench-prepare"), "--version"],
                              stdout=subprocess.PIPE, universal_newlines=True)
        self.assertEqual((proc.returncode, proc.stdout), (0, "icpbench-prepare %s\n" % expected))


class CompareDefaults(ToolTest):
    def planned(self, args):
        proc = self.run_tool("icpbench-compare", ["--list"] + args)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        # icpbench --pose pose.txt --motion motion.txt EXACT-PATH-OPTION VALUE PASSES CODE [PARAM]
        runs = [shlex.split(l)[8:] for l in lines if not l.startswith("#")]
        return runs, [l for l in lines if l.startswith("#")]

    def test_every_method_of_the_program_with_default_parameters_on_a_small_cloud(self):
        runs, skipped = self.planned(["5", BUNNY])
        width = "%.3g" % (0.01 * diagonal(os.path.join(BUNNY, "points.xyz")))
        scale = "%.3g" % (0.05 * diagonal(os.path.join(BUNNY, "points.xyz")))
        default = {"reweighted": ["1"], "huber": [width], "kernel": [scale]}
        self.assertEqual(runs, [[code] + ([width] if family == "kernel" and code.endswith("huber")
                                          else default.get(family, []))
                                for code, _, _, family, _ in method_table()])
        self.assertEqual(skipped, [])

    def test_sdp_methods_skipped_above_their_limits(self):
        # The limits are for the external solver.
        runs, skipped = self.planned(["5", DRAGON, "--", "--simplex", "dual"])  # 5177 points
        codes = [r[0] for r in runs]
        self.assertNotIn("p1", codes)
        self.assertIn("pi", codes)
        self.assertEqual(len(skipped), 1)
        self.assertIn("p1 skipped: 5177 points > 2000", skipped[0])
        runs, skipped = self.planned(["--p1-max-points", "6000", "--pi-max-points", "5000",
                                      "5", DRAGON, "--", "--simplex", "dual"])
        codes = [r[0] for r in runs]
        self.assertIn("p1", codes)
        self.assertNotIn("pi", codes)
        # Named methods run whatever the size.
        runs, skipped = self.planned(["5", DRAGON, "p1"])
        self.assertEqual(runs, [["p1"]])

    def test_a_working_directory_is_accepted_as_data_dir(self):
        runs, _ = self.planned(["5", os.path.dirname(BUNNY), "p2"])
        self.assertEqual(runs, [["p2"]])


class CompareErrors(ToolTest):
    def test_command_line_and_data_errors_run_nothing(self):
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        cases = [
            (["5", os.path.join(self.tmp, "nowhere")], "does not exist"),
            (["5", empty], "holds no points.xyz"),
            (["5", BUNNY, "p3"], "unknown method 'p3'"),
            (["5", BUNNY, "p1h:-1"], "Huber width of p1h must be > 0"),
            (["5", BUNNY, "prw:1;ls"], "not a finite number"),
            (["5", BUNNY, "p2:1"], "takes no parameter"),
            (["-1", BUNNY], "PASSES must be"),
            (["5", BUNNY, "p2", "--", "--bogus"], "unknown option '--bogus'"),
            # icpbench's PASSES and METHOD, ahead of the tool's own; a second --pose.
            (["3", BUNNY, "p2", "pl1", "--", "7", "p2t"],
             "'7' after '--' is not an icpbench option"),
            (["3", BUNNY, "p2", "--", "--trim", "0.5", "p2t"],
             "'p2t' after '--' is not an icpbench option"),
            (["3", BUNNY, "p2", "--", "--", "7"], "'--' after '--' is not an icpbench option"),
            (["3", BUNNY, "p2", "--", "--trim"], "--trim after '--' has no value"),
            (["3", BUNNY, "p2", "--", "--pose", "other.txt"],
             "--pose after '--': icpbench-compare sets it for every run"),
            (["--threshold", "inf", "5", BUNNY, "p2"], "--threshold must be a finite number > 0"),
            # The order before both tools took PASSES first.
            ([BUNNY, "5", "p2"], "PASSES comes first now, as for both tools and icpbench "
                                 "itself: icpbench-compare [options] 5 %s ..." % BUNNY),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.run_tool("icpbench-compare", ["--out", "cmp"] + args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "cmp")))


    def test_inputs_inside_the_output_and_an_output_inside_the_data_are_refused(self):
        # An earlier output, whose data/ is a copy of the input it used.
        out = os.path.join(self.tmp, "co")
        shutil.copytree(BUNNY, os.path.join(out, "data"))
        shutil.copy2(ICPBENCH, os.path.join(out, "icpbench"))
        with open(os.path.join(out, "moving.xyz"), "w") as f:
            f.write("0 0 0\n1 1 1\n")
        open(os.path.join(out, ".icpbench-compare"), "w").close()
        before = sorted(os.listdir(out)) + sorted(os.listdir(os.path.join(out, "data")))
        inside = os.path.join(out, "data")
        cases = [
            (["--out", "co", "1", "co/data", "p2"],
             "the data directory '%s' lies in --out" % inside),
            (["--out", "co", "1", "co", "p2"], "the data directory '%s' lies in --out" % inside),
            (["--out", "co", "--icpbench", "co/icpbench", "1", BUNNY, "p2"],
             "--icpbench 'co/icpbench' lies in --out"),
            (["--out", "co", "1", BUNNY, "p2", "--", "--moving", os.path.join(out, "moving.xyz")],
             "--moving '%s' lies in --out" % os.path.join(out, "moving.xyz")),
            (["--out", "co/data/cmp", "1", "co", "p2"],
             "--out 'co/data/cmp' lies in the data directory '%s'" % inside),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.run_tool("icpbench-compare", ["--no-plots"] + args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertEqual(sorted(os.listdir(out)) +
                                 sorted(os.listdir(os.path.join(out, "data"))), before)


class CompareFileOptions(ToolTest):
    def test_file_options_after_the_separator_are_named_from_the_callers_directory(self):
        # Each run works in its own directory; relative names are the caller's.
        work = os.path.join(self.tmp, "work")
        os.makedirs(os.path.join(work, "in"))
        shutil.copyfile(os.path.join(BUNNY, "points.xyz"), os.path.join(work, "in", "model.xyz"))
        with open(os.path.join(BUNNY, "points.xyz")) as f, \
                open(os.path.join(work, "in", "scan.xyz"), "w") as g:
            for line in f.readlines()[:500]:
                g.write(" ".join(line.split()[:3]) + "\n")
        with open(os.path.join(work, "in", "init.txt"), "w") as f:
            # 5 degrees about x, and a shift
            c, s = math.cos(math.radians(5)), math.sin(math.radians(5))
            f.write("1 0 0 0.01\n0 %r %r 0\n0 %r %r 0\n" % (c, -s, s, c))
        open(os.path.join(work, "in", "truth.txt"), "w").close()
        proc = self.run_tool("icpbench-compare",
                             ["--out", "cmp", "--icpbench", self.fake_icpbench(), "6", BUNNY, "p2",
                              "pl2", "--", "--moving", "in/scan.xyz", "--model", "in/model.xyz",
                              "--init", "in/init.txt", "--truth", "in/truth.txt"],
                             cwd=work, env={"REAL_ICPBENCH": ICPBENCH, "FAKE_PAIRS": "1"})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = os.path.join(work, "cmp")
        rows = {r["method"]: r for r in read_csv(os.path.join(out, "summary.csv"))}
        for code in ("p2", "pl2"):
            run = os.path.join(out, "runs", code)
            with open(os.path.join(run, "args.txt")) as f:
                args = f.read().splitlines()
            for option, name in (("--moving", "scan.xyz"), ("--model", "model.xyz"),
                                 ("--init", "init.txt"), ("--truth", "truth.txt")):
                self.assertEqual(args[args.index(option) + 1], os.path.join(work, "in", name))
            # Each run keeps its motion: a 4x4 rigid matrix.
            motion = read_numbers(os.path.join(run, "motion.txt"))
            self.assertEqual([len(r) for r in motion], [4, 4, 4, 4])
            self.assertEqual(motion[3], [0, 0, 0, 1])
            # The pose file's third column reaches the table (the fake writes
            # twice the translation error there).
            self.assertAlmostEqual(float(rows[code]["scale_free_error"]),
                                   2 * float(rows[code]["translation_error"]),
                                   delta=2e-5 * float(rows[code]["scale_free_error"]))
        self.assertAlmostEqual(float(read_csv(os.path.join(out, "curves.csv"))[0]["rotation_error_deg"]),
                               5, delta=1e-6)
        with open(os.path.join(out, "summary.md")) as f:
            md = f.read()
        self.assertIn("| scale-free error |", md)
        self.assertIn("misalignment (--init): `%s`" % os.path.join(work, "in", "init.txt"), md)
        # The data directory given is left as it was.
        for name in ("points.xyz", "transform.txt"):
            with open(os.path.join(BUNNY, name)) as f, open(os.path.join(out, "data", name)) as g:
                self.assertEqual(f.read(), g.read())
        # The RMS beside the rotation and translation errors against the pass.
        with open(os.path.join(out, "plot", "plots.gp")) as f:
            script = f.read()
        convergence = script[script.index("set output 'convergence.png'"):
                             script.index("unset multiplot")]
        self.assertEqual([l.split(" using ")[1].split()[0] for l in convergence.splitlines()
                          if l.startswith("plot ")], ["1:2", "1:4", "1:5"])
        with open(os.path.join(out, "convergence.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class Installed(ToolTest):
    def test_installed_scripts_find_icpbench_and_their_module(self):
        prefix = os.path.join(self.tmp, "prefix with space")
        subprocess.run(["cmake", "--install", BIN_DIR, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        bindir = os.path.join(prefix, "bin")
        for name in ("icpbench", "icpbench-prepare", "icpbench-compare", "icpbench-sweep"):
            self.assertTrue(os.access(os.path.join(bindir, name), os.X_OK), name)
        proc = subprocess.run([os.path.join(bindir, "icpbench-compare"), "--list", "1", BUNNY,
                               "p2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(shlex.split(proc.stdout)[0], os.path.join(bindir, "icpbench"))


if __name__ == "__main__":
    unittest.main()
