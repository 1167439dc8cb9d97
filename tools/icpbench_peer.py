"""icpbench_peer: one registration run by a peer library (Open3D) on icpbench's
inputs, writing icpbench's files, so that a sweep can put it beside icpbench's
rows.

Run as `python3 icpbench_peer.py [ICPBENCH_OPTION ...] PASSES NAME [PARAM]` in
a run directory, like icpbench: the same model (data/points.xyz or --model),
moving cloud (a copy or --moving, corrupted by icpbench's own rules and seed),
start (data/transform.txt or --init), truth (--truth), pair rejection
(--max-distance, --trim) and pass count. Every pass matches the moving cloud
to the model with Open3D's KD-tree and takes one step of Open3D's estimation
on those pairs: the loop of Open3D's registration_icp with convergence
tolerances zero, one iteration at a time, so that every pass is evaluated.
Output: result.txt, the --pose file (rotation error, translation error,
scale-free error), the --motion file, "Number of points:", "RMS:" and "Time:"
lines (the step alone, as icpbench times its method call) on standard output.

Exit status: 0 after the loop, 1 when the inputs cannot be used, Open3D is
not installed or a step raises, 2 for a command line it cannot run.

The module is importable without numpy or Open3D (the sweep reads PEERS and
parse_peer_spec from it); the run imports them."""

import math
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ next to installed or source files
import icpbench_tools as tools  # noqa: E402  (beside this file, in the source and installed)

LIBRARY = "open3d"

# NAME: (title, residual, Open3D kernel class or None, takes a scale)
PEERS = {
    "p2": ("Open3D point-to-point", "point", None, False),
    "pl2": ("Open3D point-to-plane", "plane", None, False),
    "plhuber": ("Open3D point-to-plane, Huber kernel", "plane", "HuberLoss", True),
    "plcauchy": ("Open3D point-to-plane, Cauchy kernel", "plane", "CauchyLoss", True),
    "plgm": ("Open3D point-to-plane, Geman-McClure kernel", "plane", "GMLoss", True),
    "pltukey": ("Open3D point-to-plane, Tukey kernel", "plane", "TukeyLoss", True),
    "gicp": ("Open3D generalized ICP", "plane", None, False),
}
# A kernel's scale when none is given: this fraction of the model's
# bounding-box diagonal, as for icpbench's own kernels of the same name
# (Huber 1 %; Cauchy, Geman-McClure and Tukey, which give far residuals
# little or no weight, 5 %), so that a peer row and icpbench's row compare
# like with like.
DEFAULT_SCALE_FRACTIONS = {"plhuber": 0.01, "plcauchy": 0.05, "plgm": 0.05, "pltukey": 0.05}
# Generalized ICP: Open3D's defaults, stated here so the README can name them.
GICP_EPSILON = 1e-3
GICP_NEIGHBOURS = 30
# Without --max-distance every pair is kept: a distance no pair reaches
# (finite, so that Open3D's squared radius stays finite).
UNLIMITED_DISTANCE = 1e100


def open3d_kernel(reg, name, scale):
    """Open3D's loss object for kernel NAME at icpbench's scale k (text or
    number): the weight w(r) of icpbench's kernel of that name up to a
    constant factor, which leaves the weighted step as it is. Open3D's
    GMLoss takes its k as a squared scale (w = k / (k + r^2)^2), so it gets
    k^2; Huber, Cauchy and Tukey take the scale itself."""
    k = float(scale)
    return getattr(reg, PEERS[name][2])(k * k if name == "plgm" else k)


class PeerSpec:
    """One peer method to run: NAME, its scale text (None without one) and
    the row label; `shown` overrides the label like MethodSpec's."""

    def __init__(self, name, param=None, shown=None):
        self.name, self.param, self.shown = name, param, shown
        self.title, self.residual, self.kernel, self.takes_param = PEERS[name]

    @property
    def code(self):
        return "%s:%s" % (LIBRARY, self.name)

    @property
    def label(self):
        if self.shown:
            return self.shown
        return self.code if self.param is None else "%s:%s" % (self.code, self.param)

    def runner_args(self, passes):
        return [str(passes), self.name] + ([self.param] if self.param is not None else [])


