"""vqsort.batch: many sequences on processes, threads and Dask, each result byte for byte what
vqsort-track writes; failures reported by sequence; resume; the workers' versions checked."""

from __future__ import annotations

import json
import re
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import vqsort
from vqsort import batch, mot
from scenes import walkers

# How long a Dask scheduler or worker started by a test may take to come up, in seconds.
DASK_START = 60
# How long a started program gets to stop after SIGTERM before it is killed.
STOP_GRACE = 10

FORMATS = ("%.2f", "%.6g", "%.17g", "%d")


def det_lines(frames, seed: int) -> str:
    """det.txt text of per-frame (N, 5) x1, y1, x2, y2, conf rows, numbers in several forms,
    one frame crowded beyond the 100-detection cap."""
    rng = np.random.default_rng(seed)
    lines = []
    for f, d in enumerate(frames, 1):
        rows = [list(r) for r in d]
        if f == 7:
            rows += [[40.0 * (k % 16), 40.0 * (k // 16), 40.0 * (k % 16) + 30,
                      40.0 * (k // 16) + 30, [0.5, 0.75, 0.25][k % 3]] for k in range(130)]
        for x1, y1, x2, y2, conf in rows:
            fmt = [FORMATS[int(i)] for i in rng.integers(0, len(FORMATS), 5)]
            values = (x1, y1, max(x2 - x1, 0.0), max(y2 - y1, 0.0), conf)
            lines.append(",".join([str(f), "-1"] + [g % v for g, v in zip(fmt, values)]))
    return "\n".join(lines) + "\n"


# name: (seed, frames, layout, seqLength or None)
SEQUENCES = {
    "ALPHA": (1, 70, "mot", 80),
    "BETA": (2, 50, "flat", None),
    "GAMMA": (3, 90, "mot", None),
    "DELTA": (4, 40, "flat", 45),
}


def make_tree(root: Path) -> Path:
    for name, (seed, frames, layout, length) in SEQUENCES.items():
        seq = root / name
        det = seq / "det" / "det.txt" if layout == "mot" else seq / "det.txt"
        det.parent.mkdir(parents=True)
        det.write_text(det_lines(walkers(seed, frames=frames, objects=12, false_alarms=0.5), seed))
        if length is not None:
            (seq / "seqinfo.ini").write_text(f"[Sequence]\nname={name}\nseqLength={length}\n")
    (root / "not-a-sequence").mkdir()  # a folder without detections is no sequence
    (root / "README.txt").write_text("a file beside the sequences\n")
    return root


OPTION_CASES = {
    # label: (track_many options, the tool's flags)
    "defaults": ({}, []),
    "min_conf, motion, max_age, interpolate": (
        dict(min_conf=0.4, motion=True, max_age=8, interpolate=5),
        ["--min-conf", "0.4", "--motion", "--max-age", "8", "--interpolate", "5"]),
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory) -> Path:
    return make_tree(tmp_path_factory.mktemp("tree"))


@pytest.fixture(scope="module")
def expected(tree, tool, tmp_path_factory):
    """The tool's result of every sequence for every option case: {case: {name: bytes}}."""
    out = {}
    for case, (_, flags) in OPTION_CASES.items():
        where = tmp_path_factory.mktemp("tool")
        out[case] = {}
        for name, det in batch.find_sequences(tree):
            res = where / f"{name}.txt"
            done = subprocess.run([tool, "--det", det, "--out", str(res), *flags],
                                  capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, done.stderr
            out[case][name] = res.read_bytes()
    return out


def assert_as_the_tool(report, out_dir: Path, want) -> None:
    assert report.ok, report.summary()
    assert sorted(report.done) == sorted(SEQUENCES) and not report.skipped
    # Each result, and beside it the record of what made it: nothing else.
    assert sorted(os.listdir(out_dir)) == sorted(
        f"{n}.txt{suffix}" for n in SEQUENCES for suffix in ("", batch.RECORD_SUFFIX))
    for name in SEQUENCES:
        assert (out_dir / f"{name}.txt").read_bytes() == want[name], name


@pytest.mark.parametrize("case", sorted(OPTION_CASES))
@pytest.mark.parametrize("scheduler", ["processes", "threads"])
def test_local_pools_write_what_the_tool_writes(scheduler, case, tree, expected, tmp_path):
    options, _ = OPTION_CASES[case]
    report = batch.track_many(tree, tmp_path / "out", options=options, scheduler=scheduler,
                              workers=2, progress=False)
    assert report.scheduler == scheduler and report.workers == 2
    assert_as_the_tool(report, tmp_path / "out", expected[case])


def write_bad(root: Path) -> dict:
    """Two broken sequences beside the good ones: a malformed line, and a bad seqinfo.ini.
    Returns the message each must be reported with (the reader's, which is the tool's)."""
    bad = root / "BROKEN" / "det.txt"
    bad.parent.mkdir()
    bad.write_text("1,-1,10,10,5,5,0.9\n2,-1,10,10,5,5,0.9\n3,-1,10,ten,5,5,0.9\n")
    ini = root / "BADINFO"
    (ini / "det").mkdir(parents=True)
    (ini / "det" / "det.txt").write_text("1,-1,10,10,5,5,0.9\n")
    (ini / "seqinfo.ini").write_text("[Sequence]\nseqLength=-4\n")
    messages = {}
    for name, read in (("BROKEN", lambda: mot.read_rows(bad)),
                       ("BADINFO", lambda: mot.read_seqinfo(ini / "seqinfo.ini"))):
        with pytest.raises(mot.MotFormatError) as e:
            read()
        messages[name] = str(e.value)
    assert messages["BROKEN"].startswith(f"{bad}:3: ")
    return messages


def test_a_preset_gives_what_track_file_gives_with_it(tree, tmp_path):
    """A preset means in track_many what it means in vqsort.mot.track_file."""
    names = [p for p in vqsort.preset_names() if p != "default"]
    assert names
    for preset in names:
        report = batch.track_many(tree, tmp_path / preset, preset=preset,
                                  options=dict(interpolate=3), scheduler="threads",
                                  workers=2, progress=False)
        assert sorted(report.done) == sorted(SEQUENCES), report.summary()
        differs = 0
        for name, det in batch.find_sequences(tree):
            mot.track_file(det, tmp_path / "one.txt", preset=preset, interpolate=3)
            mine = (tmp_path / preset / f"{name}.txt").read_bytes()
            assert mine == (tmp_path / "one.txt").read_bytes(), (preset, name)
            mot.track_file(det, tmp_path / "plain.txt", interpolate=3)
            differs += mine != (tmp_path / "plain.txt").read_bytes()
        assert differs, f"preset {preset} changed nothing"
    with pytest.raises(ValueError, match="preset"):
        batch.track_many(tree, tmp_path / "bad", preset="no-such-preset", progress=False)


# A preset, and options given over it: (preset, track_many's and track_file's options, the
# tool's flags).
PRESET_CASES = [(p, {}, ["--preset", p]) for p in ("default", "mot", "general")] + [
    ("mot", dict(interpolate=3, emit="all"), ["--preset", "mot", "--interpolate", "3",
                                               "--emit", "all"]),
    ("general", dict(emit="all", min_conf=0.3, max_age=12),
     ["--preset", "general", "--emit", "all", "--min-conf", "0.3", "--max-age", "12"]),
    (None, dict(emit="confirmed", smooth=True, detect_every=2),
     ["--emit", "confirmed", "--smooth", "--detect-every", "2"]),
]


@pytest.mark.parametrize("preset,options,flags", PRESET_CASES,
                         ids=[" ".join(c[2]) for c in PRESET_CASES])
def test_every_preset_writes_in_every_door_what_the_tool_writes(preset, options, flags, tree,
                                                                 tool, tmp_path):
    assert set(vqsort.preset_names()) == {"default", "mot", "general"}
    want = {}
    for name, det in batch.find_sequences(tree):
        res = tmp_path / "tool" / f"{name}.txt"
        done = subprocess.run([tool, "--det", det, "--out", str(res), *flags],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        want[name] = res.read_bytes()
        mot.track_file(det, tmp_path / "one.txt", preset=preset, **options)
        assert (tmp_path / "one.txt").read_bytes() == want[name], name
    for scheduler in ("threads", "processes"):
        out = tmp_path / scheduler
        report = batch.track_many(tree, out, preset=preset, options=options,
                                  scheduler=scheduler, workers=2, progress=False)
        assert_as_the_tool(report, out, want)


@pytest.mark.parametrize("scheduler", ["processes", "threads"])
def test_a_bad_sequence_is_reported_and_the_others_are_done(scheduler, tree, expected, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(tree, root)
    messages = write_bad(root)
    out = tmp_path / "out"
    report = batch.track_many(root, out, scheduler=scheduler, workers=2, progress=False)
    assert report.failed == messages
    assert sorted(report.done) == sorted(SEQUENCES)
    for name in SEQUENCES:
        assert (out / f"{name}.txt").read_bytes() == expected["defaults"][name]
    assert not (out / "BROKEN.txt").exists() and not (out / "BADINFO.txt").exists()
    assert "failed: BROKEN: " + messages["BROKEN"] in report.summary()


def test_resume_skips_results_newer_than_their_inputs(tree, expected, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(tree, root)
    out = tmp_path / "out"
    calls = []
    first = batch.track_many(root, out, scheduler="threads", workers=2,
                             progress=lambda done, total: calls.append((done, total)))
    assert sorted(first.done) == sorted(SEQUENCES)
    assert calls == [(k, 4) for k in range(1, 5)]
    stamps = {n: (out / f"{n}.txt").stat().st_mtime_ns for n in SEQUENCES}

    # Newer detections, a newer seqinfo.ini, a result lost, and a half-written temporary of a
    # crashed run that must not count as a result.
    future = time.time() + 5
    os.utime(root / "BETA" / "det.txt", (future, future))
    os.utime(root / "DELTA" / "seqinfo.ini", (future, future))
    (out / "GAMMA.txt").unlink()
    (out / "GAMMA.txt.tmp-999-0").write_text("1,1,2,")
    calls.clear()
    second = batch.track_many(root, out, scheduler="threads", workers=2,
                              progress=lambda done, total: calls.append((done, total)))
    assert second.skipped == ["ALPHA"]
    assert sorted(second.done) == ["BETA", "DELTA", "GAMMA"]
    assert calls[0] == (1, 4) and calls[-1] == (4, 4)
    assert (out / "ALPHA.txt").stat().st_mtime_ns == stamps["ALPHA"]
    for name in SEQUENCES:
        assert (out / f"{name}.txt").read_bytes() == expected["defaults"][name]

    third = batch.track_many(root, out, scheduler="threads", workers=2, resume=False,
                             progress=False)
    assert sorted(third.done) == sorted(SEQUENCES) and not third.skipped


def test_sources_as_files_and_what_is_refused_before_any_work(tree, expected, tmp_path):
    dets = [det for _, det in batch.find_sequences(tree)]
    report = batch.track_many(reversed(dets), tmp_path / "out", scheduler="threads",
                              workers=1, progress=False)
    assert_as_the_tool(report, tmp_path / "out", expected["defaults"])

    other = tmp_path / "elsewhere" / "ALPHA" / "det.txt"
    other.parent.mkdir(parents=True)
    shutil.copyfile(dets[0], other)
    refused = [
        (dict(sources=[dets[0], str(other)]), ValueError, "two sequences are named ALPHA"),
        (dict(sources=tmp_path / "out"), ValueError, "no sequences found"),
        (dict(sources=tree, options=dict(max_age=0)), ValueError, "max_age=0"),
        (dict(sources=tree, options=dict(min_conf=float("nan"))), ValueError, "min_conf"),
        (dict(sources=tree, options=dict(no_such_option=1)), TypeError, "no_such_option"),
        (dict(sources=tree, scheduler="cluster"), ValueError, "scheduler must be"),
        (dict(sources=tree, workers=0), ValueError, "workers must be 1 or more"),
    ]
    for kwargs, error, message in refused:
        with pytest.raises(error, match=message):
            batch.track_many(out_dir=tmp_path / "refused", progress=False, **kwargs)
    assert not (tmp_path / "refused").exists() or not os.listdir(tmp_path / "refused")


def test_the_command_line_prints_a_summary_and_fails_on_any_failure(tree, expected, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(tree, root)
    out = tmp_path / "out"
    cmd = [sys.executable, "-m", "vqsort.batch", str(root), "--out", str(out),
           "--scheduler", "threads", "--workers", "2"]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("4 done, 0 skipped, 0 failed in ")
    assert done.stderr == ""  # no progress bar when standard error is no terminal
    assert (out / "ALPHA.txt").read_bytes() == expected["defaults"]["ALPHA"]
    messages = write_bad(root)
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert done.stdout.startswith("0 done, 4 skipped, 2 failed in ")
    assert f"failed: BROKEN: {messages['BROKEN']}" in done.stdout
    done = subprocess.run(cmd + ["--min-conf", "x"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2


def test_a_progress_bar_when_standard_error_is_a_terminal(tree, tmp_path):
    pytest.importorskip("tqdm", reason="tqdm is not installed (apt-get install python3-tqdm)")
    import pty

    code = (f"from vqsort import batch\nbatch.track_many({str(tree)!r}, "
            f"{str(tmp_path / 'out')!r}, scheduler='threads', workers=1)\n")
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    shown = b""
    try:
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program closed its end
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(master)
        assert proc.wait(60) == 0, shown
    assert b"0/4" in shown and b"seq" in shown, shown


def test_dask_is_imported_only_when_asked_for(tree, tmp_path):
    code = (
        "import sys\nfrom vqsort import batch\n"
        f"r = batch.track_many({str(tree)!r}, {str(tmp_path / 'out')!r}, scheduler='threads', "
        "progress=False)\n"
        "assert r.ok, r.summary()\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


# -- Dask ----------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def distributed():
    return pytest.importorskip(
        "distributed", reason="Dask's distributed is not installed (apt-get install "
        "python3-distributed)")


@pytest.fixture(scope="module")
def cluster(distributed):
    """A LocalCluster of 2 worker processes on 127.0.0.1, and a client of it."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0") as c, \
            distributed.Client(c, timeout=DASK_START) as client:
        client.wait_for_workers(2, timeout=DASK_START)
        yield client


def test_a_local_cluster_writes_what_the_tool_writes(cluster, tree, expected, tmp_path):
    for case, (options, _) in OPTION_CASES.items():
        out = tmp_path / case
        report = batch.track_many(tree, out, options=options, scheduler=cluster,
                                  progress=False)
        assert report.workers == 2
        assert_as_the_tool(report, out, expected[case])


def test_on_dask_a_bad_sequence_names_the_callers_files(cluster, tree, expected, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(tree, root)
    messages = write_bad(root)
    report = batch.track_many(root, tmp_path / "out", scheduler=cluster, progress=False)
    assert report.failed == messages
    assert sorted(report.done) == sorted(SEQUENCES)


def test_a_worker_with_another_version_or_none_stops_everything(cluster, tree, tmp_path):
    workers = sorted(cluster.scheduler_info()["workers"])

    def pretend(version):
        import sys

        if version is None:
            sys.modules["vqsort"] = None  # import vqsort fails now, as without the package
            return
        if "vqsort" in sys.modules and sys.modules["vqsort"] is None:
            del sys.modules["vqsort"]
        import vqsort._library as L

        L.library().version = version

    real = vqsort.__version__
    cases = [("9.9.9", "vqsort 9.9.9"), (None, "no usable vqsort (ModuleNotFoundError")]
    try:
        for version, shown in cases:
            cluster.run(pretend, version, workers=[workers[1]])
            with pytest.raises(batch.VersionMismatch) as e:
                batch.track_many(tree, tmp_path / "out", scheduler=cluster, progress=False)
            message = str(e.value)
            assert f"1 of 2 workers do not run vqsort {real}" in message
            assert f"{workers[1]}: {shown}" in message and workers[0] not in message
            assert not (tmp_path / "out").exists() or not os.listdir(tmp_path / "out")
            cluster.run(pretend, real, workers=[workers[1]])
    finally:
        cluster.run(pretend, real)
    assert batch.track_many(tree, tmp_path / "out", scheduler=cluster, progress=False).ok


def test_the_dask_scheduler_name_starts_a_local_cluster(distributed, tree, expected, tmp_path):
    report = batch.track_many(tree, tmp_path / "out", scheduler="dask", workers=2,
                              progress=False)
    assert report.scheduler == "dask LocalCluster" and report.workers == 2
    assert_as_the_tool(report, tmp_path / "out", expected["defaults"])


def start(cmd, log: Path) -> subprocess.Popen:
    return subprocess.Popen(cmd, stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


def stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_a_scheduler_and_a_worker_of_their_own(distributed, tree, expected, tmp_path):
    """dask-scheduler and dask-worker started as programs on 127.0.0.1, reached by address."""
    for program in ("dask-scheduler", "dask-worker"):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed (python3-distributed installs it)")
    info = tmp_path / "scheduler.json"
    scheduler = start(["dask-scheduler", "--host", "127.0.0.1", "--port", "0",
                       "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(info)],
                      tmp_path / "scheduler.log")
    worker = None
    try:
        deadline = time.monotonic() + DASK_START
        while not info.exists() or not info.read_text().strip():
            assert scheduler.poll() is None, (tmp_path / "scheduler.log").read_text()
            assert time.monotonic() < deadline, "the scheduler did not come up"
            time.sleep(0.1)
        time.sleep(0.2)  # the file is written whole, but give it a moment
        address = json.loads(info.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        worker = start(["dask-worker", address, "--host", "127.0.0.1", "--nthreads", "1",
                        "--no-nanny", "--dashboard-address", "127.0.0.1:0",
                        "--death-timeout", str(DASK_START)],
                       tmp_path / "worker.log")
        with distributed.Client(address, timeout=DASK_START) as client:
            client.wait_for_workers(1, timeout=DASK_START)
        report = batch.track_many(tree, tmp_path / "out", scheduler=address, progress=False)
        assert report.scheduler == f"dask {address}" and report.workers == 1
        assert_as_the_tool(report, tmp_path / "out", expected["defaults"])
    finally:
        if worker is not None:
            stop(worker)
        stop(scheduler)


# -- results over inputs, resume, a worker lost ------------------------------------------------


def make_det_named_tree(root: Path) -> Path:
    """Sequence A (A/det.txt) and a sequence named det (det/det/det.txt), whose result in OUT
    is OUT/det.txt: A's input when OUT is A's folder."""
    for seq, det in (("A", root / "A" / "det.txt"), ("det", root / "det" / "det" / "det.txt")):
        det.parent.mkdir(parents=True)
        det.write_text(det_lines(walkers(5, frames=20, objects=4, false_alarms=0.2), 5))
    (root.parent / "link-to-A").symlink_to(root / "A")
    return root


@pytest.mark.parametrize("resume", [True, False])
@pytest.mark.parametrize("scheduler", ["processes", "threads"])
def test_a_result_over_another_sequences_input_is_refused_before_any_work(scheduler, resume,
                                                                          tmp_path):
    root = make_det_named_tree(tmp_path / "root")
    det_a = root / "A" / "det.txt"
    before = det_a.read_bytes()
    cases = [  # out_dir, the input its det.txt result would replace
        (root / "A", det_a),
        (tmp_path / "link-to-A", det_a),          # the same folder through a link
        (root / "det" / ".." / "A", det_a),        # and spelt another way
        (root / "det" / "det", root / "det" / "det" / "det.txt"),  # its own input
    ]
    for out, source in cases:
        with pytest.raises(ValueError, match="is the input") as e:
            batch.track_many(root, out, scheduler=scheduler, workers=2, resume=resume,
                             progress=False)
        assert str(e.value).startswith(f"{os.path.join(out, 'det.txt')}: is the input "), out
        assert det_a.read_bytes() == before
        assert sorted(os.listdir(root / "A")) == ["det.txt"]
        assert sorted(os.listdir(root / "det" / "det")) == ["det.txt"]
    # Elsewhere, both are tracked.
    report = batch.track_many(root, tmp_path / "out", scheduler=scheduler, workers=2,
                              resume=resume, progress=False)
    assert sorted(report.done) == ["A", "det"], report.summary()


def test_resume_tracks_again_what_changed_while_it_was_read(tree, expected, tmp_path,
                                                            monkeypatch):
    """A det.txt written while its sequence runs: the result is of the old detections and
    newer than the change, yet the next resume must track it again."""
    root = tmp_path / "root"
    shutil.copytree(tree, root)
    out = tmp_path / "out"
    beta = root / "BETA" / "det.txt"
    new = (root / "ALPHA" / "det" / "det.txt").read_bytes()
    read = batch._result_text
    then = beta.stat().st_mtime_ns

    def read_then_changed(det, *args):
        text = read(det, *args)
        if det == str(beta):
            # After it was read, before its result is written: older than the result, also
            # where the clock's tick is coarse.
            beta.write_bytes(new)
            os.utime(beta, ns=(then + 1000, then + 1000))
        return text

    monkeypatch.setattr(batch, "_result_text", read_then_changed)
    first = batch.track_many(root, out, scheduler="threads", workers=2, progress=False)
    assert sorted(first.done) == sorted(SEQUENCES)
    assert (out / "BETA.txt").read_bytes() == expected["defaults"]["BETA"]  # the old detections
    assert (out / "BETA.txt").stat().st_mtime_ns > beta.stat().st_mtime_ns
    monkeypatch.setattr(batch, "_result_text", read)
    second = batch.track_many(root, out, scheduler="threads", workers=2, progress=False)
    assert second.done == ["BETA"] and sorted(second.skipped) == ["ALPHA", "DELTA", "GAMMA"]
    # BETA's result is now ALPHA's detections tracked without ALPHA's seqinfo.ini (its frames
    # run to the last detection).
    mot.track_file(beta, tmp_path / "want.txt")
    assert (out / "BETA.txt").read_bytes() == (tmp_path / "want.txt").read_bytes()


def edit_record(out: Path, name: str, change) -> None:
    path = out / f"{name}.txt{batch.RECORD_SUFFIX}"
    record = json.loads(path.read_text())
    change(record)
    path.write_text(json.dumps(record))


def test_resume_tracks_again_what_other_options_or_another_version_made(tree, expected,
                                                                         tmp_path):
    root = tmp_path / "root"
    shutil.copytree(tree, root)
    out = tmp_path / "out"
    other, _ = OPTION_CASES["min_conf, motion, max_age, interpolate"]
    assert batch.track_many(root, out, scheduler="threads", workers=2, progress=False).ok
    # The defaults' results, resumed with other options: every one is tracked again.
    report = batch.track_many(root, out, options=other, scheduler="threads", workers=2,
                              progress=False)
    assert sorted(report.done) == sorted(SEQUENCES) and not report.skipped
    assert_as_the_tool(report, out, expected["min_conf, motion, max_age, interpolate"])
    # A preset is another maker too.
    report = batch.track_many(root, out, preset="mot", options=other, scheduler="threads",
                              workers=2, progress=False)
    assert sorted(report.done) == sorted(SEQUENCES)
    assert sorted(batch.track_many(root, out, options=other, scheduler="threads", workers=2,
                                   progress=False).done) == sorted(SEQUENCES)

    def version(r):
        r["made_by"]["vqsort"] = "0.0.1"

    def edited_result(_):
        (out / "GAMMA.txt").write_bytes(b"1,1,2,3,4,5,1,-1,-1,-1\n")

    changes = {  # sequence: what makes its result another than the record says
        "ALPHA": lambda: edit_record(out, "ALPHA", version),
        "BETA": lambda: (out / f"BETA.txt{batch.RECORD_SUFFIX}").unlink(),  # an older vqsort's
        "GAMMA": lambda: edit_record(out, "GAMMA", edited_result),
        "DELTA": lambda: (out / f"DELTA.txt{batch.RECORD_SUFFIX}").write_text("{\"format\": "),
    }
    for name, change in changes.items():
        assert batch.track_many(root, out, options=other, scheduler="threads",
                                progress=False).done == []
        change()
        report = batch.track_many(root, out, options=other, scheduler="threads",
                                  progress=False)
        assert report.done == [name], (name, report.summary())
        want = expected["min_conf, motion, max_age, interpolate"][name]
        assert (out / f"{name}.txt").read_bytes() == want, name


def test_a_killed_worker_fails_its_sequence_and_the_rest_are_tracked(tree, expected, tmp_path,
                                                                     monkeypatch):
    import multiprocessing
    import signal

    if multiprocessing.get_start_method() != "fork":
        pytest.skip("the workers must inherit this test's stand-in (fork)")
    root = tmp_path / "root"
    for copy in range(4):  # 16 sequences
        for name in SEQUENCES:
            shutil.copytree(tree / name, root / f"{name}{copy}")
    read = batch._result_text

    def killed_on_gamma2(det, *args):
        if "GAMMA2" in det:
            os.kill(os.getpid(), signal.SIGKILL)
        return read(det, *args)

    monkeypatch.setattr(batch, "_result_text", killed_on_gamma2)
    report = batch.track_many(root, tmp_path / "out", scheduler="processes", workers=3,
                              progress=False)
    assert list(report.failed) == ["GAMMA2"], report.summary()
    assert re.fullmatch(r"the worker process \d+ was killed by SIGKILL \(out of memory, or "
                        r"killed\) while it tracked this sequence", report.failed["GAMMA2"])
    assert len(report.done) == 15
    for name in report.done:
        assert (tmp_path / "out" / f"{name}.txt").read_bytes() == expected["defaults"][name[:-1]]
    assert not (tmp_path / "out" / "GAMMA2.txt").exists()


def test_a_scheduler_that_is_not_answering_fails_within_seconds(distributed, tree, tmp_path):
    """A port that accepts but never speaks, and one where nothing listens: the command line
    says so in one line (the prefix once, no traceback) within a few seconds."""
    import socket

    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))  # bound, never listening: refused
            for port in (silent.getsockname()[1], closed.getsockname()[1]):
                address = f"tcp://127.0.0.1:{port}"
                began = time.monotonic()
                done = subprocess.run(
                    [sys.executable, "-m", "vqsort.batch", str(tree), "--out",
                     str(tmp_path / "out"), "--scheduler", address],
                    capture_output=True, text=True, timeout=120)
                took = time.monotonic() - began
                assert done.returncode == 2, done.stderr
                assert done.stderr.startswith(
                    f"vqsort.batch: the Dask scheduler {address} is not answering: ")
                assert done.stderr.count("vqsort.batch:") == 1, done.stderr
                assert "Traceback" not in done.stderr and done.stderr.count("\n") == 1
                assert took < batch.DASK_CONNECT_TIMEOUT + 10, took


def start_scheduler(tmp_path: Path):
    info = tmp_path / "scheduler.json"
    scheduler = start(["dask-scheduler", "--host", "127.0.0.1", "--port", "0",
                       "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(info)],
                      tmp_path / "scheduler.log")
    deadline = time.monotonic() + DASK_START
    while not info.exists() or not info.read_text().strip():
        assert scheduler.poll() is None, (tmp_path / "scheduler.log").read_text()
        assert time.monotonic() < deadline, "the scheduler did not come up"
        time.sleep(0.1)
    time.sleep(0.2)  # the file is written whole, but give it a moment
    return scheduler, json.loads(info.read_text())["address"]


def test_a_lost_scheduler_fails_what_is_not_done_and_keeps_what_is(distributed, tree, expected,
                                                                   tmp_path):
    for program in ("dask-scheduler", "dask-worker"):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed (python3-distributed installs it)")
    root = tmp_path / "root"
    for copy in range(3):  # 12 sequences
        for name in SEQUENCES:
            shutil.copytree(tree / name, root / f"{name}{copy}")

    def slow_down_the_worker() -> None:
        """Run on the worker (defined here, so that it travels by value): each sequence takes
        a while there, so that the scheduler can be stopped while some are in flight and
        others wait."""
        import time
        from vqsort import batch as b

        if getattr(b, "_slowed", False):
            return
        result_text = b._result_text

        def slow(*args):
            time.sleep(0.3)
            return result_text(*args)

        b._result_text, b._slowed = slow, True

    scheduler, address = start_scheduler(tmp_path)
    worker = run = None
    out = tmp_path / "out"
    try:
        worker = start(["dask-worker", address, "--host", "127.0.0.1", "--nthreads", "1",
                        "--no-nanny", "--dashboard-address", "127.0.0.1:0", "--death-timeout",
                        str(DASK_START)], tmp_path / "worker.log")
        with distributed.Client(address, timeout=DASK_START) as client:
            client.wait_for_workers(1, timeout=DASK_START)
            client.run(slow_down_the_worker)
        run = subprocess.Popen([sys.executable, "-m", "vqsort.batch", str(root), "--out",
                                str(out), "--scheduler", address], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + DASK_START
        while not out.exists() or not any(n.endswith(".txt") for n in os.listdir(out)):
            assert run.poll() is None and time.monotonic() < deadline, run.communicate()
            time.sleep(0.05)
        stop(scheduler)
        began = time.monotonic()
        stdout, stderr = run.communicate(timeout=60)
        took = time.monotonic() - began
    finally:
        if run is not None and run.poll() is None:
            run.kill()
            run.wait()
        if worker is not None:
            stop(worker)
        stop(scheduler)
    assert run.returncode == 1, stderr
    assert "Traceback" not in stderr, stderr
    lines = stdout.splitlines()
    done, failed = int(lines[0].split()[0]), lines[1:]
    assert lines[0].startswith(f"{done} done, 0 skipped, {len(failed)} failed in ")
    assert done >= 1 and failed and done + len(failed) == 12, stdout
    why = f"the Dask scheduler {address} was lost before this sequence was done"
    results = sorted(n[:-4] for n in os.listdir(out) if n.endswith(".txt"))
    assert len(results) == done
    for line in failed:
        name = line.split(": ")[1]
        assert line == f"failed: {name}: {why}", line
        assert name not in results
    for name in results:  # what was written stays, whole
        assert (out / f"{name}.txt").read_bytes() == expected["defaults"][name[:-1]]
    assert took < 30, took
