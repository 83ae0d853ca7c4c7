"""Many sequences at once: every detection file of a MOTChallenge tree tracked into a result
file, on a local process pool, a thread pool or a Dask cluster.

    from vqsort import batch
    report = batch.track_many("MOT15/train", "results", options=dict(min_conf=0.3))
    print(report.summary())

Each result is byte for byte what ``vqsort-track --det SEQ/det/det.txt --out results/SEQ.txt``
writes with the same options, whichever way it was run. A bad sequence is reported (with the
``PATH:LINE`` of its malformed line) and never stops the others. From the command line:

    python3 -m vqsort.batch ROOT --out DIR [--preset NAME] [--scheduler ...] [--workers N]

Dask is imported only for the Dask schedulers. docs/batch.md tells how to run on a cluster.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import multiprocessing.connection
import os
import signal
import stat
import sys
import threading
import time
from concurrent.futures import CancelledError, ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union


from . import mot
from ._mot_read import find_seqinfo
from ._mot_write import _write_atomic

__all__ = ["Report", "VersionMismatch", "track_many", "find_sequences", "main"]

PathLike = Union[str, "os.PathLike[str]"]
Progress = Union[None, bool, Callable[[int, int], Any]]

# Where a sequence's detections lie below a MOTChallenge root, in the order they are looked for
# (vqsort-track --mot-root's order).
DET_NAMES = (os.path.join("det", "det.txt"), "det.txt")
# The result of sequence SEQ is OUT_DIR/SEQ + RESULT_SUFFIX.
RESULT_SUFFIX = ".txt"
# Beside each result, the record of what made it (the inputs' state when they were read, the
# options, the version), which resume compares with the present. Results end in RESULT_SUFFIX
# and records in this, so no record is ever another sequence's result.
RECORD_SUFFIX = ".vqsort.json"
# What a record holds, and its layout's number: a record of another layout is no record.
RECORD_FORMAT = 1
# Sequences in flight per Dask worker: the client reads a sequence's files when it hands the
# sequence out, so this bounds what it holds in memory while keeping every worker busy.
DASK_IN_FLIGHT_PER_WORKER = 2
# How long a LocalCluster may take to come up, in seconds (it starts processes of its own).
DASK_START_TIMEOUT = 60
# How long a running scheduler may take to answer at tcp://HOST:PORT, in seconds: a handshake
# takes milliseconds, so an address silent this long is not a scheduler that is up.
DASK_CONNECT_TIMEOUT = 5
# How often the wait for results looks whether the scheduler is still there, in seconds.
DASK_POLL_INTERVAL = 0.5
# How long closing a client of a scheduler that is gone may take, in seconds.
DASK_CLOSE_TIMEOUT = 2
# How long a worker process of the processes scheduler gets to stop once told to, in seconds.
WORKER_STOP_TIMEOUT = 5
# Dask settings of the workers track_many starts itself. Dask's statistical profiler samples
# every task thread's stack every 10 ms under the interpreter lock, which cost the reading of
# MOTChallenge text, when it was pure Python, up to half its speed in the benchmark.
DASK_WORKER_CONFIG = {"distributed.worker.profile.enabled": False}
# What the command line's messages begin with.
_PREFIX = "vqsort.batch: "
# A failure's message is cut to this many characters: an exception may carry a whole file.
MESSAGE_LIMIT = 400
# Progress lines are rewritten at most this often (seconds) when tqdm is missing.
_PLAIN_PROGRESS_INTERVAL = 0.5


class VersionMismatch(RuntimeError):
    """Workers run another version of vqsort than this process (or none): nothing was run."""


@dataclass
class Report:
    """What :func:`track_many` did: sequence names in the order they finished."""

    done: List[str] = field(default_factory=list)
    skipped: List[str] = field(default_factory=list)  # results made of the inputs as they are
    failed: Dict[str, str] = field(default_factory=dict)  # name -> message
    out_dir: str = ""
    scheduler: str = ""
    workers: int = 0
    seconds: float = 0.0

    @property
    def ok(self) -> bool:
        """True when no sequence failed."""
        return not self.failed

    def summary(self) -> str:
        lines = [
            f"{len(self.done)} done, {len(self.skipped)} skipped, {len(self.failed)} failed "
            f"in {self.seconds:.2f} s ({self.scheduler}, {self.workers} "
            f"worker{'' if self.workers == 1 else 's'}); results in {self.out_dir}"
        ]
        lines += [f"failed: {name}: {message}" for name, message in sorted(self.failed.items())]
        return "\n".join(lines)


@dataclass(frozen=True)
class _Job:
    name: str
    det: str
    seqinfo: Optional[str]
    out: str

    @property
    def record(self) -> str:
        return self.out + RECORD_SUFFIX


# -- finding the sequences -------------------------------------------------------------------


def _name_of(det: str) -> str:
    """The sequence a detection file belongs to: SEQ of SEQ/det/det.txt and SEQ/det.txt, else
    the file's own name without its suffix."""
    parts = os.path.normpath(os.path.abspath(det)).split(os.sep)
    if parts[-1] == "det.txt":
        if len(parts) >= 3 and parts[-2] == "det":
            return parts[-3]
        if len(parts) >= 2:
            return parts[-2]
    return os.path.splitext(parts[-1])[0]