def default_scale(name, diagonal):
    """The scale text of kernel NAME on a model of this diagonal (a model
    of one point has none: then the Huber methods' fallback)."""
    return "%.3g" % (DEFAULT_SCALE_FRACTIONS[name] * diagonal) if diagonal > 0 else "1e-3"


def parse_peer_spec(text, diagonal=None):
    """NAME or NAME:PARAM (an optional 'open3d:' in front). Raises
    ValueError with the reason. Without a diagonal a kernel's default scale
    is left open (None), for checking the name before the clouds are read."""
    if text.startswith(LIBRARY + ":"):
        text = text[len(LIBRARY) + 1:]
    name, sep, param = text.partition(":")
    if name not in PEERS:
        raise ValueError("unknown peer method '%s' (valid: %s)" % (name, " ".join(PEERS)))
    takes = PEERS[name][3]
    if not takes:
        if sep:
            raise ValueError("peer method %s takes no parameter ('%s')" % (name, text))
        return PeerSpec(name)
    if not sep or param == "":
        return PeerSpec(name, default_scale(name, diagonal) if diagonal is not None else None)
    try:
        value = float(param)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0) or param != param.strip() or "_" in param:
        raise ValueError("the kernel scale of %s must be a finite number > 0, not '%s'"
                         % (name, param))
    return PeerSpec(name, param)


# ---------------------------------------------------------------- icpbench's random stream
# The corruptions are icpbench's, draw for draw (README, "Corruptions of the
# moving cloud"), so that the peer registers the very cloud icpbench does.

MASK = (1 << 64) - 1


class Random:
    def __init__(self, seed):
        self.state, self.spare = seed & MASK, None

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) * 2.0 ** -53

    def below(self, n):
        excess = (1 << 64) % n
        while True:
            r = self.next()
            if r <= MASK - excess:
                return r % n

    def normal(self):
        if self.spare is not None:
            value, self.spare = self.spare, None
            return value
        while True:
            u = 2 * self.uniform() - 1
            v = 2 * self.uniform() - 1
            s = u * u + v * v
            if 0 < s < 1:
                break
        f = math.sqrt(-2 * portable_log(s) / s)
        self.spare = v * f
        return u * f


def substream(seed, k):
    root, s = Random(seed), 0
    for _ in range(k):
        s = root.next()
    return Random(s)


def portable_log(x):
    m, e = math.frexp(x)
    if m < 0.70710678118654752440:
        m *= 2
        e -= 1
    z = (m - 1) / (m + 1)
    z2 = z * z
    p = 1.0 / 23
    for k in range(21, 0, -2):
        p = 1.0 / k + z2 * p
    ln2_hi, ln2_lo = 6.93147180369123816490e-01, 1.90821492927058770002e-10
    return e * ln2_hi + (e * ln2_lo + 2 * z * p)


def rounded_count(fraction, n):
    return int(math.floor(fraction * float(n) + 0.5))


def smallest(values, k):
    """A mask of the k smallest values, ties taken in position order."""
    import numpy as np
    cut = np.partition(values, k - 1)[k - 1]
    keep = values < cut
    ties = np.flatnonzero(values == cut)[:k - int(keep.sum())]
    keep[ties] = True
    return keep


def select_columns(n, count, random):
    """Selection sampling: yields `count` of the n columns in order; the
    caller's draws for a column come before the next column's, as in icpbench."""
    need = count
    for j in range(n):
        if need == 0:
            break
        if random.below(n - j) < need:
            need -= 1
            yield j


