#!/usr/bin/env python3
"""Registers a scan pair with icpbench's pl1 and, when it is installed, with
Open3D's point-to-plane ICP, and prints both side by side.

    PYTHONPATH=build/python python3 examples/python/register_pair.py [DATA_DIR]

DATA_DIR holds points.xyz (x y z nx ny nz per line) and transform.txt (the
misalignment, as icpbench reads it); the default is the bundled bunny. The
moving scan is the model's points, so the right answer is the identity.
"""
import pathlib
import sys
import time

import numpy as np

import icpbench

data = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                    pathlib.Path(__file__).resolve().parents[1] / "bunny" / "data")
records = np.loadtxt(data / "points.xyz")
points, normals = records[:, :3], records[:, 3:6]
init = icpbench.transform_motion(*np.loadtxt(data / "transform.txt"))
passes = 30


def report(name, motion, rms, seconds):
    R = motion[:3, :3]
    axis = np.array([R[2, 1] - R[1, 2], R[0, 2] - R[2, 0], R[1, 0] - R[0, 1]])
    angle = np.degrees(np.arctan2(np.linalg.norm(axis) / 2, (np.trace(R) - 1) / 2))
    print(f"{name:<24} {rms:12.3e} {angle:14.3e} {np.linalg.norm(motion[:3, 3]):14.3e} {seconds:9.3f}")


print(f"{len(points)} points, {passes} passes; the answer is the identity")
print(f"{'method':<24} {'final RMS':>12} {'angle (deg)':>14} {'translation':>14} {'time (s)':>9}")
start = time.perf_counter()
result = icpbench.align(points, points, method="pl1", passes=passes, init=init,
                        model_normals=normals)
report("icpbench pl1", result.motion, result.rms[-1], time.perf_counter() - start)

try:
    import open3d as o3d
except ImportError:
    print("open3d is not installed: no comparison")
else:
    target = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    target.normals = o3d.utility.Vector3dVector(normals)
    source = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    start = time.perf_counter()
    fit = o3d.pipelines.registration.registration_icp(
        source, target, np.inf, init,
        o3d.pipelines.registration.TransformationEstimationPointToPlane(),
        o3d.pipelines.registration.ICPConvergenceCriteria(relative_fitness=0, relative_rmse=0,
                                                          max_iteration=passes))
    report("open3d point-to-plane", fit.transformation, fit.inlier_rmse, time.perf_counter() - start)
