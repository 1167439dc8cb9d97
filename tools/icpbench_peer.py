"""icpbench_peer: one registration run by a peer library (Open3D) on icpbench's
inputs, writing icpbench's files, so that a sweep can put it beside icpbench's
rows.

Run as `python3 icpbench_peer.py [ICPBENCH_OPTION ...] PASSES NAME [PARAM]` in
a run directory, like icpbench: the same model (data/points.xyz or --model),
moving cloud (a copy or --moving, corrupted by icpbench's own code and seed),
start (data/transform.txt or --init), truth (--truth), pair distance
(--max-distance) and pass count. The clouds, motions and corruptions come
from icpbench's Python module, so the peer registers the very clouds icpbench
does. Each row is what an Open3D user calls: registration_icp with the row's
estimation (point-to-point, point-to-plane, point-to-plane with a robust
kernel), or registration_generalized_icp, with
ICPConvergenceCriteria(relative_fitness=0, relative_rmse=0) so that every
iteration runs. Pass k is one iteration of that call started from pass k-1's
transformation (tests check that the passes end where a single call of
PASSES iterations does), so every pass is evaluated. The moving cloud goes
to Open3D without normals, as icpbench's moving cloud is points only.
Output: result.txt, the --pose file (rotation error, translation error,
scale-free error), the --motion file, the --times file (see RunTimes),
"Number of points:", "RMS:" and "Time:" lines (the Open3D call of the pass,
its matching included) on standard output.
A pass whose call leaves the cloud where it was (every pair's weight zero, or
a singular system) prints "Optimization failed!", as icpbench does.

Exit status: 0 after the loop, 1 when the inputs cannot be used, Open3D is
not installed, a call raises or gives a number that is not finite, or no pass
moved the cloud at all; 2 for a command line it cannot run.

The module is importable without numpy or Open3D (the sweep reads PEERS and
parse_peer_spec from it); the run imports them."""

import math
import os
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
# Generalized ICP: Open3D's default epsilon of TransformationEstimationForGeneralizedICP,
# stated here so the README can name it. registration_generalized_icp makes
# each cloud's covariances from its normals, R diag(epsilon, 1, 1) R^T, after
# estimating the normals from the 20 nearest points where a cloud has none.
GICP_EPSILON = 1e-3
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


# ---------------------------------------------------------------- command line