def corrupt(points, options, err):
    """icpbench's --subsample, --overlap, --outliers, --noise, in that order."""
    import numpy as np
    seed = options["seed"]
    X = points
    if options["subsample"] is not None:
        count = options["subsample"]
        if count > len(X):
            err("--subsample %d asks for more than the %d moving points!" % (count, len(X)))
            return None
        X = X[list(select_columns(len(X), count, substream(seed, 1)))]
    if options["overlap"] is not None:
        random = substream(seed, 2)
        while True:
            u = [2 * random.uniform() - 1 for _ in range(3)]
            r2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2]
            if 0 < r2 < 1:
                r = math.sqrt(r2)
                u = [c / r for c in u]
                break
        s = X[:, 0] * u[0] + X[:, 1] * u[1] + X[:, 2] * u[2]
        X = X[smallest(s, max(1, rounded_count(options["overlap"], len(X))))]
    if options["outliers"] is not None:
        random = substream(seed, 3)
        count = rounded_count(options["outliers"], len(X))
        if count:
            X = X.copy()
            lo, hi = X.min(axis=0), X.max(axis=0)
            d = hi - lo
            margin = 0.1 * math.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])
            lo, hi = lo - margin, hi + margin
            size = hi - lo
            for j in select_columns(len(X), count, random):
                for k in range(3):
                    X[j, k] = lo[k] + random.uniform() * size[k]
    if options["noise"] is not None:
        random = substream(seed, 4)
        sigma = options["noise"]
        draws = np.array([random.normal() for _ in range(3 * len(X))]).reshape(-1, 3)
        X = X + sigma * draws
    return X


# ---------------------------------------------------------------- inputs

def read_points_xyz(path):
    """data/points.xyz as an n x 6 array (points and normals), read as
    icpbench reads it."""
    import numpy as np
    return np.array(tools.read_records(path), dtype=float).reshape(-1, 6)


def cloud_kind(path):
    with open(path, "rb") as f:
        start = f.read(1024)
    if start.startswith(b"ply") and start[3:4] in (b"\n", b"\r"):
        return "ply"
    words = re.findall(rb"^\s*([A-Za-z#.]+)", start, re.MULTILINE)
    if b"FIELDS" in words and (b"VERSION" in words or b"# .PCD" in start):
        return "pcd"
    return "text"


def read_cloud(path, o3d, drop_nan):
    """(points, normals or None) of a PLY, PCD or text cloud."""
    import numpy as np
    kind = cloud_kind(path)
    if kind == "text":
        rows, width = [], None
        with open(path, "r", errors="replace") as f:
            for number, line in enumerate(f, 1):
                words = line.split()
                if not words:
                    continue
                values = [float(w) for w in words]
                width = width or len(values)
                if len(values) != width or width not in (3, 6):
                    raise ValueError("%s: line %d holds %d numbers" % (path, number, len(values)))
                rows.append(values)
        data = np.array(rows, dtype=float).reshape(-1, width or 3)
        points, normals = data[:, :3], data[:, 3:6] if width == 6 else None
    else:
        cloud = o3d.io.read_point_cloud(path, format=kind)
        points = np.asarray(cloud.points, dtype=float)
        normals = np.asarray(cloud.normals, dtype=float) if cloud.has_normals() else None
    if drop_nan:
        finite = np.isfinite(points).all(axis=1)
        if normals is not None:
            finite &= np.isfinite(normals).all(axis=1)
        points, normals = points[finite], normals[finite] if normals is not None else None
    if len(points) == 0:
        raise ValueError("no points in %s" % path)
    return points, normals


def read_matrix(path):
    """A 3x4 or 4x4 rigid motion: 12 or 16 numbers, row by row."""
    import numpy as np
    with open(path) as f:
        values = [float(w) for w in f.read().split()]
    if len(values) not in (12, 16):
        raise ValueError("%s holds %d numbers, not 12 or 16" % (path, len(values)))
    T = np.eye(4)
    T[:3, :] = np.array(values[:12]).reshape(3, 4)
    return T


