"""Runs a command (Python tests) with the sanitizer runtime preloaded and
their reports sent to log files, then fails when any report was written.

    run_sanitized.py --preload LIB[:LIB...] --symbolizer PATH --logs DIR
                     [--venv VENV --libraries LIB...] [--repeat N] [--rerun-failed]
                     [--expect REGEX]... -- COMMAND...

--venv/--libraries: the libraries replace the copies of the same name in the
venv's corvane.libs/ first, and a child interpreter of the venv shows that
importing corvane maps exactly those files and the preloaded runtime.
--expect: the run passes only when every REGEX matches some report (for the
canary, which makes faults on purpose); without it any report fails the run.
--rerun-failed: COMMAND is pytest (with its cache on); when a run fails, its
failed tests run once more, and the run counts as passed when they pass then.
The sanitized libraries are several times slower, and a test that checks the
order of log lines from two threads can meet an order that the plain runs do
not. Every report of either run still fails, and the tests that passed only
the second time are named.

The sanitizer options come from the environment (the asan-python test
preset); this script adds only where the reports go (a folder per run) and
the symbolizer (one that runs without the preloaded runtime).
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

_RUNTIMES = ("ASAN_OPTIONS", "UBSAN_OPTIONS")

# The child's view: every file it mapped after importing corvane.
_PROBE = """
import corvane, os
with open("/proc/self/maps") as maps:
    files = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
for path in sorted(files):
    if path.startswith("/"):
        print(os.path.realpath(path))
"""


def _fail(message: str) -> int:
    print(f"run_sanitized: {message}", file=sys.stderr)
    return 1


def _environment(preload: str, symbolizer: Path, logs: Path) -> dict:
    env = dict(os.environ)
    for variable in _RUNTIMES:
        if variable not in env:
            raise SystemExit(_fail(f"{variable} is not set: run this through "
                                   "`ctest --preset asan-python`, whose environment holds the options"))
        # One runtime holds both: the same place for all its reports.
        env[variable] += f":log_path={logs / 'report'}:external_symbolizer_path={symbolizer}"
    env["LD_PRELOAD"] = ":".join(p for p in (preload, env.get("LD_PRELOAD", "")) if p)
    return env


def _install(venv: Path, libraries: list[Path], env: dict) -> int:
    """Put the libraries in place of the venv's copies; check that they load."""
    python = venv / "bin" / "python"
    where = subprocess.run(
        [python, "-c", "import importlib.util, os; "
                       "print(os.path.dirname(importlib.util.find_spec('corvane').origin))"],
        capture_output=True, text=True)
    if where.returncode != 0:
        return _fail(f"corvane is not installed in {venv}:\n{where.stderr}")
    folder = Path(where.stdout.strip()) / "corvane.libs"
    for library in libraries:
        target = folder / library.name
        if not target.is_file():
            return _fail(f"{target} does not exist: no installed copy to replace")
        shutil.copy2(library, target)

    probe = subprocess.run([python, "-c", _PROBE], capture_output=True, text=True, env=env)
    if probe.returncode != 0:
        return _fail(f"importing corvane with the runtime preloaded failed:\n{probe.stderr}")
    mapped = set(probe.stdout.splitlines())
    for library in libraries:
        copy = str((folder / library.name).resolve())
        if copy not in mapped:
            others = sorted(path for path in mapped if os.path.basename(path) == library.name)
            return _fail(f"importing corvane did not map {copy} but {others or 'nothing'}")
    for runtime in env["LD_PRELOAD"].split(":"):
        if runtime and os.path.realpath(runtime) not in mapped:
            return _fail(f"the child did not map the preloaded {runtime}")
    print(f"run_sanitized: {', '.join(l.name for l in libraries)} in {folder} are this build's")
    return 0


def _reports(logs: Path) -> list[tuple[Path, str]]:
    found = []
    for path in sorted(logs.iterdir()):
        text = path.read_text(errors="replace")
        if text.strip():
            found.append((path, text))
    return found


def main(argv: list[str]) -> int:
    if "--" not in argv:
        return _fail("no command after --")
    split = argv.index("--")
    command = argv[split + 1:]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--preload", required=True)
    parser.add_argument("--symbolizer", required=True, type=Path)
    parser.add_argument("--logs", required=True, type=Path)
    parser.add_argument("--venv", type=Path)
    parser.add_argument("--libraries", nargs="+", type=Path, default=[])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--rerun-failed", action="store_true")
    parser.add_argument("--expect", action="append", default=[])
    args = parser.parse_args(argv[:split])
    if not command:
        return _fail("no command after --")
    if bool(args.venv) != bool(args.libraries):
        return _fail("--venv and --libraries go together")

    shutil.rmtree(args.logs, ignore_errors=True)
    args.logs.mkdir(parents=True)
    env = _environment(args.preload, args.symbolizer, args.logs)
    if args.venv and _install(args.venv, args.libraries, env) != 0:
        return 1

    failed_runs = 0
    passed_again = 0
    for run in range(1, args.repeat + 1):
        if args.repeat > 1:
            print(f"run_sanitized: run {run} of {args.repeat}", flush=True)
        status = subprocess.run(command, env=env).returncode
        if status != 0 and args.rerun_failed:
            print("run_sanitized: the failed tests once more", flush=True)
            status = subprocess.run([*command, "--last-failed", "--last-failed-no-failures", "none"],
                                    env=env).returncode
            passed_again += status == 0
        failed_runs += status != 0

    reports = _reports(args.logs)
    for path, text in reports:
        print(f"===== sanitizer report {path.name}\n{text}", file=sys.stderr)
    if args.expect:
        everything = "\n".join(text for _, text in reports)
        missing = [pattern for pattern in args.expect if not re.search(pattern, everything)]
        if missing:
            return _fail(f"expected reports are missing from {args.logs}: {missing}")
        print(f"run_sanitized: every expected report was found ({len(reports)} files)")
        return 0
    if reports:
        return _fail(f"{len(reports)} sanitizer report file(s) in {args.logs}")
    if failed_runs:
        return _fail(f"the command failed in {failed_runs} of {args.repeat} runs")
    if passed_again:
        print(f"run_sanitized: in {passed_again} run(s) some tests passed only the second time "
              "(above: the first run's failures)")
    print(f"run_sanitized: no sanitizer report ({args.repeat} run(s))")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