def find_sequences(sources: Union[PathLike, Iterable[PathLike]]) -> List[Tuple[str, str]]:
    """(name, det path) of every sequence: below a MOTChallenge root every folder SEQ with
    ``SEQ/det/det.txt`` or ``SEQ/det.txt`` (sorted by name, as ``vqsort-track --mot-root``), or
    each of an iterable of detection files. ValueError for a root without sequences or two
    sequences of one name (their results would overwrite each other)."""
    found: List[Tuple[str, str]] = []
    if isinstance(sources, (str, os.PathLike)):
        root = os.fspath(sources)
        if not os.path.isdir(root):
            raise ValueError(f"{root}: not a directory (a MOTChallenge root holds SEQ folders)")
        for name in sorted(os.listdir(root)):
            folder = os.path.join(root, name)
            if not os.path.isdir(folder):
                continue
            for det in DET_NAMES:
                path = os.path.join(folder, det)
                if os.path.isfile(path):
                    found.append((name, path))
                    break
        if not found:
            raise ValueError(f"{root}: no sequences found (SEQ/det/det.txt or SEQ/det.txt)")
    else:
        found = [(_name_of(os.fspath(p)), os.fspath(p)) for p in sources]
    seen: Dict[str, str] = {}
    for name, det in found:
        if name in seen:
            raise ValueError(
                f"two sequences are named {name}: {seen[name]} and {det}; their results would "
                f"both be {name}{RESULT_SUFFIX}"
            )
        seen[name] = det
    return found


def _file_state(path: str) -> Dict[str, Any]:
    """What resume compares of a file: which file it is and its size and modification time
    (a file replaced by a rename is another file, even with the same size and time)."""
    st = os.stat(path)
    return {"path": os.path.abspath(path), "device": st.st_dev, "inode": st.st_ino,
            "size": st.st_size, "mtime_ns": st.st_mtime_ns}


def _input_states(job: _Job) -> Dict[str, Any]:
    """The inputs' state, taken before they are read: a change while they are read, or later,
    makes the record differ from the files, so the next resume tracks the sequence again."""
    return {"det": _file_state(job.det),
            "seqinfo": _file_state(job.seqinfo) if job.seqinfo is not None else None}


def _made_by(options: Dict[str, Any], preset: Optional[str], version: str) -> Dict[str, Any]:
    """What makes a result besides its inputs, in the form it has once read back from JSON."""
    made = {"vqsort": version, "preset": preset,
            "options": {k: repr(v) for k, v in sorted(options.items())}}
    return json.loads(json.dumps(made))


def _write_result(job: _Job, data: Any) -> os.stat_result:
    """Writes a result as vqsort.mot writes one (a temporary beside it, renamed over it; a file
    that was there keeps its mode) and returns its state. A result that is a plain file or none
    yet, the common case, is written with the fewest calls, since threads take turns at each;
    anything else (a link, a FIFO) goes the general way."""
    try:
        old: Optional[os.stat_result] = os.lstat(job.out)
    except FileNotFoundError:
        old = None
    if old is not None and not stat.S_ISREG(old.st_mode):
        _write_atomic(job.out, data)
        return os.stat(job.out)
    tmp = f"{job.out}.tmp-{os.getpid()}-{threading.get_ident()}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    try:
        try:
            if old is not None and old.st_mode & 0o7777 != 0o666 & ~_UMASK:
                os.fchmod(fd, old.st_mode & 0o7777)
            view = memoryview(getattr(data, "view", data))  # bytes, or the library's buffer
            while view:
                view = view[os.write(fd, view):]
            st = os.fstat(fd)
        finally:
            os.close(fd)
        os.rename(tmp, job.out)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return st


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