def zxz_motion(path):
    """data/transform.txt: a0 a1 a2 tx ty tz (missing numbers 0), the
    rotation Rz(a0) Rx(a1) Rz(a2) built from quaternions as icpbench does."""
    import numpy as np
    a = []
    with open(path, "r", errors="replace") as f:
        for tok in f.read().split():
            try:
                v = float(tok)
            except ValueError:
                break
            if "_" in tok or not math.isfinite(v):
                break
            a.append(v)
    a = (a + [0.0] * 6)[:6]

    def mul(p, q):
        w1, x1, y1, z1 = p
        w2, x2, y2, z2 = q
        return (w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2, w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
                w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2, w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2)
    qz0 = (math.cos(a[0] / 2), 0, 0, math.sin(a[0] / 2))
    qx1 = (math.cos(a[1] / 2), math.sin(a[1] / 2), 0, 0)
    qz2 = (math.cos(a[2] / 2), 0, 0, math.sin(a[2] / 2))
    w, x, y, z = mul(mul(qz0, qx1), qz2)
    T = np.eye(4)
    T[:3, :3] = [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                 [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                 [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]
    T[:3, 3] = a[3:6]
    return T


# ---------------------------------------------------------------- command line

VALUED = {"--pose", "--motion", "--model", "--moving", "--init", "--truth", "--trajectory",
          "--subsample", "--overlap", "--outliers", "--noise", "--seed", "--max-distance",
          "--trim", "--solver", "--simplex", "--stop-rotation", "--stop-translation",
          "--stop-rms-change"}
FLAGS = {"--drop-nan"}


class Usage(Exception):
    pass


def parse(argv):
    o = {"subsample": None, "overlap": None, "outliers": None, "noise": None, "seed": 1,
         "max_distance": None, "trim": 1.0, "drop_nan": False, "stops": {}}
    k = 0
    while k < len(argv) and argv[k].startswith("--"):
        option = argv[k]
        if option in FLAGS:
            o["drop_nan"] = True
            k += 1
            continue
        if option not in VALUED:
            raise Usage("%s has no counterpart in the %s peer runs" % (option, LIBRARY))
        if k + 1 == len(argv):
            raise Usage("%s has no value" % option)
        value = argv[k + 1]
        k += 2
        key = option[2:].replace("-", "_")
        try:
            if key in ("subsample", "seed"):
                o[key] = int(value)
            elif key in ("overlap", "outliers", "noise", "max_distance", "trim"):
                o[key] = float(value)
            elif key.startswith("stop_"):
                o["stops"][key[5:]] = float(value)
            else:
                o[key] = value
        except ValueError:
            raise Usage("%s takes a number, not '%s'" % (option, value))
    rest = argv[k:]
    if len(rest) < 2 or not rest[0].isdigit():
        raise Usage("usage: icpbench_peer.py [ICPBENCH_OPTION ...] PASSES NAME [PARAM]")
    try:
        spec = parse_peer_spec(":".join(rest[1:3]))
    except ValueError as e:
        raise Usage(str(e))
    if spec.takes_param and spec.param is None:
        raise Usage("peer method %s needs its kernel scale" % spec.name)
    return o, int(rest[0]), spec


# ---------------------------------------------------------------- the run

def import_libraries():
    """numpy and Open3D, from this interpreter or, when it lacks them, from
    the system's (Debian installs python3-open3d for /usr/bin/python3 only)."""
    try:
        import numpy  # noqa: F401
        import open3d
        return open3d, None
    except ImportError as e:
        system = "/usr/bin/python3"
        if (not os.environ.get("ICPBENCH_PEER_REEXEC") and os.path.exists(system)
                and os.path.realpath(sys.executable) != os.path.realpath(system)):
            os.environ["ICPBENCH_PEER_REEXEC"] = sys.executable
            os.execv(system, [system, os.path.abspath(__file__)] + sys.argv[1:])
        tried = [os.environ.get("ICPBENCH_PEER_REEXEC"), sys.executable]
        return None, "%s (Python: %s)" % (e, ", ".join(t for t in tried if t))


def rotation_deg(R):
    axis = math.sqrt((R[2, 1] - R[1, 2]) ** 2 + (R[0, 2] - R[2, 0]) ** 2 + (R[1, 0] - R[0, 1]) ** 2)
    return math.degrees(math.atan2(axis / 2, (R[0, 0] + R[1, 1] + R[2, 2] - 1) / 2))


def pose_errors(T_est, T_truth, truth_points, centroid_distance):
    """Rotation (degrees) and translation of E = T_est T_truth^-1, and the
    scale-free error: mean |T_est p - T_truth p| / |T_truth p - c|."""
    import numpy as np
    E = T_est @ np.linalg.inv(T_truth)
    moved = truth_points @ T_est[:3, :3].T + T_est[:3, 3]
    moved_truth = truth_points @ T_truth[:3, :3].T + T_truth[:3, 3]
    ratio = np.linalg.norm(moved - moved_truth, axis=1) / centroid_distance
    return rotation_deg(E[:3, :3]), float(np.linalg.norm(E[:3, 3])), float(np.mean(ratio))


def g(x):
    return "%g" % x


def run(argv, out, err):
    try:
        options, passes, spec = parse(argv)
    except Usage as e:
        err("icpbench_peer: %s" % e)
        return 2
    o3d, missing = import_libraries()
    if o3d is None:
        err("Open3D is not installed (Debian package python3-open3d): %s" % missing)
        return 1
    import numpy as np
    reg = o3d.pipelines.registration
    try:
        if options.get("model"):
            model_points, model_normals = read_cloud(options["model"], o3d, options["drop_nan"])
            if model_normals is None:
                raise ValueError("%s holds no normals" % options["model"])
        else:
            records = read_points_xyz(os.path.join("data", "points.xyz"))
            if len(records) == 0:
                raise ValueError("no points in data/points.xyz")
            model_points, model_normals = records[:, :3], records[:, 3:6]
        if options.get("moving"):
            moving, _ = read_cloud(options["moving"], o3d, options["drop_nan"])
        else:
            moving = model_points.copy()
        moving = corrupt(moving, options, err)
        if moving is None:
            return 1
        T_init = (read_matrix(options["init"]) if options.get("init")
                  else zxz_motion(os.path.join("data", "transform.txt")))
        T_truth = read_matrix(options["truth"]) if options.get("truth") else np.eye(4)
    except (OSError, ValueError) as e:
        err("Cannot read the inputs: %s" % e)
        return 1

    out("Number of points:%d" % len(model_points))
    out("Peer: Open3D %s, %s%s" % (o3d.__version__, spec.title,
                                   ", scale %s" % spec.param if spec.param else ""))
    model = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(model_points))
    model.normals = o3d.utility.Vector3dVector(model_normals)
    source = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(moving))
    if spec.name == "p2":
        estimation = reg.TransformationEstimationPointToPoint()
    elif spec.name == "gicp":
        estimation = reg.TransformationEstimationForGeneralizedICP(GICP_EPSILON)
        # As registration_generalized_icp prepares them: the moving cloud's
        # from its neighbours in its own frame (it carries no normals), the
        # model's from its normals, (epsilon, 1, 1) across and along the surface.
        source.estimate_covariances(o3d.geometry.KDTreeSearchParamKNN(GICP_NEIGHBOURS))
        n = model_normals / np.linalg.norm(model_normals, axis=1, keepdims=True)
        nn = n[:, :, None] * n[:, None, :]
        model.covariances = o3d.utility.Matrix3dVector(GICP_EPSILON * nn + (np.eye(3) - nn))
    elif spec.kernel:
        estimation = reg.TransformationEstimationPointToPlane(
            open3d_kernel(reg, spec.name, spec.param))
    else:
        estimation = reg.TransformationEstimationPointToPlane()

    max_distance = options["max_distance"]
    search = max_distance if max_distance is not None else UNLIMITED_DISTANCE
    truth_points = moving
    moved_truth = truth_points @ T_truth[:3, :3].T + T_truth[:3, 3]
    centroid_distance = np.linalg.norm(moved_truth - moved_truth.mean(axis=0), axis=1)
    T_total = np.eye(4)
    files = {"result": open("result.txt", "w")}
    for key in ("pose", "trajectory"):
        if options.get(key):
            files[key] = open(options[key], "w")
    stops, previous_rms, step = options["stops"], None, None
    try:
        for done in range(passes + 1):
            T_est = T_total @ T_init
            moved = o3d.geometry.PointCloud(source)
            moved.transform(T_est)
            found = reg.evaluate_registration(moved, model, search, np.eye(4))
            pairs = np.asarray(found.correspondence_set, dtype=np.int64).reshape(-1, 2)
            pairs = pairs[np.argsort(pairs[:, 0], kind="stable")]
            points = np.asarray(moved.points)
            if max_distance is None and len(pairs) == len(points):
                d = np.linalg.norm(points[pairs[:, 0]] - model_points[pairs[:, 1]], axis=1)
            else:
                d = np.asarray(moved.compute_point_cloud_distance(model))
            rms = math.sqrt(float(np.mean(d * d)))
            out("RMS:%s" % g(rms))
            files["result"].write("%s\t%s\t%s\n" % (g(float(np.mean(d))), g(rms), g(float(d.max()))))
            if "pose" in files:
                files["pose"].write("%s\t%s\t%s\n" % tuple(
                    g(v) for v in pose_errors(T_est, T_truth, truth_points, centroid_distance)))
            if "trajectory" in files:
                files["trajectory"].write(" ".join("%.17g" % v for v in T_total[:3].ravel()) + "\n")
            if step is not None and stops and stopped(stops, step, previous_rms, rms, err, done):
                break
            previous_rms = rms
            if done == passes:
                break
            if options["trim"] < 1 and len(pairs):
                squared = np.sum((points[pairs[:, 0]] - model_points[pairs[:, 1]]) ** 2, axis=1)
                pairs = pairs[smallest(squared, max(1, rounded_count(options["trim"], len(pairs))))]
            if len(pairs) == 0:
                out("Time:0")
                err("Optimization failed!")
                step = np.eye(4)
                continue
            corres = o3d.utility.Vector2iVector(pairs.astype(np.int32))
            start = time.perf_counter()
            update = estimation.compute_transformation(moved, model, corres)
            seconds = time.perf_counter() - start
            out("Time:%s" % g(seconds))
            update = np.asarray(update)
            if not np.isfinite(update).all():
                err("Optimization failed!")
                step = np.eye(4)
                continue
            T_total = update @ T_total
            step = update
    except RuntimeError as e:
        err("Open3D failed: %s" % e)
        return 1
    finally:
        for f in files.values():
            f.close()
    if options.get("motion"):
        with open(options["motion"], "w") as f:
            f.write("".join(" ".join("%.17g" % v for v in row) + "\n" for row in T_total))
    return 0


def stopped(stops, step, previous_rms, rms, err, done):
    """Whether the step that led to this evaluation meets every stopping rule."""
    rotation = rotation_deg(step[:3, :3])
    translation = math.sqrt(sum(step[k, 3] ** 2 for k in range(3)))
    change = abs(rms - previous_rms) / previous_rms if previous_rms > 0 else 0.0
    checks = {"rotation": rotation, "translation": translation, "rms_change": change}
    if all(checks[k] <= v for k, v in stops.items()):
        err("Stopped after %d passes: %s" % (done, ", ".join(
            "%s %s <= %s" % (k.replace("_", " "), g(checks[k]), g(v)) for k, v in stops.items())))
        return True
    return False


def main():
    def out(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def err(text):
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
    return run(sys.argv[1:], out, err)


if __name__ == "__main__":
    sys.exit(main())
