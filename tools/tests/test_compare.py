"""icpbench-compare on the bundled bunny: tables, plots, raw outputs,
failures, defaults and errors."""

import os
import shlex
import statistics
import subprocess
import unittest

from helpers import (BIN_DIR, BUNNY, DRAGON, ICPBENCH, ToolTest, diagonal, read_csv,
                     read_numbers)


class CompareRuns(ToolTest):
    def test_tables_plots_and_raw_outputs_with_one_failing_method(self):
        fake = self.fake_icpbench()
        proc = self.run_tool("icpbench-compare",
                             ["--out", "cmp", "--icpbench", fake, BUNNY, "8", "p2", "p2t", "pl2",
                              "prw"],
                             env={"REAL_ICPBENCH": ICPBENCH, "FAKE_FAIL": "p2t"})
        self.assertEqual(proc.returncode, 1, proc.stderr)
        out = os.path.join(self.tmp, "cmp")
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

        with open(os.path.join(out, "runs", "prw_1", "args.txt")) as f:
            self.assertEqual(f.read().split(), ["--pose", "pose.txt", "8", "prw", "1"])
        with open(os.path.join(out, "summary.md")) as f:
            md = f.read()
        self.assertIn("| method | status |", md)
        for name in ("| p2 |", "| p2t | failed |", "| pl2 |", "| prw:1 |", "1839 points"):
            self.assertIn(name, md)
        self.assertEqual(len(read_csv(os.path.join(out, "curves.csv"))), 3 * 9)
        for png in ("convergence.png", "time.png"):
            with open(os.path.join(out, png), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertTrue(os.path.isfile(os.path.join(out, "data", "points.xyz")))

    def test_sdp_runs_get_one_thread_and_options_reach_icpbench(self):
        fake = self.fake_icpbench()
        proc = self.run_tool("icpbench-compare",
                             ["--out", "cmp", "--no-plots", "--icpbench", fake, BUNNY, "1",
                              "p1", "p2", "--", "--fake-option", "x y;z"],
                             env={"REAL_ICPBENCH": ICPBENCH, "OMP_NUM_THREADS": "4"})
        runs = os.path.join(self.tmp, "cmp", "runs")
        with open(os.path.join(runs, "p1", "env.txt")) as f:
            self.assertEqual(f.read().strip(), "OMP_NUM_THREADS=1")
        with open(os.path.join(runs, "p2", "env.txt")) as f:
            self.assertEqual(f.read().strip(), "OMP_NUM_THREADS=4")
        with open(os.path.join(runs, "p2", "args.txt")) as f:
            self.assertEqual(f.read().splitlines(),
                             ["--pose", "pose.txt", "--fake-option", "x y;z", "1", "p2"])
        self.assertEqual(read_csv(os.path.join(self.tmp, "cmp", "summary.csv"))[1]["status"], "ok",
                         proc.stderr)

    def test_a_hanging_run_is_stopped_by_the_timeout(self):
        fake = self.fake_icpbench()
        proc = self.run_tool("icpbench-compare",
                             ["--out", "cmp", "--no-plots", "--timeout", "1", "--icpbench", fake,
                              BUNNY, "2", "pl2", "p2"],
                             env={"REAL_ICPBENCH": ICPBENCH, "FAKE_HANG": "pl2"})
        self.assertEqual(proc.returncode, 1)
        rows = read_csv(os.path.join(self.tmp, "cmp", "summary.csv"))
        self.assertIn("timed out after 1", rows[0]["note"])
        self.assertEqual(rows[1]["status"], "ok")

    def test_missing_gnuplot_still_writes_the_tables(self):
        proc = self.run_tool("icpbench-compare", ["--out", "cmp", BUNNY, "2", "p2"],
                             env={"PATH": "/nonexistent"})
        self.assertEqual(proc.returncode, 1)
        self.assertIn("gnuplot not found", proc.stderr)
        out = os.path.join(self.tmp, "cmp")
        self.assertEqual(read_csv(os.path.join(out, "summary.csv"))[0]["status"], "ok")
        self.assertTrue(os.path.isfile(os.path.join(out, "plot", "plots.gp")))
        self.assertFalse(os.path.exists(os.path.join(out, "convergence.png")))

    def test_output_directory_is_reused_only_when_ours(self):
        self.assertEqual(self.run_tool("icpbench-compare",
                                       ["--no-plots", BUNNY, "1", "p2", "pl2"]).returncode, 0)
        self.assertEqual(self.run_tool("icpbench-compare",
                                       ["--no-plots", BUNNY, "1", "p2"]).returncode, 0)
        self.assertEqual(os.listdir(os.path.join(self.tmp, "compare-out", "runs")), ["p2"])
        os.makedirs(os.path.join(self.tmp, "mine"))
        open(os.path.join(self.tmp, "mine", "keep.txt"), "w").close()
        proc = self.run_tool("icpbench-compare", ["--out", "mine", BUNNY, "1", "p2"])
        self.assertEqual(proc.returncode, 2)
        self.assertIn("not made by icpbench-compare", proc.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "mine", "keep.txt")))