# The mode a new file gets here, so that a result's mode is changed only when it was another.
_UMASK = _umask()


def _write_record(job: _Job, inputs: Dict[str, Any], made: Dict[str, Any],
                  st: os.stat_result) -> None:
    """Records what made the result just written (`st`: its state). After it: a crash between
    the two leaves the new result beside the old record, which describes another result, so
    resume tracks the sequence again; and a record cut short is none. So it is written in
    place."""
    record = {"format": RECORD_FORMAT, "made_by": made, "inputs": inputs,
              "result": {"size": st.st_size, "mtime_ns": st.st_mtime_ns}}
    with open(job.record, "w", encoding="utf-8") as f:
        f.write(json.dumps(record, sort_keys=True) + "\n")


def _is_current(job: _Job, made: Dict[str, Any]) -> bool:
    """The result exists, is the one its record describes, and was made with the same options
    and version from inputs that are as they were when it read them."""
    try:
        with open(job.record, "rb") as f:
            record = json.loads(f.read())
        st = os.stat(job.out)
        return (isinstance(record, dict) and record.get("format") == RECORD_FORMAT
                and record.get("made_by") == made
                and record.get("result") == {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
                and record.get("inputs") == _input_states(job))
    except (OSError, ValueError):  # no record, an unreadable one, an input gone
        return False


def _refuse_outputs_over_inputs(jobs: List[_Job]) -> None:
    """Refuses, before any work, a result or record that would be written over an input of
    any sequence (a sequence named det writes OUT/det.txt, which may be another one's det.txt),
    whatever names either goes by (links, "..", another spelling of a folder). Every input was
    found as an existing file, so a write lands on one exactly when the output's name leads to
    that same file: one stat of each input and of each output."""
    by_file: Dict[Tuple[int, int], str] = {}
    for job in jobs:
        for source in (job.det, job.seqinfo):
            if source is None:
                continue
            try:
                st = os.stat(source)
            except OSError:
                continue  # gone since it was found: its sequence fails when it is read
            by_file.setdefault((st.st_dev, st.st_ino), source)
    for job in jobs:
        for target in (job.out, job.record):
            try:
                st = os.stat(target)  # through links, as the write will go
            except OSError:
                continue  # nothing there (or a dangling link): no input
            source = by_file.get((st.st_dev, st.st_ino))
            if source is not None:
                raise ValueError(f"{target}: is the input {source}; out_dir must be a folder "
                                 "where no result lands on an input")


# -- one sequence ------------------------------------------------------------------------------


# Options of the result file rather than of the tracker, as vqsort.mot.track_file takes them.
_FILE_OPTIONS = ("min_conf", "interpolate", "emit", "smooth", "detect_every")


# The setups made in this process, by their options: each sequence of a run is tracked the same
# way, and checking the options costs more than a small sequence's Python side. Runs with other
# options add theirs; few runs per process differ, and each setup is a few hundred bytes.
_SETUPS: Dict[str, Any] = {}
_SETUPS_LOCK = threading.Lock()


def _setup(options: Dict[str, Any], preset: Optional[str]) -> Any:
    """Every option checked, and how each sequence is tracked (vqsort.mot's)."""
    key = repr((preset, sorted((k, repr(v), type(v).__name__) for k, v in options.items())))
    with _SETUPS_LOCK:
        known = _SETUPS.get(key)
    if known is not None:
        return known
    tracker = {k: v for k, v in options.items() if k not in _FILE_OPTIONS}
    given = [options.get(k) for k in _FILE_OPTIONS]
    if "interpolate" not in options:
        given[1] = mot.PRESETS_VALUE
    made = mot._setup(preset, *given, tracker)
    with _SETUPS_LOCK:
        _SETUPS[key] = made
    return made


def _result_text(det: str, seqinfo: Optional[str], options: Dict[str, Any],
                 preset: Optional[str], det_data: Optional[bytes] = None,
                 seqinfo_data: Optional[bytes] = None) -> Any:
    """The result file of one sequence, as ``vqsort-track --det DET --out OUT`` writes it and
    vqsort.mot.track_file too: from the files, or from their bytes when given (messages name
    the files). The whole sequence goes to the library in one call, which runs with the
    interpreter lock released."""
    if det_data is None:
        with open(det, "rb") as f:
            det_data = f.read()
    if seqinfo is not None and seqinfo_data is None:
        with open(seqinfo, "rb") as f:
            seqinfo_data = f.read()
    return mot._sequence_text(det, det_data, seqinfo, seqinfo_data, _setup(options, preset))


def _version() -> str:
    import vqsort

    return vqsort.__version__


def _version_error(expected: str) -> Optional[str]:
    mine = _version()
    if mine != expected:
        return f"this worker has vqsort {mine}, the caller {expected}"
    return None


def _failure(e: BaseException) -> str:
    # A malformed line's message is already PATH:LINE: what.
    if isinstance(e, (mot.MotFormatError, OSError, ValueError)):
        text = str(e)
    else:
        text = f"{type(e).__name__}: {e}"
    return text if len(text) <= MESSAGE_LIMIT else text[:MESSAGE_LIMIT] + " ..."


def _local_job(job: _Job, options: Dict[str, Any], preset: Optional[str], expected: str,
               made: Dict[str, Any]) -> Tuple[str, Optional[str]]:
    """Tracks one sequence where its files are, writing the result under a temporary name that
    is then renamed over it, and its record beside it. (name, None) or (name, message)."""
    try:
        wrong = _version_error(expected)
        if wrong is not None:
            return job.name, wrong
        inputs = _input_states(job)
        st = _write_result(job, _result_text(job.det, job.seqinfo, options, preset))
        _write_record(job, inputs, made, st)
        return job.name, None
    except Exception as e:  # one bad sequence never stops the others
        return job.name, _failure(e)


def _remote_job(name: str, det: str, det_bytes: bytes, seqinfo: Optional[str],
                seqinfo_bytes: Optional[bytes], options: Dict[str, Any], preset: Optional[str],
                expected: str) -> Tuple[str, Optional[bytes], Optional[str]]:
    """Tracks one sequence sent as bytes (a Dask worker need not see the caller's files):
    (name, result text, None) or (name, None, message). Messages name the caller's paths."""
    try:
        wrong = _version_error(expected)
        if wrong is not None:
            return name, None, wrong
        text = _result_text(det, seqinfo, options, preset, det_bytes,
                            seqinfo_bytes if seqinfo is not None else None)
        return name, bytes(text), None  # sent back whole
    except Exception as e:
        return name, None, _failure(e)


# -- progress ----------------------------------------------------------------------------------


class _Progress:
    """Calls the caller's progress(done, total), or draws a bar on standard error: tqdm's when
    it is installed, else a line of its own."""

    def __init__(self, progress: Progress, total: int) -> None:
        self.total = total
        self.done = 0
        self.call: Optional[Callable[[int, int], Any]] = None
        self.bar: Any = None
        self.plain = False
        self.shown = 0.0
        if callable(progress):
            self.call = progress
        elif progress or (progress is None and sys.stderr is not None and sys.stderr.isatty()):
            try:
                from tqdm import tqdm
            except ImportError:
                self.plain = True
            else:
                self.bar = tqdm(total=total, unit="seq", file=sys.stderr, leave=False)

    def advance(self, n: int = 1) -> None:
        if n <= 0:
            return
        self.done += n
        if self.call is not None:
            self.call(self.done, self.total)
        elif self.bar is not None:
            self.bar.update(n)
        elif self.plain:
            now = time.monotonic()
            if now - self.shown >= _PLAIN_PROGRESS_INTERVAL or self.done == self.total:
                self.shown = now
                sys.stderr.write(f"\rvqsort.batch: {self.done}/{self.total} sequences")
                sys.stderr.flush()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        elif self.plain and self.shown:
            sys.stderr.write("\n")


# -- the schedulers ----------------------------------------------------------------------------


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _check_versions(versions: Dict[str, str], expected: str) -> None:
    """Raises VersionMismatch naming every worker whose version text ("vqsort 0.5.0", or why
    there is none) differs from `expected`."""
    if not versions:
        raise VersionMismatch("vqsort.batch: the scheduler has no workers")
    wrong = {w: v for w, v in versions.items() if v != expected}
    if wrong:
        listed = "; ".join(f"{w}: {v}" for w, v in sorted(wrong.items()))
        raise VersionMismatch(
            f"vqsort.batch: {len(wrong)} of {len(versions)} workers do not run {expected} as "
            f"this process does, so nothing was run: {listed}. Install the same "
            "vqsort on every host (docs/batch.md)."
        )


def _pool_probe() -> Tuple[str, str]:
    return f"process {os.getpid()}", _version()


def _worker_main(conn: Any) -> None:
    """A worker process of the processes scheduler: runs each (function, arguments) it is sent
    and sends back what it returned, until it is sent None."""
    try:
        while True:
            task = conn.recv()
            if task is None:
                return
            function, args = task
            conn.send(function(*args))
    except (EOFError, KeyboardInterrupt, BrokenPipeError):  # the caller went away
        return


def _death(process: Any, doing: str = "while it tracked this sequence") -> str:
    """Why a worker process ended, for the sequence it was tracking."""
    process.join(WORKER_STOP_TIMEOUT)
    code = process.exitcode
    if code is not None and code < 0:
        try:
            how = f"was killed by {signal.Signals(-code).name}"
        except ValueError:
            how = f"was killed by signal {-code}"
        if -code == signal.SIGKILL:
            how += " (out of memory, or killed)"
    elif code is None:
        how = "stopped answering"
    else:
        how = f"exited with status {code}"
    return f"the worker process {process.pid} {how} {doing}"


class _Worker:
    def __init__(self, context: Any) -> None:
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(child,), daemon=True)
        self.process.start()
        child.close()
        self.job: Optional[_Job] = None

    def send(self, function: Callable[..., Any], *args: Any) -> None:
        self.conn.send((function, args))

    def stop(self) -> None:
        try:
            self.conn.send(None)
        except OSError:
            pass
        self.process.join(WORKER_STOP_TIMEOUT)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()


