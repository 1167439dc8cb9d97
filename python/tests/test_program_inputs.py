"""The module's readers and corruptions are the program's: clouds of every
format give back the points written into them, and a corrupted cloud is the
one the program registers for the same settings and seed."""
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile

import numpy as np
import pytest

import icpbench

SOURCE = pathlib.Path(os.environ.get("ICPBENCH_SOURCE", pathlib.Path(__file__).resolve().parents[2]))
BUNNY = SOURCE / "examples" / "bunny" / "data"

# Coordinates that float32 cannot hold: a double-precision file must keep them.
POINTS = np.array([[1.0000000001, -2.5, 3.25], [0.1, 0.2, 0.3], [-4.75, 0.5, 1e-7]])
NORMALS = np.array([[0.0, 0.0, 1.0], [0.6, 0.8, 0.0], [1.0, 0.0, 0.0]])


def pcd(fields_first, data_kind, size):
    """A PCD of POINTS and NORMALS with x y z of SIZE bytes."""
    kind = "d" if size == 8 else "f"
    header = ("FIELDS x y z normal_x normal_y normal_z\nSIZE {s} {s} {s} 4 4 4\nTYPE F F F F F F\n"
              "COUNT 1 1 1 1 1 1\nWIDTH 3\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 3\nDATA {d}\n"
              ).format(s=size, d=data_kind)
    if not fields_first:
        header = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n" + header
    if data_kind == "ascii":
        body = "".join("%r %r %r %r %r %r\n" % (tuple(p) + tuple(n))
                       for p, n in zip(POINTS, NORMALS)).encode()
    else:
        body = b"".join(struct.pack("<3%s3f" % kind, *p, *n) for p, n in zip(POINTS, NORMALS))
    return header.encode() + body


def ply(data_kind):
    header = ("ply\nformat %s 1.0\nelement vertex 3\nproperty double x\nproperty double y\n"
              "property double z\nproperty float nx\nproperty float ny\nproperty float nz\n"
              "end_header\n" % data_kind)
    if data_kind == "ascii":
        body = "".join("%r %r %r %r %r %r\n" % (tuple(p) + tuple(n))
                       for p, n in zip(POINTS, NORMALS)).encode()
    else:
        order = "<" if data_kind == "binary_little_endian" else ">"
        body = b"".join(struct.pack(order + "3d3f", *p, *n) for p, n in zip(POINTS, NORMALS))
    return header.encode() + body


CLOUDS = [
    ("text6.xyz", "".join("%r %r %r %r %r %r\n" % (tuple(p) + tuple(n))
                          for p, n in zip(POINTS, NORMALS)).encode(), "text", True, True),
    ("text3.xyz", "".join("%r %r %r\n" % tuple(p) for p in POINTS).encode(), "text", False, True),
    ("a.ply", ply("ascii"), "PLY ascii", True, True),
    ("le.ply", ply("binary_little_endian"), "PLY binary_little_endian", True, True),
    ("be.ply", ply("binary_big_endian"), "PLY binary_big_endian", True, True),
    ("double.pcd", pcd(False, "binary", 8), "PCD binary", True, True),
    ("double-ascii.pcd", pcd(False, "ascii", 8), "PCD ascii", True, True),
    ("float.pcd", pcd(False, "binary", 4), "PCD binary", True, False),
    # A header that starts with FIELDS, which icpbench reads.
    ("fields-first.pcd", pcd(True, "binary", 8), "PCD binary", True, True),
    # Told by content, not by name.
    ("pcd-named.ply", pcd(False, "binary", 8), "PCD binary", True, True),
]


@pytest.fixture()
def tmp():
    with tempfile.TemporaryDirectory() as d:
        yield pathlib.Path(d)


@pytest.mark.parametrize("name,data,fmt,has_normals,exact", CLOUDS, ids=[c[0] for c in CLOUDS])
def test_read_cloud_gives_the_points_written(tmp, name, data, fmt, has_normals, exact):
    path = tmp / name
    path.write_bytes(data)
    cloud = icpbench.read_cloud(str(path))
    assert cloud.format == fmt
    expected = POINTS if exact else POINTS.astype(np.float32).astype(float)
    np.testing.assert_array_equal(cloud.points, expected)
    if has_normals:
        # Binary normals are floats here; text gives the numbers written.
        text = "ascii" in fmt or fmt == "text"
        np.testing.assert_array_equal(cloud.normals, NORMALS if text else NORMALS.astype(np.float32))
    else:
        assert cloud.normals is None


def test_read_cloud_refuses_with_the_reason(tmp):
    with pytest.raises(OSError, match="missing.ply"):
        icpbench.read_cloud(str(tmp / "missing.ply"))
    short = tmp / "short.ply"
    short.write_bytes(ply("binary_little_endian")[:-10])
    with pytest.raises(ValueError, match="short.ply"):
        icpbench.read_cloud(str(short))
    # PCD's "no return": refused, or skipped and counted with drop_nan.
    nan = tmp / "nan.pcd"
    nan.write_text("FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 3\nHEIGHT 1\nPOINTS 3\n"
                   "DATA ascii\n1 2 3\nnan nan nan\n4 5 6\n")
    with pytest.raises(ValueError, match="nan.pcd"):
        icpbench.read_cloud(str(nan))
    cloud = icpbench.read_cloud(str(nan), drop_nan=True)
    assert cloud.dropped_nan == 1
    np.testing.assert_array_equal(cloud.points, [[1, 2, 3], [4, 5, 6]])


