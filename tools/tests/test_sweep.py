"""icpbench-sweep through GNU parallel: the grid, hostile paths, misalignments
checked against icpbench's own pose error, failures, and the transfer mode
through a stand-in for ssh."""

import math
import os
import shutil
import sys
import unittest

from helpers import BIN_DIR, BUNNY, ICPBENCH, ToolTest, diagonal, read_csv

# Runs the "remote" command on this machine, in $FAKE_REMOTE_HOME: what ssh
# would do on another machine without the shared file system. sshd always sets
# SHELL (parallel's remote wrapper runs the job with it); a test environment
# may not have it.
FAKE_SSH = r"""#!/bin/bash
export SHELL=/bin/bash
while [ $# -gt 0 ]; do
  case "$1" in
    -l|-o|-p|-i|-F|-S|-e|-b|-c|-D|-E|-I|-J|-L|-m|-O|-Q|-R|-W|-w) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
shift
[ "$1" = "--" ] && shift
printf '%s\n' "$*" >> "$FAKE_SSH_LOG"
cd "$FAKE_REMOTE_HOME" || exit 255
exec bash -c "$*"
"""


def have(program):
    return shutil.which(program) is not None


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
        for name in ("icpbench", "icpbench-sweep", "icpbench_tools.py"):
            shutil.copy2(os.path.join(BIN_DIR, name), bindir)
        proc = self.run_tool("icpbench-sweep",
                             ["--out", os.path.join(hostile, "out;touch INJECTED"),
                              "--methods", "p2,pl2", "--misalign", "0.1", "0", "0", "0.2", "0", "0",
                              "--random-misalign", "1", "20", "0.02", "--jobs", "2",
                              "4", data1, data2],
                             tool_path=os.path.join(bindir, "icpbench-sweep"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for root, dirs, files in os.walk(self.tmp):
            self.assertNotIn("INJECTED", files, root)
        self.assertEqual(len([l for l in proc.stderr.splitlines() if "/8] " in l]), 8, proc.stderr)

        rows = read_csv(os.path.join(hostile, "out;touch INJECTED", "sweep.csv"))
        self.assertEqual(len(rows), 8)
        self.assertEqual({r["dataset"] for r in rows}, {"scan_one__touch_INJECTED", "plain"})
        self.assertEqual({(r["misalignment"], r["code"]) for r in rows},
                         {(m, c) for m in ("m1", "r1") for c in ("p2", "pl2")})
        diag = diagonal(os.path.join(BUNNY, "points.xyz"))
        for r in rows:
            self.assertEqual(r["status"], "ok", r)
            self.assertEqual(int(r["passes"]), 4)
            self.assertAlmostEqual(float(r["diagonal"]), diag, delta=1e-5 * diag)
            self.assertTrue(os.path.isfile(os.path.join(hostile, "out;touch INJECTED",
                                                        r["run_dir"], "result.txt")))
            # icpbench's own pose error before the first pass is the
            # misalignment asked for.
            if r["misalignment"] == "m1":
                self.assertAlmostEqual(float(r["initial_rotation_deg"]), math.degrees(0.1),
                                       delta=1e-4)
                self.assertAlmostEqual(float(r["initial_translation"]), 0.2, delta=1e-6)
            else:
                self.assertAlmostEqual(float(r["initial_rotation_deg"]), 20, delta=1e-4)
                self.assertAlmostEqual(float(r["initial_translation"]), 0.02 * diag,
                                       delta=1e-5 * diag)
            if r["code"] == "pl2" and r["misalignment"] == "m1":
                self.assertLess(float(r["rotation_error_deg"]), 1e-3)

    def test_default_misalignment_methods_and_a_failing_run(self):
        fake = self.fake_icpbench()
        proc = self.run_tool("icpbench-sweep",
                             ["--icpbench", fake, "--p1-max-points", "100", "2", BUNNY],
                             env={"REAL_ICPBENCH": ICPBENCH, "FAKE_FAIL": "pl2"})
        self.assertEqual(proc.returncode, 1, proc.stderr)
        rows = read_csv(os.path.join(self.tmp, "sweep-out", "sweep.csv"))
        by_code = {r["code"]: r for r in rows}
        self.assertEqual(len(rows), 12)
        self.assertEqual(by_code["p1"]["status"], "skipped")
        self.assertIn("1839 points > 100", by_code["p1"]["note"])
        self.assertEqual(by_code["pl2"]["status"], "failed")
        self.assertIn("Method pl2 is not available", by_code["pl2"]["note"])
        self.assertEqual(by_code["p2"]["status"], "ok")
        with open(os.path.join(BUNNY, "transform.txt")) as f:
            own = [float(v) for v in f.read().split()]
        self.assertEqual([float(by_code["p2"][k]) for k in ("a0", "a1", "a2", "tx", "ty", "tz")],
                         own)
        self.assertEqual({r["misalignment"] for r in rows}, {"own"})

    @unittest.skipUnless(have("rsync"), "rsync is not installed")
    def test_transfer_mode_runs_in_a_remote_directory_and_brings_results_back(self):
        ssh = os.path.join(self.tmp, "fake-ssh")  # parallel splits --ssh at spaces
        with open(ssh, "w") as f:
            f.write(FAKE_SSH)
        os.chmod(ssh, 0o755)
        remote = os.path.join(self.tmp, "remote home")
        os.makedirs(remote)
        log = os.path.join(self.tmp, "ssh.log")
        hosts = os.path.join(self.tmp, "hosts.txt")
        with open(hosts, "w") as f:
            f.write("1/fakehost\n")
        proc = self.run_tool("icpbench-sweep",
                             ["--sshloginfile", hosts, "--transfer",
                              "--parallel-option=--ssh", "--parallel-option=" + ssh,
                              "--methods", "p2,pl2", "3", BUNNY],
                             env={"FAKE_REMOTE_HOME": remote, "FAKE_SSH_LOG": log})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = read_csv(os.path.join(self.tmp, "sweep-out", "sweep.csv"))
        self.assertEqual([r["status"] for r in rows], ["ok", "ok"])
        self.assertLess(float(rows[1]["final_rms"]), float(rows[1]["initial_rms"]))
        # Each run went through "ssh" (copied there with rsync, run, copied
        # back), and the remote directories were removed afterwards.
        with open(log) as f:
            commands = f.read()
        self.assertGreaterEqual(commands.count("rsync --server"), 4, commands)
        self.assertGreaterEqual(commands.count("exec perl"), 2, commands)
        leftovers = [os.path.join(d, f) for d, _, fs in os.walk(remote) for f in fs]
        self.assertEqual(leftovers, [])

    def test_errors_run_nothing(self):
        cases = [
            (["2", os.path.join(self.tmp, "nowhere")], "does not exist", {}),
            (["--methods", "p2,prw:1;ls", "2", BUNNY], "not a finite number", {}),
            (["--misalign", "1", "2", "3", "4", "5", "x", "2", BUNNY], "six finite numbers", {}),
            (["2", BUNNY], "GNU parallel not found", {"PATH": "/nonexistent"}),
        ]
        for args, message, env in cases:
            with self.subTest(args=args):
                proc = self.run_tool("icpbench-sweep", ["--out", "sw"] + args, env=env)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "sw", "sweep.csv")))


if __name__ == "__main__":
    unittest.main()