class _ProcessPool:
    """A pool of worker processes, each with a pipe of its own, so that the sequence a worker
    was tracking when it died is known: that sequence fails with the reason, a new worker takes
    the dead one's place, and the others go on (a concurrent.futures process pool fails every
    pending sequence instead, naming none as the cause)."""

    def __init__(self, count: int) -> None:
        self.context = multiprocessing.get_context()
        self.workers: List[_Worker] = []
        try:
            for _ in range(count):
                self.workers.append(_Worker(self.context))
        except BaseException:
            self.close()
            raise

    def versions(self) -> Dict[str, str]:
        # Each worker reports the version it has loaded (and loads the library before the
        # clock of the first sequence starts).
        for w in self.workers:
            w.send(_pool_probe)
        seen: Dict[str, str] = {}
        for w in self.workers:
            try:
                who, version = w.conn.recv()
            except (EOFError, OSError):
                raise RuntimeError(f"vqsort.batch: {_death(w.process, 'on start')}") from None
            seen[who] = version
        return seen

    def run(self, jobs: List[_Job], args: Tuple[Any, ...], report: Report,
            bar: _Progress) -> None:
        pending = iter(jobs)

        def hand_out(w: _Worker) -> None:
            w.job = next(pending, None)
            if w.job is not None:
                w.send(_local_job, w.job, *args)

        for w in self.workers:
            hand_out(w)
        while True:
            busy = [w for w in self.workers if w.job is not None]
            if not busy:
                return
            ready = multiprocessing.connection.wait(
                [w.conn for w in busy] + [w.process.sentinel for w in busy])
            for k, w in enumerate(self.workers):
                if w.job is None or (w.conn not in ready and w.process.sentinel not in ready):
                    continue
                job = w.job
                try:
                    # A worker that ended may have sent its answer first: read it.
                    if w.conn.poll():
                        name, message = w.conn.recv()
                    else:
                        raise EOFError
                except Exception:  # EOFError, or half an answer: the worker is gone
                    name, message = job.name, _death(w.process)
                    if w.process.is_alive():
                        w.process.kill()
                    w.conn.close()
                    w.job = None
                    w = self.workers[k] = _Worker(self.context)
                if message is None:
                    report.done.append(name)
                else:
                    report.failed[name] = message
                bar.advance()
                hand_out(w)

    def close(self) -> None:
        for w in self.workers:
            w.stop()


