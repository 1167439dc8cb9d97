"""icpbench_odometry: registration along a sequence of scans (lidar odometry).

Each method registers every scan to the previous one, the relative motions
are chained into a trajectory, and the trajectory is scored against the
sequence's poses.txt by KITTI's drift metrics and the absolute trajectory
error. The metric functions take lists of 4 x 4 numpy arrays (sensor to
world, x_world = R x_sensor + t) and need nothing else; the run needs
icpbench's Python module, and Open3D for its rows.

Relative errors (KITTI's odometry benchmark): for every first frame i and
segment length L, j is the first frame at least L further along the true
path; E = (est_i^-1 est_j)^-1 (true_i^-1 true_j); the translation error is
|t_E| / L (reported in %), the rotation error angle(R_E) / L (degrees per
unit length), each averaged over every (i, L). ATE: the RMSE of the
estimated positions after the rigid motion (no scale; Horn, Umeyama) that
best takes them onto the true ones."""

import math
import os
import re
import sys
import time

sys.dont_write_bytecode = True
import icpbench_tools as tools  # noqa: E402
import icpbench_peer as peer  # noqa: E402

PROGRAM = "icpbench-odometry"
DEFAULT_SEGMENTS = (0.1, 0.2, 0.3, 0.4, 0.5)
SCAN_NAME = re.compile(r"^scan-(\d+)\.(xyz|ply|pcd|txt)$")


# ---------------------------------------------------------------- poses

def read_kitti_poses(path):
    """Lines of 12 numbers, the 3x4 [R t] row by row, as 4 x 4 arrays."""
    import numpy as np
    poses = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            words = line.split("#")[0].split()
            if not words:
                continue
            if len(words) != 12:
                raise ValueError("%s: line %d has %d numbers, not the 12 of a 3x4 pose"
                                 % (path, number, len(words)))
            try:
                values = [float(w) for w in words]
            except ValueError:
                raise ValueError("%s: line %d holds text that is not a number" % (path, number))
            if not all(math.isfinite(v) for v in values):
                raise ValueError("%s: line %d is not finite" % (path, number))
            T = np.eye(4)
            T[:3, :] = np.array(values).reshape(3, 4)
            poses.append(T)
    if not poses:
        raise ValueError("%s: no pose" % path)
    return poses


def write_kitti_poses(path, poses):
    with open(path, "w") as f:
        for T in poses:
            f.write(" ".join("%.17g" % v for v in T[:3, :].reshape(-1)) + "\n")


def rigid_inverse(T):
    return peer.rigid_inverse(T)


def rotation_deg(R):
    return peer.rotation_deg(R)


def chain(first, relatives):
    """The trajectory from `first` and the motions taking each scan into the
    previous one's frame: T_k = T_(k-1) M_k."""
    poses = [first]
    for M in relatives:
        poses.append(poses[-1] @ M)
    return poses


# ---------------------------------------------------------------- metrics

def path_distances(poses):
    """The distance travelled up to each pose."""
    import numpy as np
    d = [0.0]
    for a, b in zip(poses, poses[1:]):
        d.append(d[-1] + float(np.linalg.norm(b[:3, 3] - a[:3, 3])))
    return d


def relative_errors(estimate, truth, lengths):
    """KITTI's relative errors per segment length: {L: (segments, mean
    translation error in %, mean rotation error in degrees per unit length)};
    a length no segment reaches gets (0, None, None)."""
    import numpy as np
    dist = path_distances(truth)
    out = {}
    for L in lengths:
        t_errors, r_errors = [], []
        for i in range(len(truth)):
            j = next((j for j in range(i + 1, len(truth)) if dist[j] - dist[i] >= L), None)
            if j is None:
                break  # later first frames reach no farther
            true_delta = rigid_inverse(truth[i]) @ truth[j]
            est_delta = rigid_inverse(estimate[i]) @ estimate[j]
            E = rigid_inverse(est_delta) @ true_delta
            t_errors.append(float(np.linalg.norm(E[:3, 3])) / L * 100)
            r_errors.append(rotation_deg(E[:3, :3]) / L)
        out[L] = ((len(t_errors), sum(t_errors) / len(t_errors), sum(r_errors) / len(r_errors))
                  if t_errors else (0, None, None))
    return out


def mean_relative_errors(errors):
    """The means over every segment of every length, as KITTI's table gives."""
    count = sum(n for n, _, _ in errors.values())
    if count == 0:
        return None, None
    return (sum(n * t for n, t, _ in errors.values() if n) / count,
            sum(n * r for n, _, r in errors.values() if n) / count)