def test_points_and_transform_files_as_the_program_reads_them(tmp):
    records = icpbench.read_point_records(str(BUNNY / "points.xyz"))
    np.testing.assert_array_equal(records, np.loadtxt(BUNNY / "points.xyz"))
    # Reading stops at the first text that is not a number; a partial record is dropped.
    odd = tmp / "points.xyz"
    odd.write_text("1 2 3 0 0 1\n4 5 6 0 1 0 7 8\nend 9 9 9 9 9 9\n")
    np.testing.assert_array_equal(icpbench.read_point_records(str(odd)), [[1, 2, 3, 0, 0, 1], [4, 5, 6, 0, 1, 0]])
    transform = tmp / "transform.txt"
    transform.write_text("0.1 0.2\n")
    assert icpbench.read_transform(str(transform)) == [0.1, 0.2, 0, 0, 0, 0]
    motion = tmp / "motion.txt"
    T = icpbench.transform_motion(0.3, 0.2, 0.1, 1, 2, 3)
    motion.write_text("".join(" ".join("%.17g" % v for v in row) + "\n" for row in T[:3]))
    np.testing.assert_array_equal(icpbench.read_motion(str(motion)), T)
    motion.write_text("1 0 0 0\n0 2 0 0\n0 0 1 0\n")
    with pytest.raises(ValueError, match="motion.txt"):
        icpbench.read_motion(str(motion))


def program_moving(work, args):
    """The program's first evaluation (result.txt) and the line saying how it
    made its moving cloud, after 0 passes in `work` (a copy of the bunny)."""
    proc = subprocess.run([os.environ["ICPBENCH_EXE"], *args, "0", "p2"], cwd=work, check=True,
                          capture_output=True, text=True)
    line = next((l for l in proc.stderr.splitlines() if l.startswith("Moving cloud from")), None)
    return (pathlib.Path(work) / "result.txt").read_text(), line


CORRUPTIONS = [dict(subsample=700), dict(overlap=0.4, seed=7), dict(outliers=0.3, seed=3),
               dict(noise=0.01, seed=12345678901234567890),
               dict(subsample=1500, overlap=0.6, outliers=0.2, noise=0.01)]


@pytest.mark.parametrize("settings", CORRUPTIONS, ids=lambda s: ",".join(s))
def test_corrupt_makes_the_cloud_the_program_registers(tmp, settings):
    shutil.copytree(BUNNY, tmp / "data")
    records = icpbench.read_point_records(str(BUNNY / "points.xyz"))
    made = icpbench.corrupt(records[:, :3], **settings)
    args = [a for k, v in settings.items() for a in ("--" + k, str(v))]
    ours, line = program_moving(tmp, args)
    assert line == "Moving cloud from a copy of the model, " + made.description
    # The corrupted cloud given to the program as its moving cloud, exactly:
    # the same first evaluation as the program's own corruption.
    moving = tmp / "moving.xyz"
    moving.write_text("".join("%.17g %.17g %.17g\n" % tuple(p) for p in made.points))
    theirs, _ = program_moving(tmp, ["--moving", str(moving)])
    assert theirs == ours


def test_corrupt_properties():
    points = icpbench.read_point_records(str(BUNNY / "points.xyz"))[:, :3]
    normals = icpbench.read_point_records(str(BUNNY / "points.xyz"))[:, 3:]
    # A subsample keeps rows of the cloud, in their order, with their normals.
    kept = icpbench.corrupt(points, normals=normals, subsample=100, seed=5)
    rows = [int(np.flatnonzero((points == p).all(axis=1))[0]) for p in kept.points]
    assert len(rows) == 100 and rows == sorted(set(rows))
    np.testing.assert_array_equal(kept.normals, normals[rows])
    # The overlap keeps one side of a plane through the cloud.
    half = icpbench.corrupt(points, overlap=0.5, seed=9).points
    assert len(half) == round(0.5 * len(points))
    # Noise moves every coordinate by about sigma, the same for the same seed only.
    sigma = 0.01
    a = icpbench.corrupt(points, noise=sigma, seed=2).points
    assert abs(np.std(a - points) / sigma - 1) < 0.05
    np.testing.assert_array_equal(a, icpbench.corrupt(points, noise=sigma, seed=2).points)
    assert not np.array_equal(a, icpbench.corrupt(points, noise=sigma, seed=3).points)
    for bad in (dict(subsample=0), dict(subsample=len(points) + 1), dict(overlap=0.0),
                dict(outliers=1.5), dict(noise=-1.0)):
        with pytest.raises(ValueError):
            icpbench.corrupt(points, **bad)