def _run_threads(count: int, jobs: List[_Job], args: Tuple[Any, ...], report: Report,
                 bar: _Progress) -> None:
    with ThreadPoolExecutor(count) as pool:
        futures = [pool.submit(_local_job, job, *args) for job in jobs]
        for f in as_completed(futures):
            name, message = f.result()  # _local_job reports every failure itself
            if message is None:
                report.done.append(name)
            else:
                report.failed[name] = message
            bar.advance()


def _dask_client(scheduler: Any, workers: int) -> Tuple[Any, List[Any], str]:
    """The Dask client for `scheduler` ("dask", "tcp://host:port" or a Client), what to close
    afterwards, and how to name the scheduler in the report."""
    try:
        import distributed
    except ImportError as e:
        raise ImportError(
            "vqsort.batch: the Dask schedulers need Dask's distributed package "
            "(Debian: apt-get install python3-distributed)"
        ) from e
    if isinstance(scheduler, distributed.Client):
        return scheduler, [], f"dask {scheduler.scheduler.address}"
    if scheduler == "dask":
        import dask

        with dask.config.set(DASK_WORKER_CONFIG):  # the nannies hand it to their workers
            cluster = _local_cluster(distributed, workers)
        client = distributed.Client(cluster, timeout=DASK_START_TIMEOUT)
        return client, [client, cluster], "dask LocalCluster"
    try:
        client = distributed.Client(scheduler, timeout=DASK_CONNECT_TIMEOUT)
    except OSError as e:
        raise OSError(f"the Dask scheduler {scheduler} is not answering: {e}") from None
    return client, [client], f"dask {scheduler}"


