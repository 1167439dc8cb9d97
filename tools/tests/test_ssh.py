"""icpbench-sweep on several machines for real: an OpenSSH server on
127.0.0.1 that the test starts on a port of its own, with keys made in a
temporary directory, reached through GNU parallel's --sshloginfile. Each
sshloginfile mixes ':' (this machine) with the "remote" one, in the shared-
file-system mode and with --transfer."""

import os
import pwd
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from helpers import BIN_DIR, BUNNY, ICPBENCH, ToolTest, read_csv

SSHD = "/usr/sbin/sshd"

# Stands in for icpbench in --remote-bindir: notes where it ran, then runs
# the real one.
WHERE = """#!/bin/sh
pwd > where.txt
exec %s "$@"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing():
    """Why the test cannot run here, or None."""
    for program in (SSHD, shutil.which("ssh-keygen"), shutil.which("ssh"),
                    shutil.which("parallel"), shutil.which("rsync")):
        if not program or not os.access(program, os.X_OK):
            return ("needs sshd, ssh, ssh-keygen, parallel and rsync (Debian openssh-server, "
                    "parallel, rsync; scripts/setup.sh installs them)")
    if not os.path.isdir("/run/sshd") and os.geteuid() != 0:
        return "sshd needs /run/sshd, which only root can create"
    return None


@unittest.skipIf(missing(), missing())
class RealSsh(ToolTest):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="icpbench-sshd-")
        k = lambda name: os.path.join(cls.keys, name)  # noqa: E731
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k(key)],
                           check=True, stdin=subprocess.DEVNULL)
        shutil.copyfile(k("client_key.pub"), k("authorized_keys"))
        port = free_port()
        with open(k("sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nAuthorizedKeysFile %s\n"
                    "PidFile %s\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                    % (port, k("host_key"), k("authorized_keys"), k("sshd.pid")))
        with open(k("ssh_config"), "w") as f:
            f.write("Host icpbench-test\n  HostName 127.0.0.1\n  Port %d\n  User %s\n"
                    "  IdentityFile %s\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                    "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n"
                    % (port, pwd.getpwuid(os.getuid()).pw_name, k("client_key")))
        os.makedirs("/run/sshd", exist_ok=True)  # its privilege separation directory
        cls.sshd = subprocess.Popen([SSHD, "-D", "-f", k("sshd_config"), "-E", k("sshd.log")],
                                    stdin=subprocess.DEVNULL)
        cls.ssh = "ssh -F %s icpbench-test" % k("ssh_config")
        deadline = time.monotonic() + 60
        while subprocess.run(cls.ssh.split() + ["true"], stdin=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if cls.sshd.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise RuntimeError("sshd did not let us in; see %s" % k("sshd.log"))
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        cls.sshd.terminate()
        cls.sshd.wait()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def sweep(self, *options):
        """A sweep of two runs over ':' and the sshd, the remote machine's
        programs in their own directory. Returns (rows, where each ran)."""
        remote = os.path.join(self.tmp, "remote bin")
        os.makedirs(remote)
        for name in ("icpbench-sweep", "icpbench_tools.py", "icpbench_study.py",
                     "icpbench_peer.py"):
            shutil.copy2(os.path.join(BIN_DIR, name), remote)
        with open(os.path.join(remote, "icpbench"), "w") as f:
            f.write(WHERE % ICPBENCH)
        os.chmod(os.path.join(remote, "icpbench"), 0o755)
        hosts = os.path.join(self.tmp, "machines.txt")
        with open(hosts, "w") as f:
            f.write("1/:\n1/%s\n" % self.ssh)
        env = {k: v for k, v in os.environ.items() if k != "SHELL"}  # as in CI
        proc = self.run_tool("icpbench-sweep", ["--no-plots", "--sshloginfile", hosts,
                                                "--remote-bindir", remote, "--methods", "p2,pl2"] +
                             list(options) + ["2", BUNNY], env=env, clear_env=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = os.path.join(self.tmp, "sweep-out")
        rows = read_csv(os.path.join(out, "sweep.csv"))
        self.assertEqual([r["status"] for r in rows], ["ok", "ok"])
        where = {}
        for r in rows:
            run = os.path.join(out, r["run_dir"])
            self.assertLess(float(r["final_rms"]), float(r["initial_rms"]))
            with open(os.path.join(run, "command.txt")) as f:
                program = shlex.split(f.read())[0]
            if os.path.exists(os.path.join(run, "where.txt")):
                self.assertEqual(program, os.path.join(remote, "icpbench"))
                with open(os.path.join(run, "where.txt")) as f:
                    where[r["code"]] = ("remote", f.read().strip())
            else:
                # ':' runs the programs of this machine, not those of --remote-bindir.
                self.assertEqual(program, ICPBENCH)
                where[r["code"]] = ("here", run)
        with open(os.path.join(out, "parallel.log")) as f:
            hosts_used = {line.split("\t")[1] for line in f.read().splitlines()[1:]}
        self.assertEqual(hosts_used, {":", self.ssh})
        return rows, where, out

    def test_shared_file_system(self):
        rows, where, out = self.sweep()
        places = sorted(where.values())
        self.assertEqual([p[0] for p in places], ["here", "remote"])
        # The remote run worked in the run directory itself.
        remote_run = places[1][1]
        self.assertTrue(remote_run.startswith(os.path.join(out, "jobs")), remote_run)

    def test_transfer(self):
        rows, where, out = self.sweep("--transfer")
        places = sorted(where.values())
        self.assertEqual([p[0] for p in places], ["here", "remote"])
        # The remote run worked in a copy elsewhere, which is gone now; its
        # results came back.
        remote_run = places[1][1]
        self.assertFalse(remote_run.startswith(out), remote_run)
        self.assertFalse(os.path.exists(remote_run), remote_run)


if __name__ == "__main__":
    unittest.main()
