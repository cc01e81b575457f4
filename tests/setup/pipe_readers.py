#!/usr/bin/python3
"""No shell script of the tree pipes into a grep that stops reading at its
first match (-q, --quiet, --silent, -m, -l, -L): the writer's next write
then gets SIGPIPE, and under pipefail the pipeline fails though the line was
there, the more often the more writes the writer makes (nft lists a table
in dozens) and the busier the machine. What is to be matched is captured
first: grep -q X <<< "$(cmd)".

Scripts: the .sh files and the files whose first line starts a shell, under
tests/, tools/ and .ci/ (heredocs of scripts they write included). A line
continued by a backslash or ending in a pipe is read with the next.

Usage: pipe_readers.py ROOT. Exit 1, with one line a pipeline, on any."""
import os
import re
import sys

root = sys.argv[1]
# A pipe (not ||) into grep (or egrep, fgrep, by path too), then its words.
INTO_GREP = re.compile(r"(?<!\|)\|(?!\|)\s*(?:[\w./-]*/)?[ef]?grep\s+(.*)")
STOPS_EARLY = {"--quiet", "--silent", "--max-count", "--files-with-matches", "--files-without-match"}
# Short options whose argument follows (in the same word or the next).
WITH_ARGUMENT = set("efmABCdD")


def stops_early(words):
    """grep's options (up to its first operand) make it quit at a match."""
    while words:
        w = words.pop(0)
        if w == "--" or not w.startswith("-") or w == "-":
            return False
        if w.startswith("--"):
            if w.split("=", 1)[0] in STOPS_EARLY:
                return True
            continue
        for i, c in enumerate(w[1:], 1):
            if c in "qlLm":
                return True
            if c in WITH_ARGUMENT:
                if i == len(w) - 1 and words:
                    words.pop(0)
                break
    return False


def is_shell(path):
    if path.endswith(".sh"):
        return True
    try:
        with open(path, "rb") as f:
            first = f.readline()
    except OSError:
        return False
    return first.startswith(b"#!") and re.search(rb"\b(ba|da)?sh\b", first) is not None and b"python" not in first


def logical_lines(text):
    """(first line number, code) with continued lines joined, comments aside."""
    start, parts = None, []
    for n, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("#"):
            continue
        start = start or n
        code = line.rstrip()
        if code.endswith("\\"):
            parts.append(code[:-1])
            continue
        parts.append(code)
        if code.endswith("|") and not code.endswith("||"):
            continue
        yield start, " ".join(parts)
        start, parts = None, []
    if parts:
        yield start, " ".join(parts)


found = []
for top in ("tests", "tools", ".ci"):
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in sorted(files):
            path = os.path.join(folder, name)
            if not is_shell(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for n, code in logical_lines(text):
                for m in INTO_GREP.finditer(code):
                    if stops_early(m.group(1).split()):
                        found.append(f"{os.path.relpath(path, root)}:{n}: {code.strip()}")
if found:
    print("pipelines into a grep that stops at its first match (capture the output first):", file=sys.stderr)
    print("\n".join(found), file=sys.stderr)
    sys.exit(1)
print("pipe readers: no script pipes into a grep that stops at its first match")