def rigid_alignment(source, target):
    """R, t minimising sum |R s + t - q|^2 over the rows of `source` and
    `target` (N x 3), without scale (Umeyama, the reflection excluded)."""
    import numpy as np
    ms, mt = source.mean(axis=0), target.mean(axis=0)
    H = (source - ms).T @ (target - mt)
    U, _, Vt = np.linalg.svd(H)
    D = np.eye(3)
    D[2, 2] = 1.0 if np.linalg.det(Vt.T @ U.T) >= 0 else -1.0
    R = Vt.T @ D @ U.T
    return R, mt - R @ ms


def absolute_trajectory_error(estimate, truth):
    """RMSE of the positions after the best rigid alignment of the estimate."""
    import numpy as np
    est = np.array([T[:3, 3] for T in estimate])
    true = np.array([T[:3, 3] for T in truth])
    R, t = rigid_alignment(est, true)
    residuals = est @ R.T + t - true
    return float(math.sqrt((residuals ** 2).sum(axis=1).mean()))


# ---------------------------------------------------------------- the sequence

def sequence_scans(directory):
    """The scan files of a sequence, scan-N.xyz (or .ply, .pcd), in order of N."""
    found = []
    for name in os.listdir(directory):
        m = SCAN_NAME.match(name)
        if m:
            found.append((int(m.group(1)), name))
    found.sort()
    numbers = [n for n, _ in found]
    if len(set(numbers)) != len(numbers):
        raise ValueError("%s holds two scans of one number" % directory)
    return [os.path.join(directory, name) for _, name in found]


class Method:
    """One row of the study: an icpbench method through the module's align,
    or an Open3D function (label 'open3d:pl2', 'open3d:gicp')."""

    def __init__(self, text, module, diagonal):
        self.text = text
        self.peer = None
        if text.startswith(peer.LIBRARY + ":"):
            try:
                self.peer = peer.parse_peer_spec(text, diagonal)
            except ValueError as e:
                raise tools.UsageError(str(e))
            self.label = self.peer.label
            self.plane = self.peer.residual == "plane"
            return
        code, sep, param = text.partition(":")
        infos = {m["code"]: m for m in module.methods()}
        if code not in infos:
            raise tools.UsageError("unknown method '%s' (icpbench's: %s; Open3D's: %s)"
                                   % (code, " ".join(infos),
                                      " ".join(peer.LIBRARY + ":" + p for p in peer.PEERS)))
        info = infos[code]
        self.code, self.plane = code, info["residual"] == "plane"
        self.param = None
        if sep and not info["needs_param"]:
            raise tools.UsageError("method %s takes no parameter ('%s')" % (code, text))
        if sep:
            try:
                self.param = float(param)
            except ValueError:
                self.param = float("nan")
            if not math.isfinite(self.param):
                raise tools.UsageError("parameter of %s is not a finite number: '%s'" % (code, param))
            if info["family"] in ("huber", "kernel") and not self.param > 0:
                raise tools.UsageError("the width or scale of %s must be > 0 ('%s')" % (code, param))
        elif info["needs_param"]:
            self.param = float(tools.default_param(_Info(info), diagonal))
        self.label = text

    def file_name(self):
        return re.sub(r"[^A-Za-z0-9_.-]", "_", self.label)


class _Info:
    def __init__(self, info):
        self.code, self.family = info["code"], info["family"]


def register_sequence(method, clouds, options, module, o3d=None):
    """The motions taking each scan into the previous one's frame, the
    registration seconds, and the number of registrations that failed (a
    raised error or a motion that is not finite: the guess is kept)."""
    import numpy as np
    relatives, seconds, failed = [], 0.0, 0
    call = peer.open3d_call(o3d, method.peer) if method.peer else None
    distance = options.max_distance
    previous = None
    for k in range(1, len(clouds)):
        model, moving = clouds[k - 1], clouds[k]
        guess = previous if (options.guess == "constant-velocity" and previous is not None) \
            else np.eye(4)
        started = time.perf_counter()
        try:
            if call:
                result = call(moving["o3d"], model["o3d"],
                              distance if distance else peer.UNLIMITED_DISTANCE, guess,
                              options.passes)
                M = np.array(result.transformation)
            else:
                M = np.array(module.align(
                    model["points"], moving["points"], method=method.code, param=method.param,
                    passes=options.passes, init=guess, max_distance=distance,
                    model_normals=model["normals"] if method.plane else None,
                    moving_normals=moving["normals"] if method.code == "plsym" else None).motion)
            if not np.all(np.isfinite(M)):
                raise ValueError("a motion that is not finite")
        except (ValueError, RuntimeError):
            M = guess
            failed += 1
        seconds += time.perf_counter() - started
        relatives.append(M)
        previous = M
    return relatives, seconds, failed