def _local_cluster(distributed: Any, workers: int) -> Any:
    """A LocalCluster of `workers` single-threaded worker processes, everything of it (the
    scheduler, the workers, their HTTP endpoints) listening on 127.0.0.1 only."""
    return distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
    )


def _dask_versions(client: Any) -> Dict[str, str]:
    # Defined here, not at module level, so that it travels by value: a worker without vqsort
    # can run it and say so, where a function of this module would not even unpickle there.
    def probe() -> str:
        try:
            import vqsort

            return f"vqsort {vqsort.__version__}"
        except Exception as e:
            return f"no usable vqsort ({type(e).__name__}: {e})"

    return client.run(probe)


def _read_bytes(path: Optional[str]) -> Optional[bytes]:
    if path is None:
        return None
    with open(path, "rb") as f:
        return f.read()


def _run_dask(client: Any, jobs: List[_Job], options: Dict[str, Any], preset: Optional[str],
              expected: str, made: Dict[str, Any], report: Report, bar: _Progress,
              in_flight: int, scheduler: str) -> None:
    """Hands the sequences out, at most `in_flight` at a time, and writes each result as it
    comes back. When the scheduler is lost, every sequence not done is reported failed with
    that reason (the results written stay), instead of waiting for the client to give up."""
    import distributed
    from distributed.comm import CommClosedError

    pending = iter(jobs)
    running: Dict[Any, Tuple[_Job, Dict[str, Any]]] = {}
    gone = False  # a result could not be fetched: the connection is closed

    def lost() -> bool:
        return gone or client.status != "running"

    def submit_next() -> None:
        for job in pending:
            try:
                inputs = _input_states(job)
                det_bytes, ini_bytes = _read_bytes(job.det), _read_bytes(job.seqinfo)
            except OSError as e:
                report.failed[job.name] = _failure(e)
                bar.advance()
                continue
            f = client.submit(_remote_job, job.name, job.det, det_bytes, job.seqinfo, ini_bytes,
                              options, preset, expected, pure=False)
            running[f] = (job, inputs)
            return

    for _ in range(in_flight):
        submit_next()
    while running and not lost():
        try:
            done, _ = distributed.wait(list(running), timeout=DASK_POLL_INTERVAL,
                                       return_when="FIRST_COMPLETED")
        except distributed.TimeoutError:
            continue
        except CancelledError:  # the scheduler lost, or a sequence cancelled by hand
            done = {f for f in running if f.done()}
        for f in done:
            if lost():
                break
            job, inputs = running.pop(f)
            try:
                name, text, message = f.result()
                if message is None:
                    _write_record(job, inputs, made, _write_result(job, text))
            except (CancelledError, CommClosedError) as e:
                gone = gone or isinstance(e, CommClosedError)
                if lost():
                    running[f] = (job, inputs)  # not done: reported with the others below
                    break
                name, message = job.name, "cancelled on the Dask cluster"
            except Exception as e:
                name, message = job.name, _failure(e)
            f.release()
            if message is None:
                report.done.append(name)
            else:
                report.failed[name] = message
            bar.advance()
            submit_next()
    if lost():
        where = scheduler[len("dask "):] if scheduler.startswith("dask ") else scheduler
        why = f"the Dask scheduler {where} was lost before this sequence was done"
        for job in [j for j, _ in running.values()] + list(pending):
            report.failed[job.name] = why
            bar.advance()