class CompareDefaults(ToolTest):
    def planned(self, args):
        proc = self.run_tool("icpbench-compare", ["--list"] + args)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        # icpbench --pose pose.txt PASSES CODE [PARAM]
        runs = [shlex.split(l)[4:] for l in lines if not l.startswith("#")]
        return runs, [l for l in lines if l.startswith("#")]

    def test_all_twelve_with_default_parameters_on_a_small_cloud(self):
        runs, skipped = self.planned([BUNNY, "5"])
        width = "%.3g" % (0.01 * diagonal(os.path.join(BUNNY, "points.xyz")))
        self.assertEqual(sorted(map(tuple, runs)), sorted([
            ("p2",), ("p2t",), ("prw", "1"), ("prwt", "1"), ("p1h", width), ("p1",), ("pi",),
            ("pl2",), ("plrw", "1"), ("pl1h", width), ("pl1",), ("pli",)]))
        self.assertEqual(skipped, [])

    def test_sdp_methods_skipped_above_their_limits(self):
        runs, skipped = self.planned([DRAGON, "5"])  # 5177 points
        codes = [r[0] for r in runs]
        self.assertNotIn("p1", codes)
        self.assertIn("pi", codes)
        self.assertEqual(len(skipped), 1)
        self.assertIn("p1 skipped: 5177 points > 2000", skipped[0])
        runs, skipped = self.planned(["--p1-max-points", "6000", "--pi-max-points", "5000",
                                      DRAGON, "5"])
        codes = [r[0] for r in runs]
        self.assertIn("p1", codes)
        self.assertNotIn("pi", codes)
        # Named methods run whatever the size.
        runs, skipped = self.planned([DRAGON, "5", "p1"])
        self.assertEqual(runs, [["p1"]])

    def test_a_working_directory_is_accepted_as_data_dir(self):
        runs, _ = self.planned([os.path.dirname(BUNNY), "5", "p2"])
        self.assertEqual(runs, [["p2"]])


class CompareErrors(ToolTest):
    def test_command_line_and_data_errors_run_nothing(self):
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        cases = [
            ([os.path.join(self.tmp, "nowhere"), "5"], "does not exist"),
            ([empty, "5"], "holds no points.xyz"),
            ([BUNNY, "5", "p3"], "unknown method 'p3'"),
            ([BUNNY, "5", "p1h:-1"], "Huber width of p1h must be > 0"),
            ([BUNNY, "5", "prw:1;ls"], "not a finite number"),
            ([BUNNY, "5", "p2:1"], "takes no parameter"),
            ([BUNNY, "-1"], "PASSES must be"),
            ([BUNNY, "5", "p2", "--", "--bogus"], "unknown option '--bogus'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.run_tool("icpbench-compare", ["--out", "cmp"] + args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "cmp")))


class Installed(ToolTest):
    def test_installed_scripts_find_icpbench_and_their_module(self):
        prefix = os.path.join(self.tmp, "prefix with space")
        subprocess.run(["cmake", "--install", BIN_DIR, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        bindir = os.path.join(prefix, "bin")
        for name in ("icpbench", "icpbench-prepare", "icpbench-compare", "icpbench-sweep"):
            self.assertTrue(os.access(os.path.join(bindir, name), os.X_OK), name)
        proc = subprocess.run([os.path.join(bindir, "icpbench-compare"), "--list", BUNNY, "1",
                               "p2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(shlex.split(proc.stdout)[0], os.path.join(bindir, "icpbench"))


if __name__ == "__main__":
    unittest.main()