def load_clouds(paths, module, need_normals, o3d=None):
    clouds = []
    for path in paths:
        cloud = module.read_cloud(path)
        if len(cloud.points) == 0:
            raise ValueError("%s holds no point" % path)
        if need_normals and cloud.normals is None:
            raise ValueError("%s holds points without normals, which the point-to-plane methods "
                             "need" % path)
        entry = {"points": cloud.points, "normals": cloud.normals}
        if o3d is not None:
            pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(cloud.points))
            if cloud.normals is not None:
                pc.normals = o3d.utility.Vector3dVector(cloud.normals)
            entry["o3d"] = pc
        clouds.append(entry)
    return clouds


# ---------------------------------------------------------------- output

SUMMARY_COLUMNS = [
    ("method", "method"), ("frames", "frames"), ("failed", "failed registrations"),
    ("path_length", "path length"), ("translation_error_pct", "translation error (%)"),
    ("rotation_error_deg_per_unit", "rotation error (deg / unit)"),
    ("ate_rmse", "ATE RMSE"), ("time_s", "registration time (s)"),
]
SEGMENT_COLUMNS = [
    ("method", "method"), ("length", "segment length"), ("segments", "segments"),
    ("translation_error_pct", "translation error (%)"),
    ("rotation_error_deg_per_unit", "rotation error (deg / unit)"),
]


def plot_script(out, truth, trajectories, up):
    """Writes the top views' data under plot/ and returns the gnuplot script:
    the trajectories seen from above (the two axes other than `up`)."""
    a, b = (up + 1) % 3, (up + 2) % 3
    os.makedirs(os.path.join(out, "plot"), exist_ok=True)
    series = [("truth", truth)] + trajectories
    lines = tools.gp_header(PROGRAM)[:4] + [
        "set output 'trajectories.png'", "set size ratio -1", "set key outside right top noenhanced",
        "set title 'trajectories seen from above'",
        "set xlabel '%s'" % "xyz"[a], "set ylabel '%s'" % "xyz"[b]]
    plots = []
    for i, (label, poses) in enumerate(series):
        name = "trajectory-%d.dat" % i
        with open(os.path.join(out, "plot", name), "w") as f:
            for T in poses:
                f.write("%.9g %.9g\n" % (T[a, 3], T[b, 3]))
        style = "lc rgb 'black' lw 2" if i == 0 else \
            "lc rgb '%s' dt 2" % tools.PALETTE[(i - 1) % len(tools.PALETTE)]
        plots.append("'plot/%s' using 1:2 with linespoints pt 7 ps 0.4 %s title %s"
                     % (name, style, tools.gp_string(label)))
    lines.append("plot " + ", \\\n     ".join(plots))
    return "\n".join(lines) + "\n"


def write_outputs(out, rows, segment_rows, options, sequence):
    tools.write_csv(os.path.join(out, "odometry.csv"), SUMMARY_COLUMNS, rows)
    tools.write_csv(os.path.join(out, "segments.csv"), SEGMENT_COLUMNS, segment_rows)
    with open(os.path.join(out, "odometry.md"), "w") as f:
        f.write("# Odometry on %s\n\n" % sequence)
        f.write("Each scan registered to the previous one (%d passes, guess: %s%s), the motions "
                "chained from the first true pose. Relative errors as KITTI's (segments of %s "
                "of the path length, every first frame); ATE: RMSE of the positions after the "
                "best rigid alignment.\n\n"
                % (options.passes, options.guess,
                   ", pairs within %g" % options.max_distance if options.max_distance else "",
                   ", ".join("%g %%" % (100 * s) for s in options.segments)))
        tools.write_markdown_table(f, SUMMARY_COLUMNS, rows)
        f.write("\n## Per segment length\n\n")
        tools.write_markdown_table(f, SEGMENT_COLUMNS, segment_rows)


# ---------------------------------------------------------------- the run