def track_many(
    sources: Union[PathLike, Iterable[PathLike]],
    out_dir: PathLike,
    *,
    preset: Optional[str] = None,
    options: Optional[Dict[str, Any]] = None,
    scheduler: Any = None,
    workers: Optional[int] = None,
    resume: bool = True,
    progress: Progress = None,
) -> Report:
    """Tracks many sequences, each into ``out_dir/SEQ.txt``, byte for byte what
    ``vqsort-track --det DET --out out_dir/SEQ.txt`` writes with the same options.

    ``sources``: a MOTChallenge root (every ``SEQ`` folder with ``det/det.txt`` or ``det.txt``)
    or an iterable of detection files (``SEQ/det/det.txt`` and ``SEQ/det.txt`` are named SEQ,
    other files by their name). The seqinfo.ini of each is where the tool looks for it.

    ``preset``, ``options``: the tracker's preset and keyword options (those of
    :class:`vqsort.Tracker`: ``motion``, ``max_age``, ``confirm_hits``, ...), ``min_conf`` and
    ``interpolate``, the tool's ``--min-conf`` and ``--interpolate``, as
    :func:`vqsort.mot.track_file` takes them. They are checked here, before anything runs.

    ``scheduler``: ``None`` or ``"processes"`` (a local process pool), ``"threads"`` (a thread
    pool; each sequence crosses into the library once), ``"dask"`` (a Dask LocalCluster on
    127.0.0.1), ``"tcp://host:port"`` (a running Dask scheduler) or a ``distributed.Client``.
    ``workers``: processes, threads or LocalCluster workers (default: the cores); a running
    cluster has its own. With Dask this process reads the inputs and writes the results, so
    the workers need the package but not the files.

    ``resume``: a sequence is skipped when its result is the one the record beside it
    (``SEQ.txt.vqsort.json``) describes, made by this version with the same preset and options
    from inputs that are as they were when it read them. Results are written under a temporary
    name and renamed, so a result that exists is whole. An out_dir where a result would land on
    an input of any sequence is refused (ValueError) before any work.

    ``progress``: a callable receives ``(done, total)`` as sequences finish; ``True`` draws a
    bar on standard error (tqdm's when installed), ``None`` does so when standard error is a
    terminal, ``False`` never.

    Returns a :class:`Report`: ``done``, ``skipped``, and ``failed`` (name -> message, with the
    ``PATH:LINE`` of a malformed line); one bad sequence never stops the others. Raises
    :class:`VersionMismatch` before anything runs when a worker has another vqsort.
    """
    start = time.perf_counter()
    options = dict(options or {})
    _setup(options, preset)  # every option checked, before anything runs
    expected = _version()
    out = os.fspath(out_dir)
    jobs = []
    for name, det in find_sequences(sources):
        jobs.append(_Job(name, det, find_seqinfo(det), os.path.join(out, name + RESULT_SUFFIX)))
    if workers is not None and (isinstance(workers, bool) or int(workers) < 1):
        raise ValueError(f"workers must be 1 or more, got {workers!r}")
    count = int(workers) if workers is not None else _cores()
    dask = scheduler == "dask" or _is_dask_target(scheduler)
    if not dask and scheduler not in (None, "processes", "threads"):
        raise ValueError(
            f"scheduler must be None, 'processes', 'threads', 'dask', 'tcp://host:port' or "
            f"a distributed.Client, got {scheduler!r}"
        )
    if os.path.exists(out) and not os.path.isdir(out):
        raise NotADirectoryError(f"{out}: exists and is not a directory")
    _refuse_outputs_over_inputs(jobs)
    os.makedirs(out, exist_ok=True)

    made = _made_by(options, preset, expected)
    report = Report(out_dir=out)
    todo = jobs
    if resume:
        current = [_is_current(j, made) for j in jobs]
        todo = [j for j, c in zip(jobs, current) if not c]
        report.skipped = [j.name for j, c in zip(jobs, current) if c]
    bar = _Progress(progress, len(jobs))
    try:
        bar.advance(len(report.skipped))
        if not dask:
            threads = scheduler == "threads"
            report.scheduler = "threads" if threads else "processes"
            count = max(1, min(count, len(todo))) if todo else count
            report.workers = count
            args = (options, preset, expected, made)
            if todo and threads:
                _run_threads(count, todo, args, report, bar)
            elif todo:
                pool = _ProcessPool(count)
                try:
                    _check_versions({w: f"vqsort {v}" for w, v in pool.versions().items()},
                                    f"vqsort {expected}")
                    pool.run(todo, args, report, bar)
                finally:
                    pool.close()
        else:
            client, close, report.scheduler = _dask_client(scheduler, count)
            try:
                versions = _dask_versions(client)
                report.workers = len(versions)
                _check_versions(versions, f"vqsort {expected}")
                if todo:
                    _run_dask(client, todo, options, preset, expected, made, report, bar,
                              DASK_IN_FLIGHT_PER_WORKER * len(versions), report.scheduler)
            finally:
                for c in close:
                    try:
                        c.close(timeout=DASK_CLOSE_TIMEOUT)
                    except Exception:  # a client of a lost scheduler may not close in time
                        pass
    finally:
        bar.close()
    report.seconds = time.perf_counter() - start
    return report