VALUED = {"--pose", "--motion", "--times", "--model", "--moving", "--init", "--truth", "--trajectory",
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
    if o["trim"] != 1.0:
        # Open3D's registration keeps every pair within the distance.
        raise Usage("--trim has no counterpart in the %s peer runs" % LIBRARY)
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
    with np.errstate(divide="ignore", invalid="ignore"):  # the caller refuses what is not finite
        ratio = np.linalg.norm(moved - moved_truth, axis=1) / centroid_distance
    return rotation_deg(E[:3, :3]), float(np.linalg.norm(E[:3, 3])), float(np.mean(ratio))


def rigid_inverse(T):
    import numpy as np
    inverse = np.eye(4)
    inverse[:3, :3] = T[:3, :3].T
    inverse[:3, 3] = -T[:3, :3].T @ T[:3, 3]
    return inverse


def g(x):
    return "%g" % x


def read_inputs(module, options):
    """(model points, model normals, moving points, T_init, T_truth) as
    icpbench reads and makes them; ValueError or OSError with the reason."""
    import numpy as np
    drop_nan = options["drop_nan"]
    if options.get("model"):
        cloud = module.read_cloud(options["model"], drop_nan=drop_nan)
        if cloud.normals is None:
            raise ValueError("%s holds points without normals (%s)" % (options["model"], cloud.format))
        model_points, model_normals = cloud.points, cloud.normals
    else:
        records = module.read_point_records(os.path.join("data", "points.xyz"))
        model_points, model_normals = records[:, :3], records[:, 3:6]
    if len(model_points) == 0:
        raise ValueError("No points in %s!" % (options.get("model") or "data/points.xyz"))
    if options.get("moving"):
        moving = module.read_cloud(options["moving"], drop_nan=drop_nan).points
        if len(moving) == 0:
            raise ValueError("No points in %s!" % options["moving"])
    else:
        moving = model_points.copy()
    corruptions = {k: options[k] for k in ("subsample", "overlap", "outliers", "noise")
                   if options[k] is not None}
    if corruptions:
        if corruptions.get("subsample", 0) > len(moving):
            raise ValueError("--subsample %d asks for more than the %d moving points!"
                             % (corruptions["subsample"], len(moving)))
        moving = module.corrupt(moving, seed=options["seed"], **corruptions).points
    T_init = (module.read_motion(options["init"]) if options.get("init") else
              module.transform_motion(*module.read_transform(os.path.join("data", "transform.txt"))))
    T_truth = module.read_motion(options["truth"]) if options.get("truth") else np.eye(4)
    return model_points, model_normals, moving, T_init, T_truth


def open3d_call(o3d, spec):
    """The Open3D function a user calls for this row, as f(source, target,
    distance, init, iterations) -> RegistrationResult."""
    reg = o3d.pipelines.registration
    if spec.name == "gicp":
        estimation = reg.TransformationEstimationForGeneralizedICP(GICP_EPSILON)
        register = reg.registration_generalized_icp
    else:
        if spec.name == "p2":
            estimation = reg.TransformationEstimationPointToPoint()
        elif spec.kernel:
            estimation = reg.TransformationEstimationPointToPlane(
                open3d_kernel(reg, spec.name, spec.param))
        else:
            estimation = reg.TransformationEstimationPointToPlane()
        register = reg.registration_icp

    def call(source, target, distance, init, iterations):
        criteria = reg.ICPConvergenceCriteria(relative_fitness=0, relative_rmse=0,
                                              max_iteration=iterations)
        return register(source, target, distance, init, estimation, criteria)
    return call


# ---------------------------------------------------------------- --times

class RunTimes:
    """The seconds of --times, in icpbench's three lines: wall from `started`
    (the start of main, so loading numpy and Open3D counts) to the end of the
    run, and method, the Open3D calls summed over the passes. Their matching
    happens inside them, so matching is unknown (None): its line is left
    out, never written as nan, and the sweep leaves its column empty."""

    def __init__(self, started):
        self.started, self.matching, self.method = started, None, 0.0

    def write(self, path):
        wall = time.perf_counter() - self.started
        with open(path, "w") as f:
            for name, value in (("wall", wall), ("matching", self.matching),
                                ("method", self.method)):
                if value is not None:
                    f.write("%s %.9g\n" % (name, value))


def run(argv, out, err, started=None):
    clock = RunTimes(time.perf_counter() if started is None else started)
    try:
        options, passes, spec = parse(argv)
    except Usage as e:
        err("icpbench_peer: %s" % e)
        return 2
    module = tools.program_module()
    if module is None:
        err("icpbench's Python module is not found beside %s (build it with the program)"
            % os.path.dirname(os.path.abspath(__file__)))
        return 1
    o3d, missing = import_libraries()
    if o3d is None:
        err("Open3D is not installed (Debian package python3-open3d): %s" % missing)
        return 1
    import numpy as np
    reg = o3d.pipelines.registration
    try:
        model_points, model_normals, moving, T_init, T_truth = read_inputs(
            module, options)
    except (OSError, ValueError) as e:
        err("Cannot read the inputs: %s" % e)
        return 1

    out("Number of points:%d" % len(model_points))
    out("Peer: Open3D %s, %s%s" % (o3d.__version__, spec.title,
                                   ", scale %s" % spec.param if spec.param else ""))
    model = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(model_points))
    model.normals = o3d.utility.Vector3dVector(model_normals)
    source = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(moving))
    register = open3d_call(o3d, spec)

    max_distance = options["max_distance"]
    search = max_distance if max_distance is not None else UNLIMITED_DISTANCE
    truth_points = moving
    moved_truth = truth_points @ T_truth[:3, :3].T + T_truth[:3, 3]
    centroid_distance = np.linalg.norm(moved_truth - moved_truth.mean(axis=0), axis=1)
    T_est = np.array(T_init, dtype=float)
    files = {"result": open("result.txt", "w")}
    for key in ("pose", "trajectory"):
        if options.get(key):
            files[key] = open(options[key], "w")
    stops, previous_rms, step = options["stops"], None, None
    # Messages of the loop, said at its end: a run that never moved the cloud
    # leads with its reason.
    notes, inert, steps = [], 0, 0
    try:
        for done in range(passes + 1):
            moved = o3d.geometry.PointCloud(source)
            moved.transform(T_est)
            found = reg.evaluate_registration(moved, model, search, np.eye(4))
            pairs = np.asarray(found.correspondence_set, dtype=np.int64).reshape(-1, 2)
            points = np.asarray(moved.points)
            if max_distance is None and len(pairs) == len(points):
                pairs = pairs[np.argsort(pairs[:, 0], kind="stable")]
                d = np.linalg.norm(points[pairs[:, 0]] - model_points[pairs[:, 1]], axis=1)
            else:
                d = np.asarray(moved.compute_point_cloud_distance(model))
            result = (float(np.mean(d)), math.sqrt(float(np.mean(d * d))), float(d.max()))
            pose = pose_errors(T_est, T_truth, truth_points, centroid_distance)
            if not all(math.isfinite(v) for v in result + pose):
                raise ArithmeticError("a distance or pose error after pass %d is not finite" % done)
            rms = result[1]
            out("RMS:%s" % g(rms))
            files["result"].write("%s\t%s\t%s\n" % tuple(g(v) for v in result))
            if "pose" in files:
                files["pose"].write("%s\t%s\t%s\n" % tuple(g(v) for v in pose))
            if "trajectory" in files:
                T_total = T_est @ rigid_inverse(T_init) if done else np.eye(4)
                files["trajectory"].write(" ".join("%.17g" % v for v in T_total[:3].ravel()) + "\n")
            if step is not None and stops and stopped(stops, step, previous_rms, rms, notes.append, done):
                break
            previous_rms = rms
            if done == passes:
                break
            start = time.perf_counter()
            T_next = np.asarray(register(source, model, search, T_est, 1).transformation)
            seconds = time.perf_counter() - start
            clock.method += seconds
            out("Time:%s" % g(seconds))
            if not np.isfinite(T_next).all():
                raise ArithmeticError("the transformation of pass %d is not finite" % (done + 1))
            steps += 1
            if np.array_equal(T_next, T_est) and rms > 0:
                inert += 1
                notes.append("Optimization failed!")
            step = T_next @ rigid_inverse(T_est)
            T_est = T_next
    except RuntimeError as e:
        err("Open3D failed: %s" % e)
        return 1
    except ArithmeticError as e:
        err("Open3D's %s failed: %s" % (spec.title, e))
        for note in notes:
            err(note)
        return 1
    finally:
        for f in files.values():
            f.close()
    if steps and inert == steps:
        err("Open3D's %s never moved the cloud: every pair's weight was zero or its system "
            "singular in all %d passes%s" % (spec.title, steps,
                                             " (scale %s)" % spec.param if spec.param else ""))
    for note in notes:
        err(note)
    if options.get("motion"):
        T_total = T_est @ rigid_inverse(T_init)
        with open(options["motion"], "w") as f:
            f.write("".join(" ".join("%.17g" % v for v in row) + "\n" for row in T_total))
    if options.get("times"):
        clock.write(options["times"])
    return 1 if steps and inert == steps else 0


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
    started = time.perf_counter()

    def out(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def err(text):
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
    return run(sys.argv[1:], out, err, started)


if __name__ == "__main__":
    sys.exit(main())