def parse(argv):
    import argparse
    p = argparse.ArgumentParser(
        prog=PROGRAM, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Registers each scan of a sequence (a directory of scan-N.xyz files in "
        "their sensor frames and poses.txt, as icpbench-scan --path writes) to the previous "
        "one with each method, chains the motions into a trajectory and scores its drift.",
        epilog="Writes into --out: trajectories/METHOD.txt (KITTI layout), odometry.csv and "
        "odometry.md (per method: failed registrations, KITTI's mean translation error in %% "
        "and rotation error in degrees per unit length over the segment lengths, the ATE "
        "RMSE, the registration seconds), segments.csv (the relative errors per segment "
        "length) and trajectories.png (seen from above, against the truth).")
    p.add_argument("sequence", help="the sequence directory")
    p.add_argument("--out", required=True, help="output directory (one this program made, or new)")
    p.add_argument("--methods", default="pl2",
                   help="comma-separated: icpbench's CODE[:PARAM] (through its Python module), "
                   "open3d:pl2 (registration_icp, point-to-plane), open3d:gicp "
                   "(registration_generalized_icp) ... (default pl2)")
    p.add_argument("--guess", choices=("identity", "constant-velocity"), default="identity",
                   help="each registration's start: the identity, or the previous relative "
                   "motion (default identity)")
    p.add_argument("--passes", type=int, default=30, help="passes (iterations) per registration")
    p.add_argument("--max-distance", type=float, default=None,
                   help="pairs farther apart do not enter a step (default: every pair)")
    p.add_argument("--segments", default=",".join("%g" % s for s in DEFAULT_SEGMENTS),
                   help="segment lengths as fractions of the path length (default 0.1,...,0.5)")
    p.add_argument("--up", choices=("x", "y", "z"), default="z",
                   help="the axis seen along in the plot (default z)")
    p.add_argument("--version", action="version", version="%s %s" % (PROGRAM, tools.version()))
    o = p.parse_args(argv)
    if o.passes < 1:
        p.error("--passes needs a whole number of at least 1")
    if o.max_distance is not None and not (o.max_distance > 0 and math.isfinite(o.max_distance)):
        p.error("--max-distance needs a number above 0")
    try:
        o.segments = [float(s) for s in o.segments.split(",")]
    except ValueError:
        p.error("--segments needs comma-separated fractions")
    if not all(0 < s <= 1 for s in o.segments):
        p.error("--segments: each fraction must be above 0 and at most 1")
    o.methods = [m for m in o.methods.split(",")]
    if not all(o.methods):
        p.error("--methods needs a comma-separated list")
    o.up = "xyz".index(o.up)
    return o


def run(argv, err):
    options = parse(argv)
    module = tools.need_program_module(PROGRAM)
    truth = read_kitti_poses(os.path.join(options.sequence, "poses.txt"))
    paths = sequence_scans(options.sequence)
    if len(paths) != len(truth):
        raise tools.UsageError("%s holds %d scans and %d poses" % (options.sequence, len(paths),
                                                                   len(truth)))
    if len(truth) < 2:
        raise tools.UsageError("a sequence needs at least two scans")
    first = module.read_cloud(paths[0]).points
    diagonal = float(((first.max(axis=0) - first.min(axis=0)) ** 2).sum() ** 0.5)
    methods = [Method(text, module, diagonal) for text in options.methods]
    names = [m.file_name() for m in methods]
    if len(set(names)) != len(names) or "truth" in names:
        raise tools.UsageError("--methods names a method twice (or one named truth): %s"
                               % ",".join(options.methods))
    o3d = None
    if any(m.peer for m in methods):
        try:
            import open3d as o3d
        except ImportError as e:
            raise tools.UsageError("Open3D is not importable (Debian package python3-open3d): %s"
                                   % e)
    tools.check_out_apart(options.out, [("the sequence", options.sequence)])
    tools.prepare_out_dir(options.out, PROGRAM)
    clouds = load_clouds(paths, module, any(m.plane for m in methods), o3d)
    length = path_distances(truth)[-1]
    lengths = [s * length for s in options.segments]
    os.makedirs(os.path.join(options.out, "trajectories"), exist_ok=True)
    write_kitti_poses(os.path.join(options.out, "trajectories", "truth.txt"), truth)
    rows, segment_rows, drawn = [], [], []
    for method in methods:
        err("%s: %s on %d scans" % (PROGRAM, method.label, len(clouds)))
        relatives, seconds, failed = register_sequence(method, clouds, options, module, o3d)
        estimate = chain(truth[0], relatives)
        write_kitti_poses(os.path.join(options.out, "trajectories", method.file_name() + ".txt"),
                          estimate)
        errors = relative_errors(estimate, truth, lengths)
        t_err, r_err = mean_relative_errors(errors)
        rows.append({"method": method.label, "frames": len(truth), "failed": failed,
                     "path_length": length, "translation_error_pct": t_err,
                     "rotation_error_deg_per_unit": r_err,
                     "ate_rmse": absolute_trajectory_error(estimate, truth), "time_s": seconds})
        for L in lengths:
            n, t, r = errors[L]
            segment_rows.append({"method": method.label, "length": L, "segments": n,
                                 "translation_error_pct": t, "rotation_error_deg_per_unit": r})
        drawn.append((method.label, estimate))
    write_outputs(options.out, rows, segment_rows, options, options.sequence)
    problem = tools.run_gnuplot(options.out, plot_script(options.out, truth, drawn, options.up),
                                "trajectories.png")
    if problem:
        err("%s: %s" % (PROGRAM, problem))
    return 0


def main(argv=None):
    def err(text):
        sys.stderr.write(text + "\n")
    try:
        return run(sys.argv[1:] if argv is None else argv, err)
    except tools.UsageError as e:
        err("%s: %s" % (PROGRAM, e))
        return 2
    except (OSError, ValueError) as e:
        err("%s: %s" % (PROGRAM, e))
        return 1