def _is_dask_target(scheduler: Any) -> bool:
    if isinstance(scheduler, str):
        return "://" in scheduler
    # A Client, recognised without importing Dask for the other schedulers.
    return type(scheduler).__module__.startswith("distributed")


# -- the command line --------------------------------------------------------------------------


def _quiet_dask_log() -> None:
    """Dask logs each lost connection with tracebacks of its own; the command line reports
    what failed in its summary instead. (Importing distributed sets its log levels, so the
    level is set after.)"""
    try:
        import distributed  # noqa: F401
    except ImportError:
        return  # track_many says what is missing
    import logging

    # Its configuration sets some of its loggers' levels one by one; the rest of what it logs
    # goes through loggers named after the caller's module (asyncio's, tornado's), which take
    # the root's level.
    logging.getLogger().setLevel(logging.CRITICAL)
    for name in ["distributed"] + list(logging.root.manager.loggerDict):
        if name.split(".")[0] == "distributed":
            logging.getLogger(name).setLevel(logging.CRITICAL)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m vqsort.batch",
        description="Track every sequence of a MOTChallenge tree (ROOT/SEQ/det/det.txt or "
        "ROOT/SEQ/det.txt) into DIR/SEQ.txt, as vqsort-track --det ... --out ... would.",
    )
    parser.add_argument("root", metavar="ROOT")
    parser.add_argument("--out", required=True, metavar="DIR")
    parser.add_argument("--preset", metavar="NAME")
    parser.add_argument("--scheduler", default="processes", metavar="WHERE",
                        help="processes (default), threads, dask (a LocalCluster on 127.0.0.1) "
                        "or tcp://HOST:PORT of a running Dask scheduler")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="processes, threads or LocalCluster workers (default: the cores)")
    parser.add_argument("--min-conf", type=float, metavar="X",
                        help="drop detections below X, as vqsort-track --min-conf")
    parser.add_argument("--interpolate", type=int, metavar="N",
                        help="fill each track's gaps of at most N frames, as vqsort-track "
                        "--interpolate")
    parser.add_argument("--no-resume", action="store_true",
                        help="track every sequence, also those whose result is up to date")
    args = parser.parse_args(argv)
    options: Dict[str, Any] = {}
    if args.min_conf is not None:
        options["min_conf"] = args.min_conf
    if args.interpolate is not None:
        options["interpolate"] = args.interpolate
    if args.scheduler == "dask" or "://" in args.scheduler:
        _quiet_dask_log()
    try:
        report = track_many(args.root, args.out, preset=args.preset, options=options,
                            scheduler=args.scheduler, workers=args.workers,
                            resume=not args.no_resume)
    except (ValueError, TypeError, OSError, ImportError, RuntimeError) as e:
        # Messages of this module may name it already; the prefix is printed once.
        text = str(e)
        print(text if text.startswith(_PREFIX) else _PREFIX + text, file=sys.stderr)
        return 2
    print(report.summary())
    return 0 if report.ok else 1


if __name__ == "__main__":
    # The module as imported, not this __main__ copy of it: what goes to the workers is then
    # named by reference (vqsort.batch._remote_job), not pickled by value with its globals.
    from vqsort import batch as _imported

    sys.exit(_imported.main())
